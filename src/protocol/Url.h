// Addresses the service names in its answers: the submission address and the upgrade's page.
#pragma once

#include <string>

// Splits an absolute URL "scheme://[user[:password]@]host[:port][/path][?query][#fragment]"
// into its host and path, percent escapes decoded. Each part may have at most 1023 characters.
// A decoded host or path holding a control character is refused: a line break there would
// split the request line of every submission.
bool SplitUrl(const std::string& url, std::string& host, std::string& path);
// True when `url` starts with "http://" or "https://", in any case.
bool IsWebAddress(const std::string& url);
