// CWin32Questions: message boxes and the shell's "open".
#pragma once

#include "core/Questions.h"

class CWin32Questions : public IQuestions {
  public:
    int ShowMessageBox(WindowHandle owner, const std::string& text, const std::string& caption,
                       uint32_t flags) override;
    bool OpenFile(WindowHandle owner, const std::string& file) override;
};
