// The platform services an engine reaches, one seam each. The plug-in fills this with the real
// adapters of src/win32 (plugin/Win32Platform.h); native tests fill it with small fakes. Each
// interface is declared in src/core, except the configuration dialog's, which names the engine.
#pragma once

class IRegistry;              // core/Registry.h: registry key access under HKEY_CURRENT_USER
class ICredentialProtection;  // core/CredentialProtection.h: per-user protection of secrets
class IQuestions;             // core/Questions.h: message boxes and the shell's "open"
class IConfigDialog;          // engine/ConfigDialog.h: opens the configuration dialog
class IHttpClient;            // core/HttpClient.h: the HTTP exchange
class IConnectionSystem;      // core/ConnectionSystem.h: dial-up, connected state, host
class ICodePage;              // core/CodePage.h: ANSI code page to UTF-16
class IModuleSource;          // core/ModuleSource.h: a module's path and version bytes
class ISystemFacts;           // core/SystemFacts.h: version facts and system registry

struct CPlatform {
    IRegistry* registry = nullptr;
    ICredentialProtection* credentials = nullptr;
    IQuestions* questions = nullptr;
    IConfigDialog* dialog = nullptr;
    IHttpClient* http = nullptr;
    IConnectionSystem* connection = nullptr;
    ICodePage* codePage = nullptr;
    IModuleSource* module = nullptr;
    ISystemFacts* system = nullptr;
};
