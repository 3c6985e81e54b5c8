// The simulated serial-port peers made reachable during a run of the unit: when TARN_SIM_RDP
// (the head unit on the "Dev A" port) or TARN_SIM_RHP (the handset on the "QX APD" port) names an
// address, the kit serves that peer on the Unix socket "/tmp/tarn_sim_hu_rdp" or
// "/tmp/tarn_sim_bth_rhp" (below TARN_ROOT) once the port opens. A client that connects becomes
// the peer as soon as the port listens (a newer client replaces an older one, whose channel is
// dropped); its bytes go to the port unchanged, it reads what the port sends, and the socket
// closes when the unit drops the channel. Lines end with a carriage return only. Try:
// socat - UNIX-CONNECT:$TARN_ROOT/tmp/tarn_sim_bth_rhp,cr
#pragma once

#include <string>

namespace btkit {

constexpr const char* kHuRdpBridgePath = "/tmp/tarn_sim_hu_rdp";
constexpr const char* kBthRhpBridgePath = "/tmp/tarn_sim_bth_rhp";

// Opens the sockets of the peers named in the environment (at the first port opened); false
// when that fails.
bool startSppBridge(const std::string& service);
void stopSppBridge();

}  // namespace btkit
