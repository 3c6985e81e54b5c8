/*
 * Checks that wlanServerAddress and wccDefaultHost follow TARN_WLAN_LOOPBACK as it changes between
 * calls and give the loopback address only for the exact text "1".
 */
#include "telsg/src/WlanAddresses.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

// The server's and the WCC peer's addresses by TARN_WLAN_LOOPBACK (nullptr: not set).
TEST(WlanAddresses, LoopbackOnlyWhenAskedForExactly) {
    struct Case {
        const char* value;
        const char* server;
        const char* peer;
    };
    const Case cases[] = {
        {nullptr, "192.168.220.10", "192.168.220.1"},
        {"0", "192.168.220.10", "192.168.220.1"},
        {"", "192.168.220.10", "192.168.220.1"},
        {"1", "127.0.0.1", "127.0.0.1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "unset");
        // The last argument 1 makes setenv overwrite what the previous case left; nullptr needs
        // unsetenv, since an empty value is a case of its own.
        c.value ? ::setenv("TARN_WLAN_LOOPBACK", c.value, 1) : ::unsetenv("TARN_WLAN_LOOPBACK");
        EXPECT_EQ(std::string(telsg::wlanServerAddress()), c.server);
        EXPECT_EQ(std::string(telsg::wccDefaultHost()), c.peer);
    }
    ::unsetenv("TARN_WLAN_LOOPBACK");
}

}  // namespace
