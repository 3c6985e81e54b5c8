// The simulated phone made reachable during a run of the unit: when TARN_SIM_PHONE names an
// address, the kit places the phone there at start-up and serves one text line per command on
// the Unix socket "/tmp/tarn_sim_phone" (below TARN_ROOT):
//   ring <number>   a call comes in        answer   the far end takes the outgoing call
//   hangup          the far end hangs up   connect  the phone asks for the service link
//   drop            the phone loses the link
//   calls           one line per call: index, direction, state, number
//   received        one line per AT command the phone got
// Each command is answered with "ok", the lines asked for and "ok", or "error".
#pragma once

#include <string>

namespace btkit {

constexpr const char* kPhoneBridgePath = "/tmp/tarn_sim_phone";

// Places the phone and opens the socket when the variable is set; false when that fails.
bool startPhoneBridge();
void stopPhoneBridge();
// The answer to one command line, as the socket sends it.
std::string phoneBridgeCommand(const std::string& line);

}  // namespace btkit
