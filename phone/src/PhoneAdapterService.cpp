/*
 * Serves clients' phone adapter requests by calling the adapter base classes and answering through
 * the completion that came with the request. Simple requests are answered before the method
 * returns; the service search, the accessibility change and the RSSI query can answer later. Stack
 * events pass through emit and onEvent, which fill in device names, keep the in-range flags,
 * broadcast to clients and end the open search. One search and one accessibility change can be
 * open at a time; a second request meanwhile is answered busy.
 */
#include "phone/src/PhoneAdapterService.h"

#include <exception>
#include <typeinfo>

#include "bt/BtEvents.h"
#include "debug/OSW_debug.h"
#include "proxies/NadTypes.h"

namespace {

using tarn::armi::ErrorCode;

constexpr unsigned long kFailed = BT_STATUS_FAILED;
constexpr unsigned long kBusy = 11;
constexpr unsigned long kInvalidParm = 18;
constexpr unsigned long kNotSupported = 23;
// Reported for a reading that could not be taken; it lies outside the ranges of signed char and
// unsigned char, so it never equals a real RSSI or link quality.
constexpr int kMissing = 65535;
// The two masks differ in one bit: 0x000F ^ 0x000B = 0x0004, which disableSniff clears or sets.
constexpr uint16_t kPolicyNoSniff = 0x000B;
constexpr uint16_t kPolicyWithSniff = 0x000F;

const char* status(unsigned long s) {
    return bt::btStatusToString(s);
}

}  // namespace

PhoneAdapterService::PhoneAdapterService(tarn::armi::Acceptor& acceptor, asio::io_service& io,
                                         const std::string& dbLocation, DiagnosticProxy& diagnostic)
    : ph::BtAdapter(io, dbLocation), PhoneAdapterServiceBase(acceptor), m_diagnostic(diagnostic) {
    (void)m_diagnostic;
    OSW_ASSERT(&ph::BtAdapter::get() == this);
}

PhoneAdapterService::~PhoneAdapterService() {
    // The loop is not run here: its other handlers may belong to services already gone.
    finishAccessibilityChange();
    m_pendingSearch = nullptr;
}

// Blocks the caller until the worker has ended. Without this join the destructor would destroy a
// joinable std::thread, which ends the process.
void PhoneAdapterService::finishAccessibilityChange() {
    if (m_accessibilityWorker.joinable()) {
        OSW_debugOut(1, "%s() set accessibility thread running", __func__);
        m_accessibilityWorker.join();
    }
}

PhoneAdapterService& PhoneAdapterService::get() {
    return dynamic_cast<PhoneAdapterService&>(ph::BtAdapter::get());
}

int PhoneAdapterService::setLocalDeviceName(const std::string& name) {
    // The base is named because the overloads of this class hide its function; unqualified, this
    // call would recurse into itself.
    const int result = bt::BtAdapterBase::setLocalDeviceName(name);
    OSW_debugOut(1, "%s() name[%s] result[%d]", __func__, name.c_str(), result);
    return result;
}

// Class ids 3 (connection) and 6 (pairing request) get extra handling for remote clients before
// the local listeners see them; other events go straight to the local listeners.
void PhoneAdapterService::emit(const util::Event& event) {
    OSW_debugOut(1, "%s() event id[%d]", __func__, static_cast<int>(event.getClassId()));
    if (event.getClassId() == 3) {
        const auto* aclEv = dynamic_cast<const bt::ConnectionEvent*>(&event);
        OSW_ASSERT(nullptr != aclEv);
        OSW_debugOut(1, "%s() acl event: %s", __func__, aclEv->toString().c_str());
        broadcastEvent(*aclEv);
        if (aclEv->getEventId() == bt::ConnectionEvents::Disconnected && m_pendingSearch &&
            aclEv->getParcels().get<bt::BtAddress>("btaddr") == m_searchAddress) {
            // The phone's transport is gone: its search will not end by itself.
            answerSearch({kBusy, {}});
        }
        util::EventEmitter::emit(event);
        return;
    }
    if (event.getClassId() == 6) {
        const auto* original = dynamic_cast<const bt::PairingReqEvent*>(&event);
        OSW_ASSERT(nullptr != original);
        // The incoming event is const, so the device name goes into a copy, and listeners receive
        // that copy.
        bt::PairingReqEvent pairEv(*original);
        auto& parcels = pairEv.getParcels();
        const bt::BtAddress address = parcels.get<bt::BtAddress>("btaddr");
        std::string& name = parcels.get<std::string>("name", true);
        bt::RemoteDevice found;
        // An inquiry result is preferred, and the database is asked for a device the inquiry did
        // not list. getRemoteDevices looks the name up in the opposite order.
        if (inquiryDevices().getDevice(address, found)) {
            name = found.name;
        } else {
            database().getDeviceName(address, name);
        }
        OSW_debugOut(1, "%s() pairing event: %s", __func__, pairEv.toString().c_str());
        if (pairEv.getEventId() == bt::PairingReqEvents::LegacyPairingReq) {
            legacyPairingRequested();
        }
        // With auto-confirmation on, the service answers the request itself and clients are not
        // told; otherwise a client answers through confirmPairing or cancelPairing. Local
        // listeners get the event in both cases.
        if (m_autoConfirmation) {
            OSW_debugOut(1, "%s() pairing auto-confirmation enabled", __func__);
            if (pairEv.getEventId() == bt::PairingReqEvents::SspPairingReq) {
                userConfirm(address, true);
            } else if (pairEv.getEventId() == bt::PairingReqEvents::LegacyPairingReq) {
                enterPin(address, kAutoPin);
            }
        } else {
            broadcastEvent(pairEv);
        }
        util::EventEmitter::emit(pairEv);
        return;
    }
    util::EventEmitter::emit(event);
}

void PhoneAdapterService::onEvent(const util::Event& event) {
    ph::BtAdapter::onEvent(event);
    if (event.getClassId() == 2) {
        const auto* inquiryEv = dynamic_cast<const bt::BtInquiryEvent*>(&event);
        OSW_ASSERT(inquiryEv != nullptr);
        if (inquiryEv->getEventId() == bt::BtInquiryEvents::RemoteDevice) {
            database().setInRange(inquiryEv->getParcels().get<bt::BtAddress>("btaddr"), true);
        }
        OSW_debugOut(1, "%s() broadcast inq. event[%s]", __func__, inquiryEv->getEventIdAsStr());
        broadcastEvent(*inquiryEv);
    } else if (event.getClassId() == 4) {
        const auto* sdpEv = dynamic_cast<const bt::BtSdpEvent*>(&event);
        OSW_ASSERT(sdpEv != nullptr);
        OSW_debugOut(1, "%s() sdp event: %s", __func__, sdpEv->toString().c_str());
        // The preset failure stands for discovery events other than Services, which end the search
        // with an empty list.
        ServicesResult result{kFailed, {}};
        if (sdpEv->getEventId() == bt::BtSdpEvents::Services) {
            result = {BT_STATUS_SUCCESS,
                      sdpEv->getParcels().get<std::vector<bt::SdpServiceClass>>("services")};
        }
        // Discovery reports on the kit's thread; the answer is given on the loop.
        m_ioService.post([this, result] { answerSearch(result); });
    }
}

// Ends the open search after a refused start, a lost connection or a discovery event. The first to
// come takes the completion; a later call finds none and returns.
void PhoneAdapterService::answerSearch(const ServicesResult& result) {
    if (!m_pendingSearch) {
        return;
    }
    // The member is emptied before the call so that the completion may start a new search at once.
    // The explicit nullptr is needed because a move need not leave the source empty.
    auto done = std::move(m_pendingSearch);
    m_pendingSearch = nullptr;
    done(result, ErrorCode());
}

void PhoneAdapterService::onConnected(tarn::armi::Transport&) {
    OSW_debugOut(1, "%s() client connected", __func__);
}

void PhoneAdapterService::onConnectionError(tarn::armi::Transport&, const ErrorCode& ec) {
    OSW_debugOut(1, "%s() armi connection error: %s", __func__, ec.message().c_str());
}

void PhoneAdapterService::onAcceptError(const ErrorCode& ec) {
    OSW_debugOut(1, "%s() armi accept error: %s", __func__, ec.message().c_str());
}

void PhoneAdapterService::getLocalDeviceAddress(Completion<bt::BtAddress> done) {
    OSW_debugOut(1, "%s() ", __func__);
    bt::BtAddress address;
    // A failed read is answered with the null address and a default ErrorCode, so clients must
    // check the value itself.
    if (!getLocalBdAddr(address)) {
        address = bt::BtAddress::null;
    }
    done(address, ErrorCode());
}

void PhoneAdapterService::getLocalDeviceName(Completion<std::string> done) {
    OSW_debugOut(1, "%s() ", __func__);
    std::string name;
    if (!bt::BtAdapterBase::getLocalDeviceName(name)) {
        name.clear();
    }
    done(name, ErrorCode());
}

void PhoneAdapterService::setLocalDeviceName(const std::string& name, Completion<bool> done) {
    const bool result = bt::BtAdapterBase::setLocalDeviceName(name);
    OSW_debugOut(1, "%s() name[%s] result[%d]", __func__, name.c_str(), result);
    done(result, ErrorCode());
}

// The change waits for answers from the stack, so it runs on a worker thread and the event loop
// stays free.
void PhoneAdapterService::setDeviceAccessibility(bt::AccessibilityMode mode, Completion<BtStatus> done) {
    OSW_debugOut(1, "%s() ", __func__);
    // The worker stays joinable until its posted handler has joined it, so a call made after the
    // mode is set but before the answer is delivered still gets kBusy.
    if (m_accessibilityWorker.joinable()) {
        // One change at a time; another client's call does not wait for it.
        done(kBusy, ErrorCode());
        return;
    }
    m_accessibilityWorker =
        std::thread(&PhoneAdapterService::setAccessibilityTask, this, mode, std::move(done));
}

void PhoneAdapterService::setAccessibilityTask(bt::AccessibilityMode mode, Completion<BtStatus> done) {
    OSW_debugThreadBegin();
    BtStatus result = kFailed;
    // An exception leaving a thread function would end the process, so both handlers log it and
    // let the preset kFailed be answered.
    try {
        if (setAccessibleMode(mode)) {
            OSW_debugOut(1, "%s() set accessibility mode ok", __func__);
            result = BT_STATUS_SUCCESS;
        } else {
            OSW_ERROR("set accessibility mode error");
        }
    } catch (const std::exception& e) {
        OSW_ERROR("PhoneAdapterService::setAccessibilityTask: caught exception %s", e.what());
    } catch (...) {
        OSW_ERROR("PhoneAdapterService::setAccessibilityTask: caught unknown exception");
    }
    // A thread cannot join itself, so the loop does it, and briefly, since posting is the worker's
    // last step. The check is needed because finishAccessibilityChange may have joined it already.
    m_ioService.post([this, done = std::move(done), result] {
        done(result, ErrorCode());
        if (m_accessibilityWorker.joinable()) {
            m_accessibilityWorker.join();
        }
    });
}

void PhoneAdapterService::getDeviceAccessibility(Completion<bt::AccessibilityMode> done) {
    OSW_debugOut(1, "%s() current accessibility mode: %d", __func__,
                 static_cast<int>(getAccessibilityMode()));
    done(getAccessibilityMode(), ErrorCode());
}

// No radio is switched: on is answered with success, off with kNotSupported, which agrees with
// isDeviceRadioOn always answering true.
void PhoneAdapterService::switchDeviceRadio(bool on, Completion<BtStatus> done) {
    OSW_debugOut(1, "%s() switchDeviceRadio", __func__);
    done(on ? static_cast<unsigned long>(BT_STATUS_SUCCESS) : kNotSupported, ErrorCode());
}

void PhoneAdapterService::isDeviceRadioOn(Completion<bool> done) {
    OSW_debugOut(1, "%s() isDeviceRadioOn", __func__);
    done(true, ErrorCode());
}

void PhoneAdapterService::startInquiry(unsigned int codFilter, Completion<BtStatus> done) {
    OSW_debugOut(1, "%s() ", __func__);
    // Kept for getRemoteDevices, which lists devices by the class filter of the latest inquiry, or
    // by kPhoneCod before the first one.
    m_inquiryCod = codFilter;
    std::vector<bt::RemoteDevice> paired;
    getKnownDevices(bt::RemoteDeviceMask::paired, codFilter, paired);
    // Paired phones start the inquiry as out of range, and onEvent sets back those that are found;
    // connected ones keep their flag. With A connected and B and C merely paired, B and C are
    // cleared, and if B answers, C remains out of range.
    for (const auto& device : paired) {
        if (!isDeviceConnected(device.address)) {
            database().setInRange(device.address, false);
        }
    }
    done(ph::BtAdapter::startInquiry(codFilter), ErrorCode());
}

void PhoneAdapterService::cancelInquiry(Completion<BtStatus> done) {
    OSW_debugOut(1, "%s() ", __func__);
    done(ph::BtAdapter::cancelInquiry(), ErrorCode());
}

void PhoneAdapterService::connectDevice(const bt::BtAddress& address, Completion<BtStatus> done) {
    BtStatus s = createCmgrLink(address);
    OSW_debugOut(1, "%s() [%s] addr[%s]", __func__, status(s), address.toString().c_str());
    done(s, ErrorCode());
}

void PhoneAdapterService::disconnectDevice(const bt::BtAddress& address, Completion<BtStatus> done) {
    BtStatus s = disconnectAclLink();
    OSW_debugOut(1, "%s() [%s] addr[%s]", __func__, status(s), address.toString().c_str());
    done(s, ErrorCode());
}

void PhoneAdapterService::forceDeviceDisconnecton(const bt::BtAddress& address, Completion<BtStatus> done) {
    BtStatus s = forceDisconnectDevice(address, kUserTerminated);
    OSW_debugOut(1, "%s() [%s] addr[%s]", __func__, status(s), address.toString().c_str());
    done(s, ErrorCode());
}

void PhoneAdapterService::searchServices(const bt::BtAddress& address,
                                         const std::vector<bt::SdpServiceClass>& services,
                                         Completion<ServicesResult> done) {
    OSW_debugOut(1, "%s() [%s]", __func__, address.toString().c_str());
    if (services.empty() || address.isZero()) {
        done({kInvalidParm, {}}, ErrorCode());
        return;
    }
    if (m_pendingSearch) {
        // Another client's search is still running.
        done({kBusy, {}}, ErrorCode());
        return;
    }
    m_pendingSearch = std::move(done);
    m_searchAddress = address;
    BtStatus s = ph::BtAdapter::searchServices(address, services);
    // Pending means that onEvent will bring the result. With another status the search is closed
    // here, or later searches would be answered busy.
    if (s != BT_STATUS_PENDING) {
        answerSearch({s, {}});
    }
}

void PhoneAdapterService::confirmPairing(const bt::BtAddress& address, bt::AuthenticationType type,
                                         bool accept, const std::string& passkey, Completion<BtStatus> done) {
    BtStatus s = kFailed;
    if (type == bt::AuthenticationType::PasskeyEntry) {
        // Cut to the length of the kit's PIN field: of 20 characters the first 16 are used. An
        // empty passkey stays empty, since substr(0, n) is valid on an empty string.
        s = enterPin(address, passkey.substr(0, kMaxPinLength));
    } else if (type == bt::AuthenticationType::SecureSimplePairing) {
        s = userConfirm(address, accept);
    }
    // The passkey itself is never logged.
    OSW_debugOut(1, "%s() [%s] authType=%s, pairing %s passkey %s", __func__, status(s), bt::toString(type),
                 accept ? "accepted" : "rejected", passkey.empty() ? "none" : "given");
    done(s, ErrorCode());
}

void PhoneAdapterService::cancelPairing(const bt::BtAddress& address, Completion<BtStatus> done) {
    BtStatus s = userConfirm(address, false);
    OSW_debugOut(1, "%s() %s", __func__, status(s));
    done(s, ErrorCode());
}

void PhoneAdapterService::getRemoteDevices(bt::RemoteDeviceMask mask, Completion<DevicesResult> done) {
    std::vector<bt::RemoteDevice> devices;
    BtStatus s = getKnownDevices(mask, m_inquiryCod, devices);
    auto& db = database();
    for (auto& device : devices) {
        const std::string addr = device.address.toString();
        bt::RemoteDevice inquired;
        const bool wasInquired = inquiryDevices().getDevice(device.address, inquired);
        std::string name;
        // An empty name counts as missing, just as class 0 does below, so a blank database entry
        // does not hide what the inquiry found.
        if (db.getDeviceName(device.address, name) == BT_STATUS_SUCCESS && !name.empty()) {
            device.name = name;
        } else if (wasInquired) {
            OSW_debugOut(1, "%s() btaddr[%s] name from inqDevices[%s]", __func__, addr.c_str(),
                         inquired.name.c_str());
            device.name = inquired.name;
        }
        uint32_t cod = 0;
        if (db.getDeviceCOD(device.address, cod) == BT_STATUS_SUCCESS && cod != 0) {
            device.cod = cod;
        } else if (wasInquired) {
            OSW_debugOut(1, "%s() btaddr[%s] cod from inqDevices[0x%x]", __func__, addr.c_str(),
                         inquired.cod);
            device.cod = inquired.cod;
        }
        bool inRange = false;
        // A false from the database is a valid answer and is kept; being in the inquiry list
        // counts as in range only when the database gives no flag.
        if (db.getInRange(device.address, inRange) == BT_STATUS_SUCCESS) {
            device.inRange = inRange;
        } else if (wasInquired) {
            OSW_debugOut(1, "%s() btaddr[%s] inq (not paired) dev - set in range", __func__, addr.c_str());
            device.inRange = true;
        }
    }
    OSW_debugOut(1, "%s() mask[%s] status[%s], devices[%d]", __func__, bt::toString(mask), status(s),
                 static_cast<int>(devices.size()));
    done({s, devices}, ErrorCode());
}

void PhoneAdapterService::enablePairingAutoConfirmation(bool enable, Completion<BtStatus> done) {
    m_autoConfirmation = enable;
    OSW_debugOut(1, "%s() enable[%d]", __func__, enable);
    done(BT_STATUS_SUCCESS, ErrorCode());
}

// Asks for the RSSI, then for the link quality from within the RSSI callback, and answers with
// both. A failed reading becomes kMissing without stopping the other, so an RSSI of -60 and a
// refused quality request give {-60, 65535}.
void PhoneAdapterService::getRssiAndLinkQuality(const bt::BtAddress& address, Completion<RssiResult> done) {
    OSW_debugOut(1, "PhAdapterServ::%s() ", __func__);
    // The nested callbacks and the early exits need the same completion, so they share ownership
    // of it.
    auto shared = std::make_shared<Completion<RssiResult>>(std::move(done));
    BtStatus s = askForRssi(address, [this, address, shared](unsigned long st, signed char rssi) {
        const int rssiValue = st == BT_STATUS_SUCCESS ? static_cast<int>(rssi) : kMissing;
        BtStatus q = askForLinkQuality(address, [shared, rssiValue](unsigned long qs, unsigned char quality) {
            (*shared)({rssiValue, qs == BT_STATUS_SUCCESS ? static_cast<int>(quality) : kMissing},
                      ErrorCode());
        });
        OSW_debugOut(1, "PhAdapterServ::%s() askForLinkQuality[%s] addr[%s]", "getRssiAndLinkQuality",
                     status(q), address.toString().c_str());
        // Without pending the callback is not expected to run, so the answer has to be given here
        // or the client would keep waiting.
        if (q != BT_STATUS_PENDING) {
            (*shared)({rssiValue, kMissing}, ErrorCode());
        }
    });
    OSW_debugOut(1, "PhAdapterServ::%s() askForRssi[%s] addr[%s]", __func__, status(s),
                 address.toString().c_str());
    if (s != BT_STATUS_PENDING) {
        (*shared)({kMissing, kMissing}, ErrorCode());
    }
}

void PhoneAdapterService::disableSniff(bool disable, const bt::BtAddress& address,
                                       Completion<BtStatus> done) {
    BtStatus s = setActiveLinkPolicy(disable ? kPolicyNoSniff : kPolicyWithSniff, address);
    OSW_debugOut(1, "PhAdapterServ::%s() [%s]disable[%d]addr[%s]", __func__, status(s), disable,
                 address.toString().c_str());
    done(s, ErrorCode());
}
