/*
 * Runs one table of values through the three credential checks and compares only whether a reason
 * came back, not its wording. The rows sit on both sides of the length limits, such as 32 and 33
 * bytes for an SSID, and add right-length values with a wrong character.
 */
#include <gtest/gtest.h>

#include <string>

#include "util/WlanCredentials.h"

namespace {

TEST(WlanCredentials, TheRangesWpaSupplicantAccepts) {
    using Check = const char* (*)(const std::string&);
    // The explicit length in the "ca\0r" row keeps the NUL inside the string; built from the bare
    // literal it would end after "ca" and pass as valid.
    struct Case {
        Check check;
        std::string value;
        bool valid;
    } cases[] = {
        {util::wlanSsidProblem, "car", true},
        {util::wlanSsidProblem, std::string(32, 's'), true},
        {util::wlanSsidProblem, "", false},
        {util::wlanSsidProblem, std::string(33, 's'), false},
        {util::wlanSsidProblem, std::string("ca\0r", 4), false},
        {util::wlanPskProblem, "12345678", true},
        {util::wlanPskProblem, std::string(63, '~'), true},
        {util::wlanPskProblem, std::string(64, 'a'), true},
        {util::wlanPskProblem, "1234567", false},
        {util::wlanPskProblem, std::string(64, 'g'), false},
        {util::wlanPskProblem, std::string(65, 'a'), false},
        {util::wlanPskProblem, "12345678\n", false},
        {util::wlanPskProblem, "1234567\xC3\xA9", false},
        {util::wlanMacProblem, "00:0b:0C:0d:0e:01", true},
        {util::wlanMacProblem, "00:0b:0c:0d:0e:01 ", false},
        {util::wlanMacProblem, "00:0b:0c:0d:0e", false},
        {util::wlanMacProblem, "00-0b-0c-0d-0e-01", false},
        {util::wlanMacProblem, "0:00b:0c:0d:0e:01", false},
        {util::wlanMacProblem, "", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.check(c.value) == nullptr, c.valid) << "[" << c.value << "]";
    }
}

}  // namespace
