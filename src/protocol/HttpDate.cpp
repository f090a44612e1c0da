// The HTTP "Date" header's time.
#include "protocol/HttpDate.h"

#include <cstdio>
#include <cstring>

namespace {

// Days from 1 January 1970 to a day of the proleptic Gregorian calendar.
long long DaysFromCivil(int year, int month, int day) {
    // March-based year: January and February count in the previous year, so a leap day falls last.
    // Tracing 1 January 1970: year 1969, era 4, yearOfEra 369, dayOfYear 306.
    year -= month <= 2;
    // Rounds the era down for years below zero.
    const int era = (year >= 0 ? year : year - 399) / 400;
    const int yearOfEra = year - era * 400;
    const int dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    // Subtracting 719468 makes 1 January 1970 give 0.
    return era * 146097LL + dayOfEra - 719468;
}

}  // namespace

bool ParseHttpDate(const std::string& text, std::time_t& utc) {
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const size_t comma = text.find(',');
    // The week day is skipped through its comma; without a comma the whole text is read.
    const std::string rest = comma == std::string::npos ? text : text.substr(comma + 1);
    int day = 0, year = 0, hour = 0, minute = 0, second = 0, used = 0;
    char month[4] = {}, zone[4] = {};
    // %n counts the characters read without adding to the 7 conversions, so any non-blank text
    // after "GMT" fails.
    if (std::sscanf(rest.c_str(), " %2d %3s %4d %2d:%2d:%2d %3s%n", &day, month, &year, &hour,
                    &minute, &second, zone, &used) != 7 ||
        std::strcmp(zone, "GMT") != 0 ||
        rest.find_first_not_of(" \t\r\n", used) != std::string::npos) {
        return false;
    }
    int monthNumber = 0;
    while (monthNumber < 12 && std::strcmp(month, kMonths[monthNumber]) != 0) {
        ++monthNumber;
    }
    // Second 60 admits a leap second.
    if (monthNumber == 12 || day < 1 || day > 31 || year < 1970 || hour > 23 || minute > 59 ||
        second > 60) {
        return false;
    }
    utc = std::time_t(DaysFromCivil(year, monthNumber + 1, day) * 86400LL + hour * 3600 +
                      minute * 60 + second);
    return true;
}
