// The simulated phones made reachable during a run of the unit: when TARN_SIM_PHONE (and
// TARN_SIM_PHONE2) names an address, the kit places a phone there when its hands-free unit
// registers and serves one text line per command on the Unix socket "/tmp/tarn_sim_phone" (and
// "/tmp/tarn_sim_phone2") below TARN_ROOT:
//   ring <number>   a call comes in        answer   the far end takes the outgoing call
//   hangup          the far end hangs up   connect  the phone asks for the service link
//   drop            the phone loses the link
//   pair            the phone asks to pair (numeric comparison): the line of the number it
//                   shows; the unit's answer completes the pairing
//   calls           one line per call: index, direction, state, number
//   received        one line per AT command the phone got
//   set service|roaming 0|1, set signal|battery 0..5   the phone's indicator changes
//   set name <name> the phone's name as name requests and inquiries find it
// Each command is answered with "ok", the lines asked for and "ok", or "error". The hands-free
// unit talks to one phone at a time: "connect" makes that phone the one; the other commands
// (but "pair") of a phone it does not talk to answer "error not linked".
#pragma once

#include <string>

#include "bluesdk/btkit.h"

namespace btkit {

constexpr const char* kPhoneBridgePath = "/tmp/tarn_sim_phone";
constexpr const char* kPhone2BridgePath = "/tmp/tarn_sim_phone2";

// Places the phones and opens their sockets when the variables are set; false when that fails.
bool startPhoneBridge();
void stopPhoneBridge();
// The answer to one command line, as the socket sends it.
std::string phoneBridgeCommand(const BD_ADDR& phone, const std::string& line);

}  // namespace btkit
