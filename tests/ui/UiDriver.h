// Drives dialogs through window messages on the test's own thread: pumping, clicking, answering
// message boxes and modal dialogs, reading control texts, screenshots.
#pragma once

#include <windows.h>

#include <functional>
#include <string>

// A message box as the test saw it before answering it.
struct SeenBox {
    bool shown = false;
    std::string caption;
    std::string text;
    bool hasIcon = false;
};

// Dispatches this thread's messages for `milliseconds`.
void Pump(DWORD milliseconds);
// Pumps until `done` is true or `milliseconds` have passed; the last value of `done`.
bool PumpUntil(const std::function<bool()>& done, DWORD milliseconds);

// Runs `action`; the first message box it raises is read and answered with `button`. The box is
// looked for until `action` returns.
SeenBox AnswerBox(int button, const std::function<void()>& action);

// Runs `action`, which opens a modal window titled `caption`; once it shows, `script` runs with
// it (and should close it). Returns false when the window never showed.
bool WithModal(const std::string& caption, const std::function<void(HWND)>& script,
               const std::function<void()>& action);

// Clicks a dialog button as the user does: check boxes toggle, the dialog gets BN_CLICKED.
void Click(HWND dialog, int id);
std::string Text(HWND window);
std::string ItemText(HWND dialog, int id);
void SetItemText(HWND dialog, int id, const std::string& text);
bool IsChecked(HWND dialog, int id);

// Writes the window's pixels as a 24-bit BMP in the current directory; the test's wrapper turns
// it into a PNG.
bool SaveScreenshot(HWND window, const std::string& fileName);
