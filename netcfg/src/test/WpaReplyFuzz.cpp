// wpa_supplicant reply readers on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "netcfg/src/WpaReply.h"

// Feeds one input to each reader and aborts when a result contradicts the text.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string reply(reinterpret_cast<const char*>(data), size);
    auto lines = wpareply::splitLines(reply);
    auto results = wpareply::scanResults(reply);
    // The first line is a header and no result: four lines must give three results, no lines none.
    if (results.size() + (lines.empty() ? 0 : 1) != lines.size()) {
        std::abort();
    }
    bool completed = wpareply::statusCompleted(reply);
    // Checked one way only, as the text may also occur where it does not count.
    if (completed && reply.find("wpa_state=COMPLETED") == std::string::npos) {
        std::abort();
    }
    wpareply::SignalPoll poll = wpareply::parseSignalPoll(reply);
    if ((poll.hasRssi && reply.find("RSSI") == std::string::npos) ||
        (poll.hasLinkSpeed && reply.find("LINKSPEED") == std::string::npos)) {
        std::abort();
    }
    (void)wpareply::startsWith(reply, "OK");
    (void)wpareply::startsWith(reply, "FAIL-BUSY");
    return 0;
}
