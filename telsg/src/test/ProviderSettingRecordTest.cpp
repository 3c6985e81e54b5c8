// Stored provider settings read back, and home network identities matched, including
// malformed data the converter never writes.

#include <gtest/gtest.h>

#include "telsg/src/ProviderSettingRecord.h"

namespace providersetting {
namespace {

// Enough keys for a setting to be read, without optional ones such as dialString and password. The
// tests take keys away or add them.
util::ParcelCollection minimal() {
    util::ParcelCollection c;
    c.add<int32_t>("settingID") = 4;
    c.add<std::string>("phoneSystem") = "UMTS";
    c.add<std::string>("providerName") = "p";
    c.add<std::string>("accessPointName") = "apn";
    c.add<std::string>("autoDNS") = "yes";
    c.add<std::string>("pdpType") = "IPV4";
    return c;
}

TEST(ProviderSettingRecord, ReadsMandatoryKeysAndDefaultsOddTexts) {
    communication::telephoneSG::TelSGProviderConnectionSetting s;
    ASSERT_TRUE(fillSetting("ProviderConnectionSetting_4", minimal(), s));
    EXPECT_EQ(s.settingsID, 4);
    EXPECT_EQ(s.phoneSystem, communication::telephoneSG::TelSGPhoneSystem::GSM_UMTS);
    // The stored text is "yes", which does not count as true and does not make the setting
    // unreadable either.
    EXPECT_FALSE(s.autoDNS);
    EXPECT_EQ(s.pdpType, communication::telephoneSG::TelSGPDPType::IP_V4);
    EXPECT_FALSE(s.isset.dialString);
    EXPECT_TRUE(s.isset.pdpType);
}

// One bad key refuses the whole setting, even an optional one: password may be missing, but not be
// a number.
TEST(ProviderSettingRecord, SkipsSettingsMissingAKeyOrHoldingAnotherType) {
    struct Case {
        const char* name;
        void (*change)(util::ParcelCollection&);
    } cases[] = {
        {"missing pdpType", [](util::ParcelCollection& c) { c.remove("pdpType"); }},
        {"settingID as text",
         [](util::ParcelCollection& c) {
             c.remove("settingID");
             c.add<std::string>("settingID") = "4";
         }},
        {"password as number", [](util::ParcelCollection& c) { c.add<int32_t>("password") = 1; }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        util::ParcelCollection c = minimal();
        k.change(c);
        communication::telephoneSG::TelSGProviderConnectionSetting s;
        // A mark to show that a refused setting leaves the caller's object as it was, with no
        // half-filled fields.
        s.providerName = "untouched";
        EXPECT_FALSE(fillSetting("ProviderConnectionSetting_4", c, s));
        EXPECT_EQ(s.providerName, "untouched");
    }
}

// The first three digits are the country, the rest the network as a number, so 01 and 001 both
// match 1 while 10 does not. Signs, blanks and letters do not match, nor does a missing rest. The
// last piece ends in a number equal to 1 and is still refused for its many digits.
TEST(ProviderSettingRecord, HomeNetworkPiecesMatchNumerically) {
    struct Case {
        const char* piece;
        bool matches;
    } cases[] = {
        {"26201", true}, {"262001", true}, {"26210", false}, {"23401", false}, {"", false},
        {"262", false},  {"26x01", false}, {"262-1", false}, {"262 1", false}, {"2620000000001", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(homeNetworkMatches(c.piece, 262, 1), c.matches) << c.piece;
    }
}

// The second argument says which underscore the number follows: 2 in "Provider_DEU_3" gives 3,
// while "Provider_DEU" has no second one and gives nothing. Digits are read up to the first other
// character, and 99999999999 does not fit 32 bits, so it gives nothing instead of an exception.
TEST(ProviderSettingRecord, NumbersInNamesParseLikeStoiWithoutThrowing) {
    EXPECT_EQ(numberAfterUnderscore("Provider_DEU_3", 2), 3);
    EXPECT_EQ(numberAfterUnderscore("Provider_DEU_12abc", 2), 12);
    EXPECT_EQ(numberAfterUnderscore("Provider_DEU_", 2), std::nullopt);
    EXPECT_EQ(numberAfterUnderscore("Provider_DEU", 2), std::nullopt);
    EXPECT_EQ(numberAfterUnderscore("ProviderConnectionSetting_7", 1), 7);
    EXPECT_EQ(numberAfterUnderscore("ProviderConnectionSetting_99999999999", 1), std::nullopt);
}

}  // namespace
}  // namespace providersetting
