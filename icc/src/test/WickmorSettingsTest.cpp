// Settings from the vehicle: a bad one is refused with 2 and changes nothing, and the answer says
// what became of the settings (at lumidor and in the stored parameters).
#include <signal.h>

#include <algorithm>
#include <cerrno>

#include "icc/src/test/WickmorFixture.h"
#include "testing/WaitUntil.h"

namespace icctest {
namespace {

const uint8_t kMac[6] = {0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f};

std::vector<std::string> storedSsids(const testkit::FakeService<ConfigurationInterface>& config) {
    std::vector<std::string> ssids;
    for (const auto& call : config.calls("setPropertyCollection")) {
        auto stored = call.args<ConfigurationInterface::Category, std::string, util::ParcelCollection>();
        if (std::get<0>(stored) == ConfigurationInterface::WlanConfig) {
            ssids.push_back(std::get<2>(stored).get<std::string>("ssid"));
        }
    }
    return ssids;
}

std::vector<std::string> appliedSsids(const testkit::FakeService<WlanConfInterface>& wlan) {
    std::vector<std::string> ssids;
    for (const auto& call : wlan.calls("setConnectionParameters")) {
        ssids.push_back(std::get<1>(call.args<WlanConfInterface::Mode, std::string, std::string,
                                              WlanConfInterface::Encryption, std::string>()));
    }
    return ssids;
}

TEST_F(Wickmor, BadWlanSettingsAreRefusedAndTheAnswerFollowsWhatWasApplied) {
    wlan.on("setConnectionParameters").once().replyError(EIO);
    wlan.on("setConnectionParameters").replyDone();
    wlan.on("setNetworkParameters").replyDone();
    config.on("setPropertyCollection").replyDone();
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(activate());
    struct Case {
        const char* what;
        std::string ssid;
        std::string key;
    };
    const std::vector<Case> refused = {
        {"empty SSID", "", "good-passphrase"},
        {"SSID of 33 bytes", std::string(33, 's'), "good-passphrase"},
        {"key of 7 characters", "car", "1234567"},
        {"key of 64 characters that are not hex digits", "car", std::string(64, 'g')},
        {"key with a control character", "car", "pass\x01phrase"},
    };
    for (const Case& c : refused) {
        auto seq = vehicle.sendWlanSettings(c.ssid, c.key, 0, kMac);
        ASSERT_TRUE(seq) << c.what;
        auto reply = vehicle.waitForReply(27, *seq);
        ASSERT_TRUE(reply) << c.what << "\n" << wickmor.output();
        EXPECT_EQ(reply->header.rStatus, 2) << c.what;
    }
    // lumidor refuses: the vehicle learns it, and nothing is stored.
    auto failed = vehicle.sendWlanSettings(std::string(32, 's'), std::string(64, 'a'), 0, kMac);
    ASSERT_TRUE(failed);
    EXPECT_EQ(vehicle.waitForReply(27, *failed)->header.rStatus, 2) << wickmor.output();
    auto good = vehicle.sendWlanSettings("car", std::string(63, '~'), 0, kMac);
    ASSERT_TRUE(good);
    EXPECT_EQ(vehicle.waitForReply(27, *good)->header.rStatus, 0) << wickmor.output();
    EXPECT_EQ(appliedSsids(wlan), (std::vector<std::string>{std::string(32, 's'), "car"}));
    EXPECT_EQ(storedSsids(config), std::vector<std::string>{"car"});
    EXPECT_EQ(wickmor.output().find(std::string(63, '~')), std::string::npos);
    EXPECT_EQ(wickmor.stop(SIGTERM), 0) << wickmor.output();
}

// New settings while lumidor still works on earlier ones: the newest follow them, settings
// overtaken meanwhile are answered busy, and each answer comes when its settings are applied.
TEST_F(Wickmor, NewestWlanSettingsFollowThoseBeingApplied) {
    wlan.on("setConnectionParameters").once().never();
    wlan.on("setConnectionParameters").replyDone();
    wlan.on("setNetworkParameters").replyDone();
    config.on("setPropertyCollection").replyDone();
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(activate());
    uint16_t first = vehicle.sendWlanSettings("first", "passphrase-1", 0, kMac).value();
    ASSERT_TRUE(wlan.waitFor("setConnectionParameters", 1));
    uint16_t second = vehicle.sendWlanSettings("second", "passphrase-2", 0, kMac).value();
    uint16_t third = vehicle.sendWlanSettings("third", "passphrase-3", 0, kMac).value();
    auto overtaken = vehicle.waitForReply(27, second);
    ASSERT_TRUE(overtaken) << wickmor.output();
    EXPECT_EQ(overtaken->header.rStatus, 1);
    EXPECT_FALSE(vehicle.waitForReply(27, first, 0ms));

    ASSERT_TRUE(wlan.release("setConnectionParameters", testkit::FakeReply::done()));
    auto firstReply = vehicle.waitForReply(27, first);
    auto thirdReply = vehicle.waitForReply(27, third);
    ASSERT_TRUE(firstReply && thirdReply) << wickmor.output();
    EXPECT_EQ(firstReply->header.rStatus, 0);
    EXPECT_EQ(thirdReply->header.rStatus, 0);
    EXPECT_EQ(appliedSsids(wlan), (std::vector<std::string>{"first", "third"}));
    EXPECT_EQ(storedSsids(config), (std::vector<std::string>{"first", "third"}));
    EXPECT_EQ(wickmor.stop(SIGTERM), 0) << wickmor.output();
}

// Without the service a setting needs, the answer is 2 and nothing is stored.
TEST_F(Wickmor, SettingsWithoutTheirServiceAreAnsweredError) {
    config.on("setPropertyCollection").replyDone();
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(activate());
    auto answeredError = [this](const std::function<std::optional<uint16_t>()>& send, uint16_t id) {
        // Until wickmor has seen the service go.
        return testkit::waitUntil(
            [&] {
                auto seq = send();
                auto reply = seq ? vehicle.waitForReply(id, *seq) : std::nullopt;
                return reply && reply->header.rStatus == 2;
            },
            20s);
    };
    auto wlanSettings = [this] { return vehicle.sendWlanSettings("car", "passphrase", 0, kMac); };
    auto variantCoding = [this] { return vehicle.sendVariantCoding(Payload(22, 0)); };
    // A client the service has not taken yet would stay unanswered after its stop.
    ASSERT_TRUE(wlan.waitForClients(1));
    ASSERT_TRUE(config.waitForClients(1));
    wlan.stop();
    EXPECT_TRUE(answeredError(wlanSettings, 27)) << wickmor.output();
    EXPECT_TRUE(storedSsids(config).empty());
    config.stop();
    EXPECT_TRUE(answeredError(variantCoding, 28)) << wickmor.output();
    EXPECT_EQ(wickmor.stop(SIGTERM), 0) << wickmor.output();
}

// A variant coding refused for the configuration service's full queue changes nothing: here it
// would have allowed the log trigger.
TEST_F(Wickmor, RefusedVariantCodingChangesNothing) {
    config.on("setPropertyCollection").never();
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(activate());
    constexpr int kTaken = 8;  // the configuration proxy's call-queue limit
    std::vector<uint16_t> taken;
    for (int i = 0; i < kTaken; ++i) {
        taken.push_back(vehicle.sendVariantCoding(Payload(22, 0)).value());
    }
    Payload allowsTrigger(22, 0);
    allowsTrigger[21] = 1;
    EXPECT_EQ(request(28, allowsTrigger)->header.rStatus, 1);
    // Those taken wait for the store's answer.
    for (uint16_t seq : taken) {
        EXPECT_FALSE(vehicle.waitForReply(28, seq, 0ms)) << seq;
    }
    vehicle.send(29);
    ASSERT_TRUE(request(6)) << wickmor.output();  // handled after the trigger
    EXPECT_EQ(countLines(platformRecord(), "log-trigger CAN"), 0u);
    EXPECT_TRUE(wickmor.waitForOutput("CAN log write trigger disabled by VC!")) << wickmor.output();
    EXPECT_EQ(wickmor.stop(SIGTERM), 0) << wickmor.output();
}

// Message 28 is answered once the store has answered, and taken up only when it was stored: a
// write the store refuses is answered 2 and changes nothing (here the log trigger stays off and
// the handset's charging setting is not passed on).
TEST_F(Wickmor, VariantCodingIsAnsweredFromTheStoresOutcome) {
    config.on("setPropertyCollection").never();
    hu.on("bthEnableChargingAfterBussleep").replyDone();
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(activate());
    Payload coding(22, 0);
    coding[6] = 1;   // charging after bus sleep
    coding[21] = 1;  // the log trigger allowed
    const uint16_t refused = vehicle.sendVariantCoding(coding).value();
    ASSERT_TRUE(config.waitFor("setPropertyCollection", 1)) << wickmor.output();
    ASSERT_TRUE(request(6)) << wickmor.output();  // handled after the coding
    EXPECT_FALSE(vehicle.waitForReply(28, refused, 0ms));
    ASSERT_TRUE(config.release("setPropertyCollection", testkit::FakeReply::error(ENOSPC)));
    auto reply = vehicle.waitForReply(28, refused);
    ASSERT_TRUE(reply) << wickmor.output();
    EXPECT_EQ(reply->header.rStatus, 2);
    vehicle.send(29);
    ASSERT_TRUE(request(6)) << wickmor.output();  // handled after the trigger
    EXPECT_EQ(countLines(platformRecord(), "log-trigger CAN"), 0u);
    EXPECT_TRUE(wickmor.waitForOutput("CAN log write trigger disabled by VC!")) << wickmor.output();
    EXPECT_EQ(hu.count("bthEnableChargingAfterBussleep"), 0u);

    const uint16_t stored = vehicle.sendVariantCoding(coding).value();
    ASSERT_TRUE(config.waitFor("setPropertyCollection", 2)) << wickmor.output();
    ASSERT_TRUE(config.release("setPropertyCollection", testkit::FakeReply::done()));
    reply = vehicle.waitForReply(28, stored);
    ASSERT_TRUE(reply) << wickmor.output();
    EXPECT_EQ(reply->header.rStatus, 0);
    ASSERT_TRUE(hu.waitFor("bthEnableChargingAfterBussleep", 1)) << wickmor.output();
    EXPECT_TRUE(hu.calls("bthEnableChargingAfterBussleep")[0].arg<bool>());
    vehicle.send(29);
    ASSERT_TRUE(request(6)) << wickmor.output();
    EXPECT_EQ(countLines(platformRecord(), "log-trigger CAN"), 1u);
    EXPECT_EQ(wickmor.stop(SIGTERM), 0) << wickmor.output();
}

// Settings the WLAN service cannot apply (any encryption but WPA2, byte 128 = 0) are refused with
// 2: nothing reaches lumidor or the stored parameters, and the settings in force stay so.
TEST_F(Wickmor, WlanSettingsOtherThanWpa2AreRefusedAndChangeNothing) {
    wlan.on("setConnectionParameters").replyDone();
    wlan.on("setNetworkParameters").replyDone();
    config.on("setPropertyCollection").replyDone();
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(activate());
    auto good = vehicle.sendWlanSettings("car", "passphrase", 0, kMac);
    ASSERT_TRUE(good);
    EXPECT_EQ(vehicle.waitForReply(27, *good)->header.rStatus, 0) << wickmor.output();
    for (uint8_t encryption : {1, 5, 255}) {
        auto seq = vehicle.sendWlanSettings("wapi-net", "wapi-passphrase", encryption, kMac);
        ASSERT_TRUE(seq) << int(encryption);
        auto reply = vehicle.waitForReply(27, *seq);
        ASSERT_TRUE(reply) << int(encryption) << "\n" << wickmor.output();
        EXPECT_EQ(reply->header.rStatus, 2) << int(encryption);
    }
    EXPECT_EQ(appliedSsids(wlan), std::vector<std::string>{"car"});
    EXPECT_EQ(storedSsids(config), std::vector<std::string>{"car"});
    EXPECT_EQ(wickmor.stop(SIGTERM), 0) << wickmor.output();
}

TEST_F(Wickmor, ClockIsSetOnlyFromAValidDate) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(activate());
    struct Case {
        Payload time;  // year - 2000, month, day, hour, minute, second
        uint16_t status;
    };
    const std::vector<Case> cases = {
        {{26, 0, 1, 12, 0, 0}, 2},  {{26, 13, 1, 12, 0, 0}, 2},   {{26, 1, 0, 12, 0, 0}, 2},
        {{26, 1, 32, 12, 0, 0}, 2}, {{26, 4, 31, 12, 0, 0}, 2},   {{25, 2, 29, 12, 0, 0}, 2},
        {{26, 1, 1, 24, 0, 0}, 2},  {{26, 1, 1, 99, 0, 0}, 2},    {{26, 1, 1, 12, 60, 0}, 2},
        {{26, 1, 1, 12, 0, 60}, 2}, {{24, 2, 29, 23, 59, 59}, 0},
    };
    for (const Case& c : cases) {
        auto reply = request(34, c.time);
        ASSERT_TRUE(reply) << wickmor.output();
        EXPECT_EQ(reply->header.rStatus, c.status)
            << int(c.time[0]) << "-" << int(c.time[1]) << "-" << int(c.time[2]) << " " << int(c.time[3])
            << ":" << int(c.time[4]) << ":" << int(c.time[5]);
    }
    auto record = platformRecord();
    EXPECT_EQ(std::count_if(record.begin(), record.end(),
                            [](const std::string& l) { return l.rfind("set-clock ", 0) == 0; }),
              1);
    EXPECT_EQ(wickmor.stop(SIGTERM), 0) << wickmor.output();
}

}  // namespace
}  // namespace icctest
