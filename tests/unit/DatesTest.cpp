// OLE automation dates: making them, the valid range, arithmetic across 30 December 1899.
#include <doctest/doctest.h>

#include <string>

#include "core/Dates.h"
#include "support/ManualClock.h"

// Tests Dates, which works with OLE automation dates: a double counting days from 30 December
// 1899, with the time of day as the fraction. MakeDate builds such dates from calendar fields and
// gives kInvalid outside kMinDate to kMaxDate or for an impossible day or time. Add, Span,
// SecondsBetween and MillisecondsBetween do their arithmetic on a linear count, so they cross day
// zero correctly. A sweep over every second of a day checks that whole-second moves compare and
// format exactly. ToCalendar reverses MakeDate, and Now follows the installed process clock.
TEST_CASE("MakeDate counts days from 30 December 1899 and refuses what is out of range") {
    struct Case {
        int year, month, day, hour, minute, second;
        double date;
    };
    // 1 January 1900 is 2.0 because 30 and 31 December come first. 2004-06-01 18:00 is day 38139
    // plus 0.75. Before day zero the integer part is the day and the fraction still counts
    // forward, so -2.75 is 28 December 18:00 and not 29 December 06:00.
    const Case cases[] = {
        {1899, 12, 30, 0, 0, 0, 0.0},
        {1900, 1, 1, 0, 0, 0, 2.0},
        {2004, 6, 1, 18, 0, 0, 38139.75},
        {2004, 2, 29, 12, 0, 0, 38046.5},
        {1899, 12, 29, 6, 0, 0, -1.25},  // the fraction counts forward before 1899 too
        {1899, 12, 28, 18, 0, 0, -2.75},
        {100, 1, 1, 0, 0, 0, Dates::kMinDate},
        {9999, 12, 31, 0, 0, 0, Dates::kMaxDate},
        {99, 12, 31, 0, 0, 0, Dates::kInvalid},
        {10000, 1, 1, 0, 0, 0, Dates::kInvalid},
        {2003, 2, 29, 0, 0, 0, Dates::kInvalid},
        {2004, 13, 1, 0, 0, 0, Dates::kInvalid},
        {2004, 1, 1, 24, 0, 0, Dates::kInvalid},
        {2004, 1, 1, 0, 60, 0, Dates::kInvalid},
    };
    for (const Case& c : cases) {
        CAPTURE(c.year);
        CAPTURE(c.month);
        CAPTURE(c.day);
        // The relative epsilon of 1e-12 leaves room for rounding in the time fraction but not for
        // a wrong day or hour.
        CHECK(Dates::MakeDate(c.year, c.month, c.day, c.hour, c.minute, c.second) ==
              doctest::Approx(c.date).epsilon(1e-12));
    }
}

TEST_CASE("Add and SecondsBetween work on a linear day count across 30 December 1899") {
    // Span takes days, hours, minutes and seconds and gives a length in days: twelve hours is 0.5.
    const double twelveHours = Dates::Span(0, 12, 0, 0);
    CHECK(Dates::Add(-1.25, twelveHours) == doctest::Approx(-1.75));  // 29 Dec 06:00 -> 18:00
    // Naive addition would give -0.25. -1.25 is 29 December 06:00, so one day later is 30 December
    // 06:00, which is 0.25.
    CHECK(Dates::Add(-1.25, 1.0) == doctest::Approx(0.25));           // -> 30 Dec 06:00
    CHECK(Dates::Add(0.25, -1.0) == doctest::Approx(-1.25));
    CHECK(Dates::Add(-1.75, twelveHours) == doctest::Approx(0.25));
    // SecondsBetween(a, b) counts from b to a: 0.25 is one day, 86400 seconds, after -1.25.
    CHECK(Dates::SecondsBetween(0.25, -1.25) == 86400);
    CHECK(Dates::SecondsBetween(-1.25, 0.25) == -86400);
    CHECK(Dates::SecondsBetween(-1.75, -1.25) == 43200);

    CHECK(Dates::Span(1, 12, 30, 30) == doctest::Approx(1.5 + 30.0 / 1440 + 30.0 / 86400));
    // Span(0, 0, 0, 10.5) lies 10.5 seconds after 0, so 0 minus it is -10.5 s, truncated to -10.
    CHECK(Dates::SecondsBetween(0, Dates::Span(0, 0, 0, 10.5)) == -10);  // toward zero

    // An invalid date stays invalid through any arithmetic.
    CHECK(Dates::Add(Dates::kInvalid, 1) == Dates::kInvalid);
    // Spans longer than kMaxSpan and results past kMaxDate are refused with kInvalid rather than
    // clamped.
    CHECK(Dates::Add(0, Dates::kMaxSpan + 1) == Dates::kInvalid);
    CHECK(Dates::Add(Dates::kMaxDate, 1) == Dates::kInvalid);
    CHECK(Dates::Add(Dates::kMinDate, Dates::kMaxSpan) != Dates::kInvalid);
}

TEST_CASE("dates moved by whole seconds compare and format exactly, in the 32-bit build too") {
    // The x87 unit of the 32-bit build keeps 80-bit intermediates, so these sums land a few units
    // in the last place away from the 64-bit build's; the comparisons must not see it. Every
    // second of a day, with the spans the engine uses: the send interval, the cache spacing and
    // the handshake back-off.
    // clang-format off
    const struct {
        const char* name;
        double span;
        int64_t seconds;
    } spans[] = {
        {"3 s",   Dates::Span(0, 0, 0, 3),  3},
        {"-3 s",  Dates::Span(0, 0, 0, -3), -3},
        {"15 s",  Dates::Span(0, 0, 0, 15), 15},
        {"1 min", Dates::Span(0, 0, 1, 0),  60},
        {"2 min", Dates::Span(0, 0, 2, 0),  120},
    };
    // clang-format on
    for (const auto& s : spans) {
        CAPTURE(std::string(s.name));
        // 86400 steps cover every second of the day 2026-12-16.
        for (int second = 0; second < 86400; ++second) {
            const double now =
                Dates::MakeDate(2026, 12, 16, second / 3600, second / 60 % 60, second % 60);
            const double moved = Dates::Add(now, s.span);
            // "last contact 3 s ago, interval 3 s": the send is due exactly now, not a tick later.
            const double due = Dates::Add(Dates::Add(now, -s.span), s.span);
            const std::tm calendar = Dates::ToCalendar(moved);
            // The expected time of day wraps around midnight. For example, second 86399 moved by 3
            // s gives 86402 % 86400 = 2, and second 1 moved by -3 s gives (-2 % 86400 + 86400) %
            // 86400 = 86398.
            const int64_t movedSecond = ((second + s.seconds) % 86400 + 86400) % 86400;
            // All conditions are folded into one bool so that 86400 passing iterations record no
            // checks. On the first miss the separate checks run once to show which part failed,
            // and the loop stops.
            const bool exact =
                Dates::MillisecondsBetween(due, now) == 0 &&
                Dates::SecondsBetween(moved, now) == s.seconds &&
                Dates::SecondsBetween(now, moved) == -s.seconds &&
                Dates::MillisecondsBetween(Dates::Add(now, 0.001 / 86400), now) == 1 &&
                calendar.tm_hour * 3600 + calendar.tm_min * 60 + calendar.tm_sec == movedSecond;
            if (!exact) {
                CAPTURE(second);
                CHECK(Dates::MillisecondsBetween(due, now) == 0);
                CHECK(Dates::SecondsBetween(moved, now) == s.seconds);
                CHECK(Dates::SecondsBetween(now, moved) == -s.seconds);
                CHECK(calendar.tm_sec == movedSecond % 60);
                break;
            }
        }
    }
    CHECK(Dates::SecondsBetween(Dates::Span(0, 0, 0, 10.999), 0) == 10);  // truncated
    CHECK(Dates::ToCalendar(Dates::MakeDate(2004, 6, 1, 12, 0, 0) + Dates::Span(0, 0, 0, 0.5))
              .tm_sec == 1);  // the nearest second; halves round up
}

TEST_CASE("ToCalendar gives the calendar fields of a date, before and after 1899") {
    // 38139.75 is 2004-06-01 18:00 by the MakeDate table. tm_year counts from 1900 and tm_mon from
    // 0, so the expected values are 104 and 5.
    std::tm june = Dates::ToCalendar(38139.75);
    CHECK(june.tm_year == 104);
    CHECK(june.tm_mon == 5);
    CHECK(june.tm_mday == 1);
    CHECK(june.tm_hour == 18);
    CHECK(june.tm_min == 0);
    CHECK(june.tm_wday == 2);  // a Tuesday

    std::tm before = Dates::ToCalendar(-1.25);
    // Year 1899 is -1 from 1900. With the fraction counting forward, -1.25 gives 29 December at
    // 06:00.
    CHECK(before.tm_year == -1);
    CHECK(before.tm_mon == 11);
    CHECK(before.tm_mday == 29);
    CHECK(before.tm_hour == 6);
    CHECK(before.tm_wday == 5);  // a Friday

    std::tm firstYear = Dates::ToCalendar(Dates::kMinDate);
    // kMinDate is 1 January of year 100, the first day of its year.
    CHECK(firstYear.tm_year == 100 - 1900);
    CHECK(firstYear.tm_yday == 0);

    // The last second of a day must round back to 23:59:59, not roll over into the next day.
    const double date = Dates::MakeDate(2004, 12, 14, 23, 59, 59);
    std::tm back = Dates::ToCalendar(date);
    CHECK(back.tm_mday == 14);
    CHECK(back.tm_hour == 23);
    CHECK(back.tm_min == 59);
    CHECK(back.tm_sec == 59);
}

TEST_CASE("Now follows the process clock") {
    CManualClock clock;
    // Installs the manual clock for this scope, so Now reads it rather than the real time.
    CScopedClock installed(clock);
    const double before = Dates::Now();
    CHECK(Dates::IsValid(before));
    // Advance takes milliseconds, so this moves the clock 90 seconds.
    clock.Advance(90 * 1000);
    CHECK(Dates::SecondsBetween(Dates::Now(), before) == 90);
}
