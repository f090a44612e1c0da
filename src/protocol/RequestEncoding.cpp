// The wire texts of requests: field encoding, body prefix, a record's fields, handshake query,
// user agent, header.
#include "protocol/RequestEncoding.h"

#include <cstdio>

#include "core/CodePage.h"
#include "core/Submission.h"

namespace {

void AppendUtf8(std::string& out, char16_t unit) {
    // Each 16-bit unit on its own, as the service has always received it.
    if (unit < 0x80) {
        out += char(unit);
    } else if (unit < 0x800) {
        out += char(0xC0 | (unit >> 6));
        out += char(0x80 | (unit & 0x3F));
    } else {
        out += char(0xE0 | (unit >> 12));
        out += char(0x80 | ((unit >> 6) & 0x3F));
        out += char(0x80 | (unit & 0x3F));
    }
}

bool IsPlain(unsigned char byte) {
    return (byte >= '0' && byte <= '9') || (byte >= 'A' && byte <= 'Z') ||
           (byte >= 'a' && byte <= 'z');
}

}  // namespace

std::string AnsiToUtf8(const std::string& text) {
    std::string utf8;
    if (!text.empty()) {
        for (char16_t unit : AnsiCodePage().ToUtf16(text)) {
            AppendUtf8(utf8, unit);
        }
    }
    return utf8;
}

std::string Utf8ToAnsi(const std::string& utf8) {
    // The reverse of AnsiToUtf8: sequences of one to three bytes, each one 16-bit unit; a byte
    // that starts no such sequence stands for itself.
    std::u16string wide;
    for (size_t i = 0; i < utf8.size();) {
        const unsigned char byte = utf8[i];
        const size_t more = byte >= 0xE0 && byte < 0xF0 ? 2 : byte >= 0xC0 && byte < 0xE0 ? 1 : 0;
        char16_t unit = more == 2 ? (byte & 0x0F) : more == 1 ? (byte & 0x1F) : byte;
        size_t used = 1;
        while (used <= more && i + used < utf8.size() &&
               (static_cast<unsigned char>(utf8[i + used]) & 0xC0) == 0x80) {
            unit = char16_t((unit << 6) | (utf8[i + used] & 0x3F));
            ++used;
        }
        wide.push_back(used == more + 1 ? unit : char16_t(byte));
        i += used == more + 1 ? used : 1;
    }
    return AnsiCodePage().FromUtf16(wide);
}

std::string EncodeField(const std::string& text) {
    if (text.empty()) {
        return std::string();
    }
    const std::string utf8 = AnsiToUtf8(text);
    static const char kHex[] = "0123456789abcdef";
    std::string encoded;
    encoded.reserve(utf8.size() * 3);
    for (unsigned char byte : utf8) {
        if (IsPlain(byte)) {
            encoded += char(byte);
        } else {
            encoded += '%';
            encoded += kHex[byte >> 4];
            encoded += kHex[byte & 0x0F];
        }
    }
    return encoded;
}

std::string GetBodyPrefix(const std::string& username, const std::string& challengeResponse) {
    return "u=" + username + "&s=" + challengeResponse;
}

std::string GetPostFragment(const CSubmission& record, int entry) {
    const struct {
        char key;
        std::string value;
    } fields[] = {
        {'a', record.GetArtist()},  {'t', record.GetTitle()},  {'b', record.GetAlbum()},
        {'m', record.GetTrackId()}, {'l', record.GetLength()}, {'i', record.GetPlayedAt()},
    };
    std::string fragment;
    for (const auto& field : fields) {
        char head[32];
        std::snprintf(head, sizeof(head), "&%c[%d]=", field.key, entry);
        fragment += head;
        fragment += EncodeField(field.value);
    }
    return fragment;
}

std::string GetHandshakeQuery(const std::string& fileVersion, const std::string& clientId,
                              const std::string& username) {
    return std::string("?hs=true&p=") + kProtocolVersion + "&v=" + fileVersion + "&c=" + clientId +
           "&u=" + username;
}

std::string GetUserAgent(const std::string& pluginName, const std::string& clientId,
                         const std::string& fileVersion) {
    return pluginName + "/" + clientId + "/" + fileVersion;
}

std::string GetPostHeader(const std::string& host) {
    return "Content-Type: application/x-www-form-urlencoded\nHost: " + host;
}

std::string MaskChallengeResponse(const std::string& text) {
    // A user name is sent raw and may itself hold "&s=", so every value of a key s is masked;
    // the real response never contains "&" and is always covered.
    std::string masked = text;
    size_t key = masked.compare(0, 2, "s=") == 0 ? 0 : masked.find("&s=");
    while (key != std::string::npos) {
        size_t value = masked.find('=', key) + 1;
        size_t end = masked.find('&', value);
        if (end == std::string::npos) {
            end = masked.size();
        }
        for (size_t i = value; i < end; ++i) {
            masked[i] = '*';
        }
        key = masked.find("&s=", end);
    }
    return masked;
}
