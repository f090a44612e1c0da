// Addresses the service names in its answers: the submission address and the upgrade's page.
#include "protocol/Url.h"

#include <algorithm>
#include <cctype>
#include <vector>

namespace {

// Longest decoded host, path and query-with-fragment that SplitUrl accepts.
const size_t kMaxUrlPart = 1023;

int HexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    c = char(std::tolower(static_cast<unsigned char>(c)));
    // Any other character, non-hex letters included, gives -1, which keeps Unescape from decoding
    // that escape.
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

std::string Unescape(const std::string& text) {
    std::string plain;
    for (size_t i = 0; i < text.size(); ++i) {
        // Only a "%" followed by two hex digits is decoded; "%4" at the end or "%zz" stays as it
        // is, while "a%20b" becomes "a b".
        if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
            HexValue(text[i + 2]) >= 0) {
            plain += char(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
            i += 2;
        } else {
            plain += text[i];
        }
    }
    return plain;
}

bool HasControlCharacter(const std::string& text) {
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7F) {
            return true;
        }
    }
    return false;
}

std::string Lower(std::string text) {
    for (char& c : text) {
        c = char(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

// The entries of a list separated by ";" or blanks.
std::vector<std::string> ListEntries(const std::string& list) {
    std::vector<std::string> entries;
    std::string entry;
    // The appended ";" closes the last entry, and runs of separators yield no empty entries, so
    // "a; ;b" gives a and b.
    for (char c : list + ";") {
        if (c == ';' || std::isspace(static_cast<unsigned char>(c))) {
            if (!entry.empty()) {
                entries.push_back(entry);
            }
            entry.clear();
        } else {
            entry += c;
        }
    }
    return entries;
}

// `text` against `pattern`, where "*" matches any text (both in lower case).
bool Matches(const std::string& pattern, const std::string& text) {
    // star remembers the last "*" and resume the text position it covers so far; on a mismatch the
    // star takes one more character and matching restarts after it, so "*.lan" matches "box.lan"
    // but not "lan".
    size_t p = 0, t = 0, star = std::string::npos, resume = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != std::string::npos) {
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    // Trailing stars match the empty rest of the text.
    while (p < pattern.size() && pattern[p] == '*') {
        ++p;
    }
    return p == pattern.size();
}

}  // namespace

bool SplitUrl(const std::string& url, std::string& host, std::string& path) {
    const size_t schemeEnd = url.find("://");
    // The scheme must start with a letter and go on with letters, digits, "+", "-" or ".".
    if (schemeEnd == std::string::npos || schemeEnd == 0 ||
        !std::isalpha(static_cast<unsigned char>(url[0]))) {
        return false;
    }
    for (size_t i = 1; i < schemeEnd; ++i) {
        const unsigned char c = static_cast<unsigned char>(url[i]);
        if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') {
            return false;
        }
    }
    const size_t authorityStart = schemeEnd + 3;
    const size_t authorityEnd = url.find_first_of("/?#", authorityStart);
    std::string authority = url.substr(authorityStart, authorityEnd == std::string::npos
                                                           ? std::string::npos
                                                           : authorityEnd - authorityStart);
    // The last "@" ends the user information, so "a@b@host" keeps "host".
    const size_t at = authority.rfind('@');
    if (at != std::string::npos) {
        authority.erase(0, at + 1);
    }
    // An empty port, as in "host:", passes the digit test and is dropped.
    const size_t colon = authority.find(':');
    if (colon != std::string::npos) {
        const std::string port = authority.substr(colon + 1);
        for (char c : port) {
            if (!std::isdigit(static_cast<unsigned char>(c))) {
                return false;
            }
        }
        authority.erase(colon);
    }
    std::string rawPath, extra;
    if (authorityEnd != std::string::npos) {
        // The path keeps its leading "/" and is empty when "?" or "#" ends the authority; query
        // and fragment are only measured, never returned.
        const size_t extraStart = url.find_first_of("?#", authorityEnd);
        rawPath =
            url.substr(authorityEnd, extraStart == std::string::npos ? std::string::npos
                                                                     : extraStart - authorityEnd);
        if (extraStart != std::string::npos) {
            extra = url.substr(extraStart);
        }
    }
    const std::string newHost = Unescape(authority);
    const std::string newPath = Unescape(rawPath);
    if (newHost.empty() || newHost.size() > kMaxUrlPart || newPath.size() > kMaxUrlPart ||
        Unescape(extra).size() > kMaxUrlPart || HasControlCharacter(newHost) ||
        HasControlCharacter(newPath)) {
        return false;
    }
    // host and path are written only on success.
    host = newHost;
    path = newPath;
    return true;
}

bool SplitWebAddress(const std::string& url, WebAddress& address) {
    WebAddress split;
    if (!SplitUrl(url, split.host, split.path)) {
        return false;
    }
    // SplitUrl does not return the port, so the authority is cut out again here to read it; scheme
    // and digits are already checked.
    const size_t schemeEnd = url.find("://");
    split.secure = Lower(url.substr(0, schemeEnd)) == "https";
    split.port = split.secure ? 443 : 80;
    const size_t authorityStart = schemeEnd + 3;
    // When no "/", "?" or "#" follows, npos minus the start still exceeds the rest, so substr
    // keeps the whole remainder.
    std::string authority = url.substr(authorityStart, url.find_first_of("/?#", authorityStart) -
                                                           std::min(url.size(), authorityStart));
    authority.erase(0, authority.rfind('@') == std::string::npos ? 0 : authority.rfind('@') + 1);
    const size_t colon = authority.find(':');
    if (colon != std::string::npos && colon + 1 < authority.size()) {
        // SplitUrl saw only digits there.
        const std::string digits = authority.substr(colon + 1);
        // More than five digits is refused before stoi, so "000080" fails and stoi cannot
        // overflow; "0" and "70000" fail the range.
        if (digits.size() > 5 || std::stoi(digits) < 1 || std::stoi(digits) > 65535) {
            return false;
        }
        split.port = std::stoi(digits);
    }
    address = split;
    return true;
}

bool IsWebAddress(const std::string& url) {
    std::string scheme;
    for (size_t i = 0; i < url.size() && i < 8; ++i) {
        scheme += char(std::tolower(static_cast<unsigned char>(url[i])));
    }
    // A shorter text cannot compare equal, so "http:/" is false.
    return scheme.compare(0, 7, "http://") == 0 || scheme.compare(0, 8, "https://") == 0;
}

bool HasPlainAuthority(const std::string& url) {
    const size_t schemeEnd = url.find("://");
    // Without "://" there is no authority to check, and the URL counts as not plain.
    if (schemeEnd == std::string::npos) {
        return false;
    }
    const size_t start = schemeEnd + 3;
    const size_t end = url.find_first_of("/?#", start);
    const std::string authority =
        url.substr(start, end == std::string::npos ? std::string::npos : end - start);
    return authority.find_first_of("\\@%") == std::string::npos && !HasControlCharacter(authority);
}

bool ProxyServesHost(const std::string& proxies, const std::string& bypass, const std::string& host,
                     bool secure) {
    const std::string scheme = secure ? "https" : "http";
    bool served = false;
    for (const std::string& entry : ListEntries(Lower(proxies))) {
        // An entry without "=" serves every scheme, and "http=" with nothing after it serves none,
        // so "http=p:80;https=" serves only plain requests.
        const size_t equals = entry.find('=');
        served = served || equals == std::string::npos ||
                 (entry.compare(0, equals, scheme) == 0 && equals + 1 < entry.size());
    }
    if (!served) {
        return false;
    }
    const std::string name = Lower(host);
    for (const std::string& entry : ListEntries(Lower(bypass))) {
        // Bypass entries and the host are both lowered, so case is ignored; "<local>" bypasses a
        // name like "printer" but not "box.lan".
        if (entry == "<local>" ? name.find('.') == std::string::npos : Matches(entry, name)) {
            return false;
        }
    }
    return true;
}
