// The questions seam for tests: records every message box and every file the shell was asked to
// open, and answers with a button chosen by the test.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/Questions.h"
#include "support/Faults.h"

class CFakeQuestions : public IQuestions, public CFaultable {
  public:
    int answer = kIdNo;
    // Each box as "caption: text"; the owner and flags of the last one.
    std::vector<std::string> asked, opened;
    WindowHandle owner = nullptr;
    uint32_t flags = 0;

    int ShowMessageBox(WindowHandle boxOwner, const std::string& text, const std::string& caption,
                       uint32_t boxFlags) override {
        asked.push_back(caption + ": " + text);
        owner = boxOwner;
        flags = boxFlags;
        return Fails("questions.ShowMessageBox") ? 0 : answer;
    }
    bool OpenFile(WindowHandle, const std::string& file) override {
        opened.push_back(file);
        return !Fails("questions.OpenFile");
    }
};
