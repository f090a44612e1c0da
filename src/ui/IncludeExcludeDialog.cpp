// CIncludeExcludeDialog: the list view of directories and its Add, Remove, Browse and Save.
#include "ui/IncludeExcludeDialog.h"

#include <commctrl.h>

#include <cstring>

#include "diagnostics/CatchAll.h"
#include "diagnostics/Debug.h"
#include "ui/DialogIds.h"
#include "ui/DialogPlacement.h"
#include "ui/FolderBrowser.h"

namespace {

// This is the size of DirEntry's path array, terminator included; it bounds both the typed path
// and the stored one.
const int kPathSize = sizeof(DirEntry::path);

const char* KindText(const DirEntry& entry) {
    return entry.exclude ? "Exclude" : "Include";
}

}  // namespace

INT_PTR CIncludeExcludeDialog::DoModal(HWND owner) {
    // The list view class must be registered before the dialog that uses it is created.
    INITCOMMONCONTROLSEX controls = {sizeof(controls), ICC_LISTVIEW_CLASSES};
    InitCommonControlsEx(&controls);
    // The call blocks until EndDialog and returns its code, IDOK or IDCANCEL, or -1 when the
    // dialog could not be created.
    return DialogBoxParamA(DialogModule(), MAKEINTRESOURCEA(IDD_INCLUDE_EXCLUDE), owner, DialogProc,
                           reinterpret_cast<LPARAM>(this));
}

INT_PTR CALLBACK CIncludeExcludeDialog::DialogProc(HWND window, UINT message, WPARAM wParam,
                                                   LPARAM lParam) {
    INT_PTR result = FALSE;
    CatchAll("CIncludeExcludeDialog::DialogProc",
             [&] { result = HandleMessage(window, message, wParam, lParam); });
    return result;
}

INT_PTR CIncludeExcludeDialog::HandleMessage(HWND window, UINT message, WPARAM wParam,
                                             LPARAM lParam) {
    CIncludeExcludeDialog* self;
    if (message == WM_INITDIALOG) {
        self = reinterpret_cast<CIncludeExcludeDialog*>(lParam);
        SetWindowLongPtrA(window, DWLP_USER, lParam);
        self->m_hWnd = window;
        self->OnInitDialog();
        return TRUE;
    }
    self = reinterpret_cast<CIncludeExcludeDialog*>(GetWindowLongPtrA(window, DWLP_USER));
    // Only commands are handled; every other message gets default dialog processing.
    if (self && message == WM_COMMAND) {
        if (HIWORD(wParam) == BN_CLICKED)
            self->OnCommand(LOWORD(wParam));
        return TRUE;
    }
    return FALSE;
}

void CIncludeExcludeDialog::OnInitDialog() {
    CentreDialog(m_hWnd);
    if (!m_engine)
        return;
    Debug().Log(3, "CHarkvale::ShowConfig", "Showing Config...");
    // This is a working copy: nothing reaches the engine until OK.
    m_entries = m_engine->GetDirectories();

    HWND list = GetDlgItem(m_hWnd, IDC_DIRECTORIES);
    const struct {
        const char* heading;
        int width;
    } columns[] = {{"Include", 60}, {"Path", 200}};
    for (int i = 0; i < 2; ++i) {
        LVCOLUMNA column = {};
        column.mask = LVCF_FMT | LVCF_WIDTH | LVCF_TEXT;
        column.fmt = LVCFMT_LEFT;
        column.cx = columns[i].width;
        column.pszText = const_cast<char*>(columns[i].heading);
        SendMessageA(list, LVM_INSERTCOLUMNA, i, reinterpret_cast<LPARAM>(&column));
    }
    // A click anywhere in a row selects the whole row, not just its first column.
    SendMessageA(list, LVM_SETEXTENDEDLISTVIEWSTYLE, LVS_EX_FULLROWSELECT, LVS_EX_FULLROWSELECT);
    // New entries default to Include.
    CheckDlgButton(m_hWnd, IDC_INCLUDE, BST_CHECKED);
    Refresh();
}

void CIncludeExcludeDialog::OnCommand(int id) {
    switch (id) {
        case IDC_ADD:
            Add();
            break;
        case IDC_REMOVE:
            Remove();
            break;
        case IDC_REMOVE_ALL:
            RemoveAll();
            break;
        case IDC_BROWSE:
            Browse();
            break;
        case IDOK:
            // The box is read but not added to the list; only the list goes to the engine, which
            // then saves all of its settings.
            ReadNewPath();
            if (m_engine) {
                m_engine->SetDirectories(m_entries);
                m_engine->SaveSettings();
            }
            EndDialog(m_hWnd, IDOK);
            break;
        case IDCANCEL:
            EndDialog(m_hWnd, IDCANCEL);
            break;
    }
}

void CIncludeExcludeDialog::Add() {
    ReadNewPath();
    DirEntry entry = {};
    // The typed text is cut to the array's capacity before the trailing backslash is checked:
    // "C:\Music" becomes "C:\Music\", and an empty box becomes a single backslash.
    std::string path = m_newPath.substr(0, kPathSize - 1);
    if (path.empty() || path.back() != '\\') {
        // A full-length path has no room for its backslash; cutting it would name another
        // folder, and without the backslash it would match its siblings too.
        if (path.size() >= static_cast<size_t>(kPathSize - 1)) {
            MessageBoxA(m_hWnd, "The directory path is too long.", nullptr, MB_ICONWARNING);
            return;
        }
        path += '\\';
    }
    // path.size() is at most kPathSize - 1 here, so the copy with its terminator fits.
    std::memcpy(entry.path, path.c_str(), path.size() + 1);
    // A checked Include radio button stores 0; otherwise 1 is stored, an exclude.
    entry.exclude = IsDlgButtonChecked(m_hWnd, IDC_INCLUDE) == BST_CHECKED ? 0 : 1;
    m_entries.push_back(entry);
    // Refresh then writes the emptied text into the box.
    m_newPath.clear();
    Refresh();
}

void CIncludeExcludeDialog::Remove() {
    HWND list = GetDlgItem(m_hWnd, IDC_DIRECTORIES);
    // The search for the focused row starts from the beginning (-1), and -1 comes back when no row
    // has focus.
    int row = static_cast<int>(SendMessageA(list, LVM_GETNEXTITEM, -1, LVNI_FOCUSED));
    // Rows skip entries without a path, so each row carries the index of its entry.
    LVITEMA item = {};
    item.mask = LVIF_PARAM;
    item.iItem = row;
    bool found = row >= 0 && SendMessageA(list, LVM_GETITEMA, 0, reinterpret_cast<LPARAM>(&item));
    // The lParam is the entry's index, as Refresh stored it, not the row number.
    size_t index = found ? static_cast<size_t>(item.lParam) : 0;
    if (!found || m_entries.empty() || index >= m_entries.size()) {
        MessageBoxA(m_hWnd, "No item is selected", "", MB_OK);
        return;
    }
    // Refresh rebuilds every row, so each later entry's row gets its new index.
    m_entries.erase(m_entries.begin() + index);
    Refresh();
}

void CIncludeExcludeDialog::RemoveAll() {
    if (m_entries.empty())
        return;
    // The question is asked only when there is something to remove; No leaves the list as it was.
    if (MessageBoxA(m_hWnd, "Are you sure you want to remove all items", nullptr, MB_YESNO) ==
        IDYES) {
        m_entries.clear();
        Refresh();
    }
}

void CIncludeExcludeDialog::Browse() {
    // The text in the box becomes the browser's starting folder.
    ReadNewPath();
    CFolderBrowser browser;
    browser.m_caption = "Select Directory to include/exclude";
    browser.m_initialSelection = m_newPath;
    // Any result other than 1 leaves the box unchanged.
    if (browser.Browse(m_hWnd) != 1)
        return;
    if (browser.m_selectedPath != m_newPath)
        m_newPath = browser.m_selectedPath;
    // Refresh writes the chosen folder into the box; it joins the list only through Add.
    Refresh();
}

void CIncludeExcludeDialog::Refresh() {
    HWND list = GetDlgItem(m_hWnd, IDC_DIRECTORIES);
    SendMessageA(list, LVM_DELETEALLITEMS, 0, 0);
    int row = 0;
    for (size_t i = 0; i < m_entries.size(); ++i) {
        DirEntry& entry = m_entries[i];
        // An entry with an empty path stays in the list and is saved but gets no row: with entries
        // A, empty, B, the rows are 0 and 1, carrying indices 0 and 2.
        if (entry.path[0] == '\0')
            continue;
        LVITEMA item = {};
        item.mask = LVIF_TEXT | LVIF_PARAM;
        item.iItem = row;
        item.pszText = const_cast<char*>(KindText(entry));
        item.lParam = static_cast<LPARAM>(i);
        int inserted = static_cast<int>(
            SendMessageA(list, LVM_INSERTITEMA, 0, reinterpret_cast<LPARAM>(&item)));
        LVITEMA path = {};
        path.iSubItem = 1;
        path.pszText = entry.path;
        // The path goes into column 1 of the row index that the insert actually returned.
        SendMessageA(list, LVM_SETITEMTEXTA, inserted, reinterpret_cast<LPARAM>(&path));
        ++row;
    }
    SetDlgItemTextA(m_hWnd, IDC_NEW_PATH, m_newPath.c_str());
}

void CIncludeExcludeDialog::ReadNewPath() {
    char text[kPathSize] = "";
    // At most kPathSize - 1 characters are taken, the same length Add keeps.
    GetDlgItemTextA(m_hWnd, IDC_NEW_PATH, text, kPathSize);
    m_newPath = text;
}
