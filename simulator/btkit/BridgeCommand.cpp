#include "simulator/btkit/BridgeCommand.h"

#include <sstream>

namespace btkit {
namespace {

constexpr std::size_t kMaxNumber = 32;

bool validNumber(const std::string& number) {
    if (number.empty() || number.size() > kMaxNumber) {
        return false;
    }
    for (char c : number) {
        if (!((c >= '0' && c <= '9') || c == '+' || c == '*' || c == '#')) {
            return false;
        }
    }
    return true;
}

}  // namespace

BridgeCommand parseBridgeCommand(const std::string& line) {
    std::istringstream in(line);
    std::string command;
    std::string argument;
    std::string extra;
    in >> command >> argument >> extra;
    BridgeCommand parsed;
    if (!extra.empty()) {
        return parsed;
    }
    if (command == "ring") {
        if (validNumber(argument)) {
            parsed.kind = BridgeCommand::Ring;
            parsed.number = argument;
        }
        return parsed;
    }
    if (!argument.empty()) {
        return parsed;
    }
    static const std::pair<const char*, BridgeCommand::Kind> plain[] = {
        {"answer", BridgeCommand::Answer},   {"hangup", BridgeCommand::HangUp},
        {"connect", BridgeCommand::Connect}, {"drop", BridgeCommand::Drop},
        {"calls", BridgeCommand::Calls},     {"received", BridgeCommand::Received},
        {"pair", BridgeCommand::Pair}};
    for (const auto& p : plain) {
        if (command == p.first) {
            parsed.kind = p.second;
        }
    }
    return parsed;
}

}  // namespace btkit
