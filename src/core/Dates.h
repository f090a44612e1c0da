// OLE automation dates (days since 30 December 1899 local time, the fraction being the time of
// day) and the calendar conversions the engine, the protocol and the logs share.
//
// A date is a double, and the 32-bit build does its double arithmetic on the x87 unit, which keeps
// intermediate results in 80 bits: the same sum can come out a few units in the last place apart in
// the two builds. So dates are compared, subtracted and formatted only after rounding them to whole
// milliseconds, in integers; never with ==, < or > on the doubles.
#pragma once

#include <cstdint>
#include <ctime>

namespace Dates {

// The value that marks an invalid date.
constexpr double kInvalid = -657435.0;
// Valid dates run from the year 100 to the year 9999.
constexpr double kMinDate = -657434.0;
constexpr double kMaxDate = 2958465.0;
// The widest span that can be added to a date.
constexpr double kMaxSpan = 3615897.0;

bool IsValid(double date);

// The date of a calendar day and time of day; kInvalid when a field is out of range.
double MakeDate(int year, int month, int day, int hour, int minute, int second);
// The current local time, from the process clock.
double Now();
// days + hours / 24 + minutes / 1440 + seconds / 86400.
double Span(double days, double hours, double minutes, double seconds);
// date + span; kInvalid when the date, the span or the result is out of range.
double Add(double date, double span);
// Milliseconds from b to a, each date first rounded to the millisecond: how dates are compared.
int64_t MillisecondsBetween(double a, double b);
// Whole seconds from b to a, truncated toward zero.
int64_t SecondsBetween(double a, double b);
// The calendar time of a date (month 0-11, year - 1900, daylight flag -1), normalised with mktime
// where the C library can, for formatting with strftime. An invalid date gives all zeros.
std::tm ToCalendar(double date);

// Calendar time of a std::time_t, thread-safe: false when the C library cannot convert it.
bool LocalCalendar(std::time_t time, std::tm& calendar);
bool UtcCalendar(std::time_t time, std::tm& calendar);

}  // namespace Dates
