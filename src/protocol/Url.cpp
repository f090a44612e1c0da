// Addresses the service names in its answers: the submission address and the upgrade's page.
#include "protocol/Url.h"

#include <cctype>

namespace {

const size_t kMaxUrlPart = 1023;

int HexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    c = char(std::tolower(static_cast<unsigned char>(c)));
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

std::string Unescape(const std::string& text) {
    std::string plain;
    for (size_t i = 0; i < text.size(); ++i) {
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

}  // namespace

bool SplitUrl(const std::string& url, std::string& host, std::string& path) {
    const size_t schemeEnd = url.find("://");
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
    const size_t at = authority.rfind('@');
    if (at != std::string::npos) {
        authority.erase(0, at + 1);
    }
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
    host = newHost;
    path = newPath;
    return true;
}

bool IsWebAddress(const std::string& url) {
    std::string scheme;
    for (size_t i = 0; i < url.size() && i < 8; ++i) {
        scheme += char(std::tolower(static_cast<unsigned char>(url[i])));
    }
    return scheme.compare(0, 7, "http://") == 0 || scheme.compare(0, 8, "https://") == 0;
}
