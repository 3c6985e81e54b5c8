/*
 * Converts between seconds since the epoch and separate calendar fields in the process's local
 * time zone. Setting from seconds also fills in the UTC offset, which the way back ignores.
 */
#include "util/DateTime.h"

#include <cstdio>
#include <cstdlib>

namespace util {

std::time_t DateTime::getTimeInSeconds() const {
    if (m_year <= 1900) {
        return 0;
    }
    std::tm tm{};
    tm.tm_year = m_year - 1900;
    // tm counts months from 0; an unset month is taken as January.
    tm.tm_mon = m_month == 0 ? 0 : m_month - 1;
    tm.tm_mday = m_day;
    tm.tm_hour = m_hour;
    tm.tm_min = m_min;
    tm.tm_sec = m_sec;
    // Leaves it to mktime to find out whether daylight saving time applies.
    tm.tm_isdst = -1;
    std::time_t seconds = std::mktime(&tm);
    return seconds == static_cast<std::time_t>(-1) ? 0 : seconds;
}

void DateTime::setTimeFromSeconds(std::time_t seconds) {
    // localtime_r is not required to read TZ again, so a changed zone is picked up here.
    tzset();
    std::tm tm{};
    // The year has to fit 16 bits; otherwise the fields keep their old values.
    if (localtime_r(&seconds, &tm) == nullptr || tm.tm_year < -1900 || tm.tm_year > 65535 - 1900) {
        return;
    }
    m_year = static_cast<std::uint16_t>(tm.tm_year + 1900);
    m_month = static_cast<std::uint16_t>(tm.tm_mon + 1);
    m_day = static_cast<std::uint16_t>(tm.tm_mday);
    m_hour = static_cast<std::uint16_t>(tm.tm_hour);
    m_min = static_cast<std::uint16_t>(tm.tm_min);
    m_sec = static_cast<std::uint16_t>(tm.tm_sec);
    long offset = tm.tm_gmtoff;
    m_utcIsPositive = offset >= 0;
    long magnitude = std::labs(offset);
    m_utcHourCoeff = static_cast<std::uint16_t>(magnitude / 3600);
    // Works on the magnitude: -12600 s gives '-', 12600 / 3600 = 3 and 1800 / 60 = 30, so "-3:30".
    m_utcMinCoeff = static_cast<std::uint16_t>(magnitude % 3600 / 60);
}

std::string DateTime::toString() const {
    char text[64];
    std::snprintf(text, sizeof(text), "%u-%u-%u %u:%u:%u, %c%u:%u", m_year, m_month, m_day, m_hour, m_min,
                  m_sec, m_utcIsPositive ? '+' : '-', m_utcHourCoeff, m_utcMinCoeff);
    return text;
}

}  // namespace util
