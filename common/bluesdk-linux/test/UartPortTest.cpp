/*
 * Drives the UART port over a pseudo-terminal: the test holds the master as the controller's end,
 * while the code under test opens the slave by name. A bring-up hook hands the globals over as the
 * port record, and the callback, run on the reader thread, collects events and received bytes. The
 * tests wait on those under a mutex, since the two threads share them.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bluesdk-linux/bluesdk_port.h"
#include "debug/OSW_debugTest.h"

namespace {

std::string g_port;
uint32_t g_speed = 921600;
uint32_t g_parity = 3;
int g_bringUpResult = 1;
// Guards g_events and g_received while a reader thread is running.
std::mutex g_mutex;
std::vector<uint8_t> g_events;
std::vector<uint8_t> g_received;

// Runs inside UART_Init, so a test sets the globals before that call.
int bringUp(UartBringUpRecord* record) {
    std::snprintf(record->port, sizeof record->port, "%s", g_port.c_str());
    record->speed = g_speed;
    record->flowControl = 0;
    record->parity = g_parity;
    return g_bringUpResult;
}

void onUart(uint8_t event) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_events.push_back(event);
    if (event == UART_EVENT_DATA_READY) {
        uint8_t buffer[64];
        // At most 64 bytes are taken per event. Whatever remains keeps the descriptor readable, so
        // the reader's next poll reports it again.
        uint16_t n = UART_Read(buffer, sizeof buffer);
        g_received.insert(g_received.end(), buffer, buffer + n);
    }
}

template <class Pred>
bool waitLocked(Pred pred) {
    // Gives up after 2000 tries of at least 1 ms each. The lock is released before each sleep so
    // that the callback can get in.
    for (int i = 0; i < 2000; ++i) {
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            if (pred())
                return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

class UartPortTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_master = posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(m_master, 0);
        ASSERT_EQ(grantpt(m_master), 0);
        ASSERT_EQ(unlockpt(m_master), 0);
        g_port = ptsname(m_master);
        // Keep the slave side open so the master never sees a hang-up.
        m_slave = open(g_port.c_str(), O_RDWR | O_NOCTTY);
        ASSERT_GE(m_slave, 0);
        g_speed = 921600;
        g_parity = 3;
        g_bringUpResult = 1;
        // No lock is needed here, because no reader runs before UART_Init.
        g_events.clear();
        g_received.clear();
        UART_SetBringUp(bringUp);
        ASSERT_TRUE(OS_Init());
    }
    void TearDown() override {
        // Joins the reader first, so no callback arrives while the rest is taken down. It also
        // runs after tests whose UART_Init failed, and then finds nothing to join.
        UART_Shutdown();
        OS_Deinit();
        close(m_slave);
        close(m_master);
    }
    // Terminal settings belong to the device, not to a descriptor, so the test's own slave
    // descriptor shows what the port code set. If tcgetattr fails, the zeroed struct gives B0,
    // which matches no expected speed.
    speed_t portSpeed() const {
        termios tio{};
        tcgetattr(m_slave, &tio);
        return cfgetospeed(&tio);
    }
    int m_master = -1;
    int m_slave = -1;
};

TEST_F(UartPortTest, OpensThePortReadsAndWrites) {
    ASSERT_EQ(UART_Init(onUart), 2);
    EXPECT_EQ(portSpeed(), static_cast<speed_t>(B921600));
    EXPECT_TRUE(waitLocked([] { return !g_events.empty() && g_events.front() == UART_EVENT_PORT_READY; }));

    const uint8_t in[] = {0x04, 0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00};
    ASSERT_EQ(write(m_master, in, sizeof in), static_cast<ssize_t>(sizeof in));
    // The bytes may arrive over several events, so the test waits for the total.
    EXPECT_TRUE(waitLocked([&] { return g_received.size() == sizeof in; }));
    EXPECT_EQ(0, std::memcmp(g_received.data(), in, sizeof in));

    const uint8_t out[] = {0x01, 0x03, 0x0C, 0x00};
    EXPECT_EQ(UART_Write(out, sizeof out), sizeof out);
    // Completion comes from the reader thread after UART_Write has returned, and other events may
    // precede it, so the whole list is searched.
    EXPECT_TRUE(waitLocked([] {
        for (auto e : g_events)
            if (e == UART_EVENT_WRITE_COMPLETE)
                return true;
        return false;
    }));
    uint8_t got[4] = {};
    size_t have = 0;
    // The master may hand the four bytes over in pieces. The limit counts reads, not time, because
    // this descriptor blocks.
    for (int i = 0; i < 200 && have < sizeof got; ++i) {
        ssize_t n = read(m_master, got + have, sizeof got - have);
        if (n > 0)
            have += static_cast<size_t>(n);
    }
    ASSERT_EQ(have, sizeof got);
    EXPECT_EQ(0, std::memcmp(got, out, sizeof out));
}

TEST_F(UartPortTest, SpeedChangesInHundredsOfBaud) {
    ASSERT_EQ(UART_Init(onUart), 2);
    struct Case {
        uint16_t value;
        speed_t speed;
    };
    // Values outside the table (1152 included) give 115200.
    const Case cases[] = {{1152, B115200},  {9216, B921600}, {38, B38400},    {921, B921600},
                          {4000, B4000000}, {2300, B230400}, {1234, B115200}, {3500, B3500000},
                          {9, B9600},       {0, B115200}};
    // Neighbouring rows differ in speed, and the first differs from the 921600 set at opening, so
    // no call takes UART_SetSpeed's early return for an unchanged speed.
    for (const auto& c : cases) {
        UART_SetSpeed(c.value);
        EXPECT_EQ(portSpeed(), c.speed) << c.value;
    }
    EXPECT_EQ(UART_GetDefaultSpeed(), 9216);
}

TEST_F(UartPortTest, HighSpeedsFromTheBringUpRecord) {
    g_speed = 4000000;
    ASSERT_EQ(UART_Init(onUart), 2);
    EXPECT_EQ(portSpeed(), static_cast<speed_t>(B4000000));
}

TEST_F(UartPortTest, MissingReplyStillOpensThePort) {
    // Only a negative bring-up result is a failure; with 0 the record is still used.
    g_bringUpResult = 0;
    EXPECT_EQ(UART_Init(onUart), 2);
}

TEST_F(UartPortTest, FailedBringUpUnsupportedSpeedOrMissingPortFail) {
    g_bringUpResult = -1;
    EXPECT_EQ(UART_Init(onUart), 1);
    g_bringUpResult = 1;
    g_speed = 123456;
    {
        // Refused with an error line rather than opened at B0 (a hang-up).
        oswtest::LogCapture log;
        EXPECT_EQ(UART_Init(onUart), 1);
        EXPECT_TRUE(log.contains("unsupported UART speed 123456", OSW_DEBUG_KIND_ERROR));
    }
    // Back to a valid speed, so that the missing path alone causes the last failure.
    g_speed = 921600;
    g_port = "/nonexistent/port";
    EXPECT_EQ(UART_Init(onUart), 1);
}

// The record's host-interface kind decides the parity, as a program's own bring-up reports it;
// kinds without a parity rule are refused. (A pty drops PARENB, so kinds 1 and 6 are not run here.)
TEST_F(UartPortTest, HostInterfaceKindsWithoutParityRuleAreRefused) {
    struct Case {
        uint32_t kind;
        uint8_t result;
    };
    // 2 means the port is open and its reader runs, 1 that the kind was refused.
    const Case cases[] = {{3, 2}, {7, 2}, {0, 1}, {2, 1}, {4, 1}, {8, 1}};
    for (const auto& c : cases) {
        g_parity = c.kind;
        EXPECT_EQ(UART_Init(onUart), c.result) << c.kind;
        // Needed after each accepted kind, since UART_Init forgets an earlier descriptor without
        // closing it. After a refused one it does nothing.
        UART_Shutdown();
    }
}

TEST_F(UartPortTest, ShutdownJoinsTheReaderAndCanReopen) {
    ASSERT_EQ(UART_Init(onUart), 2);
    EXPECT_EQ(UART_Shutdown(), 0);
    ASSERT_EQ(UART_Init(onUart), 2);
    // One byte arriving proves that the second reader thread serves the reopened port.
    const uint8_t in[] = {0x42};
    ASSERT_EQ(write(m_master, in, 1), 1);
    EXPECT_TRUE(waitLocked([] { return g_received.size() == 1; }));
}

}  // namespace
