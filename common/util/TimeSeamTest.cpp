/*
 * Exercises the time seam: its scale, clock, sleeps and timers. The seam's clock runs with real
 * time and can also be pushed forward, so waits of an hour end within a test. Sleepers run on
 * threads of their own, and a test advances the clock only after the waiter count shows that they
 * are waiting. Timers report through a file descriptor that turns readable on expiry, and taking
 * the expiry clears it.
 */
#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "testing/WaitUntil.h"
#include "util/TimeScale.h"
#include "util/tarn_time.h"

namespace {

using namespace std::chrono_literals;

// In milliseconds; calls that take nanoseconds multiply it by 1000000.
constexpr uint64_t kHour = 3600 * 1000;

TEST(TimeSeam, ScaleRuleTakesOnlyAWholeNumberAboveZeroUpToOne) {
    // The whole text must be a number: "0.5abc" and even "0.2 " with its trailing space fall back
    // to 1.0 instead of using the leading digits.
    const struct {
        const char* text;
        double scale;
    } cases[] = {{nullptr, 1.0}, {"", 1.0},  {"0.01", 0.01}, {"1", 1.0},   {"0.5abc", 1.0}, {"abc", 1.0},
                 {"-1", 1.0},    {"0", 1.0}, {"7", 1.0},     {"nan", 1.0}, {"inf", 1.0},    {"0.2 ", 1.0}};
    for (const auto& c : cases) {
        EXPECT_EQ(tarn_time_parse_scale(c.text), c.scale) << (c.text ? c.text : "(unset)");
    }
}

TEST(TimeSeam, TestScaleShortensLongTimersAndIsRestored) {
    double before = util::timeScale();
    {
        util::ScopedTimeScale scale(0.01);
        EXPECT_EQ(util::scaled(10s).count(), 100);
        EXPECT_EQ(tarn_time_scaled_ms(10000), 100u);
    }
    // Compared with the earlier value, not with 1.0, because the environment may set a scale for
    // the test run.
    EXPECT_EQ(util::timeScale(), before);
}

bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    // The zero time-out makes this a look at the current state that never blocks.
    return poll(&p, 1, 0) == 1;
}

// Waits for n seam waiters, so an advance cannot come before the wait it means to end.
bool waiters(int n) {
    return testkit::waitUntil([n] { return tarn_time_waiters() == n; }, 10s);
}

TEST(TimeSeam, AdvanceEndsASleepAndMovesNowOn) {
    std::atomic<bool> woke{false};
    uint64_t before = tarn_time_now_ms();
    std::thread sleeper([&] {
        tarn_time_sleep_ms(kHour);
        woke = true;
    });
    // An advance made before the sleep begins would not count towards it, and the sleeper would
    // still have its full hour ahead at the join.
    ASSERT_TRUE(waiters(1));
    EXPECT_FALSE(woke);
    tarn_time_advance_ms(kHour);
    sleeper.join();
    EXPECT_TRUE(woke);
    // At least an hour, not exactly one, since real time passes as well.
    EXPECT_GE(tarn_time_now_ms() - before, kHour);
    EXPECT_EQ(tarn_time_waiters(), 0);
}

TEST(TimeSeam, StopEndsAStoppableSleepAndOnlyThat) {
    int stop = 0;
    std::atomic<int> stopped{-1};
    std::atomic<bool> plainWoke{false};
    std::thread sleeper([&] { stopped = tarn_time_sleep_ns_stoppable(kHour * 1000000ull, &stop); });
    std::thread plain([&] {
        tarn_time_sleep_ms(kHour);
        plainWoke = true;
    });
    // Both threads must be waiting first, so that the stop is seen to pick out one of two
    // sleepers.
    ASSERT_TRUE(waiters(2));
    tarn_time_stop_sleeps(&stop);
    sleeper.join();
    EXPECT_EQ(stopped, 1);
    // The plain sleeper is still counted: the stop reaches only sleeps that were given this flag.
    // It needs the advance below to end before it can be joined.
    EXPECT_EQ(tarn_time_waiters(), 1);
    EXPECT_FALSE(plainWoke);
    tarn_time_advance_ms(kHour);
    plain.join();
    // A flag already set prevents the sleep; a clear one lets it run out.
    EXPECT_EQ(tarn_time_sleep_ns_stoppable(kHour * 1000000ull, &stop), 1);
    // The stop above left the flag set, so it must be cleared before a sleep can run its full 1 ms
    // and return 0.
    stop = 0;
    EXPECT_EQ(tarn_time_sleep_ns_stoppable(1000000, &stop), 0);
    EXPECT_EQ(tarn_time_sleep_ns_stoppable(1000000, nullptr), 0);
}

TEST(TimeSeam, ClockFollowsAdvance) {
    auto start = util::Clock::now();
    tarn_time_advance_ms(5000);
    EXPECT_GE(util::Clock::now() - start, 5s);
}

TEST(TimeSeam, TimerFiresOnceWhenTimeIsAdvancedPastIt) {
    tarn_timer* timer = tarn_timer_create();
    ASSERT_NE(timer, nullptr);
    // Hours: real time moves the seam's clock too, but not by an hour within a test.
    tarn_timer_start_ms(timer, 2 * kHour);
    // A started timer counts as a waiter just as a sleeping thread does.
    EXPECT_EQ(tarn_time_waiters(), 1);
    // Half of the two hours: the timer must stay silent now and fire after the second advance.
    tarn_time_advance_ms(kHour);
    EXPECT_FALSE(readable(tarn_timer_fd(timer)));
    EXPECT_EQ(tarn_timer_take(timer), 0);
    tarn_time_advance_ms(kHour);
    ASSERT_TRUE(testkit::waitUntil([&] { return readable(tarn_timer_fd(timer)); }, 10s));
    EXPECT_EQ(tarn_timer_take(timer), 1);
    // The first take used up the expiry, so a second one finds nothing.
    EXPECT_EQ(tarn_timer_take(timer), 0);
    EXPECT_EQ(tarn_time_waiters(), 0);
    tarn_timer_destroy(timer);
}

TEST(TimeSeam, StopAndRestartDropThePendingExpiry) {
    tarn_timer* timer = tarn_timer_create();
    ASSERT_NE(timer, nullptr);
    tarn_timer_start_ms(timer, 0);
    // The expiry has to be pending before the stop; otherwise the test would not show that the
    // stop discards it.
    ASSERT_TRUE(testkit::waitUntil([&] { return readable(tarn_timer_fd(timer)); }, 10s));
    tarn_timer_stop(timer);
    EXPECT_FALSE(readable(tarn_timer_fd(timer)));
    tarn_time_advance_ms(kHour);
    EXPECT_EQ(tarn_timer_take(timer), 0);

    tarn_timer_start_ms(timer, 0);
    ASSERT_TRUE(testkit::waitUntil([&] { return readable(tarn_timer_fd(timer)); }, 10s));
    tarn_timer_start_ms(timer, kHour);  // the restart replaces the expiry not yet taken
    EXPECT_EQ(tarn_timer_take(timer), 0);
    tarn_time_advance_ms(kHour);
    ASSERT_TRUE(testkit::waitUntil([&] { return readable(tarn_timer_fd(timer)); }, 10s));
    EXPECT_EQ(tarn_timer_take(timer), 1);
    tarn_timer_destroy(timer);
}

TEST(TimeSeam, RealTimeStillEndsSleepsAndTimers) {
    // Measured on the standard clock, independent of the seam, with no advance made.
    auto start = std::chrono::steady_clock::now();
    tarn_time_sleep_ms(20);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
    tarn_timer* timer = tarn_timer_create();
    ASSERT_NE(timer, nullptr);
    tarn_timer_start_ms(timer, 20);
    pollfd p{tarn_timer_fd(timer), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 10000), 1);
    EXPECT_EQ(tarn_timer_take(timer), 1);
    tarn_timer_destroy(timer);
}

}  // namespace
