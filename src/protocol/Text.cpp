// Small text helpers of the protocol: white-space trimming and time-of-day formatting.
#include "protocol/Text.h"

#include <ctime>

#include "core/Dates.h"

std::string TrimWhiteSpace(const std::string& text) {
    static const char kWhiteSpace[] = " \t\n\v\f\r";
    const size_t first = text.find_first_not_of(kWhiteSpace);
    if (first == std::string::npos) {
        return std::string();
    }
    const size_t last = text.find_last_not_of(kWhiteSpace);
    return text.substr(first, last - first + 1);
}

std::string FormatTimeOfDay(double date) {
    if (!Dates::IsValid(date)) {
        return std::string();
    }
    std::tm calendar = Dates::ToCalendar(date);
    char text[32];
    if (std::strftime(text, sizeof(text), "%H:%M:%S", &calendar) == 0) {
        return std::string();
    }
    return text;
}
