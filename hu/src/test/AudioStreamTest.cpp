/*
 * Drives the PCM setup chain of an AudioStream against a simulated Bluetooth controller and checks
 * the exact vendor commands it sends. A test calls set(), then run() delivers the held-back
 * answers until none is left and returns the commands recorded so far. Between those two calls the
 * chain is still open, which is where a second set() is tested. The recorder callback counts
 * finished setups in m_setups.
 */
#include "hu/src/AudioStream.h"

#include <gtest/gtest.h>

#include <vector>

#include "simulator/btkit/BtKitControl.h"
#include "simulator/btkit/ControllerControl.h"
#include "util/tarn_time.h"

namespace {

using Bytes = std::vector<uint8_t>;
// Opcode and parameters are compared together, so comparing two vectors of these checks number,
// order and bytes of the commands at once.
struct Sent {
    uint16_t opcode;
    Bytes parms;
    bool operator==(const Sent& o) const { return opcode == o.opcode && parms == o.parms; }
};

class AudioStreamTest : public ::testing::Test {
protected:
    void SetUp() override {
        btkit::reset();
        // Answers wait for pump(), so a test can look at the stream between sending and
        // completion.
        btkit::setPumped(true);
    }
    void TearDown() override { btkit::reset(); }
    // Runs the controller's answers until the chain stops; the commands it saw.
    std::vector<Sent> run() {
        // One pass is not enough: an answer can make the chain send its next command, which brings
        // another answer.
        while (btkit::pump() > 0) {
        }
        std::vector<Sent> out;
        for (const auto& c : btkit::vendorCommands()) {
            out.push_back({c.opcode, c.parms});
        }
        // Clearing here makes the next run() return new commands only.
        btkit::clearVendorCommands();
        return out;
    }
    hu::AudioStream::Callback recorder() {
        return [this](BtDspInterface::Events e, util::Status s) {
            EXPECT_EQ(e, BtDspInterface::setup_complete);
            EXPECT_EQ(s, util::Status::success);
            ++m_setups;
        };
    }

    hu::AudioStream m_stream{0};
    int m_setups = 0;
};

// Wide and narrow band differ in three commands: 0xFC7E starts with 1 or 0, 0xFC1C has 2 or 1 as
// its second byte, and 0xFC6D ends in 1, 2 or 0, 1. I2S changes the third byte of 0xFC1C and the
// first of 0xFC6D to 1.
TEST_F(AudioStreamTest, ChainSendsTheVendorBytesOfEachSpeechTypeAndRouting) {
    struct Case {
        const char* name;
        BtDspInterface::VoiceType type;
        bool i2s;
        std::vector<Sent> chain;
    } cases[] = {
        {"wide band",
         BtDspInterface::WBS,
         false,
         {{0xFC7E, {1, 2, 0}}, {0xFC1C, {0, 2, 0, 0, 0}}, {0xFC1E, {0, 0, 0, 0, 0}}, {0xFC6D, {0, 0, 1, 2}}}},
        {"narrow band",
         BtDspInterface::NBS,
         false,
         {{0xFC7E, {0, 2, 0}}, {0xFC1C, {0, 1, 0, 0, 0}}, {0xFC1E, {0, 0, 0, 0, 0}}, {0xFC6D, {0, 0, 0, 1}}}},
        {"I2S wide band",
         BtDspInterface::WBS,
         true,
         {{0xFC7E, {1, 2, 0}}, {0xFC1C, {0, 2, 1, 0, 0}}, {0xFC1E, {0, 0, 0, 0, 0}}, {0xFC6D, {1, 0, 1, 2}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_setups = 0;
        // The stream is still configured from the previous case, and set() would then return
        // success and send nothing.
        ASSERT_EQ(m_stream.stop(), util::Status::success);
        ASSERT_EQ(m_stream.set(c.type, recorder(), c.i2s), util::Status::pending);
        // This call passes no callback, yet the recorder of the first one still fires once.
        EXPECT_EQ(m_stream.set(c.type), util::Status::inProgress);
        EXPECT_EQ(run(), c.chain);
        EXPECT_EQ(m_setups, 1);
        EXPECT_EQ(m_stream.state(), hu::AudioStream::configured);
        EXPECT_EQ(hu::AudioStream::getCurrTransport(), 0);
    }
    // Configured: a further set sends nothing, also for another type; after stop it configures again.
    EXPECT_EQ(m_stream.set(BtDspInterface::NBS), util::Status::success);
    EXPECT_TRUE(run().empty());
    m_stream.stop();
    EXPECT_EQ(m_stream.set(BtDspInterface::NBS), util::Status::pending);
    EXPECT_EQ(run().size(), 4u);
}

TEST_F(AudioStreamTest, FailedCommandStallsTheChainUntilRestarted) {
    btkit::setVendorAnswer(true, 0x0C);
    ASSERT_EQ(m_stream.set(BtDspInterface::WBS, recorder(), false), util::Status::pending);
    EXPECT_EQ(run().size(), 1u);
    EXPECT_EQ(m_stream.state(), hu::AudioStream::waitWbs);
    btkit::setVendorAnswer(true, 0);
    // The restart begins at the first command again, hence four commands. It names no callback, so
    // the one setup counted comes from the recorder given before the failure.
    ASSERT_EQ(m_stream.set(), util::Status::pending);
    EXPECT_EQ(run().size(), 4u);
    EXPECT_EQ(m_setups, 1);
}

TEST_F(AudioStreamTest, LostCompletionDoesNotHoldTheChainForever) {
    btkit::setVendorAnswer(false);
    ASSERT_EQ(m_stream.set(BtDspInterface::WBS, recorder(), false), util::Status::pending);
    EXPECT_EQ(m_stream.set(BtDspInterface::WBS), util::Status::inProgress);
    tarn_time_advance_ms(2100);
    btkit::setVendorAnswer(true);
    EXPECT_EQ(m_stream.set(BtDspInterface::WBS), util::Status::pending);
    EXPECT_EQ(run().size(), 5u);  // the lost one and the new chain
    EXPECT_EQ(m_setups, 1);
}

// The first flag gives 0x01 and the second 0x02; either one counts as muted.
TEST_F(AudioStreamTest, MuteFollowsTheConfirmedByteAndTokensRunOut) {
    struct Case {
        bool first, second;
        uint8_t byte;
        bool muted;
    } cases[] = {{true, false, 0x01, true}, {false, true, 0x02, true}, {false, false, 0x00, false}};
    for (const auto& c : cases) {
        ASSERT_EQ(m_stream.mutePCMPort(c.first, c.second), BT_STATUS_PENDING);
        EXPECT_EQ(run(), (std::vector<Sent>{{0xFC5E, {c.byte}}}));
        EXPECT_EQ(m_stream.isPcmMuted(), c.muted);
    }

    btkit::setVendorAnswer(false);
    // Ten unanswered commands use up the tokens. The eleventh is refused, and set() fails without
    // leaving idle or sending anything.
    for (int i = 0; i < 10; ++i) {
        ASSERT_EQ(m_stream.mutePCMPort(true, false), BT_STATUS_PENDING);
    }
    EXPECT_EQ(m_stream.mutePCMPort(true, false), 12);
    EXPECT_EQ(m_stream.set(BtDspInterface::WBS), util::Status::noResources);
    EXPECT_EQ(m_stream.state(), hu::AudioStream::idle);
    EXPECT_EQ(btkit::vendorCommands().size(), 10u);
    // A completed command frees its token for the next one.
    ASSERT_TRUE(btkit::completeHci(0, {}));
    btkit::pump();
    EXPECT_EQ(m_stream.mutePCMPort(false, false), BT_STATUS_PENDING);
}

TEST_F(AudioStreamTest, RoutingOverHciIsRememberedWhenConfirmed) {
    ASSERT_EQ(m_stream.writePcmIntParmCmd(1, 1, 0, 0), BT_STATUS_PENDING);
    // The transport already reads 1 before any answer is pumped, and the confirmation keeps it.
    EXPECT_EQ(hu::AudioStream::getCurrTransport(), 1);
    run();
    EXPECT_EQ(hu::AudioStream::getCurrTransport(), 1);
    ASSERT_EQ(m_stream.writePcmIntParmCmd(1, 0, 0), BT_STATUS_PENDING);
    run();
    EXPECT_EQ(hu::AudioStream::getCurrTransport(), 0);
}

}  // namespace
