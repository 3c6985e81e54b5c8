#pragma once

#include <cstdint>
#include <ctime>
#include <string>

namespace util {

// Calendar date and time with the offset of its zone from UTC.
class DateTime {
public:
    // Seconds since the epoch of the fields read as local time (offset fields ignored); 0 when the
    // year is 1900 or earlier or the time cannot be represented.
    std::time_t getTimeInSeconds() const;
    // Local calendar time and zone offset of the given seconds since the epoch.
    void setTimeFromSeconds(std::time_t seconds);
    // "2016-3-7 9:5:0, +1:0"
    std::string toString() const;

    std::uint16_t getYear() const { return m_year; }
    void setYear(std::uint16_t year) { m_year = year; }
    std::uint16_t getMonth() const { return m_month; }
    void setMonth(std::uint16_t month) { m_month = month; }
    std::uint16_t getDay() const { return m_day; }
    void setDay(std::uint16_t day) { m_day = day; }
    std::uint16_t getHour() const { return m_hour; }
    void setHour(std::uint16_t hour) { m_hour = hour; }
    std::uint16_t getMin() const { return m_min; }
    void setMin(std::uint16_t min) { m_min = min; }
    std::uint16_t getSec() const { return m_sec; }
    void setSec(std::uint16_t sec) { m_sec = sec; }
    bool getUtcIsPositive() const { return m_utcIsPositive; }
    void setUtcIsPositive(bool positive) { m_utcIsPositive = positive; }
    std::uint16_t getUtcHourCoeff() const { return m_utcHourCoeff; }
    void setUtcHourCoeff(std::uint16_t hours) { m_utcHourCoeff = hours; }
    std::uint16_t getUtcMinCoeff() const { return m_utcMinCoeff; }
    void setUtcMinCoeff(std::uint16_t minutes) { m_utcMinCoeff = minutes; }

private:
    std::uint16_t m_year = 0;
    std::uint16_t m_month = 0;
    std::uint16_t m_day = 0;
    std::uint16_t m_hour = 0;
    std::uint16_t m_min = 0;
    std::uint16_t m_sec = 0;
    bool m_utcIsPositive = true;
    std::uint16_t m_utcHourCoeff = 0;
    std::uint16_t m_utcMinCoeff = 0;
};

}  // namespace util
