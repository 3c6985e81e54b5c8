/*
 * Pins down the three records' texts and their exact bytes, and decodes those bytes again to show
 * that nothing is lost. Round trips are compared through toString(), so a field missing from the
 * text would go unnoticed there.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "bt/BTHDiagInfo.h"
#include "bt/BtDeviceSettings.h"
#include "bt/RemoteDevice.h"
#include "util/event/WireTestBytes.h"

using namespace wiretest;

namespace {

TEST(BtDeviceSettings, RangesAndDefaults) {
    // Ringtone 0, send volume 11 and receive volume 0 each lie just outside their range, so the
    // defaults 1, 3 and 3 remain.
    bt::BtDeviceSettings settings(0, true, 11, 0, true, true, "sim");
    EXPECT_EQ(settings.getRingtone(), 1);
    EXPECT_EQ(settings.getSendVolume(), 3);
    EXPECT_EQ(settings.getReceiveVolume(), 3);
    EXPECT_TRUE(settings.getStorePin());
    EXPECT_EQ(settings.getSimId(), "sim");

    EXPECT_TRUE(settings.setRingtone(5));
    EXPECT_FALSE(settings.setRingtone(6));
    EXPECT_EQ(settings.getRingtone(), 5);
    EXPECT_TRUE(settings.setSendVolume(10));
    // A refused value leaves the old one in place, so the text below still shows 3.
    EXPECT_FALSE(settings.setReceiveVolume(11));
    EXPECT_EQ(
        settings.toString(),
        "ringtone[5] storePin[1] sendVolume[10] receiveVolume[3] useSap[1] useAsContactSource[1] simId[sim]");

    settings.clear();
    EXPECT_EQ(
        settings.toString(),
        "ringtone[1] storePin[0] sendVolume[3] receiveVolume[3] useSap[0] useAsContactSource[0] simId[]");
}

TEST(BtDeviceSettings, Wire) {
    const std::string cleared = hex("01 00 03 03 00 00") + u64(0);
    EXPECT_EQ(encode(bt::BtDeviceSettings()), cleared);
    EXPECT_EQ(cleared.size(), 14u);
    const bt::BtDeviceSettings full(2, true, 4, 5, false, true, "1234");
    const std::string bytes = hex("02 01 04 05 00 01") + str("1234");
    EXPECT_EQ(encode(full), bytes);
    EXPECT_EQ(decode<bt::BtDeviceSettings>(bytes).toString(), full.toString());
}

TEST(RemoteDevice, WireTextAndClone) {
    bt::RemoteDevice device(bt::BtAddress("0A:1B:2C:3D:4E:5F"), "Phone", 0x5a020c);
    device.paired = true;
    device.connected = true;
    // The four flag bytes are paired, trusted, inRange and connected, followed by the device class
    // in 32 bits.
    const std::string bytes = hex("5f 4e 3d 2c 1b 0a") + str("Phone") + hex("01 00 00 01") + u32(0x5a020c);
    EXPECT_EQ(encode(device), bytes);
    EXPECT_EQ(
        device.toString(),
        "addr[0A:1B:2C:3D:4E:5F] name[Phone] paired[true] trusted[false] inRange[false] connected[true] "
        "cod[0x5a020c]");
    auto copy = device.clone();
    EXPECT_EQ(copy->toString(), device.toString());
    EXPECT_EQ(decode<bt::RemoteDevice>(bytes).toString(), device.toString());
    device.clear();
    EXPECT_EQ(device.toString(),
              "addr[00:00:00:00:00:00] name[] paired[false] trusted[false] inRange[false] connected[false] "
              "cod[0x0]");
}

TEST(BTHDiagInfo, NinetyBytesInFieldOrder) {
    // The braces zero the whole record, so the unused tail of each field has known bytes.
    BTHDiagInfo info{};
    std::strcpy(info.hw_nr, "HW1");
    std::memcpy(info.hw_zgs, "ABCD", 4);  // fills the field: no terminating zero
    std::strcpy(info.e_version, "E9");
    const std::string bytes = encode(info);
    ASSERT_EQ(bytes.size(), 90u);
    // "HW1" and nine zeros fill the 12 bytes of hw_nr, and hw_zgs follows at once. The explicit
    // length 16 keeps the zeros inside the literal.
    EXPECT_EQ(bytes.substr(0, 16), std::string("HW1\0\0\0\0\0\0\0\0\0ABCD", 16));
    EXPECT_EQ(bytes.substr(79, 3), std::string("E9\0", 3));
    EXPECT_EQ(info.toString(),
              "hw_nr[HW1] hw_zgs[ABCD] hw_version[] serialnr[] sw_nr[] sw_zgs[] sw_version[] e_version[E9] ");
    auto back = decode<BTHDiagInfo>(bytes);
    EXPECT_EQ(back.toString(), info.toString());
}

}  // namespace
