// Addresses the service names in its answers: the submission address and the upgrade's page.
#pragma once

#include <string>

// Splits an absolute URL "scheme://[user[:password]@]host[:port][/path][?query][#fragment]"
// into its host and path, percent escapes decoded. Each part may have at most 1023 characters.
// A decoded host or path holding a control character is refused: a line break there would
// split the request line of every submission.
bool SplitUrl(const std::string& url, std::string& host, std::string& path);

// Where one request goes: TLS or plain HTTP, host, port and path.
struct WebAddress {
    int secure = 0;
    std::string host;
    int port = 80;
    std::string path;
};
// As SplitUrl, and also the scheme ("https", in any case, is TLS; any other is plain HTTP) and
// the port (the scheme's own, 443 or 80, when none is named). A port outside 1 to 65535 is
// refused.
bool SplitWebAddress(const std::string& url, WebAddress& address);
// True when `url` starts with "http://" or "https://", in any case.
bool IsWebAddress(const std::string& url);
// True when the authority of `url` (what follows "scheme://" up to the first "/", "?" or "#")
// holds no backslash, "@", "%" and no control character: readers of addresses disagree on where
// such an authority ends and what its host is, so a listener shown it could be misled.
bool HasPlainAuthority(const std::string& url);
// True when a request for `host` goes through a proxy of the system's proxy list `proxies`
// ("host:port" for every scheme, or per scheme "http=host:port;https=...": the entry of the
// request's scheme, https when `secure`) and is not bypassed by `bypass` (names separated by ";"
// or blanks, "*" matching any text, "<local>" any name without a dot).
bool ProxyServesHost(const std::string& proxies, const std::string& bypass, const std::string& host,
                     bool secure);
