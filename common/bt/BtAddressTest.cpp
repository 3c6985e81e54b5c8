/*
 * Checks BtAddress in its text, kit record, serialized and SIM-derived forms. Most tests use
 * 0A:1B:2C:3D:4E:5F or another address with six different octets, so that a swapped or reversed
 * order shows up at once. Failed conversions are followed by a look at the value, because keeping
 * it or zeroing it is part of the behaviour.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

#include <cereal/archives/xml.hpp>

#include "bt/BtAddress.h"
#include "util/event/WireTestBytes.h"

using bt::BtAddress;

namespace {

TEST(BtAddress, TextForms) {
    struct Case {
        const char* input;
        const char* text;
        const char* raw;
    };
    // The rows cover plain text, single digits that gain a leading zero, a group over FF that
    // keeps its low eight bits, and the leading blank, 0x prefix and trailing text that sscanf
    // accepts.
    const Case cases[] = {
        {"0a:1b:2c:3d:4e:5f", "0A:1B:2C:3D:4E:5F", "0a1b2c3d4e5f"},
        {"1:2:3:4:5:6", "01:02:03:04:05:06", "010203040506"},
        {"100:0:0:0:0:1", "00:00:00:00:00:01", "000000000001"},
        {" 0xAB:cd:0:0:0:FF trailing", "AB:CD:00:00:00:FF", "abcd000000ff"},
    };
    for (const auto& c : cases) {
        BtAddress address;
        EXPECT_TRUE(address.setFromString(c.input)) << c.input;
        EXPECT_EQ(address.toString(), c.text) << c.input;
        EXPECT_EQ(address.toRawString(), c.raw) << c.input;
        EXPECT_EQ(BtAddress::fromString(c.input), address) << c.input;
    }
    // Six bytes hold five characters and the terminator, so the text is cut after the second pair.
    char small[6];
    EXPECT_STREQ(BtAddress("0a:1b:2c:3d:4e:5f").toString(small, sizeof(small)), "0A:1B");
}

TEST(BtAddress, KitRecordKeepsTheByteOrder) {
    const BD_ADDR kit{{0x5F, 0x4E, 0x3D, 0x2C, 0x1B, 0x0A}};  // octet 0 first
    const BtAddress address(kit);
    EXPECT_EQ(address.toString(), "0A:1B:2C:3D:4E:5F");
    EXPECT_EQ(BtAddress(&kit), address);
    EXPECT_TRUE(BtAddress(static_cast<const BD_ADDR*>(nullptr)).isZero());
    EXPECT_TRUE(address == kit);
    EXPECT_FALSE(address != kit);

    const BD_ADDR back = BtAddress("0A:1B:2C:3D:4E:5F").toBdAddr();
    EXPECT_EQ(std::memcmp(back.addr, kit.addr, 6), 0);

    BD_ADDR other = kit;
    // Index 5 is the most significant octet, so the change appears in the first printed pair.
    other.addr[5] = 0x0B;
    EXPECT_TRUE(address != other);
    BtAddress assigned;
    assigned = other;
    EXPECT_EQ(assigned.toString(), "0B:1B:2C:3D:4E:5F");
}

TEST(BtAddress, UnparsableTextKeepsTheValue) {
    BtAddress address("01:02:03:04:05:06");
    // Five groups are one too few. The object keeps its earlier value, whereas the constructor
    // below has only zero to fall back on.
    EXPECT_FALSE(address.setFromString("aa:bb:cc:dd:ee"));
    EXPECT_EQ(address.toString(), "01:02:03:04:05:06");
    EXPECT_TRUE(BtAddress("nonsense").isZero());
    EXPECT_TRUE(BtAddress::fromString("").isZero());
    EXPECT_TRUE(BtAddress::null.isZero());
}

TEST(BtAddress, WireIsSixOctetsInStoredOrder) {
    const BtAddress address("0A:1B:2C:3D:4E:5F");
    const std::string bytes = wiretest::hex("5f 4e 3d 2c 1b 0a");
    EXPECT_EQ(wiretest::encode(address), bytes);
    EXPECT_EQ(wiretest::decode<BtAddress>(bytes), address);

    std::ostringstream xml;
    {
        // The inner block matters: cereal finishes the XML document in the archive's destructor,
        // so the text is complete only after it.
        cereal::XMLOutputArchive archive(xml);
        archive(address);
    }
    // value0 is octet 0, 0x5F = 95, and value5 is octet 5, 0x0A = 10, the same order as on the
    // wire.
    EXPECT_NE(xml.str().find("<value0>95</value0>"), std::string::npos) << xml.str();
    EXPECT_NE(xml.str().find("<value5>10</value5>"), std::string::npos) << xml.str();
}

TEST(BtAddress, InvertAndClear) {
    BtAddress address("0A:1B:2C:3D:4E:5F");
    address.invert();
    EXPECT_EQ(address.toString(), "5F:4E:3D:2C:1B:0A");
    address.invert();
    EXPECT_EQ(address.toString(), "0A:1B:2C:3D:4E:5F");
    address.clear();
    EXPECT_TRUE(address.isZero());
}

TEST(BtAddress, SimPoolAddresses) {
    BtAddress address("01:02:03:04:05:06");
    // Only the last six digits, 975318, enter the address. The xx975318 below therefore matches
    // too.
    EXPECT_TRUE(address.setFromSimId("8949000975318"));
    EXPECT_EQ(address.toString(), "02:5A:C3:97:53:18");
    EXPECT_TRUE(address.adddressOfSimId("xx975318"));
    EXPECT_FALSE(address.anyAddressOfSimId());

    for (const char* bad : {"12345", "12a456", ""}) {
        // Each refusal must leave the address from the earlier success untouched.
        EXPECT_FALSE(address.setFromSimId(bad)) << bad;
        EXPECT_EQ(address.toString(), "02:5A:C3:97:53:18") << bad;
    }
    // A refused identity compares as the all-zero address, which a default-constructed one equals.
    EXPECT_TRUE(BtAddress().adddressOfSimId("bad"));
    EXPECT_TRUE(BtAddress("02:5A:C3:00:00:00").anyAddressOfSimId());

    struct Case {
        const char* text;
        bool pool;
    };
    // The second row differs only in its first octet, which the check ignores. The third has C4 in
    // place of C3 and fails.
    for (const Case& c : {Case{"02:5A:C3:00:00:01", true}, Case{"7F:5A:C3:00:00:01", true},
                          Case{"02:5A:C4:00:00:01", false}}) {
        EXPECT_EQ(BtAddress(c.text).isTarnPoolAddress(), c.pool) << c.text;
    }
}

}  // namespace
