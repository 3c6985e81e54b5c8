/*
 * Exercises the arm, report, wait and cancel cycle of EventGroup in any and all mode, with
 * time-outs, an unarmed group and a signal left from earlier use.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "util/event/EventGroup.h"

namespace {

using util::EventGroup;
using Clock = std::chrono::steady_clock;

const EventGroup::TypeEvent kFirst{1, 1, false};
const EventGroup::TypeEvent kSecond{1, 2, false};

TEST(EventGroup, AnyModeFinishesOnTheEventReportedByAnotherThread) {
    EventGroup group;
    group.cancel();
    group.setEvents(true, {kFirst, kSecond});
    // The 20 ms delay normally lets the main thread reach poll() first; 5000 ms is only an upper
    // limit, as the report ends the wait.
    std::thread reporter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        group.considerEvent(kSecond);
    });
    EXPECT_TRUE(group.wait(5000));
    reporter.join();
    EXPECT_FALSE(group.isAccomplished(kFirst));
    EXPECT_TRUE(group.isAccomplished(kSecond));
    group.cancel();
    EXPECT_FALSE(group.isAccomplished(kSecond));
}

TEST(EventGroup, AllModeNeedsEveryEvent) {
    EventGroup group;
    group.cancel();
    group.setEvents(false, {kFirst, kSecond});
    EXPECT_FALSE(group.considerEvent(kFirst));
    auto start = Clock::now();
    EXPECT_FALSE(group.wait(50));
    // Guards the rounding of the remaining time: a wait must not end before its full 50 ms.
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(50));
    EXPECT_TRUE(group.considerEvent(kSecond));
    // Reported before the wait: true without polling.
    EXPECT_TRUE(group.wait(0));
    group.cancel();
}

TEST(EventGroup, NothingArmedOrNothingReported) {
    EventGroup group;
    // Returns without using the 1000 ms, since no event is armed.
    EXPECT_FALSE(group.wait(1000));
    group.setEvents(true, {kFirst});
    auto start = Clock::now();
    EXPECT_FALSE(group.wait(0));
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(500));
    // An event that is not on the list marks nothing, so even any mode stays unfinished.
    EXPECT_FALSE(group.considerEvent(kSecond));
    group.cancel();
    // A copy is a new, empty group.
    EventGroup copy(group);
    EXPECT_FALSE(copy.wait(0));
}

TEST(EventGroup, SignalLeftFromEarlierUseIsClearedByCancel) {
    EventGroup group;
    group.setEvents(true, {kFirst});
    group.considerEvent(kFirst);
    // The first set left the eventfd raised. Without this read the wait below would find it
    // readable and return true, though kSecond was never reported.
    group.cancel();
    group.setEvents(true, {kSecond});
    EXPECT_FALSE(group.wait(20));
    group.cancel();
}

}  // namespace
