// The multiplexer against the simulated module over a pseudo-terminal.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "nad/gsmlib/mux/gsm_mux.h"
#include "simulator/modem/ModemSim.h"
#include "testing/WaitUntil.h"
#include "util/tarn_time.h"

using namespace std::chrono_literals;
using modemsim::MuxFrame;

namespace {

const char kScript[] = "AT\r\nAT+IPR=115200\r\npause:10\r\nAT+CGMM\r\nAT+CMUX=0,0,,98,50,3,90\r\n";
// The module's answer to AT+CMUX must come within 3 x 200 ms scaled, and a UA within 600 ms:
// 300 ms here (a late answer to AT+CMUX fails the start-up; a heavily loaded machine took more
// than 120 ms), while the module's power-on waits take 3 s of each test.
const double kTimeScale = 0.5;

class MuxTest : public ::testing::Test {
protected:
    void SetUp() override {
        tarn_time_set_scale(kTimeScale);
        ASSERT_TRUE(modem.start());
        ASSERT_EQ(mux_Init(modem.linkPath().c_str(), kScript, 2), 0);
        ASSERT_NE(mux, nullptr);
    }
    void TearDown() override {
        mux_Close();
        EXPECT_EQ(mux, nullptr);
    }
    // Reads from a virtual port until the text ends with last or the time is up.
    static std::string readUntil(void* ch, const std::string& last) {
        std::string got;
        auto done = [&]() {
            return got.size() >= last.size() && got.compare(got.size() - last.size(), last.size(), last) == 0;
        };
        auto end = std::chrono::steady_clock::now() + 5s;
        while (!done() && std::chrono::steady_clock::now() < end) {
            char buf[256];
            int n = readMux(ch, buf, sizeof(buf));
            got.append(buf, static_cast<std::size_t>(n > 0 ? n : 0));
            std::this_thread::sleep_for(1ms);
        }
        return got;
    }
    bool sawControl(const std::string& info) {
        return modem.mux().waitFor([&](const MuxFrame& f) { return f.dlci == 0 && f.info == info; }, 3s);
    }
    modemsim::ModemSim modem;
};

TEST_F(MuxTest, StartUpRunsTheScriptAndOpensTheControlChannel) {
    auto t = modem.transcript();
    ASSERT_GE(t.size(), 4u);
    EXPECT_EQ(t.back(), "AT+CMUX=0,0,,98,50,3,90");
    EXPECT_NE(std::find(t.begin(), t.end(), "AT+CGMM"), t.end());
    EXPECT_TRUE(modem.mux().isOpen(0));
    EXPECT_EQ(mux_getStatusForCHNum(0), 1);
    // The version test message goes out once, after the UA of the control channel.
    std::string version = std::string("\x23\x21\x04", 3) + "TEMUXVERSION2" + std::string(2, '\0');
    ASSERT_TRUE(sawControl(version));
    auto frames = modem.mux().received();
    EXPECT_EQ(
        std::count_if(frames.begin(), frames.end(), [&](const MuxFrame& f) { return f.info == version; }), 1);
}

TEST_F(MuxTest, VirtualPortCarriesAtLinesBothWays) {
    void* ch = openMux("Mux3", 115200);
    ASSERT_NE(ch, nullptr);
    EXPECT_TRUE(modem.mux().isOpen(3));
    std::string cmd = "AT+CGMM\r";
    EXPECT_EQ(writeMux(ch, cmd.data(), static_cast<int>(cmd.size())), static_cast<int>(cmd.size()));
    std::string answer = readUntil(ch, "OK\r\n");
    EXPECT_NE(answer.find("TOBY-L210"), std::string::npos) << answer;
    EXPECT_NE(answer.find("OK"), std::string::npos);
    // Closing sends DISC and gets the UA.
    EXPECT_EQ(closeMux(ch), 0);
    EXPECT_FALSE(modem.mux().isOpen(3));
}

TEST_F(MuxTest, BadFcsIsDroppedSplitFramesAndStrayDlcisAreHandled) {
    void* ch = openMux("Mux1", 115200);
    ASSERT_NE(ch, nullptr);
    modem.mux().corruptNextFcs();
    modem.mux().send(1, "lost\r\n");
    modem.mux().send(6, "nobody\r\n");  // no channel record: dropped
    modem.setSplitWrites(3);
    modem.mux().send(1, "kept\r\n");
    EXPECT_EQ(readUntil(ch, "kept\r\n"), "kept\r\n");
    modem.setSplitWrites(0);
    EXPECT_GE(mux->in_buf->dropped_count, 1u);
    closeMux(ch);
}

TEST_F(MuxTest, ControlChannelCommandsAreAnswered) {
    modem.mux().clearReceived();
    // Test command echoed with C/R cleared.
    modem.mux().sendControl(std::string("\x23\x05hi", 4));
    EXPECT_TRUE(sawControl(std::string("\x21\x05hi", 4)));
    // Modem status command answered as a response.
    modem.mux().sendControl(std::string("\xE3\x05\x07\x8D", 4));
    EXPECT_TRUE(sawControl(std::string("\xE1\x05\x07\x8D", 4)));
    // Power saving is not supported: NSC with the command's type.
    modem.mux().sendControl(std::string("\x43\x01", 2));
    EXPECT_TRUE(sawControl(std::string("\x11\x03\x43", 3)));
    // Responses from the module are not answered.
    modem.mux().clearReceived();
    modem.mux().sendControl(std::string("\x21\x01", 2));
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(modem.mux().received().empty());
}

TEST_F(MuxTest, ModemStatusThroughIoctlAndRingLimits) {
    void* ch = openMux("Mux4", 115200);
    ASSERT_NE(ch, nullptr);
    EXPECT_EQ(mux_ioctl(ch, MUX_IOCTL_MSC, 0x8C), 0);
    EXPECT_TRUE(sawControl(std::string("\xE3\x05\x13\x8D", 4)));
    int waiting = -1;
    EXPECT_EQ(mux_ioctl(ch, MUX_IOCTL_DATA, reinterpret_cast<intptr_t>(&waiting)), 0);
    EXPECT_EQ(waiting, 0);
    EXPECT_EQ(mux_ioctl(ch, 99, 0), 1);
    // A full receive ring refuses more until one byte is read.
    auto* c = static_cast<mux_ch_t*>(ch);
    std::string fill(MUX_RING_SIZE, 'f');
    EXPECT_EQ(mux_write_data(4, fill.c_str()), static_cast<int>(MUX_RING_SIZE));
    EXPECT_EQ(check_avaliable_size(c), 0);
    EXPECT_EQ(mux_write_data(4, "x"), 0);
    char one;
    EXPECT_EQ(readMux(ch, &one, 1), 1);
    EXPECT_EQ(check_avaliable_size(c), 1);
    EXPECT_EQ(mux_write_data(4, "xy"), 1);
    closeMux(ch);
}

// Only the module closing a channel closes it (a UA closes one only after our DISC), a UA opens one
// only after our SABM, and a write to a closed channel fails instead of being dropped. A channel the
// module closed, or one it never opened, stays lost, so that the library restarts.
TEST_F(MuxTest, UnaskedUaChangesNoChannelAndAClosedChannelRefusesWrites) {
    enum class Channel { open, closedByTheModule, neverOpened };
    const struct {
        const char* name;
        Channel channel;
        bool strayUa;
        bool closed;
    } cases[] = {
        {"unasked UA on an open channel", Channel::open, true, false},
        {"DISC", Channel::closedByTheModule, false, true},
        {"DISC, then an unasked UA", Channel::closedByTheModule, true, true},
        {"an unasked UA before any SABM", Channel::neverOpened, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        void* ch = c.channel == Channel::neverOpened ? mux_CreateChannel(3) : openMux("Mux3", 115200);
        ASSERT_NE(ch, nullptr);
        if (c.channel == Channel::closedByTheModule) {
            modem.mux().disconnect(3);
        }
        if (c.strayUa) {
            modem.mux().sendUnaskedUa(3);
        }
        // Frames are taken in order: once this line is read, the frames before it were.
        modem.mux().send(3, "mark\r\n");
        ASSERT_EQ(readUntil(ch, "mark\r\n"), "mark\r\n");
        EXPECT_EQ(mux_getStatusForCHNum(3), c.closed ? 0 : 1);
        EXPECT_EQ(mux_ChannelLost(), c.closed ? 1 : 0);
        std::string cmd = "AT+CGMM\r";
        int written = writeMux(ch, cmd.data(), static_cast<int>(cmd.size()));
        if (c.closed) {
            EXPECT_EQ(written, -1);
        } else {
            EXPECT_EQ(written, static_cast<int>(cmd.size()));
            EXPECT_NE(readUntil(ch, "OK\r\n").find("TOBY-L210"), std::string::npos);
        }
        EXPECT_EQ(closeMux(ch), 0);
    }
}

// Writes go out in frames of at most N1 bytes. When the port takes no writes for a while, as when
// flow control holds them back, what is written to a channel meanwhile is not lost: it leaves, whole
// and in order, once the port takes writes again.
TEST_F(MuxTest, WritesAreFramedInPiecesOfN1AndWaitForThePort) {
    void* ch = openMux("Mux3", 115200);
    ASSERT_NE(ch, nullptr);
    const struct {
        const char* name;
        bool held;
        std::string data;
        std::vector<std::size_t> frames;
    } cases[] = {
        {"a command the port holds back", true, "AT+CGMM\r", {8}},
        {"data for three frames", false, std::string(250, 'p'), {98, 98, 54}},
        {"data for three frames the port holds back", true, std::string(250, 'q'), {98, 98, 54}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        modem.mux().clearReceived();
        modem.refuseWrites(c.held);
        const int size = static_cast<int>(c.data.size());
        EXPECT_EQ(writeMux(ch, c.data.data(), size), size);
        if (c.held) {
            // The reader meets the refusing port on several passes.
            const uint32_t from = __atomic_load_n(&mux->passes, __ATOMIC_ACQUIRE);
            ASSERT_TRUE(testkit::waitUntil(
                [&] { return __atomic_load_n(&mux->passes, __ATOMIC_ACQUIRE) >= from + 5; }, 5s));
            modem.refuseWrites(false);
        }
        ASSERT_TRUE(modem.mux().waitFor(
            [&](const MuxFrame& f) { return f.dlci == 3 && f.info.size() == c.frames.back(); }, 5s));
        std::vector<std::size_t> sizes;
        std::string payload;
        for (const auto& f : modem.mux().received()) {
            if (f.dlci == 3 && f.control == 0xEF) {
                sizes.push_back(f.info.size());
                payload += f.info;
            }
        }
        EXPECT_EQ(sizes, c.frames);
        EXPECT_EQ(payload, c.data);
    }
    EXPECT_NE(readUntil(ch, "OK\r\n").find("TOBY-L210"), std::string::npos);
    closeMux(ch);
}

// The port refuses writes for longer than the frames waiting for it can hold: the commands a channel
// took meanwhile (its ring full, the next refused whole, never in part) leave whole and in order once
// the port takes writes again, and each is answered; the refused one, written again then, leaves as
// itself.
TEST_F(MuxTest, CommandsTakenWhileThePortIsHeldLeaveWholeAndInOrder) {
    void* ch = openMux("Mux3", 115200);
    ASSERT_NE(ch, nullptr);
    auto* c = static_cast<mux_ch_t*>(ch);
    modem.mux().clearReceived();
    modem.refuseWrites(true);
    // The reader leaves the channel alone while its ring fills, so that the ring's room is known:
    // 113 commands of 9 bytes, and 7 bytes of room for the next.
    osMutexLock(mux->mutex);
    c->txHold = 1;
    osMutexUnLock(mux->mutex);
    std::string taken;
    std::string refused;
    int commands = 0;
    for (;; ++commands) {
        char cmd[16];
        std::snprintf(cmd, sizeof cmd, "AT+T%04d", commands);
        modem.setAnswer(cmd, {});
        const std::string line = std::string(cmd) + "\r";
        const int n = writeMux(ch, line.data(), static_cast<int>(line.size()));
        if (n != static_cast<int>(line.size())) {
            EXPECT_EQ(n, 0) << "a command taken in part";
            refused = line;
            break;
        }
        taken += line;
    }
    ASSERT_EQ(commands, static_cast<int>(MUX_RING_SIZE / 9));
    osMutexLock(mux->mutex);
    c->txHold = 0;
    osMutexUnLock(mux->mutex);
    // The reader frames what the port's backlog holds and meets the refusing port on later passes.
    const uint32_t from = __atomic_load_n(&mux->passes, __ATOMIC_ACQUIRE);
    ASSERT_TRUE(
        testkit::waitUntil([&] { return __atomic_load_n(&mux->passes, __ATOMIC_ACQUIRE) >= from + 5; }, 5s));
    modem.refuseWrites(false);
    std::string answers;
    auto answered = [&] {
        std::size_t oks = 0;
        for (std::size_t at = answers.find("OK"); at != std::string::npos; at = answers.find("OK", at + 1)) {
            ++oks;
        }
        return oks;
    };
    auto allAnswered = [&](std::size_t count) {
        return testkit::waitUntil(
            [&] {
                char buf[256];
                int n = readMux(ch, buf, sizeof(buf));
                answers.append(buf, static_cast<std::size_t>(n > 0 ? n : 0));
                return answered() >= count;
            },
            10s);
    };
    ASSERT_TRUE(allAnswered(static_cast<std::size_t>(commands)))
        << answered() << " of " << commands << " answered";
    ASSERT_EQ(writeMux(ch, refused.data(), static_cast<int>(refused.size())),
              static_cast<int>(refused.size()));
    ++commands;
    EXPECT_TRUE(allAnswered(static_cast<std::size_t>(commands)))
        << answered() << " of " << commands << " answered";
    std::string payload;
    for (const auto& f : modem.mux().received()) {
        if (f.dlci == 3 && f.control == 0xEF) {
            payload += f.info;
        }
    }
    EXPECT_EQ(payload, taken + refused);
    EXPECT_EQ(answered(), static_cast<std::size_t>(commands));
    closeMux(ch);
}

TEST_F(MuxTest, ClosingANeverOpenedChannelSendsNothing) {
    mux_ch_t* ch = mux_CreateChannel(5);
    modem.mux().clearReceived();
    EXPECT_EQ(mux_CloseChannel(ch), -1);
    std::this_thread::sleep_for(30ms);
    EXPECT_TRUE(modem.mux().received().empty());
    mux_DestroyChannel(ch);
}

TEST_F(MuxTest, UnansweredSabmGivesNoHandle) {
    modem.mux().setAnswerSabm(false);
    EXPECT_EQ(openMux("Mux5", 115200), nullptr);
    EXPECT_EQ(mux_getMuxCHForNum(5), nullptr);
    modem.mux().setAnswerSabm(true);
}

TEST(MuxClose, CloseDownIsSentAndTheModuleLeavesFrameMode) {
    tarn_time_set_scale(kTimeScale);
    modemsim::ModemSim modem;
    ASSERT_TRUE(modem.start());
    ASSERT_EQ(mux_Init(modem.linkPath().c_str(), kScript, 2), 0);
    EXPECT_TRUE(modem.mux().active());
    EXPECT_EQ(mux_Close(), 0);
    // the simulator's thread takes the close-down frame a moment later
    EXPECT_TRUE(testkit::waitUntil([&] { return !modem.mux().active(); }, std::chrono::seconds(2)));
    auto frames = modem.mux().received();
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.back().info, std::string("\xC3\x01", 2));
}

TEST(MuxInit, FailsCleanlyWhenTheLastScriptLineFails) {
    tarn_time_set_scale(0.02);
    modemsim::ModemSim modem;
    ASSERT_TRUE(modem.start());
    modem.setFault("AT+CMUX", {modemsim::Fault::Kind::Error, 0, -1});
    EXPECT_EQ(mux_Init(modem.linkPath().c_str(), kScript, 2), -1);
    EXPECT_EQ(mux, nullptr);
    EXPECT_EQ(mux_GetNextCmd(nullptr, 10, ""), nullptr);
}

}  // namespace
