// The simulated hands-free units made reachable during a run of the unit: when TARN_SIM_HU
// (head unit, channel 0) or TARN_SIM_BTH (handset, channel 1) names an address, the kit serves
// that unit on the Unix socket "/tmp/tarn_sim_hu_hfp" or "/tmp/tarn_sim_bth_hfp" (below
// TARN_ROOT). A client that connects makes the unit ask for its service link; every line it
// writes is one AT command of the unit, and it reads what the gateway sends, as HFP text
// ("\r\nOK\r\n"). Try: socat - UNIX-CONNECT:$TARN_ROOT/tmp/tarn_sim_hu_hfp,crlf
#pragma once

namespace btkit {

constexpr const char* kHuHfpBridgePath = "/tmp/tarn_sim_hu_hfp";
constexpr const char* kBthHfpBridgePath = "/tmp/tarn_sim_bth_hfp";

// Opens the sockets of the units named in the environment (at the first channel registration);
// false when that fails.
bool startHfgBridge();
void stopHfgBridge();

}  // namespace btkit
