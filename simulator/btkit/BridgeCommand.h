// One text line of the simulated phone's socket, parsed.
#pragma once

#include <string>

namespace btkit {

struct BridgeCommand {
    enum Kind { Invalid, Ring, Answer, HangUp, Connect, Drop, Calls, Received, Pair };
    Kind kind = Invalid;
    std::string number;  // of Ring: digits, '+', '*' and '#', at most 32
};

BridgeCommand parseBridgeCommand(const std::string& line);

}  // namespace btkit
