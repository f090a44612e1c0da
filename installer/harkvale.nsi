; The listener's installer: HarkvaleSetup-<version>.exe, an x86 program.
;
; It puts the 32-bit plug-in into the 32-bit Program Files folder (what 32-bit players load) and,
; on x64 Windows, the 64-bit plug-in into the 64-bit Program Files folder (for the 64-bit player);
; each is registered with the regsvr32 of its own kind, and the help page goes beside each DLL. On
; ARM64 Windows only the 32-bit plug-in is installed: the emulated 32-bit player loads it, and the
; native 64-bit player could not load an x64 DLL.
;
; It installs all or nothing: when a file cannot be written or a plug-in cannot be registered, it
; puts back what was there before (or removes what it added) and says what failed. Exit codes,
; for silent mode (/S): 0 installed; 2 a player holds the plug-in (nothing changed); 3 a file
; could not be written or a plug-in registered (everything put back, or the message names what
; could not be); 4 not run by an administrator; 5 a newer version is installed (a silent install
; never downgrades). The uninstaller returns 2 while a player holds the plug-in; its exit code
; reaches the caller when it runs in place (Uninstall.exe /S _?=<its folder>), as NSIS
; uninstallers otherwise return at once and finish from a copy of themselves. /DELETEDATA makes
; it delete the listener's data in silent mode too.
;
; The folders keep the permissions Program Files gives them: a standard user cannot create files
; beside the DLLs (a DLL planted there would load into every user's player). The plug-in keeps
; each listener's cache and log in the listener's own local application data folder (Harkvale).
;
; makensis -DVERSION=1.1.9 -DBUILD=624 -DOUTFILE=... -DHELP=harkvale.html
;          -DPLUGIN32=<32-bit dll> -DPLUGIN64=<64-bit dll> [-DSIGN=<installer/sign>] harkvale.nsi
; With SIGN, the uninstaller is signed before it is packed into the installer, and the installer
; when it is made (the command gets the file's path and fails the build when it fails).

Target x86-unicode
!ifndef VERSION | BUILD | OUTFILE | HELP | PLUGIN32 | PLUGIN64
    !error "give -DVERSION, -DBUILD, -DOUTFILE, -DHELP, -DPLUGIN32 and -DPLUGIN64"
!endif

!include MUI2.nsh
!include LogicLib.nsh
!include FileFunc.nsh
!include WordFunc.nsh
!include x64.nsh

!define PRODUCT "Harkvale for Windows Media Player"
!define PUBLISHER "Harkvale"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Harkvale WMP Plugin"
!define SETTINGS_KEY "Software\Harkvale\WMP Plugin"
!define FOLDER32 "$PROGRAMFILES32\Harkvale"
!define FOLDER64 "$PROGRAMFILES64\Harkvale"
!define DLL "wmp_zimbler.dll"
!define UNINSTALLER "${FOLDER32}\Uninstall.exe"

!define EXIT_IN_USE 2
!define EXIT_FAILED 3
!define EXIT_NOT_ADMIN 4
!define EXIT_NEWER_INSTALLED 5

!ifdef SIGN
    !uninstfinalize '"${SIGN}" "%1"' = 0
    !finalize '"${SIGN}" "%1"' = 0
!endif

Name "${PRODUCT}"
OutFile "${OUTFILE}"
RequestExecutionLevel admin
; A file that cannot be written stops the installation (and the rollback runs); it is never skipped.
AllowSkipFiles off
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

; 1 where the 64-bit plug-in is installed: x64 Windows (not ARM64, nor 32-bit Windows).
Var Native64
Var ExitCode
; What failed, in words, for the message after the rollback; empty while nothing was changed.
Var Failure
; Per half: 1 once this installation began to change its folder, and 1 when an installed plug-in
; was there before (its files are kept in $PLUGINSDIR\old<bits> until the installation ends).
Var Touched32
Var Touched64
Var Had32
Var Had64
Var HadEntry
; 1 when a plug-in that was installed before could not be registered again.
Var RestoreFailed
; The files that could not be put back after a failure, for the message; empty when all were.
Var NotRestored
; 1 once the rollback has run: it runs once, inside the section for the failures it stops at.
Var RolledBack

; --- Shared steps ----------------------------------------------------------------------------

; Runs regsvr32 silently; $0 is its exit code (0 when the DLL registered itself), -1 when it could
; not be started.
!macro RegSvr32 TOOL FLAGS PATH
    ClearErrors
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
    ${DisableX64FSRedirection}
    !insertmacro RegSvr32 "$SYSDIR\regsvr32.exe" "${FLAGS}" "${PATH}"
    ${EnableX64FSRedirection}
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

; Nothing is touched while a player holds one of the DLLs: the listener closes the player and
; tries again, or it stops with nothing changed (silent mode: exit code 2).
!macro CheckNotInUse UN WHAT
Function ${UN}CheckNotInUse
    check:
    !insertmacro InUse "${FOLDER32}\${DLL}"
    StrCpy $2 $0
    ${If} $Native64 = 1
        !insertmacro InUse "${FOLDER64}\${DLL}"
        IntOp $2 $2 | $0
    ${EndIf}
    ${If} $2 = 1
        MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION \
            "The Harkvale plug-in is in use by Windows Media Player.$\r$\n$\r$\nClose every Windows Media Player window, then click Retry. Cancel stops the ${WHAT} and changes nothing." \
            /SD IDCANCEL IDRETRY check
        DetailPrint "The plug-in is in use by a running player: nothing was changed."
        StrCpy $ExitCode ${EXIT_IN_USE}
        SetErrorLevel ${EXIT_IN_USE}
        Abort
    ${EndIf}
FunctionEnd
!macroend
!insertmacro CheckNotInUse "" "installation"
!insertmacro CheckNotInUse "un." "uninstallation"

; What both the installer and the uninstaller check first: an administrator runs them (Windows
; XP starts them for any user), and which plug-ins this Windows can load.
!macro Preconditions
    SetShellVarContext all
    StrCpy $Native64 0
    ${If} ${RunningX64}
    ${AndIfNot} ${IsNativeARM64}
        StrCpy $Native64 1
    ${EndIf}
    UserInfo::GetAccountType
    Pop $0
    ${If} $0 != "admin"
        MessageBox MB_OK|MB_ICONSTOP \
            "Only an administrator can install or remove the Harkvale plug-in, because it is installed for every user of this computer.$\r$\n$\r$\nLog on as an administrator, or ask one to run this program." \
            /SD IDOK
        SetErrorLevel ${EXIT_NOT_ADMIN}
        Quit
    ${EndIf}
!macroend

; --- Installer -------------------------------------------------------------------------------

Function .onInit
    !insertmacro Preconditions
    ; A newer version stays unless the listener asks for the older one; silent mode keeps it.
    ReadRegStr $0 HKLM "${UNINSTALL_KEY}" "DisplayVersion"
    ${If} $0 != ""
        ${VersionCompare} "$0" "${VERSION}" $1
        ${If} $1 = 1
            MessageBox MB_YESNO|MB_ICONEXCLAMATION|MB_DEFBUTTON2 \
                "A newer version of ${PRODUCT} ($0) is installed.$\r$\n$\r$\nReplace it with the older version ${VERSION}?" \
                /SD IDNO IDYES downgrade
            SetErrorLevel ${EXIT_NEWER_INSTALLED}
            Quit
            downgrade:
        ${EndIf}
    ${EndIf}
FunctionEnd

; Keeps the installed files of one folder ($PLUGINSDIR\old<bits>), so a failure can put them back.
!macro BackUp FOLDER BITS
    StrCpy $Had${BITS} 0
    ${If} ${FileExists} "${FOLDER}\${DLL}"
        StrCpy $Failure "Setup could not keep a copy of the installed files of ${FOLDER}"
        CreateDirectory "$PLUGINSDIR\old${BITS}"
        ClearErrors
        CopyFiles /SILENT "${FOLDER}\${DLL}" "$PLUGINSDIR\old${BITS}"
        ${IfThen} ${FileExists} "${FOLDER}\harkvale.html" ${|} CopyFiles /SILENT "${FOLDER}\harkvale.html" "$PLUGINSDIR\old${BITS}" ${|}
        ${IfThen} ${FileExists} "${FOLDER}\Uninstall.exe" ${|} CopyFiles /SILENT "${FOLDER}\Uninstall.exe" "$PLUGINSDIR\old${BITS}" ${|}
        ${If} ${Errors}
            Call RollBack
            Abort
        ${EndIf}
        StrCpy $Had${BITS} 1
    ${EndIf}
!macroend

; Copies one plug-in with its help page into FOLDER and registers it with the regsvr32 of BITS.
; A failure stops the installation with $Failure saying what failed, once it was rolled back.
!macro InstallPlugin FOLDER SOURCE BITS
    !insertmacro BackUp "${FOLDER}" ${BITS}
    StrCpy $Touched${BITS} 1
    StrCpy $Failure "Setup could not write the ${BITS}-bit plug-in's files into ${FOLDER} (another program holds one of them open)"
    SetOutPath "${FOLDER}"
    File "/oname=${DLL}" "${SOURCE}"
    File "/oname=harkvale.html" "${HELP}"
    !insertmacro RegSvr32Bit${BITS} "" "${FOLDER}\${DLL}"
    ${If} $0 <> 0
        StrCpy $Failure "Setup could not register the ${BITS}-bit plug-in (regsvr32 exit code $0)"
        Call RollBack
        Abort
    ${EndIf}
    DetailPrint "Registered the ${BITS}-bit plug-in in ${FOLDER}."
!macroend

; Copies one kept file of FOLDER back; $0 is 0 when it could not, and the file is then named in
; $NotRestored. CopyFiles can report success for a file it could not replace (another program
; holds it open), so the copy is judged by its own result.
!macro RestoreFile FOLDER BITS NAME
    ClearErrors
    System::Call 'kernel32::CopyFileW(w "$PLUGINSDIR\old${BITS}\${NAME}", w "${FOLDER}\${NAME}", i 0) i .r0'
    ${If} ${Errors}
    ${OrIf} $0 = 0
        StrCpy $0 0
        ${IfThen} $NotRestored != "" ${|} StrCpy $NotRestored "$NotRestored, " ${|}
        StrCpy $NotRestored "$NotRestored${FOLDER}\${NAME}"
        DetailPrint "Could not put back ${FOLDER}\${NAME}."
    ${EndIf}
!macroend

; Puts one folder back as it was: the older plug-in restored and registered again, or what this
; installation added unregistered and removed.
!macro RollBackPlugin FOLDER BITS
    ${If} $Touched${BITS} = 1
        ${If} $Had${BITS} = 1
            ; The DLL first, and registered again only when it is the one that was there: regsvr32
            ; would otherwise register the new DLL as if it were the old one.
            !insertmacro RestoreFile "${FOLDER}" ${BITS} "${DLL}"
            ${If} $0 <> 0
                !insertmacro RegSvr32Bit${BITS} "" "${FOLDER}\${DLL}"
                DetailPrint "Restored the ${BITS}-bit plug-in that was installed (regsvr32 exit code $0)."
                ${IfThen} $0 <> 0 ${|} StrCpy $RestoreFailed 1 ${|}
            ${EndIf}
            ${If} ${FileExists} "$PLUGINSDIR\old${BITS}\harkvale.html"
                !insertmacro RestoreFile "${FOLDER}" ${BITS} "harkvale.html"
            ${EndIf}
            ${If} ${FileExists} "$PLUGINSDIR\old${BITS}\Uninstall.exe"
                !insertmacro RestoreFile "${FOLDER}" ${BITS} "Uninstall.exe"
            ${EndIf}
        ${Else}
            ${If} ${FileExists} "${FOLDER}\${DLL}"
                !insertmacro RegSvr32Bit${BITS} "/u" "${FOLDER}\${DLL}"
            ${EndIf}
            Delete "${FOLDER}\${DLL}"
            Delete "${FOLDER}\harkvale.html"
            Delete "${FOLDER}\Uninstall.exe"
            RMDir "${FOLDER}"
            DetailPrint "Removed the ${BITS}-bit plug-in this installation had added."
        ${EndIf}
    ${EndIf}
!macroend

; After a failure, puts everything back to how it was, and the listener reads what failed. The
; section calls it before each Abort, so that the machine is put back before the page that says
; the installation failed: interactive mode runs .onInstFailed only once the listener clicks
; Cancel there.
Function RollBack
    ${IfThen} $RolledBack = 1 ${|} Return ${|}
    ${If} $Failure != ""
        StrCpy $RolledBack 1
        DetailPrint "$Failure."
        ; Out of the folders, which are removed only when no process works in them.
        SetOutPath "$TEMP"
        !insertmacro RollBackPlugin "${FOLDER64}" 64
        !insertmacro RollBackPlugin "${FOLDER32}" 32
        ${If} $NotRestored != ""
            StrCpy $1 ""
            ${IfThen} $RestoreFailed = 1 ${|} StrCpy $1 " nor register the plug-in that was installed before again" ${|}
            MessageBox MB_OK|MB_ICONSTOP "$Failure, and it could not put back the earlier version of $NotRestored$1: run the installer of the version you had again." /SD IDOK
        ${ElseIf} $RestoreFailed = 1
            MessageBox MB_OK|MB_ICONSTOP "$Failure, and it could not register the plug-in that was installed before again: run its installer again." /SD IDOK
        ${Else}
            MessageBox MB_OK|MB_ICONSTOP "$Failure, so it put everything back as it was before." /SD IDOK
        ${EndIf}
    ${EndIf}
FunctionEnd

Section "Install"
    StrCpy $ExitCode ${EXIT_FAILED}
    Call CheckNotInUse
    StrCpy $RestoreFailed 0
    StrCpy $NotRestored ""
    StrCpy $RolledBack 0
    StrCpy $HadEntry 0
    ReadRegStr $0 HKLM "${UNINSTALL_KEY}" "UninstallString"
    ${IfThen} $0 != "" ${|} StrCpy $HadEntry 1 ${|}

    !insertmacro InstallPlugin "${FOLDER32}" "${PLUGIN32}" 32
    ${If} $Native64 = 1
        !insertmacro InstallPlugin "${FOLDER64}" "${PLUGIN64}" 64
    ${EndIf}

    StrCpy $Failure "Setup could not write its uninstaller ${UNINSTALLER}"
    ClearErrors
    WriteUninstaller "${UNINSTALLER}"
    ${If} ${Errors}
        Call RollBack
        Abort
    ${EndIf}

    ${GetSize} "${FOLDER32}" "/M=*.* /S=0K /G=0" $3 $1 $2
    ${If} $Native64 = 1
        ${GetSize} "${FOLDER64}" "/M=*.* /S=0K /G=0" $0 $1 $2
        IntOp $3 $3 + $0
    ${EndIf}
    StrCpy $Failure "Setup could not write the uninstall entry"
    ClearErrors
    WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"${UNINSTALLER}"'
    WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"${UNINSTALLER}" /S'
    WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "${FOLDER32}"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "URLInfoAbout" "https://www.harkvale.com/"
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" $3
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
    ${If} ${Errors}
        ${IfThen} $HadEntry = 0 ${|} DeleteRegKey HKLM "${UNINSTALL_KEY}" ${|}
        Call RollBack
        Abort
    ${EndIf}
    StrCpy $Failure ""
SectionEnd

; Runs when the installation stops: a failure that the section did not stop at itself (a file
; that could not be written) is rolled back here.
Function .onInstFailed
    Call RollBack
    SetErrorLevel $ExitCode
FunctionEnd

; --- Uninstaller -----------------------------------------------------------------------------

Function un.onInit
    !insertmacro Preconditions
    ; Earlier installers put the 64-bit plug-in on ARM64 Windows too: it goes as well.
    ${IfThen} ${RunningX64} ${|} StrCpy $Native64 1 ${|}
FunctionEnd

; The files the plug-in writes: its cache of unsent plays, the plays the service kept refusing
; (set aside) and its logs.
!macro DeleteListenerFiles FOLDER
    Delete "${FOLDER}\harkvale.99.cache"
    Delete "${FOLDER}\harkvale.99.cache.tmp"
    Delete "${FOLDER}\refused.txt"
    Delete "${FOLDER}\Harkvale.log.txt"
    Delete "${FOLDER}\zimblog.txt"
!macroend

; Unregisters and removes one plug-in. A DLL that cannot be deleted (a player started after the
; check) is registered again and the uninstallation stops, so nothing waits for the next restart.
!macro UninstallPlugin FOLDER BITS
    ${If} ${FileExists} "${FOLDER}\${DLL}"
        !insertmacro RegSvr32Bit${BITS} "/u" "${FOLDER}\${DLL}"
        DetailPrint "regsvr32 /u ${FOLDER}\${DLL}: exit code $0"
        ClearErrors
        Delete "${FOLDER}\${DLL}"
        ${If} ${Errors}
            !insertmacro RegSvr32Bit${BITS} "" "${FOLDER}\${DLL}"
            MessageBox MB_OK|MB_ICONSTOP \
                "${FOLDER}\${DLL} could not be removed because a program holds it: close every Windows Media Player window and run the uninstaller again." \
                /SD IDOK
            SetErrorLevel ${EXIT_IN_USE}
            Abort
        ${EndIf}
    ${EndIf}
    Delete "${FOLDER}\harkvale.html"
    ; Files that builds before 1.1.9 wrote beside the DLL.
    ${If} $4 = 1
        !insertmacro DeleteListenerFiles "${FOLDER}"
    ${EndIf}
!macroend

; Finds the listener: the user logged on to the Windows session the uninstaller runs in. Elevated
; with an administrator's password, the uninstaller runs as that administrator but still in the
; listener's session, so the session, not the uninstaller's own account, names the listener.
; Sets $5 to the listener's account (DOMAIN\user), $6 to its SID and $7 to its local application
; data folder, from its own registry hive (loaded while the listener is logged on); leaves $5 empty
; when any of it cannot be found, and then the uninstaller's own account is taken.
Function un.FindListener
    StrCpy $5 ""
    StrCpy $6 ""
    System::Call "kernel32::GetCurrentProcessId() i .r1"
    System::Call "kernel32::ProcessIdToSessionId(i r1, *i .r1) i .r0"
    ${IfThen} $0 = 0 ${|} Return ${|}
    ; WTSUserName (5) and WTSDomainName (7) of the session.
    System::Call "wtsapi32::WTSQuerySessionInformationW(p 0, i r1, i 5, *p .r2, *i .r3) i .r0"
    ${IfThen} $0 = 0 ${|} Return ${|}
    System::Call "*$2(&w256 .r8)"
    System::Call "wtsapi32::WTSFreeMemory(p r2)"
    System::Call "wtsapi32::WTSQuerySessionInformationW(p 0, i r1, i 7, *p .r2, *i .r3) i .r0"
    ${IfThen} $0 = 0 ${|} Return ${|}
    System::Call "*$2(&w256 .r9)"
    System::Call "wtsapi32::WTSFreeMemory(p r2)"
    ${IfThen} $8 == "" ${|} Return ${|}
    ${If} $9 != ""
        StrCpy $8 "$9\$8"
    ${EndIf}
    System::Alloc 256
    Pop $2
    System::Call "advapi32::LookupAccountNameW(p 0, w r8, p r2, *i 256, w .r3, *i ${NSIS_MAX_STRLEN}, *i .r1) i .r0"
    ${If} $0 <> 0
        System::Call "advapi32::ConvertSidToStringSidW(p r2, *p .r3) i .r0"
    ${EndIf}
    System::Free $2
    ${IfThen} $0 = 0 ${|} Return ${|}
    System::Call "*$3(&w256 .r9)"
    System::Call "kernel32::LocalFree(p r3)"
    ReadRegStr $7 HKU "$9\Software\Microsoft\Windows\CurrentVersion\Explorer\Shell Folders" "Local AppData"
    ${IfThen} $7 == "" ${|} Return ${|}
    StrCpy $5 $8
    StrCpy $6 $9
FunctionEnd

; Deletes the listener's own data: the plug-in's files in the listener's Harkvale folder (the
; 64-bit player's in x64 inside it) and the listener's settings. ROOT and KEY name the listener's
; registry hive.
!macro DeleteListenerData FOLDER ROOT KEY
    !insertmacro DeleteListenerFiles "${FOLDER}\Harkvale\x64"
    RMDir "${FOLDER}\Harkvale\x64"
    !insertmacro DeleteListenerFiles "${FOLDER}\Harkvale"
    RMDir "${FOLDER}\Harkvale"
    DeleteRegKey ${ROOT} "${KEY}${SETTINGS_KEY}"
    DeleteRegKey /ifempty ${ROOT} "${KEY}Software\Harkvale"
    DetailPrint "Deleted the Harkvale settings, unsent plays and log in ${FOLDER}\Harkvale."
!macroend

Section "Uninstall"
    Call un.CheckNotInUse
    Call un.FindListener
    ${If} $5 == ""
        SetShellVarContext current
        StrCpy $7 $LOCALAPPDATA
        SetShellVarContext all
        UserInfo::GetName
        Pop $5
    ${EndIf}
    ; /DELETEDATA answers the question with Yes (for silent mode, which otherwise answers No).
    StrCpy $4 0
    ${GetParameters} $0
    ClearErrors
    ${GetOptions} $0 "/DELETEDATA" $1
    ${IfNot} ${Errors}
        StrCpy $4 1
    ${Else}
        MessageBox MB_YESNO|MB_ICONQUESTION|MB_DEFBUTTON2 \
            "Also delete the Harkvale settings, unsent plays and log of the Windows account $5 (kept in $7\Harkvale)?$\r$\n$\r$\nOther accounts on this computer keep theirs. Choose No to keep them for a later installation." \
            /SD IDNO IDNO keep
        StrCpy $4 1
        keep:
    ${EndIf}

    !insertmacro UninstallPlugin "${FOLDER32}" 32
    ${If} $Native64 = 1
        !insertmacro UninstallPlugin "${FOLDER64}" 64
    ${EndIf}
    ${If} $4 = 1
        ${If} $6 != ""
            !insertmacro DeleteListenerData "$7" HKU "$6\"
        ${Else}
            !insertmacro DeleteListenerData "$7" HKCU ""
        ${EndIf}
    ${EndIf}
    DeleteRegKey HKLM "${UNINSTALL_KEY}"
    Delete "${UNINSTALLER}"
    RMDir "${FOLDER32}"
    ${If} $Native64 = 1
        RMDir "${FOLDER64}"
    ${EndIf}
SectionEnd
