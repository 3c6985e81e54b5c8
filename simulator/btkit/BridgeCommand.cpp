/*
 * Turns one line of text into a BridgeCommand. The first word picks the grammar: "set" hands the
 * rest of the line to parseSet, "ring" takes a number, and the other commands take no argument.
 * Refused input yields a default-constructed command, since fields are filled in after the checks
 * have passed.
 */
#include "simulator/btkit/BridgeCommand.h"

#include <algorithm>
#include <sstream>

namespace btkit {
namespace {

constexpr std::size_t kMaxNumber = 32;

bool validNumber(const std::string& number) {
    // The empty case also refuses a bare "ring".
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

constexpr std::size_t kMaxName = 64;

// "set <indicator> <value>" or "set name <name>".
BridgeCommand parseSet(std::istringstream& in) {
    BridgeCommand parsed;
    std::string setting;
    in >> setting;
    std::string rest;
    std::getline(in, rest);
    // Just the outer spaces go, so "set name  My Phone " gives "My Phone". A value of spaces alone
    // becomes empty and is refused below.
    const auto begin = rest.find_first_not_of(' ');
    const auto end = rest.find_last_not_of(' ');
    const std::string value =
        begin == std::string::npos ? std::string() : rest.substr(begin, end - begin + 1);
    if (setting == "name") {
        const bool printable = std::all_of(value.begin(), value.end(), [](char c) {
            // Without the cast, a platform with signed char would see byte 0xC3 as -61 and refuse
            // UTF-8 names. kMaxName likewise counts bytes, not letters.
            return static_cast<unsigned char>(c) >= 0x20 && c != 0x7F;
        });
        if (value.empty() || value.size() > kMaxName || !printable) {
            return parsed;
        }
    } else {
        // The highest digit allowed, with 0 marking an unknown setting: "set battery 5" passes,
        // "set battery 6" and "set service 2" do not.
        const char highest = setting == "signal" || setting == "battery"    ? '5'
                             : setting == "service" || setting == "roaming" ? '1'
                                                                            : 0;
        if (highest == 0 || value.size() != 1 || value[0] < '0' || value[0] > highest) {
            return parsed;
        }
    }
    parsed.kind = BridgeCommand::Set;
    parsed.setting = setting;
    parsed.value = value;
    return parsed;
}

}  // namespace

BridgeCommand parseBridgeCommand(const std::string& line) {
    std::istringstream in(line);
    std::string command;
    std::string argument;
    std::string extra;
    in >> command;
    // Must come before the word-by-word reading, because a name may hold several words and would
    // fail the check on extra.
    if (command == "set") {
        return parseSet(in);
    }
    in >> argument >> extra;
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
