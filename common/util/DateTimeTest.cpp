/*
 * Checks the conversion between epoch seconds, calendar fields and text. The cases that depend on
 * local time fix the zone through TZ with a scope guard, so their expected values do not depend on
 * the zone of the machine.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "util/DateTime.h"

namespace {

// Runs the test in a given time zone and restores the process's zone afterwards.
class ZoneGuard {
public:
    // Remembers whether TZ was set at all, so that the destructor can remove it again when it was
    // not.
    explicit ZoneGuard(const char* zone) {
        const char* old = std::getenv("TZ");
        m_had = old != nullptr;
        // Copied now, because the setenv below may invalidate the string that getenv returned.
        if (m_had)
            m_old = old;
        setenv("TZ", zone, 1);
        tzset();
    }
    ~ZoneGuard() {
        if (m_had) {
            setenv("TZ", m_old.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        // Setting the variable alone does not update the C library's zone data.
        tzset();
    }

private:
    bool m_had = false;
    std::string m_old;
};

TEST(DateTime, ToStringWritesNumbersWithoutLeadingZeros) {
    util::DateTime time;
    // Single digits and a zero second would reveal any padding in the text.
    time.setYear(2016);
    time.setMonth(3);
    time.setDay(7);
    time.setHour(9);
    time.setMin(5);
    time.setSec(0);
    time.setUtcIsPositive(true);
    time.setUtcHourCoeff(1);
    time.setUtcMinCoeff(0);
    EXPECT_EQ(time.toString(), "2016-3-7 9:5:0, +1:0");
}

TEST(DateTime, SetTimeFromSecondsUsesTheLocalZoneAndItsOffset) {
    const std::time_t seconds = 1457359500;  // 2016-03-07 14:05:00 UTC
    // POSIX zone strings count hours west of UTC as positive, so "EST5" is shown as -5:0 and
    // "IST-5:30" as +5:30.
    struct Case {
        const char* zone;
        const char* text;
    } cases[] = {
        {"EST5", "2016-3-7 9:5:0, -5:0"},
        {"UTC0", "2016-3-7 14:5:0, +0:0"},
        {"IST-5:30", "2016-3-7 19:35:0, +5:30"},
        {"NST3:30", "2016-3-7 10:35:0, -3:30"},
    };
    for (const auto& c : cases) {
        // The zone is switched only through TZ: the setter must re-read it itself.
        setenv("TZ", "UTC0", 1);
        tzset();
        ZoneGuard zone(c.zone);
        util::DateTime time;
        time.setTimeFromSeconds(seconds);
        EXPECT_EQ(time.toString(), c.text) << c.zone;
        // The fields are read back in the zone they were written in, so the round trip has to
        // return the same second.
        EXPECT_EQ(time.getTimeInSeconds(), seconds) << c.zone;
    }
    ZoneGuard zone("EST5");
    util::DateTime west;
    west.setTimeFromSeconds(seconds);
    EXPECT_FALSE(west.getUtcIsPositive());
    EXPECT_EQ(west.getUtcHourCoeff(), 5);
    EXPECT_EQ(west.getUtcMinCoeff(), 0);
}

TEST(DateTime, GetTimeInSecondsIgnoresOffsetAndRefusesOldYears) {
    ZoneGuard zone("UTC0");
    util::DateTime time;
    time.setYear(2016);
    time.setMonth(0);  // taken as January
    time.setDay(1);
    time.setUtcIsPositive(false);
    time.setUtcHourCoeff(7);
    // This is midnight of 1 January 2016 in UTC; the offset of -7 hours set above must not shift
    // it.
    EXPECT_EQ(time.getTimeInSeconds(), 1451606400);
    // 1900 is the last year refused, and 0 is the year of a newly made object.
    time.setYear(1900);
    EXPECT_EQ(time.getTimeInSeconds(), 0);
    time.setYear(0);
    EXPECT_EQ(time.getTimeInSeconds(), 0);
}

}  // namespace
