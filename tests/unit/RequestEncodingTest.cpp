// Wire texts: field encoding through the ANSI code page, prefix, query, user agent, header, mask.
#include <doctest/doctest.h>

#include <string>

#include "core/CodePage.h"
#include "protocol/RequestEncoding.h"

TEST_CASE("EncodeField turns ANSI text into percent-encoded UTF-8") {
    const struct {
        std::string text;
        const char* wire;
    } cases[] = {
        {"", ""},
        {"Mot\xF6rfolk", "Mot%c3%b6rfolk"},                        // ö, one byte in 1252
        {"A & B", "A%20%26%20B"},                                  // space never as "+"
        {"2004-06-01 18:30:05", "2004%2d06%2d01%2018%3a30%3a05"},  // the time of play
        {"az AZ 09", "az%20AZ%2009"},                              // letters and digits pass
        {"-._~:+/?=", "%2d%2e%5f%7e%3a%2b%2f%3f%3d"},              // no other byte passes
        {"\x80", "%e2%82%ac"},                                     // euro sign: three bytes
        {"\x81\x9F\xFF", "%c2%81%c5%b8%c3%bf"},                    // undefined byte kept
    };
    for (const auto& c : cases) {
        CAPTURE(c.text);
        CHECK(EncodeField(c.text) == c.wire);
    }
}

TEST_CASE("EncodeField converts a whole long field") {
    const std::string euros(127, '\x80');
    const std::string wire = EncodeField(euros);
    CHECK(wire.size() == 127 * 9);  // 381 UTF-8 bytes, each as %xx
    CHECK(wire.compare(wire.size() - 9, 9, "%e2%82%ac") == 0);
}

namespace {

// A code page that shows the encoding asks the installed one.
class CUpperBytesAsGreek : public ICodePage {
  public:
    std::u16string ToUtf16(const std::string& text) override {
        std::u16string wide;
        for (unsigned char byte : text) {
            wide.push_back(byte >= 0x80 ? char16_t(0x0300 + byte) : byte);
        }
        return wide;
    }
    std::string FromUtf16(const std::u16string& text) override {
        std::string ansi;
        for (char16_t unit : text) {
            ansi.push_back(unit >= 0x0380 ? char(unit - 0x0300) : char(unit));
        }
        return ansi;
    }
};

}  // namespace

TEST_CASE("EncodeField uses the installed ANSI code page") {
    CUpperBytesAsGreek greek;
    SetAnsiCodePage(&greek);
    const std::string wire = EncodeField("\xE1");  // U+03E1
    SetAnsiCodePage(nullptr);
    CHECK(wire == "%cf%a1");
    CHECK(EncodeField("\xE1") == "%c3%a1");  // 1252 again
}

TEST_CASE("Utf8ToAnsi reads back what AnsiToUtf8 wrote, in the installed ANSI code page") {
    std::string every;
    for (int byte = 1; byte < 256; ++byte) {
        every.push_back(char(byte));
    }
    CHECK(Utf8ToAnsi(AnsiToUtf8(every)) == every);
    // What the code page cannot spell, and bytes that start no sequence.
    CHECK(Utf8ToAnsi("\xC5\x81ukasz \xE4\xB8\xAD") == "?ukasz ?");
    CHECK(Utf8ToAnsi("a\xC3") == "a\xC3");
    CHECK(Utf8ToAnsi("\xE9t\xE9") == "\xE9t\xE9");
    CUpperBytesAsGreek greek;
    SetAnsiCodePage(&greek);
    const std::string back = Utf8ToAnsi("\xCF\xA1");  // U+03E1
    SetAnsiCodePage(nullptr);
    CHECK(back == "\xE1");
}

TEST_CASE("request texts are sent as stored, without encoding") {
    CHECK(GetBodyPrefix("a&b=c", "0123456789abcdef0123456789abcdef") ==
          "u=a&b=c&s=0123456789abcdef0123456789abcdef");
    CHECK(GetBodyPrefix("joe", "") == "u=joe&s=");
    CHECK(GetHandshakeQuery("1.1.9", "wmp", "a&u=b") == "?hs=true&p=1.1&v=1.1.9&c=wmp&u=a&u=b");
    CHECK(GetUserAgent("Harkvale for WMP", "wmp", "1.1.9") == "Harkvale for WMP/wmp/1.1.9");
    CHECK(GetPostHeader("post.example.org") ==
          "Content-Type: application/x-www-form-urlencoded\nHost: post.example.org");
}

TEST_CASE("the challenge response is masked wherever a key s appears") {
    const std::string response = "0123456789abcdef0123456789abcdef";
    const std::string stars(32, '*');
    CHECK(MaskChallengeResponse("u=joe&s=" + response + "&a[0]=X") ==
          "u=joe&s=" + stars + "&a[0]=X");
    CHECK(MaskChallengeResponse("u=joe&s=" + response) == "u=joe&s=" + stars);
    // A user name that itself holds "&s=" must not leave the real response visible.
    CHECK(MaskChallengeResponse("u=a&s=b&s=" + response + "&a[0]=X") ==
          "u=a&s=*&s=" + stars + "&a[0]=X");
    CHECK(MaskChallengeResponse("?hs=true&p=1.1&u=joe") == "?hs=true&p=1.1&u=joe");
}
