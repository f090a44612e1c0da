// CMD5: the MD5 digest of a text (RFC 1321) as 32 lowercase hexadecimal digits.
#pragma once

#include <cstdint>

class CMD5 {
  public:
    // Computes the digest of the bytes of `text` (without its terminating zero) at once; the
    // text is not kept beyond the constructor.
    explicit CMD5(const char* text);
    virtual ~CMD5() = default;

    // The 32 hexadecimal digits, or null when no digest was computed.
    const char* GetHex() const { return m_valid ? m_hex : nullptr; }

  private:
    unsigned char m_valid = 0;
    uint8_t m_digest[16] = {};
    char m_hex[33] = {};
};
