/*
 * Picks between loopback and the WLAN's own addresses by an environment variable read anew on each
 * call; a value other than exactly 1 counts as unset.
 */
#include "telsg/src/WlanAddresses.h"

#include <cstdlib>
#include <cstring>

namespace telsg {
namespace {

bool loopback() {
    const char* value = std::getenv("TARN_WLAN_LOOPBACK");
    return value != nullptr && std::strcmp(value, "1") == 0;
}

}  // namespace

const char* wlanServerAddress() {
    return loopback() ? "127.0.0.1" : "192.168.220.10";
}

const char* wccDefaultHost() {
    return loopback() ? "127.0.0.1" : "192.168.220.1";
}

}  // namespace telsg
