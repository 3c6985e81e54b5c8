/*
 * Pins the exact texts and error codes of WatchdogException and the arithmetic of the monotonic
 * timer. The texts are compared in full, so a changed wording or error name has to be changed here
 * too. The timer test moves time forward through tarn_time instead of sleeping, so it takes no
 * real hour.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "supervisor/source/src/Timer.h"
#include "supervisor/source/src/WatchdogException.h"
#include "util/tarn_time.h"

using namespace tarn::vigilux;

TEST(WatchdogException, WhatNamesCategoryFunctionAndMessage) {
    WatchdogException exception("value out of range", "f", LoadSettingsError);
    EXPECT_STREQ("[LoadSettingsError] in function [f], value out of range", exception.what());
    EXPECT_EQ(0, exception.systemError());
}

TEST(WatchdogException, SystemCallErrorAppendsSystemText) {
    // An integer as third argument is a system error number, not a category: the category becomes
    // SystemCallError, and the number's text and value are appended.
    WatchdogException exception("stat error", "isAlive", 2);
    EXPECT_EQ(SystemCallError, exception.error());
    EXPECT_EQ(
        std::string("[SystemCallError] in function [isAlive], stat error, ") + std::strerror(2) + ", err=2",
        exception.what());
}

TEST(WatchdogException, ErrorNames) {
    EXPECT_STREQ("GeneralError", WatchdogException::errorToString(-1));
    EXPECT_STREQ("LogicError", WatchdogException::errorToString(-2));
    EXPECT_STREQ("LoadSettingsError", WatchdogException::errorToString(-3));
    EXPECT_STREQ("SystemCallError", WatchdogException::errorToString(-4));
    // 0 and -5 lie just outside the named codes -1 to -4, so both ends of the range are covered.
    EXPECT_STREQ("UnknownError", WatchdogException::errorToString(0));
    EXPECT_STREQ("UnknownError", WatchdogException::errorToString(-5));
}

TEST(MonotonicTimer, ElapsedMillisTruncatesAndDoesNotOverflow) {
    // The difference is 1 s and 999.9 ms, that is 1999.9 ms, and the fraction is cut off, not
    // rounded up to 2000.
    EXPECT_EQ(1999u, MonotonicTimer::elapsedMillis({10, 0}, {11, 999900000}));
    // More than 2^31 ms.
    EXPECT_EQ(3000000000000ull, MonotonicTimer::elapsedMillis({0, 0}, {3000000000, 0}));
}

TEST(MonotonicTimer, MeasuresAndResets) {
    // On the time seam: an hour passes at once, and no preemption lasts an hour.
    auto timer = TimerFactory::createTimer(TimerFactory::Monotonic);
    tarn_time_advance_ms(3600 * 1000);
    EXPECT_GE(timer->getElapsedMillis(), 3600u * 1000u);
    timer->resetTimer();
    EXPECT_LT(timer->getElapsedMillis(), 3600u * 1000u);
}

TEST(TimerFactory, RejectsUnknownType) {
    try {
        TimerFactory::createTimer(1);
        FAIL();
    } catch (const WatchdogException& exception) {
        EXPECT_EQ(LogicError, exception.error());
        EXPECT_STREQ("[LogicError] in function [createTimer], invalid timer type", exception.what());
    }
}
