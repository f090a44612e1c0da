// The include/exclude directories dialog, opened from the configuration dialog.
#include <doctest/doctest.h>

#include <windows.h>

#include <commctrl.h>

#include <cstring>

#include "UiDriver.h"
#include "UiFixture.h"
#include "ui/DialogIds.h"

namespace {

// All three tests find the dialog through WithModal by this caption, so it has to match the
// dialog's title.
const char kDirectoriesCaption[] = "Include / Exclude Dirs";

// Builds an entry from a zeroed DirEntry, so every byte after the path's terminator stays zero;
// strcpy does no length check, so the path must fit in entry.path with its terminator.
DirEntry Entry(int exclude, const char* path) {
    DirEntry entry = {};
    entry.exclude = exclude;
    std::strcpy(entry.path, path);
    return entry;
}

void SetDirectories(CZimbler& engine, const std::vector<DirEntry>& entries) {
    engine.SetDirectories(entries);
}

std::vector<DirEntry> Directories(CZimbler& engine) {
    return engine.GetDirectories();
}

// The rows of the list as "Kind Path".
std::vector<std::string> Rows(HWND dialog) {
    HWND list = GetDlgItem(dialog, IDC_DIRECTORIES);
    std::vector<std::string> rows;
    // The row count comes from the list control itself, so rows the dialog chose not to list are
    // never seen here.
    int count = static_cast<int>(SendMessageA(list, LVM_GETITEMCOUNT, 0, 0));
    for (int row = 0; row < count; ++row) {
        std::string cells;
        // Column 0 holds the kind and column 1 the path; they are joined with one space, e.g.
        // "Include" and "C:\Music\" give "Include C:\Music\".
        for (int column = 0; column < 2; ++column) {
            char text[300] = "";
            LVITEMA item = {};
            item.iSubItem = column;
            item.pszText = text;
            // The control copies at most 300 characters, terminator included, so longer cell text
            // comes back cut.
            item.cchTextMax = sizeof(text);
            SendMessageA(list, LVM_GETITEMTEXTA, row, reinterpret_cast<LPARAM>(&item));
            cells += (column ? " " : "") + std::string(text);
        }
        rows.push_back(cells);
    }
    return rows;
}

void FocusRow(HWND dialog, int row) {
    LVITEMA item = {};
    // The stateMask limits the change to the focus and selection bits; Remove acts on the row this
    // leaves focused and selected.
    item.stateMask = LVIS_FOCUSED | LVIS_SELECTED;
    item.state = LVIS_FOCUSED | LVIS_SELECTED;
    SendMessageA(GetDlgItem(dialog, IDC_DIRECTORIES), LVM_SETITEMSTATE, row,
                 reinterpret_cast<LPARAM>(&item));
}

// Returns the heading text and writes the column's width into *width, which must not be null.
std::string ColumnHeading(HWND dialog, int column, int* width) {
    char text[64] = "";
    LVCOLUMNA info = {};
    info.mask = LVCF_TEXT | LVCF_WIDTH | LVCF_FMT;
    info.pszText = text;
    info.cchTextMax = sizeof(text);
    SendMessageA(GetDlgItem(dialog, IDC_DIRECTORIES), LVM_GETCOLUMNA, column,
                 reinterpret_cast<LPARAM>(&info));
    *width = info.cx;
    return text;
}

// The kind's radio button is clicked before Add, because the new row takes the kind checked at
// that moment.
void AddPath(HWND dialog, const char* path, int kind) {
    SetItemText(dialog, IDC_NEW_PATH, path);
    Click(dialog, kind);
    Click(dialog, IDC_ADD);
}

using Rows_ = std::vector<std::string>;

}  // namespace

TEST_CASE("the directories dialog edits a copy of the list and Save stores it in order") {
    CUiFixture fixture;
    // An entry without a path (possible in stored settings) is kept but not listed.
    SetDirectories(fixture.m_engine,
                   {Entry(0, "C:\\Music\\"), Entry(1, ""), Entry(1, "D:\\Live\\")});
    HWND config = fixture.OpenConfig();
    REQUIRE(config);

    bool shown = WithModal(
        kDirectoriesCaption,
        [&](HWND dialog) {
            // The configuration dialog stays disabled while this modal dialog is open, and is
            // enabled again once it closes.
            CHECK_FALSE(IsWindowEnabled(config));
            int width = 0;
            CHECK(ColumnHeading(dialog, 0, &width) == "Include");
            CHECK(width == 60);
            CHECK(ColumnHeading(dialog, 1, &width) == "Path");
            CHECK(width == 200);
            // The entry with an empty path is not listed, so list rows no longer line up with
            // engine entries.
            CHECK(Rows(dialog) == Rows_{"Include C:\\Music\\", "Exclude D:\\Live\\"});
            CHECK(IsChecked(dialog, IDC_INCLUDE));

            // Remove with no row selected raises a box with no caption and no icon; it is answered
            // with OK.
            SeenBox box = AnswerBox(IDOK, [&] { Click(dialog, IDC_REMOVE); });
            CHECK(box.text == "No item is selected");
            CHECK(box.caption == "");
            CHECK_FALSE(box.hasIcon);

            AddPath(dialog, "E:\\Podcasts", IDC_EXCLUDE);
            CHECK(ItemText(dialog, IDC_NEW_PATH) == "");
            CHECK(IsChecked(dialog, IDC_EXCLUDE));  // the kind stays as chosen
            AddPath(dialog, "F:\\Audio\\", IDC_INCLUDE);
            // "E:\Podcasts" was typed without a trailing backslash and is listed with one.
            CHECK(Rows(dialog) == Rows_{"Include C:\\Music\\", "Exclude D:\\Live\\",
                                        "Exclude E:\\Podcasts\\", "Include F:\\Audio\\"});

            // Row 1 shows the third entry: that is the one removed.
            FocusRow(dialog, 1);
            Click(dialog, IDC_REMOVE);
            CHECK(Rows(dialog) ==
                  Rows_{"Include C:\\Music\\", "Exclude E:\\Podcasts\\", "Include F:\\Audio\\"});

            // Answering No to the Remove All question keeps all three rows.
            box = AnswerBox(IDNO, [&] { Click(dialog, IDC_REMOVE_ALL); });
            CHECK(box.text == "Are you sure you want to remove all items");
            CHECK(Rows(dialog).size() == 3);

            // Nothing reaches the engine before Save.
            CHECK(Directories(fixture.m_engine).size() == 3);
            CHECK(SaveScreenshot(dialog, "dirs-dialog.bmp"));
            Click(dialog, IDOK);
        },
        [&] { Click(config, IDC_INCLUDE_EXCLUDE); });
    REQUIRE(shown);
    CHECK(IsWindow(config));
    CHECK(IsWindowEnabled(config));

    // Save keeps the hidden empty entry at its place (index 1), drops D:\Live\, and appends the
    // two new paths in the order they were added: 4 entries.
    std::vector<DirEntry> saved = Directories(fixture.m_engine);
    REQUIRE(saved.size() == 4);
    const DirEntry expected[] = {Entry(0, "C:\\Music\\"), Entry(1, ""), Entry(1, "E:\\Podcasts\\"),
                                 Entry(0, "F:\\Audio\\")};
    CHECK(StoredDword("includedircount") == 4u);
    for (int i = 0; i < 4; ++i) {
        CAPTURE(i);
        CHECK(saved[i].exclude == expected[i].exclude);
        CHECK(std::string(saved[i].path) == expected[i].path);
        // Each entry is stored as its own REG_BINARY value, "includedir0" through "includedir3",
        // holding exactly sizeof(DirEntry) bytes.
        StoredValue stored = ReadStored("includedir" + std::to_string(i));
        CHECK(stored.type == REG_BINARY);
        REQUIRE(stored.bytes.size() == sizeof(DirEntry));
        // The first four stored bytes must match the expected entry's first four bytes, and the
        // path is read as a string starting at byte 4.
        CHECK(std::memcmp(stored.bytes.data(), &expected[i], 4) == 0);
        CHECK(std::string(reinterpret_cast<const char*>(stored.bytes.data()) + 4) ==
              expected[i].path);
    }
    Click(config, IDCANCEL);
}

TEST_CASE("Cancel in the directories dialog leaves the engine's list and the registry alone") {
    CUiFixture fixture;
    SetDirectories(fixture.m_engine, {Entry(0, "C:\\Music\\")});
    HWND config = fixture.OpenConfig();
    REQUIRE(config);
    bool shown = WithModal(
        kDirectoriesCaption,
        [&](HWND dialog) {
            AddPath(dialog, "", IDC_INCLUDE);  // an empty field adds a lone backslash
            CHECK(Rows(dialog) == Rows_{"Include C:\\Music\\", "Include \\"});
            // A full-length path has no room for its backslash: refused, not cut.
            SeenBox tooLong = AnswerBox(IDOK, [&] {
                // "C:\" plus 256 x's is 259 characters; appending the backslash would make 260,
                // and the dialog refuses the path instead of cutting it.
                AddPath(dialog, ("C:\\" + std::string(256, 'x')).c_str(), IDC_INCLUDE);
            });
            CHECK(tooLong.text == "The directory path is too long.");
            // The refused path leaves the list at its two rows.
            CHECK(Rows(dialog).size() == 2);
            SeenBox box = AnswerBox(IDYES, [&] { Click(dialog, IDC_REMOVE_ALL); });
            CHECK(box.shown);
            CHECK(Rows(dialog).empty());
            box = AnswerBox(IDYES, [&] { Click(dialog, IDC_REMOVE_ALL); });
            CHECK_FALSE(box.shown);  // nothing to remove, nothing asked
            Click(dialog, IDCANCEL);
        },
        [&] { Click(config, IDC_INCLUDE_EXCLUDE); });
    REQUIRE(shown);
    std::vector<DirEntry> kept = Directories(fixture.m_engine);
    REQUIRE(kept.size() == 1);
    CHECK(std::string(kept[0].path) == "C:\\Music\\");
    // No "includedircount" value exists, so Cancel wrote nothing to the registry.
    CHECK_FALSE(ReadStored("includedircount").present);
    Click(config, IDCANCEL);
}

TEST_CASE("Browse opens the folder browser at the typed folder and takes the chosen one") {
    CUiFixture fixture;
    // The Windows directory gives a folder that exists on any machine, for the browser to open at.
    char windows[MAX_PATH];
    GetWindowsDirectoryA(windows, MAX_PATH);
    HWND config = fixture.OpenConfig();
    REQUIRE(config);
    bool shown = WithModal(
        kDirectoriesCaption,
        [&](HWND dialog) {
            // A trailing backslash and two spaces are typed after the folder; the field read back
            // later holds only the bare directory.
            SetItemText(dialog, IDC_NEW_PATH, std::string(windows) + "\\  ");
            bool browsed = WithModal(
                "Select Directory to include/exclude",
                [&](HWND browser) {
                    // Pumps messages so the browser finishes opening at the typed folder before OK
                    // takes the selection.
                    Pump(300);
                    Click(browser, IDOK);
                },
                [&] { Click(dialog, IDC_BROWSE); });
            CHECK(browsed);
            // OK in the browser puts the chosen folder into the field exactly as
            // GetWindowsDirectoryA returned it, without the typed backslash or spaces.
            CHECK(ItemText(dialog, IDC_NEW_PATH) == windows);
            CHECK(Rows(dialog).empty());  // chosen, not added
            Click(dialog, IDCANCEL);
        },
        [&] { Click(config, IDC_INCLUDE_EXCLUDE); });
    // CHECK rather than REQUIRE, so the configuration dialog is still closed below if the
    // directories dialog never appeared.
    CHECK(shown);
    Click(config, IDCANCEL);
}
