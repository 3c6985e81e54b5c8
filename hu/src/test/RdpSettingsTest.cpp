// The RDP dispatcher's per-device settings, ringtones and deletions, driven by a simulated head
// unit, with the settings stored through the fake phone-side adapter service.
#include "hu/src/test/RdpDispatcherFixture.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include "hf/HfGwEvent.h"
#include "hu/src/AudioSwitch.h"
#include "proxies/HfAudioGatewayInterface.h"
#include "simulator/btkit/HfgPeer.h"
#include "testing/TestRoot.h"
#include "util/TextConversion.h"

namespace {

using namespace rdptest;
using namespace std::chrono_literals;
using rdp::DeviceSetting;
using util::Status;

const std::string kPhoneText = "00:11:22:33:44:55";
const std::string kUnknown = "00:11:22:33:44:66";  // the phone side knows no such device
const std::string kBroken = "00:11:22:33:44:77";   // the phone side fails to store for it
const std::string kPool = "02:5A:C3:12:34:56";     // a SIM pseudo device

// Builds the complete error line with its framing, so rerr(11) gives +RERR:11 with a carriage
// return and line feed on both sides. The cases can join it with other expected output.
std::string rerr(int code) {
    return "\r\n+RERR:" + std::to_string(code) + "\r\n";
}

// The status goes out in quotes as a line of its own. Tests append it to kOk, which makes the
// order part of the expectation: the command is acknowledged first, its outcome follows.
std::string rdel(const char* status) {
    return std::string("\r\n+RDEL:\"") + status + "\"\r\n";
}

// Both the storing and the reading fake take their status from here, so the address alone decides
// the outcome. Any address other than kUnknown and kBroken succeeds.
Status statusFor(const std::string& address) {
    if (address == kUnknown) {
        return Status::deviceNotFound;
    }
    return address == kBroken ? Status::failed : Status::success;
}

class RdpSettingsTest : public RdpDispatcherTest {
protected:
    void SetUp() override {
        RdpDispatcherTest::SetUp();
        // Looks only at the address in the first argument. A setting or value out of range would
        // be accepted here, so a refusal of one in the tests comes from the code before the phone
        // side.
        phone.on("setDeviceSetting").answer([](const testkit::FakeCall& call) {
            return testkit::FakeReply::value(statusFor(std::get<0>(call.args<std::string>())));
        });
        // Returns the address and setting it was asked for with the fixed value 4. Nothing stored
        // earlier is read back, which is why ReadingSettings expects 4 for setting 3 of the phone.
        phone.on("getDeviceSetting").answer([](const testkit::FakeCall& call) {
            const auto [address, setting] = call.args<std::string, DeviceSetting>();
            return testkit::FakeReply::value(
                DeviceSettingAgent::SettingResult(address, setting, 4, statusFor(address)));
        });
        phone.on("setDeviceLinkedSimId").reply(Status::success);
        ASSERT_TRUE(agent.activate(static_cast<util::ConnectionMode>(3)));
    }
    void TearDown() override {
        agent.deactivate();
        RdpDispatcherTest::TearDown();
    }
    struct Stored {
        std::string address;
        DeviceSetting setting;
        int value;
    };
    // Decodes the recorded calls in the order they came. A call counts even when the fake answered
    // it with an error, so a refused store for kUnknown still shows up here.
    std::vector<Stored> stored() {
        std::vector<Stored> all;
        for (const auto& call : phone.calls("setDeviceSetting")) {
            const auto [address, setting, value] = call.args<std::string, DeviceSetting, int>();
            all.push_back({address, setting, value});
        }
        return all;
    }
};

TEST_F(RdpSettingsTest, ChangingSettings) {
    handshake();
    struct Case {
        std::string line, answer;
        int setting;  // what reaches the phone side; 0 for nothing
        int value;
    };
    // The quoted address that ends most commands: "AT+RSET=1,3" plus this gives
    // AT+RSET=1,3,"00:11:22:33:44:55".
    const std::string a = ",\"" + kPhoneText + "\"";
    // Error 11 stands for a value the setting does not take, 10 for an unknown setting or a failed
    // store, 1 for an unknown device. Setting 1, for example, takes 10 but not 0 or 11. Setting 6
    // never reaches the phone side under its own number: 6,1 arrives as setting 5 with value 0.
    const std::vector<Case> cases = {
        {"AT+RSET=1,3" + a, kOk, 1, 3},
        {"AT+RSET=1,10" + a, kOk, 1, 10},
        {"AT+RSET=1,0" + a, rerr(11), 0, 0},
        {"AT+RSET=1,11" + a, rerr(11), 0, 0},
        {"AT+RSET=2,1" + a, kOk, 2, 1},
        {"AT+RSET=2,0" + a, kOk, 2, 0},
        {"AT+RSET=2,2" + a, rerr(11), 0, 0},
        {"AT+RSET=3,5" + a, kOk, 3, 5},
        {"AT+RSET=3,6" + a, rerr(11), 0, 0},
        {"AT+RSET=4,1" + a, kOk, 4, 1},
        {"AT+RSET=4,0" + a, rerr(11), 0, 0},
        {"AT+RSET=3,2,\"" + kUnknown + "\"", rerr(1), 3, 2},
        {"AT+RSET=3,2,\"" + kBroken + "\"", rerr(10), 3, 2},
        {"AT+RSET=7,1" + a, rerr(10), 0, 0},
        {"AT+RSET=0,1" + a, rerr(10), 0, 0},
        // Contact source: checks first, then the SIM access of the phone is switched off.
        {"AT+RSET=6,2" + a, rerr(11), 0, 0},
        {"AT+RSET=6,1,\"" + kPool + "\"", rerr(12), 0, 0},
        {"AT+RSET=6,0" + a, kOk, 0, 0},
        // The own SIM is present but its identity unknown: refused after SIM access went off.
        {"AT+RSET=6,1" + a, rerr(99), 5, 0},
    };
    for (const auto& c : cases) {
        // Recorded calls pile up over the whole table, so each case is judged by the growth it
        // causes and not by the total.
        const std::size_t before = stored().size();
        say(c.line);
        EXPECT_TRUE(heard(c.answer)) << c.line;
        const auto after = stored();
        if (c.setting == 0) {
            EXPECT_EQ(after.size(), before) << c.line;
            continue;
        }
        // Must be fatal: only when exactly one call was added is back() below an existing element
        // that belongs to this command.
        ASSERT_EQ(after.size(), before + 1) << c.line;
        EXPECT_EQ(static_cast<int>(after.back().setting), c.setting) << c.line;
        EXPECT_EQ(after.back().value, c.value) << c.line;
    }
    // Only "no" linked the phone, with an empty SIM identity.
    const auto links = phone.calls("setDeviceLinkedSimId");
    ASSERT_EQ(links.size(), 1u);
    // The extra parentheses keep the comma between the template arguments from splitting the
    // macro's arguments.
    EXPECT_EQ((links[0].args<std::string, std::string>()), std::make_tuple(kPhoneText, std::string()));
}

TEST_F(RdpSettingsTest, ReadingSettings) {
    // Connects without the handshake on purpose, since reading settings has to work before it.
    connectHeadUnit();
    struct Case {
        std::string line, answer;
    };
    const std::string fake = "\"02:5A:C3:00:00:00\"";
    const std::vector<Case> cases = {
        // The placeholder address is answered from fixed values, before the handshake too.
        {"AT+RGET=1," + fake, "\r\n+RGET:1,1," + fake + "\r\n" + kOk},
        {"AT+RGET=2," + fake, "\r\n+RGET:2,1," + fake + "\r\n" + kOk},
        {"AT+RGET=3," + fake, "\r\n+RGET:3,3," + fake + "\r\n" + kOk},
        {"AT+RGET=4," + fake, "\r\n+RGET:4,3," + fake + "\r\n" + kOk},
        {"AT+RGET=5," + fake, "\r\n+RGET:5,0," + fake + "\r\n" + kOk},
        {"AT+RGET=6," + fake, "\r\n+RGET:6,0," + fake + "\r\n" + kOk},
        {"AT+RGET=3,\"" + kPhoneText + "\"", "\r\n+RGET:3,4,\"" + kPhoneText + "\"\r\n" + kOk},
        {"AT+RGET=1,\"" + kUnknown + "\"", rerr(1)},
        {"AT+RGET=1,\"" + kBroken + "\"", rerr(10)},
        {"AT+RGET=7,\"" + kPhoneText + "\"", rerr(10)},
        {"AT+RGET=x,\"" + kPhoneText + "\"", rerr(10)},
    };
    for (const auto& c : cases) {
        say(c.line);
        EXPECT_TRUE(heard(c.answer)) << c.line;
    }
    // Only the three rows with a valid setting and a real address ask the phone side. The six
    // placeholder rows and the settings 7 and x are answered without it.
    EXPECT_EQ(phone.calls("getDeviceSetting").size(), 3u);
}

// With no hands-free link, the valid, the out-of-range and the bare form all get error 31, so the
// link is checked ahead of the ringtone number.
TEST_F(RdpSettingsTest, RingtonesNeedTheHandsFreeLinkOfTheHeadUnit) {
    handshake();
    for (const std::string line : {"AT+RING=3", "AT+RING=0", "AT+RING"}) {
        say(line);
        EXPECT_TRUE(heard(rerr(31))) << line;
    }
}

// The head unit's hands-free link up, with the phone side's gateway played by a fake.
class RdpRingtoneTest : public RdpSettingsTest {
protected:
    using Gateway = testkit::FakeService<HfAudioGatewayInterface>;
    using I = HfAudioGatewayInterface;

    void SetUp() override {
        RdpSettingsTest::SetUp();
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before the audio switch is initialized below.
        std::ofstream(testkit::prepare(AudioSwitch::routePath)) << "x";
        gateway.on("createServiceLink").reply(Status::success);
        gateway.on("disconnectServiceLink").reply(Status::success);
        gateway.on("getGatewayFeatures").reply(I::FeaturesResult{Status::success, {}});
        gateway.on("getGatewayIndicators").reply(I::IndicatorsResult{Status::success, {}});
        gateway.on("getGatewayHoldFeatures").reply(I::HoldFeaturesResult{Status::success, {}});
        gateway.on("enableExtendedErrors").reply(I::CmeResult{Status::success, hf::CmeError::no});
        gateway.on("listCurrentCalls").reply(I::CallListResult{Status::success, hf::CmeError::no, {}});
        const auto phoneOnly = util::ConnectionMode::phone;
        ASSERT_TRUE(audioSwitch.initialize(util::ConnectionMode::nad));
        ASSERT_TRUE(hf.activate(phoneOnly, true));
        ASSERT_EQ(hf.createServiceLink(phoneOnly, bt::BtAddress(kPhoneText), false, false), 2u);
        // The phone's link has to be up before the simulated head unit connects; both steps finish
        // asynchronously and are waited for in turn.
        ASSERT_TRUE(spin([&] { return hf.isConnected(); }));
        btkit::hfgUnitConnect(0, kHeadUnit, btkit::kUnitFeatures);
        ASSERT_TRUE(spin([&] { return hf.isHuConnected(); }));
    }
    // Undoes SetUp from the outside in: the unit leaves first, and the wait lets the gateway
    // notice before it is deactivated. The wait's result is dropped, so cleanup goes on even if it
    // runs out.
    void TearDown() override {
        btkit::hfgUnitDisconnect(0);
        spin([&] { return !hf.isHuConnected(); });
        (void)hf.deactivate();
        RdpSettingsTest::TearDown();
    }
    // Reports the call indicator as the phone's gateway would and returns once the change has been
    // taken in, so a command sent afterwards meets the new call state. Zero means no call.
    void call(uint8_t value) {
        hf::HfGwEvent event(hf::HfGwEvents::indValue);
        event.getParcels().add<hf::HfGwIndicatorValue>("indval") =
            hf::HfGwIndicatorValue(hf::HfGwIndicator::call, value);
        gateway.broadcast(event);
        ASSERT_TRUE(spin([&] { return hf.isAnyCall() == (value != 0); }));
    }

    Gateway gateway{peers, I::phoneServiceSocketPath};
    AudioSwitch audioSwitch{io};
};

TEST_F(RdpRingtoneTest, PlayingRingtones) {
    // Takes the place of the fixture's answer of 4, so no stored setting can supply a ringtone for
    // the first bare AT+RING.
    phone.on("getDeviceSetting")
        .reply(DeviceSettingAgent::SettingResult("", DeviceSetting::ringtone, 0, Status::deviceNotFound));
    handshake();
    struct Case {
        std::string line, answer;
    };
    // No ringtone file is installed, so the router refuses to play it.
    const std::vector<Case> cases = {
        {"AT+RING", rerr(32)},  // none chosen yet, and no phone with settings
        {"AT+RING=0", rerr(34)}, {"AT+RING=11", rerr(34)},
        {"AT+RING=3", rerr(34)}, {"AT+RING", rerr(99)},  // ringtone 3 remembered
    };
    for (const auto& c : cases) {
        say(c.line);
        EXPECT_TRUE(heard(c.answer)) << c.line;
    }
    // During a call the bare command is accepted, while asking for a particular ringtone is
    // refused with 33.
    call(1);
    say("AT+RING");
    EXPECT_TRUE(heard(kOk));
    say("AT+RING=3");
    EXPECT_TRUE(heard(rerr(33)));
    call(0);
}

TEST_F(RdpSettingsTest, Deleting) {
    // Answers the first removal with 0 and every later one with 1, so the same command reports
    // "finished" once and then "failed".
    phone.on("removeAllPairedDevices").reply(PhoneAdapterInterface::BtStatus(0)).once();
    phone.on("removeAllPairedDevices").reply(PhoneAdapterInterface::BtStatus(1));
    handshake();
    struct Case {
        std::string line, answer;
        // A running total, not a count per row: the second AT+RDEL=all brings it from 1 to 2.
        std::size_t removals;  // paired-phone removals asked for so far
    };
    const std::vector<Case> cases = {
        {"AT+RDEL=nothing", kError, 0},
        // The own SIM's identity is not known.
        {"AT+RDEL=calllists", kOk + rdel("failed"), 0},
        {"AT+RDEL=all", kOk + rdel("finished"), 1},
        {"AT+RDEL=all", kOk + rdel("failed"), 2},
    };
    for (const auto& c : cases) {
        say(c.line);
        EXPECT_TRUE(heard(c.answer)) << c.line;
        EXPECT_EQ(phone.calls("removeAllPairedDevices").size(), c.removals) << c.line;
    }
    // Without a SIM identity the call list deletion stops before the modem is asked. The user data
    // erase belongs to AT+RDEL=reset, so "all" must not request it.
    EXPECT_TRUE(nad.calls("deleteCallList").empty());
    EXPECT_TRUE(diagnostic.calls("requestUserDataErase").empty());
}

// The connection manager busy with a phone when all user data are deleted.
class RdpDeletionWhileConnectingTest : public RdpSettingsTest {
protected:
    void SetUp() override {
        RdpSettingsTest::SetUp();
        phone.on("removeAllPairedDevices").reply(PhoneAdapterInterface::BtStatus(0));
        ASSERT_TRUE(manager.activate(util::ConnectionMode::phone, false));
        handshake();
    }
    void TearDown() override {
        RdpSettingsTest::TearDown();
        manager.deactivate();
    }
    // Starts a connection and returns while it is still being set up. The mark is moved first, so
    // that since() covers only what the head unit receives from this attempt on.
    void connect() {
        mark = btkit::sppPeerReceived(kService).size();
        ASSERT_EQ(manager.connectDevice(bt::BtAddress(kPhoneText), 1), Status::pending);
        ASSERT_EQ(manager.getDeviceConnectionState(), util::ConnectionState::connecting);
        // The head unit hears that a phone is being looked for.
        const std::string searching = "\r\n+RCON:\"00:00:00:00:00:00\",\"" +
                                      util::toHexString(util::utf8ToUcs2("Searching")) + "\",5\r\n";
        ASSERT_TRUE(spin([&] { return since().find(searching) != std::string::npos; })) << since();
    }
};

TEST_F(RdpDeletionWhileConnectingTest, ThePhonesGoAfterTheDisconnection) {
    // The phone's link is being set up when the deletion comes.
    phone.on("getDeviceSettings")
        .reply(PhoneAdapterInterface::SettingsResult(kPhoneText, bt::BtDeviceSettings(), Status::success));
    // A failed ASSERT inside connect() only leaves connect(); this wrapper makes it end the test
    // as well.
    ASSERT_NO_FATAL_FAILURE(connect());
    // Waits until the link is really requested. This is what separates the test from the next one,
    // where the deletion comes with no link request outstanding.
    ASSERT_TRUE(spin([&] { return phone.count("connectDevice") == 1; }));
    say("AT+RDEL=all");
    EXPECT_TRUE(heard(kOk));
    // With the link attempt still open, the command is acknowledged but nothing is removed and no
    // outcome is reported yet.
    EXPECT_EQ(phone.count("removeAllPairedDevices"), 0u);
    EXPECT_NE(manager.getDeviceConnectionState(), util::ConnectionState::connected);
}

TEST_F(RdpDeletionWhileConnectingTest, ADisconnectionDoneAtOnceDeletesAtOnce) {
    // Nothing is up yet: forcing the disconnection ends the connection at once.
    ASSERT_NO_FATAL_FAILURE(connect());
    say("AT+RDEL=all");
    EXPECT_TRUE(heard(kOk + rdel("finished")));
    EXPECT_EQ(phone.count("removeAllPairedDevices"), 1u);
    EXPECT_EQ(manager.getDeviceConnectionState(), util::ConnectionState::disconnected);
}

TEST_F(RdpSettingsTest, AUserDataResetHandsTheEraseToTheDiagnosticServiceOnce) {
    handshake();
    say("AT+RDEL=reset");
    EXPECT_TRUE(heard(kOk + rdel("finished")));
    ASSERT_TRUE(spin([&] { return !diagnostic.calls("requestUserDataErase").empty(); }));
    // The condition is never true, so this waits the full 100 ms and gives a second, unwanted
    // erase request time to appear before the count.
    spin([] { return false; }, 100ms);
    const auto erases = diagnostic.calls("requestUserDataErase");
    ASSERT_EQ(erases.size(), 1u);
    EXPECT_EQ(erases[0].arg<std::string>(), "RDP");
    EXPECT_TRUE(phone.calls("removeAllPairedDevices").empty());
}

TEST_F(RdpSettingsTest, ResetOfTheAdapterService) {
    // The delay keeps the answer outstanding when resetUserData(2) returns, which is why that call
    // reports pending.
    phone.on("resetDevicesSettings").reply(true).after(50ms);
    // Without an own SIM identity the modem side fails, so the whole reset fails.
    EXPECT_EQ(rdp.resetUserData(2), Status::pending);
    ASSERT_TRUE(spin([&] { return !phone.calls("resetDevicesSettings").empty(); }));
    EXPECT_EQ(rdp.resetUserData(1), Status::failed);
    EXPECT_EQ(rdp.resetUserData(0), Status::failed);
    EXPECT_EQ(rdp.resetUserData(4), Status::failed);
    EXPECT_EQ(rdp.resetUserData(3), Status::pending);
    ASSERT_TRUE(spin([&] { return !diagnostic.calls("requestUserDataErase").empty(); }));
    // The erase request names its origin: "CAN" when resetUserData(3) is called directly, "RDP"
    // when the head unit sends AT+RDEL=reset.
    EXPECT_EQ(diagnostic.calls("requestUserDataErase")[0].arg<std::string>(), "CAN");
    EXPECT_TRUE(nad.calls("deleteSimData").empty());
}

}  // namespace
