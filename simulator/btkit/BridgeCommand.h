// One text line of the simulated phone's socket, parsed.
#pragma once

#include <string>

namespace btkit {

struct BridgeCommand {
    enum Kind { Invalid, Ring, Answer, HangUp, Connect, Drop, Calls, Received, Pair, Set };
    Kind kind = Invalid;
    std::string number;  // of Ring: digits, '+', '*' and '#', at most 32
    // Of Set: "service" or "roaming" (0 or 1), "signal" or "battery" (0 to 5) and its value, or
    // "name" and the rest of the line (printable, at most 64 bytes).
    std::string setting;
    std::string value;
};

BridgeCommand parseBridgeCommand(const std::string& line);

}  // namespace btkit
