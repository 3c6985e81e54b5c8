// The handset audio test on a kit channel of the stand-in: the transport set-up, the recording
// over HCI for the set time and its playback, one packet for each packet received.
#include "hu/src/BTHAudioTest.h"

#include <gtest/gtest.h>

#include <vector>

#include "hu/src/test/KitLoop.h"
#include "hu/src/test/TestPeers.h"
#include "simulator/btkit/BtKitControl.h"
#include "simulator/btkit/ControllerControl.h"
#include "simulator/btkit/HfgPeer.h"
#include "testing/WaitUntil.h"
#include "util/TimeScale.h"
#include "util/tarn_time.h"

namespace {

using hutest::kHandset;
using hutest::kNoCodecNegotiation;

using namespace std::chrono_literals;

// Only the service connection request is answered, with the address taken from the event itself.
// Other events have no effect here, so the tests learn the link's state by polling CMGR_IsAudioUp.
void onChannel(HfgChannel* channel, HfgCallbackParms* parms) {
    if (parms->event == HFG_EVENT_SERVICE_CONNECT_REQ) {
        HFG_ConnectionRsp(channel, 1, parms->p.addr);
    }
}

// SetUp leaves unit 0 connected and the audio test initialised. Each test then moves things on by
// hand: spin runs the loop until a condition holds, speak delivers microphone packets, and
// advancing the clock ends the recording.
class BTHAudioTestTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The kit is reached through free functions and keeps its state between tests, so it is
        // reset both here and in TearDown.
        btkit::reset();
        btkit::setPumped(true);
        // The callback has to be in place before the registration, since the connection request
        // raised below is answered through it.
        registration.callback = onChannel;
        ASSERT_EQ(HFG_RegisterEx(&channel, &registration), BT_STATUS_SUCCESS);
        btkit::hfgUnitConnect(0, kHandset, kNoCodecNegotiation);
        ASSERT_TRUE(spin([] { return btkit::hfgUnitConnected(0); }));
        ASSERT_TRUE(test.initialize());
    }
    // Runs while the channel, the registration and the audio test still exist, because fixture
    // members are destroyed only after TearDown.
    void TearDown() override { btkit::reset(); }
    template <class Pred>
    bool spin(Pred pred, std::chrono::milliseconds timeout = 10s) {
        // False means the time ran out. Some tests pass a condition that never holds, to let the
        // loop run for a fixed period.
        return hutest::spinKit(io, pred, timeout);
    }
    // One packet of the handset's microphone, its first byte numbering it.
    void speak(uint8_t n, std::size_t length = 60) {
        // The length must be at least 1, as the first byte is overwritten without a check.
        std::vector<uint8_t> data(length, 0xA5);
        data[0] = n;
        btkit::injectScoData(kHandset, data);
        // Pumping after each packet keeps packets apart, so one is handled before the next is
        // injected or the clock is moved.
        btkit::pump();
    }

    tarn::armi::IoService io;
    HfgChannel channel{};
    HfgRegistration registration{};
    // Built on io, so it has to be declared after it; it is also destroyed before it.
    BTHAudioTest test{io};
};

TEST_F(BTHAudioTestTest, TheRecordedPacketsComeBackAndTheLinkCloses) {
    EXPECT_EQ(test.startTest(&channel, 3000), util::Status::pending);
    EXPECT_TRUE(test.isInSetup());
    EXPECT_EQ(test.startTest(&channel, 3000), util::Status::inProgress);  // one test at a time
    // By the time the audio link is requested both vendor commands must have been sent, which is
    // why they are counted without another wait.
    ASSERT_TRUE(spin([] { return !btkit::calls("CMGR_CreateAudioLink").empty(); }));
    const auto vendor = btkit::vendorCommands();
    ASSERT_EQ(vendor.size(), 2u);
    EXPECT_EQ(vendor[0].opcode, 0xFC7E);  // wide-band speech off
    EXPECT_EQ(vendor[0].parms, (std::vector<uint8_t>{0, 2, 0}));
    EXPECT_EQ(vendor[1].opcode, 0xFC1C);  // SCO over HCI
    EXPECT_EQ(vendor[1].parms, (std::vector<uint8_t>{1, 0, 0, 0, 0}));
    ASSERT_TRUE(spin([&] { return CMGR_IsAudioUp(&channel.cmgrHandler); }));

    speak(1);
    speak(2, 80);                // cut to 60
    tarn_time_advance_ms(2500);  // inside the 3 s recording, with a margin for real time
    speak(3);
    // 2500 + 600 = 3100 ms, just past the 3000 ms asked for, so the packets that follow belong to
    // the playback.
    tarn_time_advance_ms(600);
    for (uint8_t n = 10; n < 14; ++n) {  // playback, one for each received
        speak(n);
    }
    ASSERT_TRUE(spin([&] { return !test.isInSetup(); }));
    const auto sent = btkit::scoSent();
    ASSERT_EQ(sent.size(), 3u);
    // The first bytes 1, 2 and 3 are the recorded packets in order. Four packets came in during
    // playback, 10 to 13, but only three went out, so sending stops when the recording is used up.
    for (uint8_t n = 0; n < 3; ++n) {
        ASSERT_EQ(sent[n].size(), 60u);
        EXPECT_EQ(sent[n][0], n + 1);
    }
    EXPECT_FALSE(CMGR_IsAudioUp(&channel.cmgrHandler));
}

TEST_F(BTHAudioTestTest, AStoppedTestLeavesNothingForTheNextOne) {
    ASSERT_EQ(test.startTest(&channel, 3000), util::Status::pending);
    ASSERT_TRUE(spin([&] { return CMGR_IsAudioUp(&channel.cmgrHandler); }));
    speak(1);
    speak(2);
    // With the audio link up, stopping is only pending: the end has to be waited for.
    EXPECT_EQ(test.stopAudioTest(), util::Status::pending);
    ASSERT_TRUE(spin([&] { return !test.isInSetup(); }));
    // Gives late events of the stopped test 50 ms to arrive before the next one starts.
    spin([] { return false; }, 50ms);

    ASSERT_EQ(test.startTest(&channel, 1000), util::Status::pending);
    ASSERT_TRUE(spin([&] { return CMGR_IsAudioUp(&channel.cmgrHandler); }));
    speak(7);
    tarn_time_advance_ms(1001);
    speak(20);
    speak(21);
    ASSERT_TRUE(spin([&] { return !test.isInSetup(); }));
    const auto sent = btkit::scoSent();
    // Packets 1 and 2 of the stopped test must not appear. Had they been kept, the two playback
    // packets 20 and 21 would have fetched 1 first instead of 7.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0][0], 7);
}

TEST_F(BTHAudioTestTest, StoppingATestWhoseSetUpStalledEndsIt) {
    btkit::setVendorAnswer(false);  // the controller never completes the first step
    ASSERT_EQ(test.startTest(&channel, 3000), util::Status::pending);
    spin([] { return false; }, 50ms);
    EXPECT_TRUE(test.isInSetup());
    // No link exists yet, so the stop takes effect within the call and isInSetup is checked
    // without spinning.
    EXPECT_EQ(test.stopAudioTest(), util::Status::noConnection);
    EXPECT_FALSE(test.isInSetup());
    btkit::setVendorAnswer(true);
    EXPECT_EQ(test.startTest(&channel, 3000), util::Status::pending);
}

TEST_F(BTHAudioTestTest, AChannelWithoutUnitIsRefused) {
    // This channel was never registered with the kit, unlike the fixture's own.
    HfgChannel idle{};
    EXPECT_EQ(test.startTest(&idle, 3000), util::Status::failed);
    EXPECT_EQ(test.startTest(nullptr, 3000), util::Status::failed);
    EXPECT_FALSE(test.isInSetup());
    // The fixture's instance is still alive, and a second one at the same time is refused by the
    // constructor.
    EXPECT_THROW(BTHAudioTest second(io), std::logic_error);
}

}  // namespace
