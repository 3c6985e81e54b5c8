// Diagnostic reports from the daemons and the status messages they become.
#include <signal.h>

#include <functional>
#include <random>

#include "icc/src/test/WickmorFixture.h"
#include "proxies/DiagnosticProxy.h"

namespace icctest {
namespace {

// Runs wickmor between a simulated vehicle processor and fake services and checks both directions.
// Diagnostic reports must become the right status messages, and settings from the vehicle must
// reach the WLAN, configuration and head unit services and be answered under the request's number.
// The report cases share one running wickmor that remembers earlier reports, so their expected
// bytes depend on their order. The remaining tests cover requests beyond the configuration queue,
// and malformed input from the vehicle and from a local daemon.
struct Message {
    uint16_t id;
    Payload payload;
};

// The messages must match exactly and in order; an empty list means that the report must send
// nothing.
struct ReportCase {
    const char* what;
    std::function<void(DiagnosticProxy&)> report;
    std::vector<Message> messages;
};

// Gives a fixed-size field as the link sends it: "Home" is padded with zeros to 32 bytes, and a
// 25-character name is cut to 20 when size is 20.
Payload text(const std::string& s, size_t size) {
    Payload p(size, 0);
    std::copy_n(s.begin(), std::min(size, s.size()), p.begin());
    return p;
}

Payload join(std::initializer_list<Payload> parts) {
    Payload all;
    for (const auto& p : parts) {
        all.insert(all.end(), p.begin(), p.end());
    }
    return all;
}

// Lets a collection be filled inside a single expression, as the one-line cases below need.
util::ParcelCollection bthf(std::function<void(util::ParcelCollection&)> fill) {
    util::ParcelCollection c;
    fill(c);
    return c;
}

TEST_F(Wickmor, EachDiagnosticReportBecomesItsStatusMessages) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(activate());
    DiagnosticProxy diagnostic(io, "Diagnostic");
    ASSERT_TRUE(diagnostic.open());

    // Longer than the 20 bytes of the network message but shorter than the 32 of the name message,
    // so the two must differ.
    const std::string name25 = "Operator name of 25 chars";
    util::ParcelCollection network;
    network.add<std::string>("homeProviderName") = "Home";
    network.add<std::string>("operatorName") = name25;
    network.add<uint16_t>("mcc") = 262;
    network.add<uint16_t>("mnc") = 1;
    network.add<uint16_t>("lac") = 0x1234;
    network.add<uint32_t>("cellId") = 0x01020304;
    network.add<uint8_t>("serviceStatus") = 2;
    network.add<bool>("isRoaming") = true;
    network.add<uint8_t>("connectionType") = 7;
    util::ParcelCollection signal;
    signal.add<uint8_t>("signalRssi") = 20;
    signal.add<uint8_t>("signalBars") = 3;
    // The signal bytes are 255 until a signal has been reported. The mcc 262 is 0x0106 and leaves
    // as 6, 1; with 2 + 20 + 13 bytes the payload has its full 35.
    Payload cell = join({{255, 255}, text(name25, 20), {6, 1, 1, 0, 0x34, 0x12, 4, 3, 2, 1, 2, 1, 7}});
    // A report with just the signal must change the first two bytes and repeat the network data
    // from the report before it.
    Payload cellWithSignal = cell;
    cellWithSignal[0] = 20;
    cellWithSignal[1] = 3;
    Payload v6{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

    // Do not reorder: the head unit level 50 from the first case is still in the later messages
    // with id 12. There the phone level is 255 until the phone case sets 60, and the WLAN level is
    // 0x81, which is -127, until WLAN is up. While WLAN is down, its reported level -40 and rate
    // 100 are not passed on. An unchanged head unit level is sent again, but an unchanged WLAN
    // level is not.
    const std::vector<ReportCase> cases = {
        {"head unit link",
         [](DiagnosticProxy& d) { d.updateBtHuStatus(true, 50); },
         {{14, {0, 1, 0, 0, 0, 0, 0}}, {12, {50, 255, 0x81}}}},
        {"head unit link unchanged",
         [](DiagnosticProxy& d) { d.updateBtHuStatus(true, 50); },
         {{14, {0, 1, 0, 0, 0, 0, 0}}, {12, {50, 255, 0x81}}}},
        {"phone link",
         [](DiagnosticProxy& d) { d.updateBtPhStatus(false, 60); },
         {{14, {0, 1, 0, 0, 0, 0, 0}}, {12, {50, 60, 0x81}}}},
        {"wlan down keeps no-signal level",
         [](DiagnosticProxy& d) { d.updateWlanStatus(false, -40, 100); },
         {{14, {0, 1, 0, 0, 0, 0, 0}}}},
        {"wlan up",
         [](DiagnosticProxy& d) { d.updateWlanStatus(true, -40, 0x01020304); },
         {{14, {0, 1, 1, 4, 3, 2, 1}}, {12, {50, 60, 0xd8}}}},
        {"wlan level unchanged",
         [](DiagnosticProxy& d) { d.updateWlanStatus(true, -40, 5); },
         {{14, {0, 1, 1, 5, 0, 0, 0}}}},
        {"sim",
         [](DiagnosticProxy& d) {
             // The parameter is auto, which makes the type of c dependent, so the call to add
             // needs the word template.
             d.updateNadStatus(bthf([](auto& c) { c.template add<bool>("simInserted") = true; }));
         },
         {{14, {1, 1, 1, 5, 0, 0, 0}}}},
        {"modem report without sim state", [](DiagnosticProxy& d) { d.updateNadStatus({}); }, {}},
        {"empty handset report", [](DiagnosticProxy& d) { d.updateBthfStatus({}); }, {{7, Payload(9, 0)}}},
        {"full handset report",
         [](DiagnosticProxy& d) {
             d.updateBthfStatus(bthf([](auto& c) {
                 c.template add<bool>("ctrlLineActivated") = true;
                 c.template add<bool>("paired") = true;
                 // One byte more than an address has; the message carries the first six. The
                 // control line goes out as its own message with id 15, ahead of the one with id
                 // 7.
                 c.template add<std::vector<uint8_t>>("btAddress") = {1, 2, 3, 4, 5, 6, 7};
                 c.template add<bool>("connected") = true;
                 c.template add<bool>("bthInCradle") = true;
             }));
         },
         {{15, {1}}, {7, {1, 1, 1, 1, 2, 3, 4, 5, 6}}}},
        {"short handset address is refused",
         [](DiagnosticProxy& d) {
             d.updateBthfStatus(bthf([](auto& c) {
                 c.template add<bool>("paired") = false;
                 // Three bytes are too few, so the old address stays in the message while the
                 // paired flag from the same report still drops to 0.
                 c.template add<std::vector<uint8_t>>("btAddress") = {9, 9, 9};
             }));
         },
         {{7, {1, 1, 0, 1, 2, 3, 4, 5, 6}}}},
        {"unpaired clears the address",
         [](DiagnosticProxy& d) {
             // Without an address in the report, unpairing zeroes the stored one. The two flags
             // not mentioned keep their 1.
             d.updateBthfStatus(bthf([](auto& c) { c.template add<bool>("paired") = false; }));
         },
         {{7, {1, 1, 0, 0, 0, 0, 0, 0, 0}}}},
        {"cellular network",
         [network](DiagnosticProxy& d) { d.updateCellularNetworkStatus(network); },
         {{9, text("Home", 32)}, {8, text(name25, 32)}, {10, cell}}},
        {"cellular signal",
         [signal](DiagnosticProxy& d) { d.updateCellularNetworkStatus(signal); },
         {{10, cellWithSignal}}},
        {"antenna", [](DiagnosticProxy& d) { d.enableAntennaSwitch(true); }, {{24, {1}}}},
        {"modem address",
         [](DiagnosticProxy& d) {
             d.wanIpAddresses(DiagnosticInterface::MobileWanConnection, "10.1.2.3", "");
         },
         {{11, join({{0, 10, 1, 2, 3}, Payload(16, 0)})}}},
        {"other address",
         [](DiagnosticProxy& d) {
             // The IPv4 text cannot be parsed and leaves four zero bytes, but the IPv6 address is
             // still sent.
             d.wanIpAddresses(DiagnosticInterface::OtherWanConnection, "bad", "fe80::1");
         },
         {{11, join({{1, 0, 0, 0, 0}, v6})}}},
        {"user data erase", [](DiagnosticProxy& d) { d.requestUserDataErase("brisklet"); }, {{3, {}}}},
    };
    for (const auto& c : cases) {
        // received() keeps the frames of earlier cases, so this case's frames start here.
        size_t from = vehicle.received().size();
        c.report(diagnostic);
        // Sent after the report on the same connection, so once its message with id 35 arrives,
        // those of the report have arrived too. This also lets a case prove that nothing was sent,
        // without a fixed wait.
        diagnostic.bthPairingStatus(0xee);  // marks the end of the case's messages
        auto isEnd = [](const RpmsgFrame& f) { return f.header.id == 35; };
        // The one-way calls go out as this loop runs.
        ASSERT_TRUE(testkit::runUntil(
            io, [&] { return vehicle.waitFor(isEnd, from, 0ms).has_value(); }, 10s))
            << c.what << "\n"
            << wickmor.output();
        // runUntil has just seen this frame, so no waiting time is needed.
        auto end = vehicle.waitFor(isEnd, from, 0ms);
        EXPECT_EQ(end->payload, Payload{0xee});
        auto frames = vehicle.received();
        std::vector<Message> got;
        // Stops one short of the end to leave out the marker.
        for (size_t i = from; i + 1 < frames.size(); ++i) {
            got.push_back({frames[i].header.id, frames[i].payload});
        }
        // Must end the test on a mismatch, since the loop below indexes both lists by the same i.
        ASSERT_EQ(got.size(), c.messages.size()) << c.what;
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].id, c.messages[i].id) << c.what << " #" << i;
            EXPECT_EQ(got[i].payload, c.messages[i].payload) << c.what << " #" << i;
        }
    }
    // The erase request shows up at the vehicle just as a reset request with id 3; the erase
    // itself is seen in the platform record.
    auto record = platformRecord();
    EXPECT_NE(std::find(record.begin(), record.end(), "erase-user-data brisklet"), record.end());
    EXPECT_EQ(wickmor.stop(SIGTERM), 0) << wickmor.output();
}

TEST_F(Wickmor, SettingsFromTheVehicleReachTheirServices) {
    wlan.on("setConnectionParameters").replyDone();
    wlan.on("setNetworkParameters").replyDone();
    config.on("setPropertyCollection").replyDone();
    hu.on("bthEnableChargingAfterBussleep").replyDone();
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(activate());
    // The log trigger is refused until the variant coding allows it; it has no reply.
    vehicle.send(29);
    // Expected further down as the text "0A:1B:2C:3D:4E:5F", in upper case with colons.
    const uint8_t mac[6] = {0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f};
    // The number returned here is what the reply must carry, so it serves to find the right reply.
    uint16_t seq = vehicle.sendWlanSettings("car", "secret-psk", 0, mac).value();
    auto reply = vehicle.waitForReply(27, seq);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->header.rStatus, 0);
    ASSERT_TRUE(wlan.waitFor("setConnectionParameters", 1));
    auto params = wlan.calls("setConnectionParameters")[0]
                      .args<WlanConfInterface::Mode, std::string, std::string, WlanConfInterface::Encryption,
                            std::string>();
    EXPECT_EQ(params,
              std::make_tuple(WlanConfInterface::Station, std::string("car"), std::string("secret-psk"),
                              WlanConfInterface::WPA2, std::string("0A:1B:2C:3D:4E:5F")));
    // Address and mask are not among the settings sent above, yet they must reach the WLAN service
    // as well.
    ASSERT_TRUE(wlan.waitFor("setNetworkParameters", 1));
    EXPECT_EQ((wlan.calls("setNetworkParameters")[0].args<std::string, std::string>()),
              std::make_tuple(std::string("192.168.220.10"), std::string("255.255.255.0")));
    ASSERT_TRUE(config.waitFor("setPropertyCollection", 1));
    auto stored = config.calls("setPropertyCollection")[0]
                      .args<ConfigurationInterface::Category, std::string, util::ParcelCollection>();
    EXPECT_EQ(std::get<0>(stored), ConfigurationInterface::WlanConfig);
    EXPECT_EQ(std::get<1>(stored), "params");
    // The configuration service gets mode and encryption as text, "STA" and "WPA2", where the WLAN
    // service got enum values.
    EXPECT_EQ(std::get<2>(stored).get<std::string>("mac"), "0A:1B:2C:3D:4E:5F");
    EXPECT_EQ(std::get<2>(stored).get<std::string>("encryption"), "WPA2");
    EXPECT_EQ(std::get<2>(stored).get<std::string>("mode"), "STA");
    // The key is never logged.
    EXPECT_EQ(wickmor.output().find("secret-psk"), std::string::npos);

    Payload coding(22, 0);
    coding[0] = 2;
    // Comes back below as dpdKeepAliveFailedProbes, the one value here that shows a number being
    // carried over and not just a flag.
    coding[1] = 9;
    coding[6] = 1;
    coding[21] = 1;
    seq = vehicle.sendVariantCoding(coding).value();
    EXPECT_EQ(vehicle.waitForReply(28, seq)->header.rStatus, 0);
    ASSERT_TRUE(config.waitFor("setPropertyCollection", 2));
    // Index 1, because the WLAN settings made the first call.
    auto variant = config.calls("setPropertyCollection")[1]
                       .args<ConfigurationInterface::Category, std::string, util::ParcelCollection>();
    EXPECT_EQ(std::get<0>(variant), ConfigurationInterface::SystemConfig);
    EXPECT_EQ(std::get<1>(variant), "VariantCoding");
    EXPECT_EQ(std::get<2>(variant).size(), 15u);
    EXPECT_TRUE(std::get<2>(variant).get<bool>("wccProotcolUsage"));
    EXPECT_EQ(std::get<2>(variant).get<int>("dpdKeepAliveFailedProbes"), 9);
    EXPECT_FALSE(std::get<2>(variant).get<bool>("nad"));
    ASSERT_TRUE(hu.waitFor("bthEnableChargingAfterBussleep", 1));
    EXPECT_TRUE(hu.calls("bthEnableChargingAfterBussleep")[0].arg<bool>());

    // The same message as at the start of the test, but the variant coding stored since then
    // allows it.
    vehicle.send(29);
    ASSERT_TRUE(hu.waitFor("bthTriggerLogFileWrite", 1));
    auto record = platformRecord();
    // Two triggers were sent and one may count: the refused one leaves just the log line checked
    // next.
    EXPECT_EQ(std::count(record.begin(), record.end(), "log-trigger CAN"), 1);
    EXPECT_TRUE(wickmor.waitForOutput("CAN log write trigger disabled by VC!")) << wickmor.output();
    EXPECT_FALSE(vehicle.waitForReply(29, 0, 50ms));
    EXPECT_EQ(wickmor.stop(SIGTERM), 0) << wickmor.output();
}

// The vehicle's settings in a burst while the configuration service answers slowly: what its call
// queue cannot take is answered busy, and the next request is answered.
TEST_F(Wickmor, SettingsBeyondTheConfigurationQueueAreAnsweredBusy) {
    // Answers at once while wickmor starts; the rule is swapped for one that holds its calls after
    // the activation.
    config.on("setPropertyCollection").replyDone();
    hu.on("bthEnableChargingAfterBussleep").replyDone();
    hu.on("getNumberOfPairedDevices").reply(uint8_t(3));
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(activate());
    // The old rule has to go first, or it could still answer. With never() a call stays open until
    // release() answers it, which lets the queue fill up.
    config.clearRules("setPropertyCollection");
    config.on("setPropertyCollection").never();
    // Counts the calls made before the burst, so that the waits below look for new ones.
    const std::size_t stored = config.count("setPropertyCollection");

    constexpr int kBurst = 12;
    constexpr int kTaken = 8;  // the configuration proxy's call-queue limit
    std::vector<uint16_t> seqs;
    for (int i = 0; i < kBurst; ++i) {
        seqs.push_back(vehicle.sendVariantCoding(Payload(22, 0)).value());
    }
    // Those taken are answered once the store has answered them, those beyond at once.
    ASSERT_TRUE(vehicle.waitForReply(28, seqs.back())) << wickmor.output();
    // The last request lies beyond the limit and has been answered, so wickmor has seen the whole
    // burst. The first eight must still be open at this point, hence no waiting time.
    for (int i = 0; i < kTaken; ++i) {
        EXPECT_FALSE(vehicle.waitForReply(28, seqs[static_cast<size_t>(i)], 0ms)) << i;
    }
    for (size_t i = 0; i < static_cast<size_t>(kTaken); ++i) {
        // Wait before releasing: the call must have reached the fake service before it can be
        // answered. For i = 0 that is call number stored + 1.
        ASSERT_TRUE(config.waitFor("setPropertyCollection", stored + 1 + i)) << wickmor.output();
        ASSERT_TRUE(config.release("setPropertyCollection", testkit::FakeReply::done()));
    }
    std::vector<int> statuses;
    for (uint16_t seq : seqs) {
        auto reply = vehicle.waitForReply(28, seq);
        ASSERT_TRUE(reply) << wickmor.output();
        statuses.push_back(reply->header.rStatus);
    }
    // Eight times 0 for the requests that were taken, then resize adds four times 1, the busy
    // status.
    std::vector<int> expected(kTaken, 0);
    expected.resize(kBurst, 1);
    EXPECT_EQ(statuses, expected);

    // Shows that the overflow leaves nothing blocked: this request is answered normally, with the
    // 3 set for getNumberOfPairedDevices above.
    auto answered = request(18);
    ASSERT_TRUE(answered) << wickmor.output();
    EXPECT_EQ(answered->header.rStatus, 0);
    EXPECT_EQ(answered->payload, Payload{3});
    EXPECT_EQ(wickmor.stop(SIGTERM), 0) << wickmor.output();
}

// A local daemon's malformed report ends wickmor; the vehicle's frames are checked before anything
// acts on them, so no frame, however cut, takes that path.
TEST_F(Wickmor, OnlyALocalReportCanEndItNeverAVehicleFrame) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(activate());
    // The fixed seed gives the same noise in each run, so a failure can be repeated.
    std::mt19937 random(53);
    Payload noise(600);
    for (auto& b : noise) {
        b = static_cast<uint8_t>(random());
    }
    // The lengths run from 0 to 900 bytes, so that handlers meet payloads that end early as well
    // as ones that are far too long.
    const std::vector<Payload> payloads = {{}, {0xff}, Payload(7, 0xff), Payload(900, 0xff), noise};
    for (uint16_t id = 0; id < 64; ++id) {
        // It would end wickmor in the regular way and cut the loop short.
        if (id == 4) {
            continue;  // the shutdown request
        }
        for (const auto& payload : payloads) {
            vehicle.send(id, payload);
        }
        // This message is always answered, so its reply shows that the five frames before it were
        // handled and wickmor still runs. Looking for its own number keeps it apart from the
        // replies to the loop's frames with id 6.
        const uint16_t seq = vehicle.send(6).value();
        ASSERT_TRUE(vehicle.waitForReply(6, seq)) << "after id " << id << "\n" << wickmor.output();
    }
    EXPECT_TRUE(wickmor.running());
    // The same text must appear at the end of the test, after the local report, which shows that
    // its absence here means something.
    EXPECT_EQ(wickmor.output().find("failed to call method"), std::string::npos);

    DiagnosticProxy diagnostic(io, "Diagnostic");
    ASSERT_TRUE(diagnostic.open());
    util::ParcelCollection broken;
    // The signal report in the first test has no operatorName and is accepted; a name without the
    // other network fields is not.
    broken.add<std::string>("operatorName") = "Operator";  // without its six companions
    diagnostic.updateCellularNetworkStatus(broken);
    // The one-way call goes out as this loop runs.
    ASSERT_TRUE(testkit::runUntil(
        io, [&] { return !wickmor.running(); }, 10s));
    EXPECT_TRUE(wickmor.waitForOutput("failed to call method")) << wickmor.output();
}

}  // namespace
}  // namespace icctest
