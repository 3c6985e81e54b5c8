// The device search for the head unit (AT+RINR) and its progress (+RINR).
#include <algorithm>

#include "hu/src/RdpDispatcherLog.h"
#include "hu/src/RdpDispatcherVexo55.h"

namespace {

constexpr unsigned int kPhoneClassOfDevice = 0x400200;
constexpr std::size_t kMaxPairedBeforeSearch = 13;

}  // namespace

// Commands of the phone side: before the handshake they are only logged; without the phone mode
// they are refused.
bool RdpDispatcherVexo55::phoneCommandAllowed(const char* function) {
    if (!m_rdpInitialized) {
        LOG_IN(function, "RDP not initialized");
        return false;
    }
    if (!allowed(kPhoneBit)) {
        LOG_IN(function, "not allowed - NAD only");
        respondent().sendInstantRespRerr(RdpRespondent::rerrOther);
        return false;
    }
    return true;
}

void RdpDispatcherVexo55::onRdpCmdEventInquiry(const util::ParcelCollection& parcels) {
    if (!phoneCommandAllowed(__func__)) {
        return;
    }
    if (m_search.owing()) {
        // The search of a head unit that left is being cancelled: this one starts once it ended.
        LOG("last search still ending - wait");
        m_search.whenSettled([this, parcels, session = m_link.sessionTag()] {
            if (m_link.isCurrent(session)) {
                unlessBusy([&] { onRdpCmdEventInquiry(parcels); });
            }
        });
        return;
    }
    requestRemoteDevices(true,
                         [this](const std::vector<bt::RemoteDevice>& devices) { startSearch(devices); });
}

void RdpDispatcherVexo55::startSearch(const std::vector<bt::RemoteDevice>& devices) {
    m_remoteDevices = devices;
    const auto paired = static_cast<std::size_t>(
        std::count_if(devices.begin(), devices.end(), [](const bt::RemoteDevice& d) { return d.paired; }));
    if (paired > kMaxPairedBeforeSearch) {
        LOG("paired devices list is full - inquiry not allowed");
        respondent().sendInstantRespRerr(RdpRespondent::rerrDeviceListFull);
        return;
    }
    if (m_connectionManager.isAutoConnectActive()) {
        const util::Status status = m_connectionManager.stopAutoConnect();
        LOG("auto-connect active - stop it [%s]", util::toString(status));
        if (status == util::Status::pending) {
            m_inquiryWaiting = true;
            LOG("auto-connect stopping - wait");
            respondent().sendInstantRespOk();
            return;
        }
        m_inquiryWaiting = false;
    } else if (m_inquiryWaiting) {
        LOG("auto-connect stopping - wait");
        respondent().sendInstantRespOk();
        return;
    }
    const bool connecting =
        m_connectionManager.getDeviceConnectionState() == util::ConnectionState::connecting &&
        !m_connectionManager.isHandsFreeConnected();
    if (m_search.running() || connecting) {
        LOG("connection setup, pairing or inquiry already active - not allowed");
        respondent().sendInstantRespRerr(RdpRespondent::rerrNotAllowed);
        return;
    }
    LOG("pending");
    m_search.begin();
    if (m_legacyPairingTimer.isActive()) {
        LOG("legacy pairing while inquiry - terminate pairing");
        finishLegacyPairingWithFailure();
    }
    requestDevicesSearching([this](unsigned long status) { onSearchStarted(true, status); });
}

void RdpDispatcherVexo55::requestDevicesSearching(std::function<void(unsigned long)> callback) {
    m_phoneAdapter.proxy()->startInquiry(
        kPhoneClassOfDevice,
        reply<PhoneAdapterInterface::BtStatus>(
            "requestDevicesSearching", [callback](const PhoneAdapterInterface::BtStatus& status) {
                OSW_debugOut(0, "RdpDispatcherVexo55::%s() startInquiry[%s]", "requestDevicesSearching",
                             bt::btStatusToString(status));
                callback(status);
            }));
}

// The answer to AT+RINR; a search started once the auto-connect cycle has stopped passes false.
void RdpDispatcherVexo55::onSearchStarted(bool answer, unsigned long status) {
    LOG("requestDevicesSearching[%s]", bt::btStatusToString(status));
    if (answer) {
        respondent().sendInstantRespOk();
    }
    if (status != BT_STATUS_PENDING) {
        endSearch(RdpRespondent::inquiryFailed);
    }
}

void RdpDispatcherVexo55::endSearch(RdpRespondent::InquiryStatus status) {
    m_search.end();
    respondent().sendUnsolicitedRespInquiryStatus(status);
    processSystemEvents(SysEventId::inquiryFinished);
}

void RdpDispatcherVexo55::cutSearch() {
    if (!m_search.running()) {
        return;
    }
    LOG("head unit gone - cancel its search");
    const util::RequestTag cut = m_search.tag();
    m_search.cut();
    tarn::armi::refuseWhenBusy(
        [&] {
            m_phoneAdapter.proxy()->cancelInquiry(ownReply<PhoneAdapterInterface::BtStatus>(
                "cutSearch", [this, cut](const PhoneAdapterInterface::BtStatus& s) {
                    LOG_IN("cutSearch", "cancelInquiry[%s]", bt::btStatusToString(s));
                    // No search left to cancel: no end follows.
                    if (s != BT_STATUS_PENDING && s != BT_STATUS_SUCCESS && m_search.owedBy(cut)) {
                        m_search.settle();
                    }
                }));
        },
        [] {
            // Cancels still wait at the phone adapter: the search ends there or with the bound.
            LOG_IN("cutSearch", "service busy - cancel not sent");
        });
}

void RdpDispatcherVexo55::onPhServInquiryEvent(const bt::BtInquiryEvent& event) {
    const auto id = event.getEventId();
    if (id != bt::BtInquiryEvents::RemoteDevice && id != bt::BtInquiryEvents::RemoteDeviceName) {
        if (m_search.settle()) {
            LOG("end of the cancelled search");
            return;
        }
        // The end a search given up owes: any end while no search runs (a cancel during the name
        // requests ends with Success), a Cancelled the running search did not ask for.
        if (m_searchCancelOwed && (!m_search.running() || (id == bt::BtInquiryEvents::Cancelled &&
                                                           !m_search.isCurrent(m_searchCancelAsked)))) {
            m_searchCancelOwed = false;
            LOG("end of a search given up - dropped");
            return;
        }
        if (!m_search.running()) {
            LOG("no search - ignored");
            return;
        }
        // The running search ends: an end the search given up still owes is lost.
        m_searchCancelOwed = false;
    } else if (!m_search.running()) {
        return;
    } else if (m_searchCancelOwed) {
        // The search given up still runs at the phone side until its Cancelled: what it finds until
        // then is its own.
        LOG("device found for a search given up - dropped");
        return;
    }
    switch (id) {
        case bt::BtInquiryEvents::RemoteDevice:
            break;
        case bt::BtInquiryEvents::RemoteDeviceName: {
            const util::ParcelCollection& parcels = event.getParcels();
            const auto address = parcels.get<bt::BtAddress>("btaddr");
            const auto name = parcels.get<std::string>("btname");
            if (name.empty()) {
                break;
            }
            const bool known = std::any_of(m_remoteDevices.begin(), m_remoteDevices.end(),
                                           [&](const bt::RemoteDevice& d) { return d.address == address; });
            if (known) {
                LOG("name update: addr[%s], name[%s]", address.toString().c_str(), name.c_str());
            } else {
                LOG("new device: addr[%s], name[%s]", address.toString().c_str(), name.c_str());
                m_remoteDevices.emplace_back(address, name, parcels.get<unsigned int>("btcod"));
            }
            break;
        }
        case bt::BtInquiryEvents::Success:
            endSearch(RdpRespondent::inquiryFinished);
            break;
        case bt::BtInquiryEvents::Full:
            endSearch(RdpRespondent::inquiryFull);
            break;
        default:
            endSearch(RdpRespondent::inquiryFailed);
            break;
    }
}

void RdpDispatcherVexo55::requestPairedDevicesQuantity(std::function<void(uint16_t)> callback) {
    OSW_ASSERT(callback != nullptr);
    m_phoneAdapter.proxy()->getPairedDevicesQuantity(
        reply<unsigned short>("requestPairedDevicesQuantity", [callback](const unsigned short& count) {
            OSW_debugOut(0, "RdpDispatcherVexo55::%s() getPairedDevicesQuantity[%u]",
                         "requestPairedDevicesQuantity", static_cast<unsigned>(count));
            callback(count);
        }));
}
