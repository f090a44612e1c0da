; The listener's installer: HarkvaleSetup-<version>.exe.
;
; The shipped build is the x86 installer. It puts the 32-bit plug-in into the 32-bit Program Files
; folder (what 32-bit players load) and, on 64-bit Windows, the 64-bit plug-in into the 64-bit
; Program Files folder (for the 64-bit player); each is registered with the regsvr32 of its own
; kind, and the help page goes beside each DLL.
;
; The folders keep the permissions Program Files gives them: a standard user cannot create files
; beside the DLLs (a DLL planted there would load into every user's player), so the plug-in keeps
; its cache and log in the user's own local application data folder (Harkvale) when it cannot
; write its own folder.
;
; makensis -DVERSION=1.1.9 -DBUILD=624 -DOUTFILE=... -DHELP=harkvale.html
;          -DPLUGIN32=<32-bit dll> -DPLUGIN64=<64-bit dll> harkvale.nsi
; The tests build the same script with -DTARGET_AMD64 (and no PLUGIN32), as an amd64 installer
; that a 64-bit-only Wine can run.

!ifdef TARGET_AMD64
    Target amd64-unicode
!else
    Target x86-unicode
    !ifndef PLUGIN32
        !error "the x86 installer carries the 32-bit plug-in: give -DPLUGIN32"
    !endif
!endif
!ifndef VERSION | BUILD | OUTFILE | HELP | PLUGIN64
    !error "give -DVERSION, -DBUILD, -DOUTFILE, -DHELP and -DPLUGIN64"
!endif

!include MUI2.nsh
!include LogicLib.nsh
!include FileFunc.nsh
!include x64.nsh

!define PRODUCT "Harkvale for Windows Media Player"
!define PUBLISHER "Harkvale"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Harkvale WMP Plugin"
!define SETTINGS_KEY "Software\Harkvale\WMP Plugin"
!define FOLDER32 "$PROGRAMFILES32\Harkvale"
!define FOLDER64 "$PROGRAMFILES64\Harkvale"
!define DLL "wmp_zimbler.dll"
!ifdef PLUGIN32
    !define UNINSTALL_FOLDER "${FOLDER32}"
!else
    !define UNINSTALL_FOLDER "${FOLDER64}"
!endif
!define UNINSTALLER "${UNINSTALL_FOLDER}\Uninstall.exe"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
RequestExecutionLevel admin
SetCompressor /SOLID lzma
ShowInstDetails show
ShowUninstDetails show
BrandingText "${PRODUCT} ${VERSION}"

VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=1033 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=1033 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=1033 "FileDescription" "${PRODUCT} Setup"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "PrivateBuild" "${BUILD}"
VIAddVersionKey /LANG=1033 "LegalCopyright" "${PUBLISHER}"

!define MUI_FINISHPAGE_TEXT "${PRODUCT} is installed.$\r$\n$\r$\nStart Windows Media Player, open Tools > Plug-ins > Background, select Harkvale WMP Plugin and click Properties to enter your Harkvale account."
!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

; --- Shared steps ----------------------------------------------------------------------------

; Runs regsvr32 silently; $0 is its exit code (0 when the DLL registered itself).
!macro RegSvr32 TOOL FLAGS PATH
    ExecWait '"${TOOL}" /s ${FLAGS} "${PATH}"' $0
    ${IfThen} ${Errors} ${|} StrCpy $0 -1 ${|}
!macroend

; The 32-bit regsvr32: the one in SysWOW64 on 64-bit Windows.
!macro RegSvr32Bit32 FLAGS PATH
    ${If} ${RunningX64}
        !insertmacro RegSvr32 "$WINDIR\SysWOW64\regsvr32.exe" "${FLAGS}" "${PATH}"
    ${Else}
        !insertmacro RegSvr32 "$SYSDIR\regsvr32.exe" "${FLAGS}" "${PATH}"
    ${EndIf}
!macroend

; The 64-bit regsvr32: System32 as a 64-bit program sees it.
!macro RegSvr32Bit64 FLAGS PATH
    !ifdef TARGET_AMD64
        !insertmacro RegSvr32 "$SYSDIR\regsvr32.exe" "${FLAGS}" "${PATH}"
    !else
        ${DisableX64FSRedirection}
        !insertmacro RegSvr32 "$SYSDIR\regsvr32.exe" "${FLAGS}" "${PATH}"
        ${EnableX64FSRedirection}
    !endif
!macroend

; Sets $0 to 1 when the DLL exists and a running player holds it (it cannot be opened for
; writing), else 0.
!macro InUse PATH
    StrCpy $0 0
    ${If} ${FileExists} "${PATH}"
        ClearErrors
        FileOpen $1 "${PATH}" a
        ${If} ${Errors}
            StrCpy $0 1
        ${Else}
            FileClose $1
        ${EndIf}
    ${EndIf}
!macroend

; --- Installer -------------------------------------------------------------------------------

Function .onInit
    !ifdef TARGET_AMD64
        SetRegView 64
    !endif
    SetShellVarContext all
FunctionEnd

; Nothing is touched while a player holds one of the DLLs: the listener closes the player and
; tries again, or the installation stops with nothing changed (silent mode: exit code 2).
Function CheckNotInUse
    check:
    StrCpy $2 0
    !ifdef PLUGIN32
        !insertmacro InUse "${FOLDER32}\${DLL}"
        IntOp $2 $2 | $0
    !endif
    ${If} ${RunningX64}
        !insertmacro InUse "${FOLDER64}\${DLL}"
        IntOp $2 $2 | $0
    ${EndIf}
    ${If} $2 = 1
        MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION \
            "The Harkvale plug-in is in use by Windows Media Player.$\r$\n$\r$\nClose every Windows Media Player window, then click Retry. Cancel stops the installation and changes nothing." \
            /SD IDCANCEL IDRETRY check
        DetailPrint "The plug-in is in use by a running player: nothing was changed."
        SetErrorLevel 2
        Abort
    ${EndIf}
FunctionEnd

; Copies one plug-in with its help page into FOLDER and registers it with REGSVR (32 or 64).
!macro InstallPlugin FOLDER SOURCE BITS
    SetOutPath "${FOLDER}"
    File "/oname=${DLL}" "${SOURCE}"
    File "/oname=harkvale.html" "${HELP}"
    !insertmacro RegSvr32Bit${BITS} "" "${FOLDER}\${DLL}"
    ${If} $0 <> 0
        DetailPrint "regsvr32 could not register ${FOLDER}\${DLL} (exit code $0)."
        MessageBox MB_OK|MB_ICONSTOP "The ${BITS}-bit plug-in could not be registered (regsvr32 exit code $0). Run the installer as an administrator." /SD IDOK
        SetErrorLevel 3
        Abort
    ${EndIf}
    DetailPrint "Registered the ${BITS}-bit plug-in in ${FOLDER}."
!macroend

Section "Install"
    Call CheckNotInUse

    !ifdef PLUGIN32
        !insertmacro InstallPlugin "${FOLDER32}" "${PLUGIN32}" 32
    !endif
    ${If} ${RunningX64}
        !insertmacro InstallPlugin "${FOLDER64}" "${PLUGIN64}" 64
    ${EndIf}

    WriteUninstaller "${UNINSTALLER}"

    StrCpy $3 0
    !ifdef PLUGIN32
        ${GetSize} "${FOLDER32}" "/M=*.* /S=0K /G=0" $0 $1 $2
        IntOp $3 $3 + $0
    !endif
    ${If} ${RunningX64}
        ${GetSize} "${FOLDER64}" "/M=*.* /S=0K /G=0" $0 $1 $2
        IntOp $3 $3 + $0
    ${EndIf}
    WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"${UNINSTALLER}"'
    WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"${UNINSTALLER}" /S'
    WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "${UNINSTALL_FOLDER}"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "URLInfoAbout" "https://www.harkvale.com/"
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" $3
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

; --- Uninstaller -----------------------------------------------------------------------------

Function un.onInit
    !ifdef TARGET_AMD64
        SetRegView 64
    !endif
    SetShellVarContext all
FunctionEnd

; The files the plug-in writes: its cache of unsent plays and its logs.
!macro DeleteListenerFiles FOLDER
    Delete "${FOLDER}\harkvale.99.cache"
    Delete "${FOLDER}\harkvale.99.cache.tmp"
    Delete "${FOLDER}\Harkvale.log.txt"
    Delete "${FOLDER}\zimblog.txt"
!macroend

; Unregisters and removes one plug-in; the listener's cache and log go only when asked ($4 = 1).
!macro UninstallPlugin FOLDER BITS
    ${If} ${FileExists} "${FOLDER}\${DLL}"
        !insertmacro RegSvr32Bit${BITS} "/u" "${FOLDER}\${DLL}"
        DetailPrint "regsvr32 /u ${FOLDER}\${DLL}: exit code $0"
    ${EndIf}
    Delete /REBOOTOK "${FOLDER}\${DLL}"
    Delete "${FOLDER}\harkvale.html"
    ${If} $4 = 1
        !insertmacro DeleteListenerFiles "${FOLDER}"
    ${EndIf}
!macroend

Section "Uninstall"
    StrCpy $4 0
    MessageBox MB_YESNO|MB_ICONQUESTION|MB_DEFBUTTON2 \
        "Also delete your Harkvale settings, the plays not yet sent and the log?$\r$\n$\r$\nChoose No to keep them for a later installation." \
        /SD IDNO IDNO keep
    StrCpy $4 1
    keep:

    !ifdef PLUGIN32
        !insertmacro UninstallPlugin "${FOLDER32}" 32
    !endif
    ${If} ${RunningX64}
        !insertmacro UninstallPlugin "${FOLDER64}" 64
    ${EndIf}
    ${If} $4 = 1
        ; The user who runs the uninstaller: other users' folders and settings are theirs.
        SetShellVarContext current
        !insertmacro DeleteListenerFiles "$LOCALAPPDATA\Harkvale"
        RMDir "$LOCALAPPDATA\Harkvale"
        SetShellVarContext all
        DeleteRegKey HKCU "${SETTINGS_KEY}"
        DeleteRegKey /ifempty HKCU "Software\Harkvale"
    ${EndIf}
    DeleteRegKey HKLM "${UNINSTALL_KEY}"
    Delete "${UNINSTALLER}"
    !ifdef PLUGIN32
        RMDir "${FOLDER32}"
    !endif
    ${If} ${RunningX64}
        RMDir "${FOLDER64}"
    ${EndIf}
SectionEnd
