// OLE automation dates and calendar conversions.
#include "core/Dates.h"

#include <cmath>

#include "core/Clock.h"

namespace Dates {

namespace {

constexpr double kSecondsPerDay = 86400.0;
constexpr int64_t kMillisecondsPerDay = 86400000;

// Days from 1 January 1970 of a proleptic Gregorian date (month 1-12).
constexpr int64_t DaysFromCivil(int64_t year, int month, int day) {
    year -= month <= 2;
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const int64_t yearOfEra = year - era * 400;
    const int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + dayOfEra - 719468;
}

void CivilFromDays(int64_t days, int& year, int& month, int& day) {
    days += 719468;
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const int64_t dayOfEra = days - era * 146097;
    const int64_t yearOfEra =
        (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const int64_t monthIndex = (5 * dayOfYear + 2) / 153;
    day = static_cast<int>(dayOfYear - (153 * monthIndex + 2) / 5 + 1);
    month = static_cast<int>(monthIndex < 10 ? monthIndex + 3 : monthIndex - 9);
    year = static_cast<int>(yearOfEra + era * 400 + (month <= 2));
}

bool IsLeapYear(int year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int DaysInMonth(int year, int month) {
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

// Computed by the compiler: the module runs no code of its own when it loads.
constexpr int64_t kEpochDays = DaysFromCivil(1899, 12, 30);

// Before 30 December 1899 the integer part of a date counts days backwards while the fraction
// still counts the time of day forwards; arithmetic works on a linear day count instead.
double ToLinear(double date) {
    if (date >= 0) {
        return date;
    }
    const double whole = std::ceil(date);
    return whole - (date - whole);
}

double FromLinear(double linear) {
    if (linear >= 0) {
        return linear;
    }
    const double whole = std::floor(linear);
    return whole + (whole - linear);
}

// Milliseconds of the linear day count. A date near today carries about a microsecond of rounding
// noise, more or less of it in the 32-bit build: rounding to the millisecond settles it the same
// way in both.
int64_t ToMilliseconds(double date) {
    return std::llround(ToLinear(date) * static_cast<double>(kMillisecondsPerDay));
}

}  // namespace

bool IsValid(double date) {
    return date >= kMinDate && date <= kMaxDate;
}

double MakeDate(int year, int month, int day, int hour, int minute, int second) {
    if (year < 100 || year > 9999 || month < 1 || month > 12 || day < 1 ||
        day > DaysInMonth(year, month) || hour < 0 || hour > 23 || minute < 0 || minute > 59 ||
        second < 0 || second > 59) {
        return kInvalid;
    }
    const double days = static_cast<double>(DaysFromCivil(year, month, day) - kEpochDays);
    return FromLinear(days + (hour * 3600 + minute * 60 + second) / kSecondsPerDay);
}

double Now() {
    std::tm local{};
    if (!LocalCalendar(Clock().Now(), local)) {
        return kInvalid;
    }
    return MakeDate(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                    local.tm_min, local.tm_sec);
}

double Span(double days, double hours, double minutes, double seconds) {
    return days + hours / 24 + minutes / 1440 + seconds / kSecondsPerDay;
}

double Add(double date, double span) {
    if (!IsValid(date) || span < -kMaxSpan || span > kMaxSpan) {
        return kInvalid;
    }
    const double sum = FromLinear(ToLinear(date) + span);
    return IsValid(sum) ? sum : kInvalid;
}

int64_t MillisecondsBetween(double a, double b) {
    return ToMilliseconds(a) - ToMilliseconds(b);
}

int64_t SecondsBetween(double a, double b) {
    return MillisecondsBetween(a, b) / 1000;
}

std::tm ToCalendar(double date) {
    std::tm calendar{};
    if (!IsValid(date)) {
        return calendar;
    }
    // The nearest whole second, from the whole milliseconds; halves round up.
    const int64_t milliseconds = ToMilliseconds(date) + 500;
    int64_t whole = milliseconds / kMillisecondsPerDay;
    int64_t ofDay = milliseconds % kMillisecondsPerDay;
    if (ofDay < 0) {
        ofDay += kMillisecondsPerDay;
        whole -= 1;
    }
    const int64_t seconds = ofDay / 1000;
    const int64_t days = whole + kEpochDays;
    int year = 0, month = 0, day = 0;
    CivilFromDays(days, year, month, day);
    calendar.tm_year = year - 1900;
    calendar.tm_mon = month - 1;
    calendar.tm_mday = day;
    calendar.tm_hour = static_cast<int>(seconds / 3600);
    calendar.tm_min = static_cast<int>(seconds / 60 % 60);
    calendar.tm_sec = static_cast<int>(seconds % 60);
    calendar.tm_wday = static_cast<int>(((days + 4) % 7 + 7) % 7);  // 1 January 1970 was a Thursday
    calendar.tm_yday = static_cast<int>(days - DaysFromCivil(year, 1, 1));
    calendar.tm_isdst = -1;
    // mktime settles the daylight flag; some C libraries refuse years before 1970, and then the
    // fields computed here stand.
    std::tm normalised = calendar;
    if (std::mktime(&normalised) != static_cast<std::time_t>(-1)) {
        calendar = normalised;
    }
    return calendar;
}

bool LocalCalendar(std::time_t time, std::tm& calendar) {
#ifdef _WIN32
    // The Windows C runtime keeps the result per thread.
    const std::tm* result = std::localtime(&time);
#else
    const std::tm* result = localtime_r(&time, &calendar);
#endif
    if (!result) {
        return false;
    }
    calendar = *result;
    return true;
}

bool UtcCalendar(std::time_t time, std::tm& calendar) {
#ifdef _WIN32
    const std::tm* result = std::gmtime(&time);
#else
    const std::tm* result = gmtime_r(&time, &calendar);
#endif
    if (!result) {
        return false;
    }
    calendar = *result;
    return true;
}

}  // namespace Dates
