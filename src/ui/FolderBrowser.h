// CFolderBrowser: runs the shell's folder browser and returns the chosen file-system folder.
#pragma once

#include <windows.h>

#include <string>

class CFolderBrowser {
  public:
    CFolderBrowser() = default;
    virtual ~CFolderBrowser() = default;

    // Non-zero when the OK button may be enabled for the folder at path; statusText is shown in
    // the browser's status line when m_statusLine is set. This one accepts every folder.
    virtual int ValidateFolder(const std::string& path, std::string& statusText);

    // 1 when a file-system folder was chosen (m_selectedPath holds it), 0 on cancel or failure.
    int Browse(HWND owner);

    std::string m_caption;           // title of the browser window; empty keeps the system's
    std::string m_selectedPath;      // the chosen folder
    std::string m_root;              // where the tree starts; empty = the whole shell namespace
    std::string m_initialSelection;  // folder selected when the browser opens; empty = none
    std::string m_instruction;       // text above the tree
    int m_imageIndex = 0;            // system image-list index of the chosen folder
    int m_statusLine = 0;            // 1 = show a status line filled by ValidateFolder

  private:
    static int CALLBACK BrowseCallback(HWND window, UINT message, LPARAM param, LPARAM data);
    // BrowseCallback's work, behind its exception edge.
    static int OnBrowseMessage(HWND window, UINT message, LPARAM param, LPARAM data);
};
