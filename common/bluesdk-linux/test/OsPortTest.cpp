#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "bluesdk-linux/bluesdk_port.h"
#include "bluesdk-linux/test/KitHooks.h"
#include "util/SysPath.h"
#include "util/tarn_time.h"

namespace {

std::atomic<int> g_timerA{0};
std::atomic<int> g_timerB{0};
void timerA() {
    ++g_timerA;
}
void timerB() {
    ++g_timerB;
}

template <class Pred>
bool waitFor(Pred pred, int ms = 10000) {
    for (int i = 0; i < ms; ++i) {
        if (pred())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return pred();
}

// Returns once the stack thread has polled its descriptors after this call began (two wake-ups: the
// first may end a turn begun before), so a timer expiry that is due now has been handled.
bool stackThreadPassed() {
    for (int i = 0; i < 2; ++i) {
        int before = KitHooks::evmProcessCalls;
        OS_NotifyEvm();
        if (!waitFor([&] { return KitHooks::evmProcessCalls > before; })) {
            return false;
        }
    }
    return true;
}

constexpr uint32_t kHour = 3600 * 1000;

class OsPortTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_timerA = 0;
        g_timerB = 0;
        KitHooks::evmInitResult = true;
        KitHooks::evmInitCalls = 0;
        ASSERT_TRUE(OS_Init());
    }
    void TearDown() override { OS_Deinit(); }
};

TEST_F(OsPortTest, SecondInitKeepsTheRunningStack) {
    EXPECT_TRUE(OS_Init());
    EXPECT_EQ(KitHooks::evmInitCalls, 1);
}

TEST_F(OsPortTest, NotifyRunsTheEventManagerOnTheStackThread) {
    int before = KitHooks::evmProcessCalls;
    OS_NotifyEvm();
    EXPECT_TRUE(waitFor([&] { return KitHooks::evmProcessCalls > before; }));
}

// Timers run on the time seam: the tests move its clock on by hours instead of waiting, and an hour
// of real time (which the seam's clock counts too) never passes within a test.
TEST_F(OsPortTest, TimerFiresOnceAndANewStartReplacesTimeAndCallback) {
    OS_StartTimer(2 * kHour, timerA);
    tarn_time_advance_ms(kHour);
    ASSERT_TRUE(stackThreadPassed());
    EXPECT_EQ(g_timerA, 0);
    tarn_time_advance_ms(kHour);
    EXPECT_TRUE(waitFor([] { return g_timerA == 1; }));
    tarn_time_advance_ms(2 * kHour);
    ASSERT_TRUE(stackThreadPassed());
    EXPECT_EQ(g_timerA, 1);

    OS_StartTimer(2 * kHour, timerA);
    OS_StartTimer(kHour, timerB);
    tarn_time_advance_ms(kHour);
    EXPECT_TRUE(waitFor([] { return g_timerB == 1; }));
    tarn_time_advance_ms(2 * kHour);
    ASSERT_TRUE(stackThreadPassed());
    EXPECT_EQ(g_timerA, 1);
    EXPECT_EQ(g_timerB, 1);
}

TEST_F(OsPortTest, CancelledTimerDoesNotFire) {
    OS_StartTimer(100, timerA);
    OS_CancelTimer();
    tarn_time_advance_ms(kHour);
    ASSERT_TRUE(stackThreadPassed());
    EXPECT_EQ(g_timerA, 0);
}

TEST_F(OsPortTest, ZeroTimeFiresAtOnce) {
    OS_StartTimer(0, timerA);
    EXPECT_TRUE(waitFor([] { return g_timerA == 1; }));
}

// The stack lock is recursive, and another thread waits for it; the others nest.
void expectRecursiveAndExclusiveLocks() {
    OS_LockStack();
    OS_LockStack();
    std::atomic<bool> got{false};
    std::thread other([&] {
        OS_LockStack();
        got = true;
        OS_UnlockStack();
    });
    OS_UnlockStack();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(got);
    OS_UnlockStack();
    other.join();
    EXPECT_TRUE(got);
    OS_LockEvm();
    OS_LockEvm();
    OS_UnlockEvm();
    OS_UnlockEvm();
    OS_StopHardware();
    OS_StopHardware();
    OS_ResumeHardware();
    OS_ResumeHardware();
}

TEST_F(OsPortTest, LocksAreRecursiveAndExclusive) {
    expectRecursiveAndExclusiveLocks();
}

// Code that outlives the kit (a router's last call in a test, a late callback) still locks.
TEST_F(OsPortTest, LocksStillHoldAfterDeinit) {
    OS_Deinit();
    expectRecursiveAndExclusiveLocks();
}

TEST_F(OsPortTest, DeinitStopsTheStackThreadBeforeReturning) {
    OS_Deinit();
    int after = KitHooks::evmProcessCalls;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(KitHooks::evmProcessCalls, after);
    EXPECT_TRUE(OS_Init());
}

TEST(OsPortInit, FailedKitStartFails) {
    KitHooks::evmInitResult = false;
    EXPECT_FALSE(OS_Init());
    OS_Deinit();
    KitHooks::evmInitResult = true;
}

TEST(OsPortTime, MillisecondsFollowTheSeamClock) {
    uint32_t t0 = OS_GetSystemTime();
    uint32_t u0 = OS_GetSystemTimeUs();
    tarn_time_advance_ms(20);
    EXPECT_GE(OS_GetSystemTime() - t0, 20u);
    EXPECT_GE(OS_GetSystemTimeUs() - u0, 20000u);
}

TEST(OsPortLib, MemoryAndStringHelpers) {
    EXPECT_TRUE(OS_MemCmp("abc", 3, "abc", 3));
    EXPECT_FALSE(OS_MemCmp("abc", 3, "abc", 2));
    EXPECT_EQ(OS_StrCmp("a", "a"), 0);
    EXPECT_EQ(OS_StrCmp("a", "b"), 1);

    char dst[5];
    OS_StrCopy(dst, "abcdef", 4);
    EXPECT_STREQ(dst, "abcd");

    char cat[6] = "ab";
    OS_StrCat(cat, "cdefgh", sizeof cat);
    EXPECT_STREQ(cat, "abcde");
    EXPECT_EQ(OS_StrLen("hello"), 5);

    void* p = OS_ReAlloc(nullptr, 5);
    ASSERT_NE(p, nullptr);
    OS_Free(p);
}

TEST(OsPortDirs, TempDirIsCreatedUnderTheRoot) {
    mkdir(util::sysPath("/tmp").c_str(), 0777);
    char buffer[256];
    ASSERT_TRUE(OS_GetTempDir(buffer, sizeof buffer));
    EXPECT_EQ(std::string(buffer), util::sysPath("/tmp/bluesdk/"));
    struct stat st;
    EXPECT_EQ(stat(buffer, &st), 0);
    EXPECT_TRUE(OS_GetDocumentsDir(buffer, sizeof buffer));
}

}  // namespace
