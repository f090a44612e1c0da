// Small text helpers of the protocol: white-space trimming, the words of an answer's line and
// time-of-day formatting.
#include "protocol/Text.h"

#include <ctime>

#include "core/Dates.h"

std::string TrimWhiteSpace(const std::string& text) {
    static const char kWhiteSpace[] = " \t\n\v\f\r";
    // A text of white space only, or an empty one, has no such first character and yields an empty
    // string.
    const size_t first = text.find_first_not_of(kWhiteSpace);
    if (first == std::string::npos) {
        return std::string();
    }
    const size_t last = text.find_last_not_of(kWhiteSpace);
    return text.substr(first, last - first + 1);
}

std::string TextAfter(const std::string& text, size_t count) {
    // Equal length also gives empty: "OK" with count 2 yields "", while "OK x" yields " x".
    return text.size() > count ? text.substr(count) : std::string();
}

bool Contains(const std::string& text, const char* word) {
    return text.find(word) != std::string::npos;
}

std::string FormatTimeOfDay(double date) {
    if (!Dates::IsValid(date)) {
        return std::string();
    }
    std::tm calendar = Dates::ToCalendar(date);
    char text[32];
    // strftime returns 0 when the result does not fit, and the date then formats as empty.
    if (std::strftime(text, sizeof(text), "%H:%M:%S", &calendar) == 0) {
        return std::string();
    }
    return text;
}
