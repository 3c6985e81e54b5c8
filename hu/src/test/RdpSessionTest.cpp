// A whole head-unit session typed on the serial link, against the fake modem, phone-side and
// diagnostic services: each line's answer and the events that follow it, in the order a person
// would go through them.
#include "hu/src/test/GatewayFakes.h"
#include "hu/src/test/RdpConnectedFixture.h"
#include "hu/src/test/RdpPhoneFixture.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>

namespace {

using namespace rdptest;
using namespace std::chrono_literals;
using nad::SimPresence;
using nad::SimState;

std::string raut(const bt::BtAddress& address, int type, const std::string& passkey = std::string()) {
    return "\r\n+RAUT:\"" + address.toString() + "\"," + std::to_string(type) +
           (passkey.empty() ? "" : ",\"" + passkey + "\"") + "\r\n";
}

bt::PairingReqEvent pairing(bt::PairingReqEvents::EventId id, unsigned int number = 0) {
    return pairingRequest(id, kPhoneB, number);
}

class RdpSessionTest : public RdpConnectedTest {
protected:
    void SetUp() override {
        RdpConnectedTest::SetUp();
        phone.on("getRemoteDevices")
            .reply(PhoneAdapterInterface::DevicesResult{BT_STATUS_SUCCESS,
                                                        {bt::RemoteDevice(kPhone, "Anna", 0x5A020C)}});
        phone.on("findPhoneLinkedWithSimId").reply(bt::BtAddress());
        phone.on("startInquiry").reply(PhoneAdapterInterface::BtStatus(2));
        phone.on("confirmPairing").reply(PhoneAdapterInterface::BtStatus(2));
        phone.on("forceDeviceDisconnecton").reply(PhoneAdapterInterface::BtStatus(2));
        phone.on("removeAllPairedDevices").reply(PhoneAdapterInterface::BtStatus(0));
        nad.on("deleteCallList").reply(util::Status::success);
        ASSERT_TRUE(pbap.activate(util::ConnectionMode::phoneAndNad));
        ASSERT_TRUE(map.activate(util::ConnectionMode::phoneAndNad));
    }
    void TearDown() override {
        RdpConnectedTest::TearDown();
        map.deactivate();
        pbap.deactivate();
    }
    // What the head unit reads after the action.
    testing::AssertionResult after(const std::function<void()>& action, const std::string& text) {
        mark = btkit::sppPeerReceived(kService).size();
        action();
        return heard(text);
    }
    std::string ucs2(const std::string& text) const { return util::toHexString(util::utf8ToUcs2(text)); }

    gwfake::PbapGateway pbapPhone{peers, PbapServerInterface::phoneServiceSocketPath};
    gwfake::PbapGateway pbapNad{peers, PbapServerInterface::nadServiceSocketPath};
    gwfake::MapGateway mapPhone{peers, MapServerInterface::phoneServiceSocketPath};
    gwfake::MapGateway mapNad{peers, MapServerInterface::nadServiceSocketPath};
};

TEST_F(RdpSessionTest, AHeadUnitSession) {
    simKnown();

    // 1. The head unit identifies itself.
    handshake(kInit20, "v2.0");

    // 2. It reads the indicators: own SIM ready, no PIN state. Auto-connect then connects the own
    // SIM, which the head unit hears of.
    say("AT+RIND?");
    ASSERT_TRUE(heard("\r\n+RIND: 0,4,1,0\r\n" + kOk + riev(1, 1) + riev(2, 4) + simConnected()));
    ASSERT_TRUE(spin([&] { return manager.isHandsFreeConnected(); }));
    EXPECT_EQ(manager.getRconConnectionType(), RdpParam::nadOnly);

    // 3. The SIM asks for its PIN, which the head unit gives.
    ASSERT_TRUE(after([&] { simState(SimState::PinRequest); }, riev(2, 1)));
    say("AT+RPIN=\"12\"");
    EXPECT_TRUE(heard(rerr(99)));
    say("AT+RPIN=\"7395\"");
    ASSERT_TRUE(heard(kOk));
    ASSERT_TRUE(nad.waitFor("enterSimPin", 1));
    EXPECT_EQ(nad.calls("enterSimPin")[0].arg<std::string>(), "7395");
    // The PIN accepted: the SIM's call lists, phonebook and messages are ready.
    ASSERT_TRUE(after([&] { simState(SimState::PinOk); }, riev(2, 0) + rudl(1)));

    // 4. It searches and a new phone answers; then it downloads the phone side's device list.
    say("AT+RINR");
    ASSERT_TRUE(heard(kOk));
    EXPECT_TRUE(after([&] { phone.broadcast(found(kPhoneB, "Ben")); }, ""));
    EXPECT_TRUE(after([&] { phone.broadcast(bt::BtInquiryEvent(bt::BtInquiryEvents::Success)); },
                      "\r\n+RINR:\"finished\"\r\n"));
    say("AT+RDLR");
    EXPECT_TRUE(heard("\r\n+RDLR:\"" + simAddress().toString() + "\",\"" + ucs2("SIM Card") + "\",4\r\n" +
                      "\r\n+RDLR:\"" + kPhone.toString() + "\",\"" + ucs2("Anna") + "\",4\r\n" + kOk));

    // 5. It connects a phone instead of the SIM: the SIM goes, the phone comes.
    say("AT+RCON=\"" + kPhone.toString() + "\"");
    const std::string anna =
        rcon(kPhone, "Anna", 5) + rcon(kPhone, "Anna", 2) + rudl(0) + riev(1, 3) + riev(2, 0) + rudl(1);
    EXPECT_TRUE(heard(kOk + kRconNone + rudl(0) + kSearching + anna));
    EXPECT_EQ(manager.getDeviceAddress(), kPhone);
    EXPECT_EQ(manager.getRconConnectionType(), RdpParam::phoneOnly);

    // 6. The found phone pairs: with a passkey (SSP), then with a PIN (legacy), which cannot
    // reconnect it while the other phone is connected.
    EXPECT_TRUE(after([&] { phone.broadcast(pairing(bt::PairingReqEvents::SspPairingReq, 4711)); },
                      raut(kPhoneB, 2, "004711")));
    say("AT+RAUT=\"" + kPhoneB.toString() + "\",2,\"004711\"");
    EXPECT_TRUE(heard(kOk));
    ASSERT_EQ(phone.count("confirmPairing"), 1u);
    EXPECT_EQ(
        (phone.calls("confirmPairing")[0].args<bt::BtAddress, bt::AuthenticationType, bool, std::string>()),
        std::make_tuple(kPhoneB, bt::AuthenticationType::SecureSimplePairing, true, std::string("004711")));
    EXPECT_TRUE(
        after([&] { phone.broadcast(pairing(bt::PairingReqEvents::LegacyPairingReq)); }, raut(kPhoneB, 1)));
    say("AT+RAUT=\"" + kPhoneB.toString() + "\",1,\"9182\"");
    EXPECT_TRUE(heard(rerr(99) + kRautFailed + kRconFailed));
    EXPECT_EQ(manager.getDeviceAddress(), kPhone);

    // 7. Settings and ringtones of the connected phone; the head unit has no hands-free link to
    // play a ringtone on.
    say("AT+RSET=1,3,\"" + kPhone.toString() + "\"");
    EXPECT_TRUE(heard(kOk));
    say("AT+RGET=1,\"" + kPhone.toString() + "\"");
    EXPECT_TRUE(heard("\r\n+RGET:1,3,\"" + kPhone.toString() + "\"\r\n" + kOk));
    say("AT+RING=3");
    EXPECT_TRUE(heard(rerr(31)));

    // 8. Everything is deleted while the phone is connected: the phones go once it is gone.
    say("AT+RDEL=all");
    EXPECT_TRUE(heard(kOk));
    EXPECT_EQ(phone.count("removeAllPairedDevices"), 0u);
    EXPECT_TRUE(after([&] { phoneGone(); }, kRconNone + rudl(0) + "\r\n+RDEL:\"finished\"\r\n"));
    EXPECT_EQ(phone.count("removeAllPairedDevices"), 1u);
    ASSERT_EQ(nad.count("deleteCallList"), 1u);
    EXPECT_EQ(nad.calls("deleteCallList")[0].arg<std::string>(), simAddress().toString());

    // 9. The own SIM is taken out while nothing is connected: the head unit hears of it, and
    // auto-connect brings the phone back.
    // The phone is connected then with its own SIM to offer (SIM state 2).
    mark = btkit::sppPeerReceived(kService).size();
    simPresence(SimPresence::no);
    const std::string back = rcon(kPhone, "Anna", 2) + rudl(0) + riev(1, 2) + riev(2, 0) + rudl(1);
    ASSERT_TRUE(spin([&] { return since().find(back) != std::string::npos; })) << since();
    EXPECT_EQ(since().rfind(riev(1, 0) + kSearching, 0), 0u) << since();
    EXPECT_NE(since().find(rcon(kPhone, "Anna", 5)), std::string::npos) << since();
    EXPECT_EQ(manager.getRconConnectionType(), RdpParam::phoneOnly);
    EXPECT_FALSE(probe.pending().isAnySet());

    // 10. The user data are reset.
    say("AT+RDEL=reset");
    EXPECT_TRUE(heard(kOk + "\r\n+RDEL:\"finished\"\r\n"));
    ASSERT_TRUE(spin([&] { return !diagnostic.calls("requestUserDataErase").empty(); }));
    spin([] { return false; }, 200ms);
    const auto erases = diagnostic.calls("requestUserDataErase");
    ASSERT_EQ(erases.size(), 1u);
    EXPECT_EQ(erases[0].arg<std::string>(), "RDP");

    // No PIN, passkey or pairing PIN went into the log.
    for (const char* secret : {"7395", "004711", "9182"}) {
        EXPECT_FALSE(log.contains(secret)) << secret;
    }
}

}  // namespace
