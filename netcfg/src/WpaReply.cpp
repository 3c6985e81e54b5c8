/*
 * Turns reply text into values by splitting it into lines and matching the beginning of each line.
 * Numbers are read at a fixed offset behind the key, and a line without a usable number leaves the
 * result untouched.
 */
#include "netcfg/src/WpaReply.h"

#include <cstdlib>
#include <sstream>

namespace wpareply {

namespace {

// The decimal after the key, or false when there is none.
bool readNumber(const std::string& line, size_t offset, long& value) {
    // Keeps the read inside the line: a bare "RSSI=" has 5 characters, so offset 5 already counts
    // as no number.
    if (line.size() <= offset) {
        return false;
    }
    const char* start = line.c_str() + offset;
    char* end = nullptr;
    value = std::strtol(start, &end, 10);
    // strtol moves end only when it has read digits, so "RSSI=abc" gives false instead of 0.
    return end != start;
}

}  // namespace

std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        lines.push_back(line);
    }
    return lines;
}

bool startsWith(const std::string& text, const char* prefix) {
    return text.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

bool statusCompleted(const std::string& reply) {
    for (const auto& line : splitLines(reply)) {
        if (startsWith(line, "wpa_state=COMPLETED")) {
            return true;
        }
    }
    return false;
}

SignalPoll parseSignalPoll(const std::string& reply) {
    SignalPoll poll;
    for (const auto& line : splitLines(reply)) {
        long value = 0;
        // Offset 5 skips "RSSI=", so "RSSI=-61" gives -61.
        if (startsWith(line, "RSSI") && readNumber(line, 5, value)) {
            poll.hasRssi = true;
            poll.rssi = value;
        } else if (startsWith(line, "LINKSPEED") && readNumber(line, 10, value) && value >= 0) {
            poll.hasLinkSpeed = true;
            poll.linkSpeed = static_cast<unsigned>(value);
        }
    }
    return poll;
}

std::vector<std::string> scanResults(const std::string& reply) {
    auto lines = splitLines(reply);
    if (!lines.empty()) {
        lines.erase(lines.begin());
    }
    return lines;
}

}  // namespace wpareply
