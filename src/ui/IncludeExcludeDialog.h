// CIncludeExcludeDialog: the modal editor of the engine's include and exclude directories.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "engine/Zimbler.h"

// Works on a copy of the list; Save replaces the engine's list with it and saves the settings.
class CIncludeExcludeDialog {
  public:
    // Runs the dialog modally; the result code of the dialog.
    INT_PTR DoModal(HWND owner);

    CZimbler* m_engine = nullptr;  // not owned
    std::string m_newPath;
    std::vector<DirEntry> m_entries;

  private:
    static INT_PTR CALLBACK DialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    // DialogProc's work, behind its exception edge.
    static INT_PTR HandleMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    void OnInitDialog();
    void OnCommand(int id);
    void Add();
    void Remove();
    void RemoveAll();
    void Browse();
    void Refresh();
    void ReadNewPath();

    HWND m_hWnd = nullptr;
};
