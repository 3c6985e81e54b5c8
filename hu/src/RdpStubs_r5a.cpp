// Stand-ins for operations built beside the other commands; removed when those arrive.
#include "hu/src/RdpDispatcherVexo55.h"

// The ## drops the comma before an empty argument list, so a LOG call with just a format still
// compiles; __func__ fills the leading %s.
#define LOG(fmt, ...) OSW_debugOut(0, "RdpDispatcherVexo55::%s() " fmt, __func__, ##__VA_ARGS__)

util::Status RdpDispatcherVexo55::startAutoConnect(util::ConnectionMode mode, const bt::BtAddress& address,
                                                   bool singleDevice, bool headUnitRequest) {
    LOG("mode[%s] addr[%s] single[%d] hu[%d] - not available", util::toString(mode),
        address.toString().c_str(), singleDevice, headUnitRequest);
    // Callers that discard this status, such as considerAutoConnectStart, carry on without an
    // auto-connect having begun.
    return util::Status::failed;
}

void RdpDispatcherVexo55::finishLegacyPairingWithFailure() {
    LOG("not available");
}

void RdpDispatcherVexo55::requestDevicesSearching(std::function<void(unsigned long)>) {
    LOG("not available");
}
