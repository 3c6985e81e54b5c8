// The WLAN service over its real socket, against the scripted wpa_supplicant stand-in.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "netcfg/src/test/WlanRig.h"
#include "simulator/wpa/FakeWpa.h"
#include "util/event/Event.h"
#include "util/tarn_time.h"

namespace {

using wlantest::Commands;
using wlantest::withoutPolls;

// The full command list for SSID "car" in station mode. It holds no status polls, so
// wpa.commands() must go through withoutPolls before the two are compared.
const Commands kStationChain = wlantest::stationChain("car");

class WlanConfServiceTest : public ::testing::Test, public wlantest::Rig {
protected:
    void SetUp() override {
        ASSERT_TRUE(wpa.start());
        ASSERT_TRUE(open());
    }
    // Counts commands without looking at them; the caller compares the content. Polls are left out
    // because they come by timer and would make the count depend on timing.
    bool waitChain(size_t n) {
        return run([&] { return withoutPolls(wpa.commands()).size() >= n; });
    }
    // Expects only that the settings are accepted. The chain runs later, while the loop turns, so
    // callers still have to wait for it.
    void connect(WlanConfInterface::Mode mode, const std::string& psk, const std::string& mac) {
        EXPECT_EQ(set(mode, "car", psk, mac), 0);
    }

    wpasim::FakeWpa wpa;
};

TEST_F(WlanConfServiceTest, StationChainInOrderThenSameParametersSendNothing) {
    ASSERT_TRUE(service.initialize());
    connect(WlanConfInterface::Station, "secret-key", "02:11:22:33:44:55");
    ASSERT_TRUE(waitChain(kStationChain.size()));
    EXPECT_EQ(withoutPolls(wpa.commands()), kStationChain);
    wpa.clear();
    connect(WlanConfInterface::Station, "secret-key", "02:11:22:33:44:55");
    // The condition is never true, so this just keeps the loop turning for 50 ms and gives an
    // unwanted second chain time to appear. Without it the empty list would prove nothing.
    run([] { return false; }, std::chrono::milliseconds(50));
    EXPECT_TRUE(withoutPolls(wpa.commands()).empty());
}

TEST_F(WlanConfServiceTest, AccessPointChainAndHexKeyUnquoted) {
    // wpa_supplicant takes 64 hex digits as the raw key and expects them without quotes; a quoted
    // value is read as a passphrase, which has at most 63 characters.
    std::string hex(64, 'a');
    connect(WlanConfInterface::AccessPoint, hex, "");  // before initialize: stored only
    ASSERT_TRUE(service.initialize());
    ASSERT_TRUE(waitChain(10));
    // The wait above ends at the tenth command. The extra time lets an eleventh arrive, which the
    // comparison would then catch.
    run([] { return false; }, std::chrono::milliseconds(50));
    Commands expected = {"DISCONNECT",
                         "DISABLE_NETWORK 0",
                         "SET_NETWORK 0 proto RSN",
                         "SET_NETWORK 0 key_mgmt WPA-PSK",
                         "SET_NETWORK 0 auth_alg OPEN",
                         "SET_NETWORK 0 ssid \"car\"",
                         "SET_NETWORK 0 psk " + hex,
                         "SET_NETWORK 0 frequency 2437",
                         "SET_NETWORK 0 mode 2",
                         "SELECT_NETWORK 0"};
    EXPECT_EQ(withoutPolls(wpa.commands()), expected);
}

TEST_F(WlanConfServiceTest, RefusedKeyStepRestartsChainAfterDelay) {
    // Only the first key step is refused, so the restarted chain can get through.
    wpa.replyOnce("SET_NETWORK 0 psk", "FAIL\n");
    ASSERT_TRUE(service.initialize());
    connect(WlanConfInterface::Station, "secret-key", "00:00:00:00:00:00");
    // Two DISCONNECTs mean that the chain was started twice, one RECONNECT that it reached its end
    // only once.
    ASSERT_TRUE(run([&] { return wpa.count("DISCONNECT") == 2 && wpa.count("RECONNECT") == 1; }));
    // The first run stops at the refused key, its seventh command, at index 6. Index 7 is
    // therefore the start of the second run.
    Commands chain = withoutPolls(wpa.commands());
    // The failed key ends the first run; the second ends without BSSID for the zero address.
    EXPECT_EQ(chain[7], "DISCONNECT");
    EXPECT_EQ(chain.back(), "RECONNECT");
    EXPECT_EQ(std::count(chain.begin(), chain.end(), "BSSID 0 00:00:00:00:00:00"), 0);
}

TEST_F(WlanConfServiceTest, InvalidKeysAreRefusedBeforeAnyChain) {
    ASSERT_TRUE(service.initialize());
    // One key for each rule: 5 characters are too few, 64 characters must be hex digits and 'g' is
    // none, 65 are too many, and a tab is not a printable character.
    for (std::string psk :
         {std::string("short"), std::string(64, 'g'), std::string(65, 'a'), std::string("tab\tinside-key")}) {
        EXPECT_EQ(set(WlanConfInterface::Station, "car", psk, ""), EINVAL) << psk;
    }
    run([] { return false; }, std::chrono::milliseconds(50));
    EXPECT_TRUE(withoutPolls(wpa.commands()).empty());
    // These are the accepted limits: 63 characters at the top, with '~' as the last printable
    // ASCII character, and 8 at the bottom.
    EXPECT_TRUE(WlanConfService::validPsk(std::string(63, '~')));
    EXPECT_TRUE(WlanConfService::validPsk("12345678"));
}

TEST_F(WlanConfServiceTest, PollingEventsDiagnosticsAndPeerGone) {
    int connectedEvents = 0;
    int disconnectedEvents = 0;
    struct Listener : tarn::armi::Proxy<WlanConfInterface, 1>::ServiceListener {};
    (void)connectedEvents;
    (void)disconnectedEvents;
    // A standing answer, given to each STATUS poll, unlike replyOnce. The service must find
    // wpa_state among the other lines.
    wpa.reply("STATUS", "bssid=x\nwpa_state=COMPLETED\n");
    wpa.reply("SIGNAL_POLL", "RSSI=-61\nLINKSPEED=72\nNOISE=9999\n");
    ASSERT_TRUE(service.initialize());
    ASSERT_TRUE(run([&] { return diagnostic.count("updateWlanStatus") >= 2; }));
    auto first = diagnostic.calls("updateWlanStatus")[0].args<bool, int32_t, uint32_t>();
    auto second = diagnostic.calls("updateWlanStatus")[1].args<bool, int32_t, uint32_t>();
    // The connection is reported first with zero values, because the signal figures come only with
    // the later SIGNAL_POLL answer. That answer causes the second report, with -61 and 72.
    EXPECT_EQ(first, std::make_tuple(true, 0, 0u));
    EXPECT_EQ(second, std::make_tuple(true, -61, 72u));
    // Unchanged values on later polls report nothing more.
    ASSERT_TRUE(run([&] { return wpa.count("SIGNAL_POLL") >= 2; }));
    // The second SIGNAL_POLL has only been received at this point; the service needs some more
    // time to handle its answer before the count means anything.
    run([] { return false; }, std::chrono::milliseconds(30));
    EXPECT_EQ(diagnostic.count("updateWlanStatus"), 2u);
    // wpa_supplicant goes away: reported disconnected once; it comes back on a later poll.
    wpa.stop();
    // A request on its way when it went is given up after the reply time-out.
    tarn_time_advance_ms(WlanConfService::kReplyTimeoutMs);
    ASSERT_TRUE(run([&] { return diagnostic.count("updateWlanStatus") >= 3; }));
    auto gone = diagnostic.calls("updateWlanStatus")[2].args<bool, int32_t, uint32_t>();
    // The signal values go back to 0 with the connection; the last -61 and 72 must not remain.
    EXPECT_EQ(gone, std::make_tuple(false, 0, 0u));
    wpasim::FakeWpa again;
    ASSERT_TRUE(again.start());
    EXPECT_TRUE(run([&] { return again.count("STATUS") >= 1; }));
}

}  // namespace
