// Temporary stand-ins for what the other commands define.
#include "hu/src/RdpDispatcherVexo55.h"

#define LOG(fmt, ...) OSW_debugOut(0, "RdpDispatcherVexo55::%s() " fmt, __func__, ##__VA_ARGS__)

// Reports every id as not pending, so code that branches on a flag takes its no-event path.
bool RdpDispatcherVexo55::SystemEvents::isSet(SysEventId) const {
    return false;
}

void RdpDispatcherVexo55::SystemEvents::clear(SysEventId) {}

bool RdpDispatcherVexo55::SystemEvents::isAnySet() const {
    return false;
}

void RdpDispatcherVexo55::SystemEvents::clear() {}

void RdpDispatcherVexo55::SystemEvents::setHuConnectionRequest(const bt::BtAddress&) {}

const bt::BtAddress& RdpDispatcherVexo55::SystemEvents::huConnectionDevice() const {
    // The method returns a reference, so it must name an object that outlives the call; the shared
    // null address does.
    return bt::BtAddress::null;
}

void RdpDispatcherVexo55::processSystemEvents(SysEventId id) {
    // The cast gives %d the int it expects, whatever the underlying type of the enum.
    LOG("id[%d]", static_cast<int>(id));
}

// The phone side's device list, empty on failure.
void RdpDispatcherVexo55::requestRemoteDevices(
    std::function<void(const std::vector<bt::RemoteDevice>&)> callback) {
    // The callback is captured by value, so it is still there if the answer comes after this
    // function has returned.
    m_phoneAdapter.proxy()->getRemoteDevices(
        bt::RemoteDeviceMask::all,
        reply<PhoneAdapterInterface::DevicesResult>(
            "requestRemoteDevices", [callback](const PhoneAdapterInterface::DevicesResult& r) {
                LOG("getRemoteDevices[%s]", bt::btStatusToString(r.first));
                // Any status other than success is passed on as an empty list, so the callback
                // cannot tell a failure from a phone side without devices; the trace above keeps
                // the difference.
                callback(r.first == BT_STATUS_SUCCESS ? r.second : std::vector<bt::RemoteDevice>());
            }));
}

void RdpDispatcherVexo55::requestSimDataDeletion(const std::string& address,
                                                 std::function<void(util::Status)> callback) {
    LOG("btaddr[%s]", address.c_str());
    (void)callback;
}

void RdpDispatcherVexo55::requestPairedPhonesDelation(std::function<void(unsigned long)> callback) {
    LOG("");
    (void)callback;
}

void RdpDispatcherVexo55::onPairedPhonesDeleted(unsigned long status) {
    LOG("[%s]", bt::btStatusToString(status));
}

void RdpDispatcherVexo55::sendSimStateIndicator(std::function<void()> followUp) {
    LOG("");
    (void)followUp;
}

void RdpDispatcherVexo55::sendPinStateIndicator(std::function<void()> followUp) {
    LOG("");
    (void)followUp;
}
