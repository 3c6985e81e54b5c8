// The handset's AT+RCON? with a connected phone or the SIM: the device, its connection type and
// its volumes from the device settings (the SIM's without asking for them).
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "hu/src/HuBtAdapter.h"
#include "hu/src/RhpDispatcherVexo55.h"
#include "hu/src/test/ConnectionManagerFixture.h"
#include "hu/src/test/KitLoop.h"
#include "hu/src/test/TestPeers.h"
#include "proxies/DiagnosticInterface.h"
#include "simulator/btkit/BtKitControl.h"
#include "simulator/btkit/SppPeer.h"
#include "testing/WaitUntil.h"

namespace {

using hutest::kHandset;
using hutest::kHandsetService;

using namespace cmtest;
using bt::SdpServiceClass;

class RhpConnectionReportTest : public ConnectionManagerTest {
protected:
    void SetUp() override {
        ConnectionManagerTest::SetUp();
        btkit::reset();
        btkit::setPumped(true);
        ASSERT_TRUE(diagnosticProxy.open());
    }
    void TearDown() override {
        if (rhp) {
            if (btkit::sppPeerConnected(kHandsetService)) {
                btkit::sppPeerDisconnect(kHandsetService);
                spin([] { return !btkit::sppPeerConnected(kHandsetService); });
                spin([] { return false; }, 20ms);
            }
            rhp->deactivate();
            rhp.reset();
        }
        ConnectionManagerTest::TearDown();
        btkit::reset();
    }
    template <class Pred>
    bool spin(Pred pred, std::chrono::milliseconds timeout = 5s) {
        return hutest::spinKit(io, pred, timeout);
    }
    // The dispatcher with an identified handset.
    void handset() {
        rhp = std::make_unique<RhpDispatcherVexo55>(io, hf, notifier, *manager, *agent);
        ASSERT_TRUE(rhp->activate());
        identify();
    }
    // The handset's link (what it received starts afresh) and its identification.
    void identify() {
        ASSERT_TRUE(btkit::sppPeerConnect(kHandsetService, kHandset));
        ASSERT_TRUE(spin([] { return btkit::sppPeerConnected(kHandsetService); }));
        btkit::sppPeerSend(kHandsetService,
                           "AT+I=\"QX-BTH-HANDSET-VEXO55-MK5-A\",\"BTH\",\"0.5\",\"5.5CY17High\"\r");
        ASSERT_TRUE(spin([&] { return rhp->isRhpConnected(); }));
        ASSERT_TRUE(spin(
            [&] { return btkit::sppPeerReceived(kHandsetService).find("+RDIA?") != std::string::npos; }));
    }
    std::string askRcon() {
        const std::size_t mark = btkit::sppPeerReceived(kHandsetService).size();
        btkit::sppPeerSend(kHandsetService, "AT+RCON?\r");
        spin([&] { return btkit::sppPeerReceived(kHandsetService).size() > mark; });
        spin([] { return false; }, 30ms);
        return btkit::sppPeerReceived(kHandsetService).substr(mark);
    }

    testkit::FakeService<DiagnosticInterface> diagnostic{peers};
    DiagnosticProxy diagnosticProxy{io, "Diagnostic"};
    HandsetProxy handsetProxy{io, diagnosticProxy};
    hu::BtAdapter adapter{"/var/btdb/", handsetProxy, diagnosticProxy, io};
    std::unique_ptr<RhpDispatcherVexo55> rhp;
};

TEST_F(RhpConnectionReportTest, PhoneIsReportedWithItsVolumes) {
    start(ConnectionMode::phone);
    scriptPhone({SdpServiceClass::HfAudioGateway, SdpServiceClass::PbapServer, SdpServiceClass::MapServer});
    script.createResults = {kOk, kOk, kOk};
    ASSERT_EQ(manager->connectDevice(kPhone, 1), util::Status::pending);
    ASSERT_TRUE(
        spin([&] { return manager->getDeviceConnectionState() == util::ConnectionState::connected; }));
    handset();
    const std::size_t asked = phone.count("getDeviceSetting");
    phone.on("getDeviceSetting")
        .reply(DeviceSettingAgent::SettingResult(kPhone.toString(), rdp::DeviceSetting::sendVolume, 5,
                                                 util::Status::success))
        .once();
    phone.on("getDeviceSetting")
        .reply(DeviceSettingAgent::SettingResult(kPhone.toString(), rdp::DeviceSetting::receiveVolume, 6,
                                                 util::Status::success))
        .once();
    EXPECT_EQ(askRcon(),
              "\r\n+RCON:\"00:11:22:33:44:55\",\"" + manager->getDeviceName() + "\",2,5,6\r\n\r\nOK\r\n");
    ASSERT_EQ(phone.count("getDeviceSetting"), asked + 2);

    // A failed setting read is answered with OK alone.
    phone.on("getDeviceSetting")
        .reply(DeviceSettingAgent::SettingResult(kPhone.toString(), rdp::DeviceSetting::sendVolume, 0,
                                                 util::Status::failed))
        .once();
    EXPECT_EQ(askRcon(), "\r\nOK\r\n");
}

TEST_F(RhpConnectionReportTest, SimCardIsReportedWithoutAskingForSettings) {
    start(ConnectionMode::nad);
    manager->setLocalSimPresence(nad::SimPresence::yes);
    manager->setLocalSimId(kSimId);
    bt::BtAddress pool;
    ASSERT_TRUE(pool.setFromSimId(kSimId));
    script.createResults = {kOk, kOk, kOk};
    ASSERT_EQ(manager->connectDevice(pool, 1), util::Status::pending);
    ASSERT_EQ(manager->getDeviceConnectionState(), util::ConnectionState::connected);
    handset();
    const std::size_t asked = nad.count("getDeviceSetting");
    EXPECT_EQ(askRcon(), "\r\n+RCON:\"" + pool.toString() + "\",\"SIM Card\",3,3,3\r\n\r\nOK\r\n");
    EXPECT_EQ(nad.count("getDeviceSetting"), asked);
}

// The handset's queries in one burst while the phone side answers slowly: the setting reads wait
// one at a time, those the setting agent cannot hold are refused, a plain command is still
// answered and each query taken gets its report.
TEST_F(RhpConnectionReportTest, BurstOfQueriesWhileThePhoneSideAnswersSlowly) {
    start(ConnectionMode::phone);
    scriptPhone({SdpServiceClass::HfAudioGateway, SdpServiceClass::PbapServer, SdpServiceClass::MapServer});
    script.createResults = {kOk, kOk, kOk};
    ASSERT_EQ(manager->connectDevice(kPhone, 1), util::Status::pending);
    ASSERT_TRUE(
        spin([&] { return manager->getDeviceConnectionState() == util::ConnectionState::connected; }));
    handset();
    const std::size_t asked = phone.count("getDeviceSetting");
    phone.on("getDeviceSetting").never();
    constexpr int kBurst = 12;
    constexpr int kTaken = static_cast<int>(DeviceSettingAgent::maxOperations);
    std::string burst;
    std::string refused;
    std::string reports;
    for (int i = 0; i < kBurst; ++i) {
        burst += "AT+RCON?\r";
        if (i < kTaken) {
            reports += "\r\nOK\r\n";  // a failed setting read is answered with OK alone
        } else {
            refused += "\r\n+ERROR\r\n";
        }
    }
    const std::size_t mark = btkit::sppPeerReceived(kHandsetService).size();
    btkit::sppPeerSend(kHandsetService, burst);
    ASSERT_TRUE(spin([&] { return phone.count("getDeviceSetting") == asked + 1; }));
    btkit::sppPeerSend(kHandsetService, "AT\r");
    const auto heard = [&] { return btkit::sppPeerReceived(kHandsetService).substr(mark); };
    EXPECT_TRUE(spin([&] { return heard() == refused + "\r\nOK\r\n"; })) << heard();
    EXPECT_EQ(phone.count("getDeviceSetting"), asked + 1);

    const DeviceSettingAgent::SettingResult failed(kPhone.toString(), rdp::DeviceSetting::sendVolume, 0,
                                                   util::Status::failed);
    for (int i = 0; i < kTaken; ++i) {
        ASSERT_TRUE(spin([&] {
            return phone.release("getDeviceSetting", testkit::FakeReply::value(failed));
        })) << i;
    }
    EXPECT_TRUE(spin([&] { return heard() == refused + "\r\nOK\r\n" + reports; })) << heard();
    EXPECT_EQ(phone.count("getDeviceSetting"), asked + kTaken);
}

// The handset leaves while the phone still owes the volumes it asked for and is back at once: the
// late answer, whether it comes while the handset is away or once it is back, reaches nothing of
// the new session (nor asks the phone for more), which hears only what it asks for itself.
TEST_F(RhpConnectionReportTest, AReadForAHandsetThatLeftIsNotAnsweredToItsNextSession) {
    start(ConnectionMode::phone);
    scriptPhone({SdpServiceClass::HfAudioGateway, SdpServiceClass::PbapServer, SdpServiceClass::MapServer});
    script.createResults = {kOk, kOk, kOk};
    ASSERT_EQ(manager->connectDevice(kPhone, 1), util::Status::pending);
    ASSERT_TRUE(
        spin([&] { return manager->getDeviceConnectionState() == util::ConnectionState::connected; }));
    handset();
    phone.on("getDeviceSetting")
        .reply(DeviceSettingAgent::SettingResult(kPhone.toString(), rdp::DeviceSetting::receiveVolume, 6,
                                                 util::Status::success));
    for (const bool whileAway : {false, true}) {
        SCOPED_TRACE(whileAway ? "answered while the handset is away" : "answered once it is back");
        const std::size_t asked = phone.count("getDeviceSetting");
        phone.on("getDeviceSetting").never().once();
        btkit::sppPeerSend(kHandsetService, "AT+RCON?\r");
        ASSERT_TRUE(spin([&] { return phone.count("getDeviceSetting") == asked + 1; }));
        btkit::sppPeerDisconnect(kHandsetService);
        ASSERT_TRUE(
            spin([&] { return !rhp->isRhpConnected() && !btkit::sppPeerConnected(kHandsetService); }));
        const auto answer = [&] {
            EXPECT_TRUE(phone.release(
                "getDeviceSetting",
                testkit::FakeReply::value(DeviceSettingAgent::SettingResult(
                    kPhone.toString(), rdp::DeviceSetting::sendVolume, 5, util::Status::success))));
        };
        if (whileAway) {
            answer();
            // Time for the answer to be applied while the handset is away, were it to be.
            spin([&] { return phone.count("getDeviceSetting") > asked + 1; }, 200ms);
        }
        ASSERT_NO_FATAL_FAILURE(identify());
        const std::size_t mark = btkit::sppPeerReceived(kHandsetService).size();
        if (!whileAway) {
            answer();
        }
        // The new session's own question is answered, and nothing else.
        btkit::sppPeerSend(kHandsetService, "AT+RCON?\r");
        const std::string report =
            "\r\n+RCON:\"00:11:22:33:44:55\",\"" + manager->getDeviceName() + "\",2,6,6\r\n\r\nOK\r\n";
        const auto heard = [&] { return btkit::sppPeerReceived(kHandsetService).substr(mark); };
        ASSERT_TRUE(spin([&] { return heard().find(report) != std::string::npos; })) << heard();
        EXPECT_EQ(heard(), report);
        EXPECT_EQ(phone.count("getDeviceSetting"), asked + 3);
    }
}

}  // namespace
