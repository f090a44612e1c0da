// Small text helpers of the protocol: white-space trimming, the words of an answer's line and
// time-of-day formatting.
#pragma once

#include <string>

// `text` without leading and trailing space, tab, line feed, vertical tab, form feed and
// carriage return.
std::string TrimWhiteSpace(const std::string& text);
// `text` after its first `count` characters; empty when it is not longer.
std::string TextAfter(const std::string& text, size_t count);
// True when `word` occurs anywhere in `text`.
bool Contains(const std::string& text, const char* word);
// An OLE automation date as "%H:%M:%S"; empty for an invalid date.
std::string FormatTimeOfDay(double date);
