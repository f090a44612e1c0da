// The credential-protection seam: secrets protected for the current user before they are stored.
#pragma once

#include <cstdint>
#include <vector>

class ICredentialProtection {
  public:
    virtual ~ICredentialProtection() = default;
    // CryptProtectData for the current user, no prompt: true and the protected bytes on success.
    virtual bool Protect(const std::vector<uint8_t>& plain, std::vector<uint8_t>& sealed) = 0;
    // CryptUnprotectData: true and the original bytes when `sealed` was protected for this user.
    virtual bool Unprotect(const std::vector<uint8_t>& sealed, std::vector<uint8_t>& plain) = 0;
};
