// CWin32CredentialProtection: secrets sealed for the current user with DPAPI.
#pragma once

#include "core/CredentialProtection.h"

class CWin32CredentialProtection : public ICredentialProtection {
  public:
    bool Protect(const std::vector<uint8_t>& plain, std::vector<uint8_t>& sealed) override;
    bool Unprotect(const std::vector<uint8_t>& sealed, std::vector<uint8_t>& plain) override;
};
