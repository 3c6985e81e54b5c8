// The simulated head unit's phonebook and message clients made reachable during a run of the
// unit: when TARN_SIM_HU names an address, the kit serves them on the Unix socket
// "/tmp/tarn_sim_hu_obex" (below TARN_ROOT), one text line per command:
//   pbap connect | pbap disconnect         the PBAP transport comes up or goes down
//   pbap pull <object> [<filter>]          pulls a phonebook object ("telecom/pb.vcf", "telecom/ich.vcf"),
//                                          with a property filter (hexadecimal, e.g. 10000087)
//   pbap list <folder>                     the vCard listing of a folder ("telecom/pb")
//   map instances                          the message servers' instance ids
//   map connect <id> | map disconnect <id> the transport of one message server
//   map list <id> <folder>                 the message listing of a folder ("telecom/msg/inbox")
//   map get <id> <handle>                  one message
// Each answer ends with "ok" or "error <reason>"; what an operation received comes before it as
// "data <n>" and the n bytes.
#pragma once

#include <string>

namespace btkit {

constexpr const char* kHuObexBridgePath = "/tmp/tarn_sim_hu_obex";

// Opens the socket when TARN_SIM_HU is set (at the PBAP server's registration); false when that fails.
bool startHuObexBridge();
void stopHuObexBridge();
// The answer to one command line, as the socket sends it.
std::string huObexBridgeCommand(const std::string& line);

}  // namespace btkit
