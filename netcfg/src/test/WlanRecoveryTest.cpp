// The WLAN service against a wpa_supplicant stand-in that starts late, restarts, loses or
// delays a reply and stops reading, and with values wpa_supplicant refuses: in every case
// later settings reach it whole, the loop keeps running, and the loss of wpa_supplicant
// and its return are logged once each.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "netcfg/src/test/WlanRig.h"
#include "simulator/wpa/FakeWpa.h"
#include "util/tarn_time.h"

namespace {

using namespace std::chrono_literals;
using wlantest::Commands;
using wlantest::holdsChain;
using wlantest::Rig;
using wlantest::stationChain;
using Fake = wpasim::FakeWpa;

// Error lines that tell wpa_supplicant is lost: a failed connect, send or reply.
size_t lossLines(const Rig& rig) {
    size_t n = 0;
    for (const auto& [kind, text] : rig.log.lines()) {
        bool connect =
            text.find("connect ") != std::string::npos && text.find(" failed: ") != std::string::npos;
        if (kind == OSW_DEBUG_KIND_ERROR &&
            (connect || text.find("error sending to wpa") != std::string::npos ||
             text.find("no reply from wpa") != std::string::npos)) {
            ++n;
        }
    }
    return n;
}

Commands since(const Fake& wpa, size_t mark) {
    Commands all = wpa.commands();
    return Commands(all.begin() + static_cast<std::ptrdiff_t>(std::min(mark, all.size())), all.end());
}

// True once the service has the answer to the last step of the chain it sent.
bool chainEnded(const Rig& rig) {
    auto texts = rig.log.texts();
    auto last = std::find_if(texts.rbegin(), texts.rend(), [](const std::string& t) {
        return t.find("() wpa network ") != std::string::npos;
    });
    return last != texts.rend() && last->find("wpa network reconnected") != std::string::npos;
}

// Waits until wpa_supplicant got the whole chain for the SSID after the mark and the
// service has its last answer.
bool chainFor(Rig& rig, const Fake& wpa, const std::string& ssid, size_t mark = 0) {
    return rig.run([&] { return holdsChain(since(wpa, mark), stationChain(ssid)) && chainEnded(rig); });
}

void late(Rig& rig, Fake& wpa) {
    // Stored while nothing listens; several polls find nobody.
    EXPECT_EQ(rig.set("car"), 0);
    rig.runFor(100ms);
    ASSERT_TRUE(wpa.start());
    EXPECT_TRUE(chainFor(rig, wpa, "car"));
}

void restarted(Rig& rig, Fake& wpa) {
    EXPECT_EQ(rig.set("car"), 0);
    ASSERT_TRUE(chainFor(rig, wpa, "car"));
    wpa.stop();
    // A request on its way when it went is given up.
    tarn_time_advance_ms(WlanConfService::kReplyTimeoutMs);
    rig.runFor(50ms);
    size_t mark = wpa.commands().size();
    ASSERT_TRUE(wpa.start());
    EXPECT_TRUE(chainFor(rig, wpa, "car", mark));
}

void refused(Rig& rig, Fake& wpa) {
    EXPECT_EQ(rig.set("car"), 0);
    ASSERT_TRUE(chainFor(rig, wpa, "car"));
    const std::string mac = "02:11:22:33:44:55";
    struct Bad {
        std::string ssid, psk, mac;
    } bad[] = {
        {std::string(9000, 's'), "secret-key", mac},    // wpa_supplicant would not answer at all
        {std::string(33, 's'), "secret-key", mac},      // too long: FAIL
        {std::string("ca\0r", 4), "secret-key", mac},   // a NUL: FAIL
        {"", "secret-key", mac},                        // empty
        {"car", "secret-key", "02:11:22:33:44:5"},      // a digit short: FAIL
        {"car", "secret-key", "02:11:22:33:44:55:66"},  // trailing text
        {"car", "secret-key", "2:11:22:33:44:55"},      // one-digit group: FAIL
        {"car", "short", mac},                          // key: FAIL
    };
    for (const auto& b : bad) {
        size_t mark = wpa.commands().size();
        EXPECT_EQ(rig.set(WlanConfInterface::Station, b.ssid, b.psk, b.mac), EINVAL)
            << b.ssid.size() << " " << b.mac;
        EXPECT_TRUE(wlantest::withoutPolls(since(wpa, mark)).empty());
    }
    // Nothing refused was stored.
    EXPECT_EQ(rig.set("car"), 0);
    EXPECT_EQ(rig.lines("WLAN parameters not changed"), 1u);
}

void lostReply(Rig& rig, Fake& wpa) {
    wpa.dropOnce("SET_NETWORK 0 ssid");
    EXPECT_EQ(rig.set("car"), 0);
    ASSERT_TRUE(rig.run([&] { return wpa.count("SET_NETWORK 0 ssid \"car\"") == 1; }));
    tarn_time_advance_ms(WlanConfService::kReplyTimeoutMs);
    EXPECT_TRUE(chainFor(rig, wpa, "car"));
}

void lateReplies(Rig& rig, Fake& wpa) {
    wpa.holdAnswers("SET_NETWORK 0 ssid");
    EXPECT_EQ(rig.set("car"), 0);
    ASSERT_TRUE(rig.run([&] { return wpa.count("SET_NETWORK 0 ssid \"car\"") == 1; }));
    tarn_time_advance_ms(WlanConfService::kReplyTimeoutMs);
    // The return check is out; the replies given up come before its answer.
    EXPECT_TRUE(rig.run([&] { return wpa.count("PING") == 2; }));
    wpa.releaseAnswers();
    EXPECT_TRUE(chainFor(rig, wpa, "car"));
}

void stopsReading(Rig& rig, Fake& wpa) {
    EXPECT_EQ(rig.set("car"), 0);
    ASSERT_TRUE(chainFor(rig, wpa, "car"));
    // The bound only ends a loop that blocks on the full queue.
    wpa.stopReading(3s);
    ASSERT_TRUE(wlantest::fillWpaQueue());
    tarn_time_advance_ms(WlanConfService::kReplyTimeoutMs);
    EXPECT_TRUE(rig.run([&] { return lossLines(rig) == 1; }, 2s));
    rig.runFor(100ms);
    size_t mark = wpa.commands().size();
    wpa.resumeReading();
    EXPECT_TRUE(chainFor(rig, wpa, "car", mark));
}

void staleRestart(Rig& rig, Fake& wpa) {
    // A refused step arms the restart; the new settings that follow must cancel it.
    wpa.replyOnce("SET_NETWORK 0 psk", "FAIL\n");
    EXPECT_EQ(rig.set("car"), 0);
    EXPECT_TRUE(rig.run([&] { return rig.log.contains("failed to set wpa network psk"); }));
}

TEST(WlanRecovery, LaterSettingsReachWpaSupplicantWhateverItDid) {
    struct Case {
        const char* name;
        void (*disturb)(Rig&, Fake&);
        bool startLate;
        size_t losses;
    } cases[] = {
        {"starts after the settings", late, true, 1},
        {"restarts", restarted, false, 1},
        {"values it refuses or never answers", refused, false, 0},
        {"loses a reply", lostReply, false, 1},
        {"answers late", lateReplies, false, 1},
        {"stops reading, its queue full", stopsReading, false, 1},
        {"refuses a step, then new settings", staleRestart, false, 0},
    };
    const ::testing::TestResult* result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int failuresBefore = result->total_part_count();
        Rig rig;
        Fake wpa;
        ASSERT_TRUE(rig.open());
        if (!c.startLate) {
            ASSERT_TRUE(wpa.start());
        }
        ASSERT_TRUE(rig.service.initialize());
        c.disturb(rig, wpa);

        // New settings reach it whole, once, every step answered as it was sent.
        size_t mark = wpa.commands().size();
        size_t logMark = rig.log.texts().size();
        EXPECT_EQ(rig.set("car2"), 0);
        EXPECT_TRUE(chainFor(rig, wpa, "car2", mark));
        rig.runFor(150ms);  // longer than the chain restart
        Commands after = since(wpa, mark);
        EXPECT_EQ(std::count(after.begin(), after.end(), "DISCONNECT"), 1);
        EXPECT_EQ(rig.lines("failed to", logMark), 0u);
        EXPECT_EQ(lossLines(rig), c.losses);
        EXPECT_EQ(rig.lines("wpa_supplicant answers again"), c.losses);
        EXPECT_LT(rig.longestStall().count(), 1500);
        if (result->total_part_count() != failuresBefore) {
            rig.log.print();
        }
    }
}

}  // namespace
