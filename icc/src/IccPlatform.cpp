/*
 * Turns each board action into a named request with an optional text detail; a return of 0 from
 * the platform call counts as taken.
 */
#include "icc/src/IccPlatform.h"

#include "util/tarn_platform.h"

namespace icc::platform {

namespace {

// Outside text stays on its one record line.
bool request(const char* action, std::string detail = std::string()) {
    // Works on its own copy, so the caller's string is unchanged; "a\nb" goes out as "a?b".
    for (char& c : detail) {
        // The cast keeps UTF-8 bytes from 0x80 up from counting as negative and being replaced.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            c = '?';
        }
    }
    return tarn_platform_request(action, detail.c_str()) == 0;
}

}  // namespace

bool syncFileSystems() {
    return request("sync");
}
bool halt() {
    return request("halt");
}
bool restart() {
    return request("reboot");
}
bool setClock(std::time_t seconds) {
    return request("set-clock", std::to_string(static_cast<long long>(seconds)));
}
bool eraseUserData(const std::string& requester) {
    return request("erase-user-data", requester);
}
bool triggerLogWrite(const std::string& reason) {
    return request("log-trigger", reason);
}

}  // namespace icc::platform
