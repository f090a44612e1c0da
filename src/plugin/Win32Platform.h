// CWin32Platform: one real adapter of each seam, handed to an engine as its CPlatform.
#pragma once

#include "engine/Platform.h"
#include "win32/Win32CodePage.h"
#include "win32/Win32ConnectionSystem.h"
#include "win32/Win32CredentialProtection.h"
#include "win32/Win32ModuleSource.h"
#include "win32/Win32Questions.h"
#include "win32/Win32Registry.h"
#include "win32/Win32SystemFacts.h"
#include "win32/WinInetHttpClient.h"

// The adapters keep no state, so one set can serve every engine of the process. The
// configuration dialog is not among them: the plug-in supplies its own opener.
struct CWin32Platform {
    CWin32Registry registry;
    CWin32CredentialProtection credentials;
    CWin32Questions questions;
    CWinInetHttpClient http;
    CWin32ConnectionSystem connection;
    CWin32CodePage codePage;
    CWin32ModuleSource module;
    CWin32SystemFacts system;

    CPlatform Seams(IConfigDialog* dialog = nullptr) {
        CPlatform platform;
        platform.registry = &registry;
        platform.credentials = &credentials;
        platform.questions = &questions;
        platform.dialog = dialog;
        platform.http = &http;
        platform.connection = &connection;
        platform.codePage = &codePage;
        platform.module = &module;
        platform.system = &system;
        return platform;
    }
};
