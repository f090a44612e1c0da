// Small text helpers of the protocol: white-space trimming and time-of-day formatting.
#pragma once

#include <string>

// `text` without leading and trailing space, tab, line feed, vertical tab, form feed and
// carriage return.
std::string TrimWhiteSpace(const std::string& text);
// An OLE automation date as "%H:%M:%S"; empty for an invalid date.
std::string FormatTimeOfDay(double date);
