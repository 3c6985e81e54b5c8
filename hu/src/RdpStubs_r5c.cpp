// Stand-ins for handlers built beside these commands; removed when those land.
#include "hu/src/RdpDispatcherVexo55.h"

void RdpDispatcherVexo55::onSettingUseSap(const RdpRemoteSetting& setting) {
    OSW_debugOut(0, "RdpDispatcherVexo55::%s() value[%d]", __func__, setting.value);
    // The answer is the same whatever value the setting carries: it is refused as a failed
    // operation and no member changes here.
    respondent().sendInstantRespRerr(RdpRespondent::rerrOperationFailed);
}

uint8_t RdpDispatcherVexo55::toSimState(nad::SimPresence presence) const {
    OSW_debugOut(0, "RdpDispatcherVexo55::%s() presence[%d]", __func__, static_cast<int>(presence));
    // Each presence value maps to 0, so the result does not tell an inserted SIM from a removed
    // one.
    return 0;
}

void RdpDispatcherVexo55::applySimEnabling(bool enable, const bt::BtAddress& device) {
    OSW_debugOut(0, "RdpDispatcherVexo55::%s() enable[%d] addr[%s]", __func__, enable,
                 device.toString().c_str());
}
