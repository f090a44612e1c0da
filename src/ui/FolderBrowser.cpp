// CFolderBrowser: the shell's folder browser with a selection callback.
#include "ui/FolderBrowser.h"

#include <shlobj.h>

#include <cstring>
#include <vector>

#include "diagnostics/CatchAll.h"
#include "win32/ComRef.h"

namespace {

// Frees a shell item identifier list with the shell's allocator when it goes out of scope; the
// allocator outlives it.
class CItemList {
  public:
    // Takes ownership of list, which may be null; allocator must be non-null whenever list is not.
    CItemList(IMalloc* allocator, LPITEMIDLIST list) : m_allocator(allocator), m_list(list) {}
    ~CItemList() {
        if (m_list)
            m_allocator->Free(m_list);
    }
    CItemList(const CItemList&) = delete;
    CItemList& operator=(const CItemList&) = delete;
    LPITEMIDLIST Get() const { return m_list; }

  private:
    IMalloc* m_allocator;
    LPITEMIDLIST m_list;
};

// Turns a path into a shell item list that the caller owns and frees with the shell allocator;
// null when the desktop folder, the conversion or the parsing fails.
LPITEMIDLIST ParseShellPath(const std::string& path) {
    CComRef<IShellFolder> desktop;
    if (FAILED(SHGetDesktopFolder(desktop.Receive())))
        return nullptr;
    // The code page conversion yields at most one UTF-16 unit per byte, so the byte count plus one
    // holds the result and its terminator.
    std::vector<WCHAR> wide(path.size() + 1);
    // An unconverted path would parse as the desktop: no folder is chosen then.
    if (MultiByteToWideChar(CP_ACP, 0, path.c_str(), -1, wide.data(),
                            static_cast<int>(wide.size())) == 0) {
        return nullptr;
    }
    LPITEMIDLIST list = nullptr;
    if (FAILED(desktop->ParseDisplayName(nullptr, nullptr, wide.data(), nullptr, &list, nullptr)))
        list = nullptr;
    return list;
}

}  // namespace

// Accepts every folder with an empty status line; a derived class may refuse some paths.
int CFolderBrowser::ValidateFolder(const std::string&, std::string& statusText) {
    statusText.clear();
    return 1;
}

int CFolderBrowser::Browse(HWND owner) {
    if (!m_initialSelection.empty()) {
        size_t end = m_initialSelection.find_last_not_of(" \t\r\n\v\f");
        m_initialSelection.resize(end == std::string::npos ? 0 : end + 1);
        if (!m_initialSelection.empty() && m_initialSelection.back() == '\\')
            m_initialSelection.pop_back();
    }

    CComRef<IMalloc> allocator;
    if (FAILED(SHGetMalloc(allocator.Receive())))
        return 0;
    int result = 0;
    {
        // Inside this block both item lists are freed before allocator, declared earlier, releases
        // the allocator they need. A root that is set but cannot be parsed shows no browser, and
        // Browse returns 0.
        CItemList root(allocator.Get(), m_root.empty() ? nullptr : ParseShellPath(m_root));
        if (m_root.empty() || root.Get()) {
            char displayName[MAX_PATH] = "";
            BROWSEINFOA info = {};
            info.hwndOwner = owner;
            info.pidlRoot = root.Get();
            info.pszDisplayName = displayName;
            info.lpszTitle = m_instruction.c_str();
            info.ulFlags = BIF_RETURNONLYFSDIRS | BIF_RETURNFSANCESTORS;
            if (m_statusLine)
                info.ulFlags |= BIF_STATUSTEXT;
            info.lpfn = BrowseCallback;
            // The static callback gets this object back through lParam.
            info.lParam = reinterpret_cast<LPARAM>(this);
            CItemList chosen(allocator.Get(), SHBrowseForFolderA(&info));
            if (chosen.Get()) {
                // The display name is kept only until the full path replaces it; the result is 0
                // when the chosen item has no file-system path.
                m_selectedPath = displayName;
                m_imageIndex = info.iImage;
                char path[MAX_PATH] = "";
                result = SHGetPathFromIDListA(chosen.Get(), path) ? 1 : 0;
                m_selectedPath = path;
            }
        }
    }
    return result;
}

int CALLBACK CFolderBrowser::BrowseCallback(HWND window, UINT message, LPARAM param, LPARAM data) {
    int result = 0;
    // OnBrowseMessage runs inside CatchAll under this name; result stays 0 if it does not finish.
    CatchAll("CFolderBrowser::BrowseCallback",
             [&] { result = OnBrowseMessage(window, message, param, data); });
    return result;
}

int CFolderBrowser::OnBrowseMessage(HWND window, UINT message, LPARAM param, LPARAM data) {
    CFolderBrowser* self = reinterpret_cast<CFolderBrowser*>(data);
    // On opening, a TRUE wParam tells the browser that lParam is a path string, not an item list;
    // an empty caption keeps the system's title.
    if (message == BFFM_INITIALIZED) {
        if (!self->m_initialSelection.empty())
            SendMessageA(window, BFFM_SETSELECTIONA, TRUE,
                         reinterpret_cast<LPARAM>(self->m_initialSelection.c_str()));
        if (!self->m_caption.empty())
            SetWindowTextA(window, self->m_caption.c_str());
    } else if (message == BFFM_SELCHANGED) {
        char path[MAX_PATH] = "";
        // A selection with no file-system path, such as a virtual folder, is validated as an empty
        // path.
        if (!param || !SHGetPathFromIDListA(reinterpret_cast<LPCITEMIDLIST>(param), path))
            path[0] = '\0';
        std::string statusText;
        int ok = self->ValidateFolder(path, statusText);
        if (self->m_statusLine)
            SendMessageA(window, BFFM_SETSTATUSTEXTA, 0,
                         reinterpret_cast<LPARAM>(statusText.c_str()));
        // ValidateFolder's answer goes in lParam: non-zero enables OK and 0 disables it, on every
        // selection change.
        SendMessageA(window, BFFM_ENABLEOK, 0, ok);
    }
    return 0;
}
