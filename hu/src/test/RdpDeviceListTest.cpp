// The device list the head unit downloads (AT+RDLR) from the fake phone side's devices, and the
// indicator values that switch on indicator updates (AT+RIND?).
#include "hu/src/test/RdpDispatcherFixture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "util/TextConversion.h"

namespace {

using namespace rdptest;
using namespace std::chrono_literals;

const BD_ADDR kLocal = btkit::makeAddress(0x00, 0x5A, 0x5A, 0x00, 0x00, 0x01);

bt::BtAddress addressOf(int n) {
    char text[18];
    std::snprintf(text, sizeof(text), "00:11:22:33:%02X:%02X", n / 256, n % 256);
    return bt::BtAddress(text);
}

bt::RemoteDevice device(int n, const std::string& name, bool paired) {
    bt::RemoteDevice d(addressOf(n), name, 0x5A020C);
    d.paired = paired;
    d.inRange = paired;
    return d;
}

struct Entry {
    std::string address, name;
    int status;
};

class RdpDeviceListTest : public RdpDispatcherTest {
protected:
    void SetUp() override {
        RdpDispatcherTest::SetUp();
        btkit::setLocalAddress(kLocal);
        // The stack's start-up runs on its own thread. The adapter's waits for it are not scaled
        // down (each ends when the stack answers): on a loaded machine that thread may need more
        // than the scaled 60 ms.
        btkit::setPumped(false);
        bool active;
        {
            util::ScopedTimeScale unscaled(1.0);
            active = adapter.activateModule(bt::AccessibilityMode::NotAccesible, hu::BtAdapter::classOfDevice,
                                            true, true);
        }
        btkit::setPumped(true);
        ASSERT_TRUE(active);
    }
    void TearDown() override {
        RdpDispatcherTest::TearDown();
        adapter.deactivate();
    }
    // The +RDLR lines of one list, which ends with OK; none when the list did not come whole.
    std::vector<Entry> download() {
        say("AT+RDLR");
        if (!spin([&] { return since().find(kOk) != std::string::npos; })) {
            ADD_FAILURE() << "no list ending with OK: [" << since() << "]";
            return {};
        }
        const std::string text = since();
        static const std::regex kLine("\r\n\\+RDLR:\"([^\"]*)\",\"([^\"]*)\",([0-9]{1,4})\r\n");
        std::vector<Entry> entries;
        for (std::sregex_iterator it(text.begin(), text.end(), kLine), end; it != end; ++it) {
            entries.push_back({(*it)[1], (*it)[2], std::stoi((*it)[3])});
        }
        std::string lines;
        for (const Entry& e : entries) {
            lines +=
                "\r\n+RDLR:\"" + e.address + "\",\"" + e.name + "\"," + std::to_string(e.status) + "\r\n";
        }
        EXPECT_EQ(text, lines + kOk);
        return entries;
    }
};

TEST_F(RdpDeviceListTest, ListOfPairedAndFoundDevices) {
    std::string umlauts;
    for (int i = 0; i < 70; ++i) {
        umlauts += "\xC3\xA4";  // ä, two bytes
    }
    std::vector<bt::RemoteDevice> devices;
    devices.push_back(bt::RemoteDevice(bt::BtAddress(kLocal), "this unit", 0));
    devices.back().paired = true;
    devices.push_back(device(1, "", true));
    devices.push_back(device(2, umlauts, true));
    for (int n = 3; n <= 20; ++n) {
        devices.push_back(device(n, "Phone " + std::to_string(n), true));
    }
    for (int n = 21; n <= 36; ++n) {
        devices.push_back(device(n, "Found " + std::to_string(n), false));
    }
    phone.on("getRemoteDevices").reply(PhoneAdapterInterface::DevicesResult{BT_STATUS_SUCCESS, devices});

    connectHeadUnit();
    say("AT+RDLR");
    EXPECT_TRUE(heard(""));  // not before the handshake
    say(kInit12);
    ASSERT_TRUE(spin([&] { return since().find(kOk) != std::string::npos; }));
    say("AT+CSCS=\"ASCII\"");
    ASSERT_TRUE(heard(kOk));
    auto list = download();
    ASSERT_EQ(list.size(), 14u + 15u);
    EXPECT_EQ(list[0].address, addressOf(1).toString());
    EXPECT_EQ(list[0].name, addressOf(1).toString());  // no name: the address stands for it
    EXPECT_EQ(list[1].name, umlauts.substr(0, 128));   // 64 characters, none split
    EXPECT_EQ(list[13].name, "Phone 14");
    EXPECT_EQ(list[14].name, "Found 21");
    EXPECT_EQ(list[28].name, "Found 35");
    for (std::size_t i = 0; i < list.size(); ++i) {
        EXPECT_NE(list[i].address, bt::BtAddress(kLocal).toString());
        EXPECT_EQ(list[i].status, i < 14 ? 1 : 4) << i;
    }

    // In UCS-2 the names travel as hexadecimal text.
    say("AT+CSCS=\"UCS2\"");
    ASSERT_TRUE(heard(kOk));
    list = download();
    ASSERT_EQ(list.size(), 29u);
    EXPECT_EQ(list[0].name, util::toHexString(util::utf8ToUcs2(addressOf(1).toString())));
    std::string hex;
    for (int i = 0; i < 64; ++i) {
        hex += "00E4";
    }
    EXPECT_EQ(list[1].name, hex);
    EXPECT_EQ(list[2].name, "00500068006F006E006500200033");  // "Phone 3"
}

TEST_F(RdpDeviceListTest, AFailedReadGivesAnEmptyList) {
    handshake();
    phone.on("getRemoteDevices").reply(PhoneAdapterInterface::DevicesResult{1, {device(1, "Phone", true)}});
    EXPECT_TRUE(download().empty());
}

TEST_F(RdpDeviceListTest, IndicatorValuesSwitchOnIndicatorUpdates) {
    const auto privacy = [&](bool mode) {
        util::SystemEvent event(util::SystemEvents::privacyMode);
        event.getParcels().add<bool>("mode") = mode;
        mark = btkit::sppPeerReceived(kService).size();
        notifier.emitEvent(event);
    };
    handshake();
    privacy(true);
    EXPECT_TRUE(heard(""));
    // The own SIM is present, its identity not known yet; no phone, so no PIN state.
    say("AT+RIND?");
    EXPECT_TRUE(heard("\r\n+RIND: 0,4,1,1\r\n" + kOk));
    privacy(false);
    EXPECT_TRUE(heard("\r\n+RIEV: 4,0\r\n"));
}

}  // namespace
