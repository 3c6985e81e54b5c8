// The stand-in kit over the real port layer and bring-up, speaking H4 to the fake controller.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bluesdk-linux/bcm_bringup.h"
#include "debug/OSW_debugTest.h"
#include "simulator/btkit/BtKitControl.h"
#include "simulator/controllers/BringUpEnv.h"
#include "simulator/controllers/FakeBroadcom.h"
#include "testing/WaitUntil.h"
#include "util/tarn_time.h"

namespace {

using namespace std::chrono_literals;

std::mutex g_mutex;
std::vector<int> g_events;
std::vector<uint8_t> g_returned;
std::thread::id g_completedOn;

void onGlobal(const BtEvent* event) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_events.push_back(event->eType);
}

void onCommand(const BtEvent* event) {
    std::lock_guard<std::mutex> lock(g_mutex);
    const MeCommandToken* token = event->p.meToken;
    g_returned.assign(token->p.parms, token->p.parms + token->p.parmLen);
    g_completedOn = std::this_thread::get_id();
}

bool seen(int type) {
    std::lock_guard<std::mutex> lock(g_mutex);
    return std::find(g_events.begin(), g_events.end(), type) != g_events.end();
}

class KitH4Test : public ::testing::Test {
protected:
    void SetUp() override {
        tarn_time_set_scale(0.25);  // the bring-up's waits for each reply too
        btkit::reset();
        btkit::setTransport(btkit::Transport::H4);
        UART_SetBringUp(ReconfigureBtChip);
        std::lock_guard<std::mutex> lock(g_mutex);
        g_events.clear();
        g_returned.clear();
    }
    void TearDown() override {
        OS_Deinit();
        btkit::reset();
        tarn_time_set_scale(0);
    }
    // Starts the stack; true when it ends in `expected` (101 or 104) and not in the other.
    bool startEndsIn(int expected) { return OS_Init() && endsIn(expected); }
    bool endsIn(int expected) {
        EXPECT_EQ(ME_RegisterGlobalHandler(&m_handler), BT_STATUS_SUCCESS);
        const int other = expected == BTEVENT_HCI_INITIALIZED ? BTEVENT_HCI_FAILED : BTEVENT_HCI_INITIALIZED;
        return testkit::waitUntil([&] { return seen(expected); }, 3000ms) && !seen(other);
    }
    // Sends a command with a 2-byte connection handle through the kit and waits for its completion.
    std::vector<uint8_t> roundTrip(uint16_t opcode) {
        m_token = MeCommandToken{};
        m_token.callback = onCommand;
        m_token.in.hciCommand = opcode;
        m_token.in.parmLen = 2;
        m_token.in.parms[0] = 0x2A;
        EXPECT_EQ(ME_SendHciCommandSync(&m_token), BT_STATUS_PENDING);
        testkit::waitUntil(
            [] {
                std::lock_guard<std::mutex> lock(g_mutex);
                return !g_returned.empty();
            },
            2000ms);
        std::lock_guard<std::mutex> lock(g_mutex);
        EXPECT_NE(g_completedOn, std::this_thread::get_id());
        auto out = g_returned;
        g_returned.clear();
        return out;
    }

    controllers::FakeBroadcom m_chip;
    BtHandler m_handler{onGlobal, 0};
    MeCommandToken m_token{};
};

TEST_F(KitH4Test, StartUpOverTheWireEndsInInitialized) {
    const controllers::BringUpFiles files(m_chip, 921600, true, "addr=00:1a:2b:3c:4d:5e");
    ASSERT_TRUE(startEndsIn(BTEVENT_HCI_INITIALIZED));

    // The bring-up ends with the PCM format; the kit's own reset follows on the reopened port.
    auto ops = m_chip.opcodes();
    auto pcm = std::find(ops.rbegin(), ops.rend(), uint16_t{0xFC1E});
    ASSERT_NE(pcm, ops.rend());
    EXPECT_EQ(std::vector<uint16_t>(ops.rbegin(), pcm), std::vector<uint16_t>{0x0C03});
    const std::vector<std::string> start{"EVM_Init", "RADIO_Init", "HCI_Reset", "DDB_Open"};
    std::vector<std::string> order;
    for (const auto& c : btkit::calls())
        if (std::find(start.begin(), start.end(), c.function) != start.end())
            order.push_back(c.function);
    EXPECT_EQ(order, start);

    // Commands go over the wire and complete with the controller's return parameters, status included.
    m_chip.setReply(0x1405, 0x00, {0x2A, 0x00, 0xC4});
    m_chip.setReply(0x1403, 0x02, {0x2A, 0x00, 0x00});
    EXPECT_EQ(roundTrip(0x1405), (std::vector<uint8_t>{0x01, 0x05, 0x14, 0x00, 0x2A, 0x00, 0xC4}));
    EXPECT_EQ(roundTrip(0x1403), (std::vector<uint8_t>{0x01, 0x03, 0x14, 0x02, 0x2A, 0x00, 0x00}));
    EXPECT_EQ(btkit::pendingHciCommands(), 0u);

    OS_Deinit();
    EXPECT_TRUE(seen(BTEVENT_HCI_DEINITIALIZED));
    auto stops = btkit::calls("RADIO_Shutdown");
    EXPECT_EQ(stops.size(), 1u);
}

// A controller that stops answering or stops taking bytes, at once or in the middle of the patch,
// fails the start as one that never answers does.
struct Stop {
    const char* name;
    void (*stop)(controllers::FakeBroadcom& chip);
};

class KitH4StopTest : public KitH4Test, public ::testing::WithParamInterface<Stop> {};

TEST_P(KitH4StopTest, FailsTheStart) {
    const controllers::BringUpFiles files(m_chip, 921600, true, "");
    GetParam().stop(m_chip);
    // The kit does not start, or it reports the start failed.
    EXPECT_TRUE(!OS_Init() || endsIn(BTEVENT_HCI_FAILED));
    EXPECT_TRUE(btkit::calls("DDB_Open").empty());
}

INSTANTIATE_TEST_SUITE_P(
    Table, KitH4StopTest,
    ::testing::Values(
        Stop{"silent", [](controllers::FakeBroadcom& chip) { chip.setSilent(true); }},
        Stop{"silentMidPatch", [](controllers::FakeBroadcom& chip) { chip.silentFrom(0xFC4E); }},
        Stop{"lineHeldMidPatch", [](controllers::FakeBroadcom& chip) { chip.holdLineAfter(0xFC4C); }}),
    [](const ::testing::TestParamInfo<Stop>& info) { return std::string(info.param.name); });

TEST_F(KitH4Test, ResetWithErrorStatusEndsInFailed) {
    const controllers::BringUpFiles files(m_chip, 921600, false, "");
    m_chip.setReply(0x0C03, 0x01, {});
    ASSERT_TRUE(startEndsIn(BTEVENT_HCI_FAILED));
    EXPECT_TRUE(btkit::calls("DDB_Open").empty());
}

TEST_F(KitH4Test, FailedBringUpOrUnsupportedSpeedFailsTheStart) {
    setBluetoothConfigurationData("/dev/tarn/bthu/none,921600,none,,");
    EXPECT_FALSE(OS_Init());
    EXPECT_TRUE(btkit::calls("RADIO_Init").empty());
    OS_Deinit();

    // The controller is told the speed, but neither side opens the port at B0.
    oswtest::LogCapture log;
    const controllers::BringUpFiles files(m_chip, 123456, false, "");
    EXPECT_FALSE(OS_Init());
    EXPECT_TRUE(log.contains("unsupported baud rate 123456.", OSW_DEBUG_KIND_ERROR));
    EXPECT_TRUE(log.contains("unsupported UART speed 123456", OSW_DEBUG_KIND_ERROR));
    EXPECT_TRUE(btkit::calls("RADIO_Init").empty());
}

}  // namespace
