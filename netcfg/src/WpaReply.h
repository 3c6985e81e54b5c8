#pragma once

// Readers of wpa_supplicant's control replies. They take the reply text as received
// and never fail: what they do not recognise counts as absent.

#include <string>
#include <vector>

namespace wpareply {

// The reply's lines, split at newline characters.
std::vector<std::string> splitLines(const std::string& text);

// A reply that begins with the prefix ("OK", "FAIL-BUSY").
bool startsWith(const std::string& text, const char* prefix);

// STATUS: true when a line begins with "wpa_state=COMPLETED".
bool statusCompleted(const std::string& reply);

// SIGNAL_POLL: the last "RSSI=" and the last non-negative "LINKSPEED=" decimal.
struct SignalPoll {
    bool hasRssi = false;
    long rssi = 0;
    bool hasLinkSpeed = false;
    unsigned linkSpeed = 0;
};
SignalPoll parseSignalPoll(const std::string& reply);

// SCAN_RESULTS: the lines after the header line.
std::vector<std::string> scanResults(const std::string& reply);

}  // namespace wpareply
