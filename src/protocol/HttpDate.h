// The HTTP "Date" header's time, for comparing the service's clock with the computer's.
#pragma once

#include <ctime>
#include <string>

// Reads "Sun, 06 Nov 1994 08:49:37 GMT" (the form HTTP servers send; the week day may be left
// out) into seconds since 1970 UTC; false for any other text.
bool ParseHttpDate(const std::string& text, std::time_t& utc);
