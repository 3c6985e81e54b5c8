// The RDP dispatcher's device list (AT+RDLR) and indicator enabling (AT+RIND?).
#include <string>

#include "hu/src/HuBtAdapter.h"
#include "hu/src/RdpDispatcherLog.h"
#include "hu/src/RdpDispatcherVexo55.h"
#include "util/TextConversion.h"

namespace {

// The two groups are limited separately and the SIM entry counts in neither, so a list has at most
// 14 + 15 + 1 = 30 entries.
constexpr std::size_t kMaxPaired = 14;
constexpr std::size_t kMaxNotPaired = 15;
constexpr std::size_t kNameChars = 64;
constexpr const char* kSimName = "SIM Card";

}  // namespace

// A failed read gives an empty list; a device waiting for its de-authorization is left out.
void RdpDispatcherVexo55::requestRemoteDevices(bool forHeadUnit,
                                               std::function<void(const DeviceList&)> done) {
    // The callback runs after a failed read too, with an empty list, so the head unit's request
    // still gets its answer. It is called without a check and must not be empty.
    m_phoneAdapter.proxy()->getRemoteDevices(
        bt::RemoteDeviceMask::all,
        completion<PhoneAdapterInterface::DevicesResult>(
            forHeadUnit ? std::optional<util::RequestTag>(m_link.sessionTag()) : std::nullopt,
            "requestRemoteDevices", [this, done](const PhoneAdapterInterface::DevicesResult& result) {
                OSW_debugOut(0, "RdpDispatcherVexo55::%s() getRemoteDevices[%s]", "requestRemoteDevices",
                             bt::btStatusToString(result.first));
                DeviceList devices;
                if (result.first == BT_STATUS_SUCCESS) {
                    devices = result.second;
                    OSW_debugOut(0, "RdpDispatcherVexo55::%s() remote devices size [%d]",
                                 "requestRemoteDevices", static_cast<int>(devices.size()));
                }
                // The pending de-authorization concerns the device connected now, so its address
                // is taken from the connection manager. With no device connected the list is
                // passed on whole.
                if (m_deauthorizationPending &&
                    m_connectionManager.getDeviceConnectionState() == util::ConnectionState::connected) {
                    const bt::BtAddress current = m_connectionManager.getDeviceAddress();
                    OSW_debugOut(0,
                                 "RdpDispatcherVexo55::%s() remove device [%s] waiting for deauthorization",
                                 "requestRemoteDevices", current.toString().c_str());
                    for (auto it = devices.begin(); it != devices.end(); ++it) {
                        if (it->address == current) {
                            devices.erase(it);
                            OSW_debugOut(0, "RdpDispatcherVexo55::%s() device [%s] removed from list",
                                         "requestRemoteDevices", current.toString().c_str());
                            // Erasing makes the iterator unusable, so the loop has to end here;
                            // the address is expected once in the list.
                            break;
                        }
                    }
                }
                done(devices);
            }));
}

void RdpDispatcherVexo55::onRdpCmdEventDlRemoteDevList(const util::ParcelCollection&) {
    if (!m_rdpInitialized) {
        LOG("RDP not initialized");
        return;
    }
    // A list request during a running search is refused with its own error code, and the cached
    // list stays as it was.
    if (m_search.running()) {
        LOG("not allowed");
        respondent().sendInstantRespRerr(RdpRespondent::rerrNotAllowed);
        return;
    }
    LOG("pending");
    if (allowed(kPhoneBit)) {
        // The list is read asynchronously and tied to the current link session; onDeviceListRead
        // sends the answer when it arrives.
        requestRemoteDevices(true, [this](const DeviceList& devices) { onDeviceListRead(devices); });
    } else if (allowed(kNadBit)) {
        // With the modem alone allowed there are no phones to read, so an empty list goes the same
        // way and the SIM entry can still be added.
        onDeviceListRead(DeviceList());
    } else {
        LOG("neither phone nor nad allowed");
        // The cached devices and SIM presence are cleared as well, so that what was known before
        // does not show up in this list or in later indicators.
        m_remoteDevices.clear();
        m_localSimPresence = nad::SimPresence::no;
        sendDeviceList(bt::BtAddress());
    }
}

// The SIM pseudo device leads the list while the own SIM is present and known.
void RdpDispatcherVexo55::onDeviceListRead(const DeviceList& devices) {
    // The devices are cached first because sendDeviceList takes them from m_remoteDevices; only
    // the SIM address is passed on. A default address stands for a list without a SIM entry.
    m_remoteDevices = devices;
    if (!allowed(kNadBit)) {
        m_localSimPresence = nad::SimPresence::no;
        sendDeviceList(bt::BtAddress());
        return;
    }
    bt::BtAddress sim;
    if (m_localSimPresence == nad::SimPresence::yes && localSimAddress(sim)) {
        LOG("local SIM id available [%s]", m_localSimId.c_str());
        sendDeviceList(sim);
    } else {
        LOG("local SIM id not available");
        sendDeviceList(bt::BtAddress());
    }
}

// Names go out cut to 64 characters, as UCS-2 in hexadecimal while that character set is chosen.
std::string RdpDispatcherVexo55::deviceNameText(const std::string& name) const {
    // The cut comes before the conversion, so the limit counts characters of the name and not
    // hexadecimal digits. The sizes compared and logged below are bytes of UTF-8: a name of 40
    // two-byte characters has size 80 and is still not cut.
    const std::string cut = util::cutUtf8(name, kNameChars);
    if (cut.size() < name.size()) {
        LOG("name size[%d] is too long - cut to 64 characters", static_cast<int>(name.size()));
    }
    return m_charset == 1 ? util::toHexString(util::utf8ToUcs2(cut)) : cut;
}

void RdpDispatcherVexo55::sendDeviceList(const bt::BtAddress& simAddress) {
    std::vector<RdpRemoteDevice> list;
    // The SIM entry needs an address from the Tarn pool; it is put in before the loop, which is
    // what makes it first.
    if (simAddress.isTarnPoolAddress()) {
        RdpRemoteDevice sim;
        sim.bdAddr = simAddress;
        copyText(sim.btName, deviceNameText(kSimName));
        sim.status = RdpParam::notPairedNotInRange;
        list.push_back(sim);
        LOG("SIM address: [%s]", simAddress.toString().c_str());
    }
    bt::BtAddress local;
    if (hu::BtAdapter::get().getLocalBdAddr(local)) {
        LOG("local device: %s", local.toString().c_str());
    }
    std::size_t paired = 0;
    std::size_t notPaired = 0;
    for (const bt::RemoteDevice& device : m_remoteDevices) {
        if (device.address == local) {
            LOG("excluded local device: %s", device.address.toString().c_str());
            continue;
        }
        LOG("device: %s", device.toString().c_str());
        // A reference, so that the increment below reaches the counter of the device's own group.
        std::size_t& count = device.paired ? paired : notPaired;
        if (count == (device.paired ? kMaxPaired : kMaxNotPaired)) {
            LOG("%s", device.paired ? "too many paired devices - devices skipped"
                                    : "too many not paired devices - devices skipped");
            // Skips this device and not the rest: after the 14th paired device a 15th is left out,
            // but a later unpaired one may still have room.
            continue;
        }
        ++count;
        RdpRemoteDevice entry(device);
        // A device without a name is listed under its address, so the head unit has a text to show
        // for it.
        copyText(entry.btName, deviceNameText(device.name.empty() ? device.address.toString() : device.name));
        list.push_back(entry);
    }
    respondent().sendUnsolicitedRespDlRemoteDevList(list);
}

// Enables the indicators and sends their present state at once. Ready needs both the end of the
// SIM identity phase and the modem's RsapReady event.
void RdpDispatcherVexo55::onRdpCmdEventReportIndicators(const util::ParcelCollection&) {
    m_indicatorsEnabled = true;
    const bool ready = m_simIdPhaseDone && m_rsapReady;
    const bool simPresent = m_localSimPresence == nad::SimPresence::yes;
    if (m_connectionManager.getDeviceConnectionState() == util::ConnectionState::disconnected) {
        if (!simPresent) {
            sendIndicators(toSimState(m_localSimPresence), ready);
            return;
        }
        // With a SIM present and no device connected, the device that auto-connect would take
        // first is announced as connecting before the indicators go out. The second argument tells
        // whether its address belongs to the Tarn pool.
        const AutoConnectList::Device top = m_connectionManager.getAutoConnectTopDevice();
        if (top.address.isZero()) {
            LOG("no auto-connect top device");
        } else {
            LOG("auto-connect top device: %s", top.address.toString().c_str());
            onDeviceConnecting(top.address, top.address.isTarnPoolAddress(), false);
        }
    }
    // A SIM whose identity has not been read yet is reported as 0, so the head unit does not take
    // it for usable too early.
    sendIndicators(simPresent && m_localSimId.empty() ? 0 : toSimState(m_localSimPresence), ready);
}
