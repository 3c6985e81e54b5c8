/*
 * Drives the timer on a real event loop and logs each callback with its name, result and time.
 * Calls are made on the test's thread and callbacks run only while the loop is run, so a test can
 * look at the state between an expiry or abort and its delivery. Durations go through the same
 * scale as the timer, which keeps the limits in proportion. The cases cover restart, stop, expiry
 * by an advanced clock, and destruction from outside and from within a callback.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "util/TimeScale.h"
#include "util/Timer.h"
#include "util/tarn_time.h"

namespace {

using Clock = std::chrono::steady_clock;

// Timer tests run with 1 s of the timer lasting 10 ms.
class TimerTest : public ::testing::Test {
protected:
    // With this factor 1 s of timer time lasts 50 ms, so a 5 s timer takes 250 ms.
    util::ScopedTimeScale m_scale{0.05};

    // Runs the loop until it has no more work or the limit passes.
    void runFor(std::chrono::milliseconds limit) {
        // A loop that ran out of work stays stopped, and a later run would return at once without
        // this call.
        m_io.restart();
        m_io.run_for(limit);
    }

    struct Call {
        std::string who;
        bool expired;
        Clock::time_point at;
    };
    util::Timer::Callback record(const std::string& who) {
        return [this, who](bool expired) { m_calls.push_back({who, expired, Clock::now()}); };
    }

    asio::io_service m_io;
    std::vector<Call> m_calls;
};

TEST_F(TimerTest, RestartCompletesTheOldCallbackAtOnceAndRunsTheNewOneFully) {
    util::Timer timer(m_io, "restart");
    EXPECT_FALSE(timer.waitForExpiration());
    timer.start(5, record("f"));
    EXPECT_TRUE(timer.isActive());
    EXPECT_TRUE(timer.waitForExpiration());
    // 100 ms of the timer's 250 ms, so nothing may have fired yet.
    runFor(util::scaled(std::chrono::seconds(2)));
    ASSERT_TRUE(m_calls.empty());

    Clock::time_point restart = Clock::now();
    timer.start(10, record("g"));
    runFor(util::scaled(std::chrono::seconds(30)));

    ASSERT_EQ(m_calls.size(), 2u);
    EXPECT_EQ(m_calls[0].who, "f");
    EXPECT_FALSE(m_calls[0].expired);
    // The old callback must come from the abort and not from its own deadline, so it has to arrive
    // in less than its full duration.
    EXPECT_LT(m_calls[0].at - restart, util::scaled(std::chrono::seconds(5)));
    EXPECT_EQ(m_calls[1].who, "g");
    EXPECT_TRUE(m_calls[1].expired);
    EXPECT_GE(m_calls[1].at - restart, util::scaled(std::chrono::seconds(10)));
    EXPECT_FALSE(timer.isActive());
    EXPECT_FALSE(timer.waitForExpiration());
}

TEST_F(TimerTest, ARestartAfterAnUnhandledExpiryWaitsAgain) {
    util::Timer timer(m_io, "late");
    timer.start(1, record("f"));
    // Sleeps 100 ms without running the loop, past the 50 ms deadline.
    std::this_thread::sleep_for(util::scaled(std::chrono::seconds(2)));
    // Expired, but the loop has not run its handler yet.
    EXPECT_FALSE(timer.waitForExpiration());
    // The first callback is still active, so this start is queued. The queued restart alone makes
    // waitForExpiration true again, although the old deadline has passed.
    timer.start(5, record("g"));
    EXPECT_TRUE(timer.waitForExpiration());
    runFor(util::scaled(std::chrono::seconds(30)));
    ASSERT_EQ(m_calls.size(), 2u);
    EXPECT_EQ(m_calls[1].who, "g");
    EXPECT_TRUE(m_calls[1].expired);
    EXPECT_FALSE(timer.waitForExpiration());
}

TEST_F(TimerTest, StopCompletesWithFalseAndDoesNotRestart) {
    util::Timer timer(m_io, "stop");
    timer.start(5, record("f"));
    timer.start(1, record("queued"));
    // Drops the queued restart. The abort posted by the second start is still pending and is not
    // posted again, so "f" completes just once.
    timer.stop();
    EXPECT_TRUE(timer.isActive());  // until the loop completes the callback
    runFor(util::scaled(std::chrono::seconds(20)));
    ASSERT_EQ(m_calls.size(), 1u);
    EXPECT_EQ(m_calls[0].who, "f");
    EXPECT_FALSE(m_calls[0].expired);
    EXPECT_FALSE(timer.isActive());
}

TEST_F(TimerTest, ExpiresWhenTheSeamClockIsMovedOn) {
    util::Timer timer(m_io, "seam");
    const Clock::time_point start = Clock::now();
    timer.start(3600, record("f"));
    const auto hour = static_cast<uint64_t>(util::scaled(std::chrono::hours(1)).count());
    // The scaled hour is 180000 ms; moving on by 179900 leaves the timer 100 ms short of its
    // deadline.
    tarn_time_advance_ms(hour - 100);
    m_io.poll();
    EXPECT_TRUE(m_calls.empty());
    EXPECT_TRUE(timer.waitForExpiration());
    tarn_time_advance_ms(100);
    runFor(std::chrono::seconds(5));
    ASSERT_EQ(m_calls.size(), 1u);
    EXPECT_TRUE(m_calls[0].expired);
    // Three minutes of real time would have been needed without the advance.
    EXPECT_LT(m_calls[0].at - start, std::chrono::seconds(5));
    EXPECT_FALSE(timer.waitForExpiration());
}

TEST_F(TimerTest, CallbackMayStartTheTimerAgain) {
    util::Timer timer(m_io, "chain");
    timer.start(1, [&](bool expired) {
        m_calls.push_back({"first", expired, Clock::now()});
        // The active callback was cleared before this one was called, so the start takes effect at
        // once instead of being queued behind it.
        timer.start(1, record("second"));
    });
    runFor(util::scaled(std::chrono::seconds(20)));
    ASSERT_EQ(m_calls.size(), 2u);
    EXPECT_TRUE(m_calls[0].expired);
    EXPECT_EQ(m_calls[1].who, "second");
    EXPECT_TRUE(m_calls[1].expired);
}

TEST_F(TimerTest, DestructionCallsNoCallback) {
    auto timer = std::make_unique<util::Timer>(m_io, "gone");
    timer->start(1, record("f"));
    timer->start(1, record("g"));  // restart queued behind a cancelled wait
    // The abort posted by the restart is still in the loop. It holds only a weak pointer to the
    // timer's shared self pointer, so running it afterwards touches nothing of the destroyed
    // timer.
    timer.reset();
    runFor(util::scaled(std::chrono::seconds(5)));
    EXPECT_TRUE(m_calls.empty());
}

TEST_F(TimerTest, CallbackMayDestroyItsTimer) {
    auto timer = std::make_unique<util::Timer>(m_io, "self");
    timer->start(5, [&](bool expired) {
        m_calls.push_back({"f", expired, Clock::now()});
        // The callback being run was moved out of the timer first, so it outlives the reset. On
        // return the timer sees its cleared self pointer and leaves before it reaches the queued
        // "g".
        timer.reset();
    });
    timer->start(1, record("g"));
    runFor(util::scaled(std::chrono::seconds(5)));
    ASSERT_EQ(m_calls.size(), 1u);
    EXPECT_FALSE(m_calls[0].expired);
    EXPECT_EQ(timer, nullptr);
}

}  // namespace
