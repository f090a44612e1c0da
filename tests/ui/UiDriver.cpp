// Drives dialogs through window messages on the test's own thread.
#include "UiDriver.h"

#include <cstdio>
#include <map>
#include <memory>
#include <vector>

namespace {

// A poll that runs from a thread timer, so it also runs inside the modal loops of message boxes
// and dialogs; each poll has its own timer.
std::map<UINT_PTR, std::function<bool()>>& Polls() {
    // A function-local static, so the map exists from first use; its keys are the ids SetTimer
    // returns for thread timers (null window), which is how PollTimer finds the poll for each
    // tick.
    static std::map<UINT_PTR, std::function<bool()>> polls;
    return polls;
}

// Runs one poll per tick. The timer and its map entry are removed before the call and, when the
// poll returns false, it is armed again under a new timer id, so at most one timer per poll is
// live at a time.
void CALLBACK PollTimer(HWND, UINT, UINT_PTR id, DWORD) {
    // A tick whose id has no entry does nothing.
    auto found = Polls().find(id);
    if (found == Polls().end())
        return;
    // The poll may run a nested modal loop, so it is copied out and cannot be re-entered.
    std::function<bool()> poll = found->second;
    KillTimer(nullptr, id);
    Polls().erase(found);
    if (!poll()) {
        // SetTimer with a null window and id 0 hands out a fresh id, so the id StartPoll returned
        // no longer reaches this poll; CPollLife ends it through a shared flag instead.
        UINT_PTR again = SetTimer(nullptr, 0, 50, PollTimer);
        Polls()[again] = poll;
    }
}

// Starts `poll` every 50 ms until it returns true; the id cancels it.
UINT_PTR StartPoll(const std::function<bool()>& poll) {
    // The first run comes only after 50 ms, and only while this thread dispatches messages, inside
    // a modal loop too.
    UINT_PTR id = SetTimer(nullptr, 0, 50, PollTimer);
    Polls()[id] = poll;
    return id;
}

// Cancels a poll that may have re-armed itself under a new id: `alive` goes false.
struct CPollLife {
    // Each poll keeps its own copy of this shared_ptr, so the flag outlives the CPollLife; once
    // the destructor sets it false, the next tick returns true and the poll is dropped.
    std::shared_ptr<bool> alive = std::make_shared<bool>(true);
    ~CPollLife() { *alive = false; }
};

std::string ClassName(HWND window) {
    // Longer class names are cut to 63 characters; the names compared below are short.
    char name[64] = "";
    GetClassNameA(window, name, sizeof(name));
    return name;
}

// Carries the predicate into EnumThreadWindows through its LPARAM, and the match back out.
struct FindState {
    std::function<bool(HWND)> match;
    HWND found = nullptr;
};

BOOL CALLBACK MatchWindow(HWND window, LPARAM param) {
    FindState* state = reinterpret_cast<FindState*>(param);
    if (IsWindowVisible(window) && state->match(window)) {
        state->found = window;
        // FALSE stops the enumeration, so the first visible match in enumeration order wins.
        return FALSE;
    }
    return TRUE;
}

// A visible top-level window of this thread that satisfies `match`.
HWND FindThreadWindow(const std::function<bool(HWND)>& match) {
    FindState state{match};
    // Only this thread's top-level windows are enumerated, so windows of other threads are never
    // found.
    EnumThreadWindows(GetCurrentThreadId(), MatchWindow, reinterpret_cast<LPARAM>(&state));
    return state.found;
}

std::vector<HWND> Children(HWND window) {
    std::vector<HWND> children;
    // Only direct children, in z-order; their own children are not visited.
    for (HWND child = GetWindow(window, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT))
        children.push_back(child);
    return children;
}

// A message box is a dialog with only buttons and statics in it.
bool IsMessageBox(HWND window) {
    // "#32770" is the system dialog class. Any child that is not a Button or a Static rules the
    // dialog out, so a dialog with edits or lists is not taken for a message box.
    if (ClassName(window) != "#32770")
        return false;
    for (HWND child : Children(window)) {
        std::string kind = ClassName(child);
        if (kind != "Button" && kind != "Static")
            return false;
    }
    return true;
}

SeenBox ReadBox(HWND box) {
    SeenBox seen;
    seen.shown = true;
    seen.caption = Text(box);
    for (HWND child : Children(box)) {
        if (ClassName(child) != "Static")
            continue;
        // Icon statics are told apart by their SS_TYPEMASK bits. The box has an icon when any
        // visible one returns a non-null icon. For other statics the last one with text wins.
        if ((GetWindowLongA(child, GWL_STYLE) & SS_TYPEMASK) == SS_ICON)
            seen.hasIcon =
                seen.hasIcon || (IsWindowVisible(child) && SendMessageA(child, STM_GETICON, 0, 0));
        else if (!Text(child).empty())
            seen.text = Text(child);
    }
    return seen;
}

}  // namespace

void Pump(DWORD milliseconds) {
    // A predicate that never holds makes PumpUntil dispatch for the full time and return false.
    PumpUntil([] { return false; }, milliseconds);
}

bool PumpUntil(const std::function<bool()>& done, DWORD milliseconds) {
    // Unsigned DWORD subtraction keeps the elapsed time right across GetTickCount's wrap-around.
    DWORD start = GetTickCount();
    for (;;) {
        MSG message;
        // The queue is drained before `done` is checked, so a condition set by a dispatched
        // message is seen on the same pass; with 0 ms the queue is still drained once.
        while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&message);
            DispatchMessageA(&message);
        }
        if (done())
            return true;
        if (GetTickCount() - start >= milliseconds)
            return false;
        // Waits at most 20 ms but wakes as soon as input or a message arrives.
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
    }
}

// `seen` stays with shown false when no message box appeared before `action` returned; after that
// `life` goes and the poll ends itself on its next tick.
SeenBox AnswerBox(int button, const std::function<void()>& action) {
    SeenBox seen;
    CPollLife life;
    std::shared_ptr<bool> alive = life.alive;
    StartPoll([&seen, alive, button]() {
        if (!*alive)
            return true;
        HWND box = FindThreadWindow(IsMessageBox);
        if (!box)
            return false;
        seen = ReadBox(box);
        // Posting lets ReadBox's reads and this callback finish before the box ends its modal
        // loop; the lParam is the button's window, as a real click sends it.
        PostMessageA(box, WM_COMMAND, MAKEWPARAM(button, BN_CLICKED),
                     reinterpret_cast<LPARAM>(GetDlgItem(box, button)));
        return true;
    });
    action();
    return seen;
}

bool WithModal(const std::string& caption, const std::function<void(HWND)>& script,
               const std::function<void()>& action) {
    bool ran = false;
    CPollLife life;
    std::shared_ptr<bool> alive = life.alive;
    // `ran` is captured by reference and read only after `action` returns; caption and script are
    // copied into the poll.
    StartPoll([&ran, alive, caption, script]() {
        if (!*alive)
            return true;
        HWND window = FindThreadWindow(
            [&caption](HWND w) { return Text(w) == caption && IsWindowEnabled(w); });
        if (!window)
            return false;
        ran = true;
        script(window);
        return true;
    });
    action();
    return ran;
}

void Click(HWND dialog, int id) {
    SendMessageA(GetDlgItem(dialog, id), BM_CLICK, 0, 0);
}

std::string Text(HWND window) {
    // Texts longer than 2047 characters are cut off.
    char text[2048] = "";
    GetWindowTextA(window, text, sizeof(text));
    return text;
}

std::string ItemText(HWND dialog, int id) {
    return Text(GetDlgItem(dialog, id));
}

void SetItemText(HWND dialog, int id, const std::string& text) {
    SetDlgItemTextA(dialog, id, text.c_str());
}

bool IsChecked(HWND dialog, int id) {
    return IsDlgButtonChecked(dialog, id) == BST_CHECKED;
}

bool SaveScreenshot(HWND window, const std::string& fileName) {
    // BitBlt copies from the screen, so the window is raised, shown and repainted, and messages
    // are pumped, before the copy.
    SetWindowPos(window, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_SHOWWINDOW);
    RedrawWindow(window, nullptr, nullptr,
                 RDW_INVALIDATE | RDW_ERASE | RDW_FRAME | RDW_ALLCHILDREN | RDW_UPDATENOW);
    Pump(300);
    RECT rect;
    GetWindowRect(window, &rect);
    int width = rect.right - rect.left;
    int height = rect.bottom - rect.top;
    if (width <= 0 || height <= 0)
        return false;

    HDC screen = GetDC(nullptr);
    HDC memory = CreateCompatibleDC(screen);
    HBITMAP bitmap = CreateCompatibleBitmap(screen, width, height);
    HGDIOBJ old = SelectObject(memory, bitmap);
    // Copies the window's screen rectangle, frame included, from the screen DC.
    BitBlt(memory, 0, 0, width, height, screen, rect.left, rect.top, SRCCOPY);
    // The bitmap is deselected before GetDIBits reads it.
    SelectObject(memory, old);

    BITMAPINFOHEADER info = {};
    info.biSize = sizeof(info);
    info.biWidth = width;
    // A positive height asks for bottom-up rows, the order a BMP file stores, so the buffer is
    // written as it is.
    info.biHeight = height;
    info.biPlanes = 1;
    info.biBitCount = 24;
    info.biCompression = BI_RGB;
    // Rows are padded to a multiple of four bytes: width 101 gives 303 bytes, rounded up to 304.
    int stride = (width * 3 + 3) & ~3;
    std::vector<unsigned char> pixels(static_cast<size_t>(stride) * height);
    int lines = GetDIBits(memory, bitmap, 0, height, pixels.data(),
                          reinterpret_cast<BITMAPINFO*>(&info), DIB_RGB_COLORS);
    DeleteObject(bitmap);
    DeleteDC(memory);
    ReleaseDC(nullptr, screen);
    if (lines != height)
        return false;

    BITMAPFILEHEADER file = {};
    file.bfType = 0x4D42;  // "BM"
    // The pixels follow the two headers (14 + 40 = 54 bytes); 24-bit data has no colour table.
    file.bfOffBits = sizeof(file) + sizeof(info);
    file.bfSize = file.bfOffBits + static_cast<DWORD>(pixels.size());
    FILE* out = std::fopen(fileName.c_str(), "wb");
    if (!out)
        return false;
    bool written = std::fwrite(&file, sizeof(file), 1, out) == 1 &&
                   std::fwrite(&info, sizeof(info), 1, out) == 1 &&
                   std::fwrite(pixels.data(), pixels.size(), 1, out) == 1;
    // fclose runs even when a write failed, and its failure counts too.
    return std::fclose(out) == 0 && written;
}
