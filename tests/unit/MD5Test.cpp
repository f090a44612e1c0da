// The MD5 digest against the test suite of RFC 1321.
#include <doctest/doctest.h>

#include <string>

#include "protocol/MD5.h"

// Each case is hashed through the constructor and its hex text is compared whole. The seven inputs
// run from the empty string to eighty bytes, so both one-block and two-block messages are covered.
TEST_CASE("MD5 gives the RFC 1321 digests in lowercase hex") {
    // clang-format off
    const struct {
        const char* text;
        const char* hex;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890", "57edf4a22be3c955ac49da2e2107b67a"},
    };
    // clang-format on
    for (const auto& c : cases) {
        CAPTURE(std::string(c.text));
        CMD5 md5(c.text);
        // A null result would make the std::string built in the next check undefined, so the case
        // stops here first.
        REQUIRE(md5.GetHex() != nullptr);
        CHECK(std::string(md5.GetHex()) == c.hex);
    }
}

// Padding adds one 0x80 byte and an 8-byte length. For 55 bytes that is 55 + 1 + 8 = 64, exactly
// one block. For 56 bytes it is 56 + 1 + 8 = 65, which spills into a second block. At 64 and 65
// bytes the padding begins a new block of its own.
TEST_CASE("MD5 pads correctly around the 56- and 64-byte block edges") {
    // Lengths where the length field does or does not fit beside the tail.
    // clang-format off
    const struct {
        size_t length;
        const char* hex;
    } cases[] = {
        {55, "ef1772b6dff9a122358552954ad0df65"},
        {56, "3b0c8ac703f828b04c6c197006d17218"},
        {63, "b06521f39153d618550606be297466d5"},
        {64, "014842d480b571495a4a0363793f7367"},
        {65, "c743a45e0d2e6a95cb859adae0248435"},
    };
    // clang-format on
    for (const auto& c : cases) {
        CAPTURE(c.length);
        const std::string text(c.length, 'a');
        // GetHex is read from a temporary CMD5 that lives until the end of the full expression, so
        // the copy into std::string is made while the text still exists.
        CHECK(std::string(CMD5(text.c_str()).GetHex()) == c.hex);
    }
}
