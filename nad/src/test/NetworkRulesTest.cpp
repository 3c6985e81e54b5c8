// Rules of the network and settings methods: RAT masks, operating-mode lists, radio
// generations, operator ids, caller-id values and the per-device settings block.
#include <gtest/gtest.h>

#include <vector>

#include "nad/src/NadMappings.h"
#include "nad/src/NadSettingsBlock.h"

namespace {

using M = NadAdapterInterface::NetworkOperatingMode;

// The order of the caller's list does not matter; the order of the checks does. Automatic followed
// by Gsm gives mask 1, since a narrower mode wins over Automatic. In each row the preferred value
// is the highest bit of the mask: 3 prefers 2, and 7 prefers 4. Lte alone gives zeros, just like
// an empty list.
TEST(NetworkRules, FirstMatchingModeDecidesTheMask) {
    struct Row {
        std::vector<M> modes;
        int mask;
        int preferred;
    } table[] = {
        {{M::Gsm}, 1, 1},
        {{M::Umts}, 2, 2},
        {{M::AutomaticNoLte}, 3, 2},
        {{M::Automatic}, 7, 4},
        {{M::Umts, M::Automatic}, 2, 2},
        {{M::Automatic, M::Gsm}, 1, 1},
        {{M::Automatic, M::AutomaticNoLte}, 3, 2},
        {{M::Lte}, 0, 0},
        {{}, 0, 0},
    };
    for (const auto& row : table) {
        nad::RatSelection rat = nad::ratForModes(row.modes);
        EXPECT_EQ(rat.mask, row.mask) << row.modes.size();
        EXPECT_EQ(rat.preferred, row.preferred) << row.modes.size();
    }
}

// The list has the same four modes in the same order for each known mask, and only the selected
// flag moves. A mask that matches none of them, such as 6 (2 + 4), gives an empty list, not four
// unselected modes.
TEST(NetworkRules, MaskGivesFourModesWithOneSelected) {
    const std::vector<std::pair<int, M>> table = {
        {1, M::Gsm}, {2, M::Umts}, {3, M::AutomaticNoLte}, {7, M::Automatic}};
    for (const auto& row : table) {
        auto modes = nad::operatingModesForMask(row.first);
        // The entries are indexed next, so a wrong size has to end the test here.
        ASSERT_EQ(modes.size(), 4u);
        EXPECT_EQ(modes[0].operatingMode, M::Gsm);
        EXPECT_EQ(modes[1].operatingMode, M::Umts);
        EXPECT_EQ(modes[2].operatingMode, M::AutomaticNoLte);
        EXPECT_EQ(modes[3].operatingMode, M::Automatic);
        int selected = 0;
        for (const auto& m : modes) {
            selected += m.isCurrentlySelected ? 1 : 0;
            EXPECT_EQ(m.isCurrentlySelected, m.operatingMode == row.second) << row.first;
        }
        EXPECT_EQ(selected, 1);
    }
    for (int mask : {0, 4, 5, 6, 8, -1}) {
        EXPECT_TRUE(nad::operatingModesForMask(mask).empty()) << mask;
    }
}

TEST(NetworkRules, RadioGenerationOfAccessTechnology) {
    // Value 3 gives 0 although 2 and 4 give 1, so a simple threshold on the access technology
    // would be wrong.
    const int expected[] = {0, 0, 1, 0, 1, 1, 1, 2, 2, 2};
    for (int act = 0; act < 10; ++act) {
        EXPECT_EQ(nad::radioGeneration(act), expected[act]) << act;
    }
}

// The whole text must be digits. A bare strtol would accept "-2620", "+262" and " 26201", and
// would read "26a01" as 26. Thirteen digits are refused too, although each of them is decimal.
TEST(NetworkRules, OperatorIdMustBeDecimal) {
    long code = -1;
    EXPECT_TRUE(nad::parseOperatorId("26201", code));
    EXPECT_EQ(code, 26201);
    for (const char* bad : {"", "26a01", "-2620", " 26201", "2620 ", "0x1A", "1234567890123", "+262"}) {
        EXPECT_FALSE(nad::parseOperatorId(bad, code)) << bad;
    }
}

TEST(NetworkRules, CallerIdValuesBothWays) {
    using C = NadAdapterInterface::CallingLineIdentification;
    EXPECT_EQ(nad::clirOfIdentification(C::NetworkDefault), 0);
    EXPECT_EQ(nad::clirOfIdentification(C::NumberSuppressed), 1);
    EXPECT_EQ(nad::clirOfIdentification(C::NumberDisplayed), 2);
    EXPECT_EQ(nad::identificationOfClir(0), C::NetworkDefault);
    EXPECT_EQ(nad::identificationOfClir(1), C::NumberSuppressed);
    EXPECT_EQ(nad::identificationOfClir(2), C::NumberDisplayed);
    // Value 4 also reads back as NumberDisplayed, so the conversion back is not one to one:
    // writing that identification again gives 2.
    EXPECT_EQ(nad::identificationOfClir(4), C::NumberDisplayed);
    // Hiding the number and reading it back gives the same value.
    EXPECT_EQ(nad::identificationOfClir(nad::clirOfIdentification(C::NumberSuppressed)), C::NumberSuppressed);
}

TEST(SettingsBlock, ValuesStayInsideTheBlock) {
    using S = rdp::DeviceSetting;
    nad::SettingsBlock block;
    EXPECT_EQ(block.address(), "");
    block.setDefaults();
    EXPECT_EQ(block.value(S::ringtone), 1);
    EXPECT_EQ(block.value(S::storePin), 1);
    EXPECT_EQ(block.value(S::sendVolume), 3);
    EXPECT_EQ(block.value(S::receiveVolume), 3);
    EXPECT_EQ(block.value(S::useSap), 0);
    EXPECT_EQ(block.value(S::useAsContactSource), 0);

    EXPECT_TRUE(block.setAddress("00:11:22:33:44:55"));
    EXPECT_EQ(block.address(), "00:11:22:33:44:55");
    // Index 9 is the last of the ten values and has no named setting here, yet it must be stored
    // and read like the others.
    EXPECT_TRUE(block.setValue(static_cast<S>(9), 77));
    EXPECT_EQ(block.value(static_cast<S>(9)), 77);

    // Outside the ten values, or an address without room for its end: refused, nothing changed.
    nad::SettingsBlock before = block;
    EXPECT_FALSE(block.setValue(static_cast<S>(10), 5));
    EXPECT_FALSE(block.setValue(static_cast<S>(255), 5));
    // Reading outside the block gives 0 instead of whatever lies behind the values.
    EXPECT_EQ(block.value(static_cast<S>(10)), 0);
    EXPECT_FALSE(block.setAddress(std::string(100, 'a')));
    // The longest address that fits is written last, so the checks below would show it spilling
    // over into the values.
    EXPECT_TRUE(block.setAddress(std::string(99, 'a')));
    EXPECT_EQ(block.address(), std::string(99, 'a'));
    EXPECT_EQ(block.value(S::storePin), before.value(S::storePin));
    EXPECT_EQ(block.value(static_cast<S>(9)), 77);
}

}  // namespace
