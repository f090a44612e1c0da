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
; never downgrades). The uninstaller returns 2 while a player holds the plug-in, and 6 when it was
; asked to delete the listener's data but deleted none (the listener could not be found, or a
; link leads out of the listener's folder). Its exit code reaches the caller when it runs in place
; (Uninstall.exe /S _?=<its folder>, the registered quiet uninstall string): it then runs a copy
; of itself from a folder only administrators can change and waits for it. Without _?= NSIS
; uninstallers return at once and finish from a copy of themselves. /DELETEDATA makes it delete
; the listener's data in silent mode too.
;
; The folders keep the permissions Program Files gives them: a standard user cannot create files
; beside the DLLs (a DLL planted there would load into every user's player). The plug-in keeps
; each listener's cache and log in the listener's own local application data folder (Harkvale).
;
; makensis -DVERSION=1.1.9 -DBUILD=624 -DOUTFILE=... -DHELP=harkvale.html
;          -DPLUGIN32=<32-bit dll> -DPLUGIN64=<64-bit dll> [-DSIGN=<installer/sign>]
;          [-DUNINSTALLER_COPY=<file>] harkvale.nsi
; With SIGN, the uninstaller is signed before it is packed into the installer, and the installer
; when it is made (the command gets the file's path and fails the build when it fails). With
; UNINSTALLER_COPY the uninstaller, as packed, is also written there (for the header audit).

Target x86-unicode
!ifndef VERSION | BUILD | OUTFILE | HELP | PLUGIN32 | PLUGIN64
    !error "give -DVERSION, -DBUILD, -DOUTFILE, -DHELP, -DPLUGIN32 and -DPLUGIN64"
!endif

!include MUI2.nsh
!include LogicLib.nsh
!include FileFunc.nsh
!include WordFunc.nsh
!include x64.nsh
!include WinVer.nsh

!define PRODUCT "Harkvale for Windows Media Player"
!define PUBLISHER "Harkvale"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Harkvale WMP Plugin"
!define SETTINGS_KEY "Software\Harkvale\WMP Plugin"
!define FOLDER32 "$PROGRAMFILES32\Harkvale"
!define FOLDER64 "$PROGRAMFILES64\Harkvale"
!define DLL "wmp_zimbler.dll"
!define UNINSTALLER "${FOLDER32}\Uninstall.exe"
!define CLASS_ID "{E7C0F450-9B76-4481-B3DF-B3447B383762}"

!define EXIT_CANCELLED 1
!define EXIT_IN_USE 2
!define EXIT_FAILED 3
!define EXIT_NOT_ADMIN 4
!define EXIT_NEWER_INSTALLED 5
!define EXIT_DATA_KEPT 6

!ifdef SIGN
    !uninstfinalize '"${SIGN}" "%1"' = 0
    !finalize '"${SIGN}" "%1"' = 0
!endif
!ifdef UNINSTALLER_COPY
    !uninstfinalize 'cp "%1" "${UNINSTALLER_COPY}"' = 0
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

; The way to the settings window, as the player's menus and its list of plug-ins name it.
!define SETTINGS_ROUTE "open Tools > Options (in the newer players Organize > Options), choose the Plug-ins tab and the Background category, select Harkvale WMP Plugin and click Properties"
!define MUI_WELCOMEPAGE_TEXT "${PRODUCT} sends what you play in Windows Media Player to your Harkvale account, for your listening statistics. Plays that cannot be sent at once are kept on this computer until they can be.$\r$\n$\r$\nYou need a Harkvale account: its user name and password go into the plug-in's settings window, which opens by itself when the player first starts.$\r$\n$\r$\nClose Windows Media Player before you go on. Setup installs the plug-in for every user of this computer and changes nothing else; no restart is needed.$\r$\n$\r$\n$_CLICK"
!define MUI_FINISHPAGE_TEXT "${PRODUCT} is installed.$\r$\n$\r$\nStart Windows Media Player: the Harkvale settings window opens by itself the first time. Enter your Harkvale user name and password there and click Save.$\r$\n$\r$\nTo open it later, ${SETTINGS_ROUTE}."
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
; was there before (its files are kept beside it as <name>.old until the installation ends).
Var Touched32
Var Touched64
Var Had32
Var Had64
Var HadEntry
; 1 when a plug-in that was installed before could not be registered again.
Var RestoreFailed
; The files that could not be put back after a failure, for the message; empty when all were.
Var NotRestored
; What this installation added and could not remove after a failure, for the message.
Var NotRemoved
; 1 once the rollback has run: it runs once, inside the section for the failures it stops at.
Var RolledBack

; --- Shared steps ----------------------------------------------------------------------------

; Shows one step on the progress page, in words. The pages show nothing else: the sections start
; with SetDetailsPrint none, so no command line or file name of NSIS's own scrolls by.
!macro Step TEXT
    SetDetailsPrint both
    DetailPrint "${TEXT}"
    SetDetailsPrint none
!macroend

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
        !insertmacro Step "The plug-in is in use by a running player: nothing was changed."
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

; Copies one installed file of FOLDER to <name>.old beside it; sets the error flag when it could
; not.
!macro KeepFile FOLDER NAME
    ${If} ${FileExists} "${FOLDER}\${NAME}"
        System::Call 'kernel32::CopyFileW(w "${FOLDER}\${NAME}", w "${FOLDER}\${NAME}.old", i 0) i .r0'
        ${IfThen} $0 = 0 ${|} SetErrors ${|}
    ${EndIf}
!macroend

; Deletes the copies BackUp keeps in FOLDER.
!macro DropBackUp FOLDER
    Delete "${FOLDER}\${DLL}.old"
    Delete "${FOLDER}\harkvale.html.old"
    Delete "${FOLDER}\Uninstall.exe.old"
!macroend

; Keeps the installed files of one folder beside them, so a failure can put them back. They stay in
; Program Files, which only administrators can change: in the administrator's own temporary folder
; a program of the same account running without elevation could swap them before the rollback
; copies them back and registers them.
!macro BackUp FOLDER BITS
    StrCpy $Had${BITS} 0
    ${If} ${FileExists} "${FOLDER}\${DLL}"
        StrCpy $Failure "Setup could not keep a copy of the installed files of ${FOLDER}"
        ClearErrors
        !insertmacro KeepFile "${FOLDER}" "${DLL}"
        !insertmacro KeepFile "${FOLDER}" "harkvale.html"
        !insertmacro KeepFile "${FOLDER}" "Uninstall.exe"
        ${If} ${Errors}
            !insertmacro DropBackUp "${FOLDER}"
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
    !insertmacro Step "Copying the plug-in for the ${BITS}-bit player to ${FOLDER}"
    SetOutPath "${FOLDER}"
    File "/oname=${DLL}" "${SOURCE}"
    File "/oname=harkvale.html" "${HELP}"
    !insertmacro Step "Registering the plug-in for the ${BITS}-bit player"
    !insertmacro RegSvr32Bit${BITS} "" "${FOLDER}\${DLL}"
    ${If} $0 <> 0
        StrCpy $Failure "Setup could not register the ${BITS}-bit plug-in (regsvr32 exit code $0)"
        Call RollBack
        Abort
    ${EndIf}
!macroend

; Copies one kept file of FOLDER back; $0 is 0 when it could not, and the file is then named in
; $NotRestored. CopyFiles can report success for a file it could not replace (another program
; holds it open), so the copy is judged by its own result.
!macro RestoreFile FOLDER BITS NAME
    ClearErrors
    System::Call 'kernel32::CopyFileW(w "${FOLDER}\${NAME}.old", w "${FOLDER}\${NAME}", i 0) i .r0'
    ${If} ${Errors}
    ${OrIf} $0 = 0
        StrCpy $0 0
        ${IfThen} $NotRestored != "" ${|} StrCpy $NotRestored "$NotRestored, " ${|}
        StrCpy $NotRestored "$NotRestored${FOLDER}\${NAME}"
        !insertmacro Step "Could not put back ${FOLDER}\${NAME}."
    ${EndIf}
!macroend

; Deletes one file this installation added to FOLDER; when it is still there afterwards, it is
; named in $NotRemoved.
!macro RemoveFile FOLDER NAME
    Delete "${FOLDER}\${NAME}"
    ${If} ${FileExists} "${FOLDER}\${NAME}"
        ${IfThen} $NotRemoved != "" ${|} StrCpy $NotRemoved "$NotRemoved, " ${|}
        StrCpy $NotRemoved "$NotRemoved${FOLDER}\${NAME}"
        !insertmacro Step "Could not remove ${FOLDER}\${NAME}."
    ${EndIf}
!macroend

; Names the class registration of BITS in $NotRemoved when it still points at FOLDER's DLL.
!macro CheckUnregistered FOLDER BITS
    SetRegView ${BITS}
    ReadRegStr $1 HKLM "Software\Classes\CLSID\${CLASS_ID}\InprocServer32" ""
    SetRegView lastused
    ${If} $1 == "${FOLDER}\${DLL}"
        ${IfThen} $NotRemoved != "" ${|} StrCpy $NotRemoved "$NotRemoved, " ${|}
        StrCpy $NotRemoved "$NotRemovedthe ${BITS}-bit plug-in's registration"
        !insertmacro Step "Could not unregister ${FOLDER}\${DLL}."
    ${EndIf}
!macroend

; Puts one folder back as it was: the older plug-in restored and registered again, or what this
; installation added unregistered and removed. What could not be put back is named in
; $NotRestored, $RestoreFailed and $NotRemoved.
!macro RollBackPlugin FOLDER BITS
    ${If} $Touched${BITS} = 1
        ${If} $Had${BITS} = 1
            ; The DLL first, and registered again only when it is the one that was there: regsvr32
            ; would otherwise register the new DLL as if it were the old one.
            !insertmacro RestoreFile "${FOLDER}" ${BITS} "${DLL}"
            ${If} $0 <> 0
                !insertmacro RegSvr32Bit${BITS} "" "${FOLDER}\${DLL}"
                !insertmacro Step "Restored the ${BITS}-bit plug-in that was installed (regsvr32 exit code $0)."
                ${IfThen} $0 <> 0 ${|} StrCpy $RestoreFailed 1 ${|}
            ${EndIf}
            ${If} ${FileExists} "${FOLDER}\harkvale.html.old"
                !insertmacro RestoreFile "${FOLDER}" ${BITS} "harkvale.html"
            ${EndIf}
            ${If} ${FileExists} "${FOLDER}\Uninstall.exe.old"
                !insertmacro RestoreFile "${FOLDER}" ${BITS} "Uninstall.exe"
            ${EndIf}
            !insertmacro DropBackUp "${FOLDER}"
        ${Else}
            ${If} ${FileExists} "${FOLDER}\${DLL}"
                !insertmacro RegSvr32Bit${BITS} "/u" "${FOLDER}\${DLL}"
            ${EndIf}
            !insertmacro CheckUnregistered "${FOLDER}" ${BITS}
            !insertmacro RemoveFile "${FOLDER}" "${DLL}"
            !insertmacro RemoveFile "${FOLDER}" "harkvale.html"
            !insertmacro RemoveFile "${FOLDER}" "Uninstall.exe"
            RMDir "${FOLDER}"
            !insertmacro Step "Removed the ${BITS}-bit plug-in this installation had added."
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
        !insertmacro Step "$Failure."
        ; Out of the folders, which are removed only when no process works in them.
        SetOutPath "$TEMP"
        !insertmacro RollBackPlugin "${FOLDER64}" 64
        !insertmacro RollBackPlugin "${FOLDER32}" 32
        StrCpy $2 ""
        ${IfThen} $NotRemoved != "" ${|} StrCpy $2 ", nor remove $NotRemoved, which it had added" ${|}
        ${If} $NotRestored != ""
            StrCpy $1 ""
            ${IfThen} $RestoreFailed = 1 ${|} StrCpy $1 " nor register the plug-in that was installed before again" ${|}
            MessageBox MB_OK|MB_ICONSTOP "$Failure, and it could not put back the earlier version of $NotRestored$1$2: run the installer of the version you had again." /SD IDOK
        ${ElseIf} $RestoreFailed = 1
            MessageBox MB_OK|MB_ICONSTOP "$Failure, and it could not register the plug-in that was installed before again$2: run its installer again." /SD IDOK
        ${ElseIf} $NotRemoved != ""
            MessageBox MB_OK|MB_ICONSTOP "$Failure, and it could not remove $NotRemoved, which it had added: close the program that holds it and run this installer again." /SD IDOK
        ${Else}
            MessageBox MB_OK|MB_ICONSTOP "$Failure, so it put everything back as it was before." /SD IDOK
        ${EndIf}
    ${EndIf}
FunctionEnd

Section "Install"
    SetDetailsPrint none
    StrCpy $ExitCode ${EXIT_FAILED}
    Call CheckNotInUse
    StrCpy $RestoreFailed 0
    StrCpy $NotRestored ""
    StrCpy $NotRemoved ""
    StrCpy $RolledBack 0
    StrCpy $HadEntry 0
    ReadRegStr $0 HKLM "${UNINSTALL_KEY}" "UninstallString"
    ${IfThen} $0 != "" ${|} StrCpy $HadEntry 1 ${|}

    !insertmacro InstallPlugin "${FOLDER32}" "${PLUGIN32}" 32
    ${If} $Native64 = 1
        !insertmacro InstallPlugin "${FOLDER64}" "${PLUGIN64}" 64
    ${EndIf}

    StrCpy $Failure "Setup could not write its uninstaller ${UNINSTALLER}"
    !insertmacro Step "Adding ${PRODUCT} to Add or Remove Programs"
    ClearErrors
    WriteUninstaller "${UNINSTALLER}"
    ${If} ${Errors}
        Call RollBack
        Abort
    ${EndIf}

    ; The size of what stays: the copies kept for a rollback are deleted at the end.
    ${GetSize} "${FOLDER32}" "/M=*.* /S=0K /G=0" $3 $1 $2
    ${GetSize} "${FOLDER32}" "/M=*.old /S=0K /G=0" $0 $1 $2
    IntOp $3 $3 - $0
    ${If} $Native64 = 1
        ${GetSize} "${FOLDER64}" "/M=*.* /S=0K /G=0" $0 $1 $2
        IntOp $3 $3 + $0
        ${GetSize} "${FOLDER64}" "/M=*.old /S=0K /G=0" $0 $1 $2
        IntOp $3 $3 - $0
    ${EndIf}
    StrCpy $Failure "Setup could not write the uninstall entry"
    ClearErrors
    WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"${UNINSTALLER}"'
    ; Run in place, the uninstaller waits for its work and returns its exit code (un.RunFromCopy).
    WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"${UNINSTALLER}" /S _?=${FOLDER32}'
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
    !insertmacro DropBackUp "${FOLDER32}"
    !insertmacro DropBackUp "${FOLDER64}"
SectionEnd

; Runs when the installation stops: a failure that the section did not stop at itself (a file
; that could not be written) is rolled back here.
Function .onInstFailed
    Call RollBack
    SetErrorLevel $ExitCode
FunctionEnd

; --- Uninstaller -----------------------------------------------------------------------------

; Why the listener's data was not deleted although the listener asked for it; empty otherwise.
Var DataKept
; The listener's profile folder, as the machine's list of profiles names it.
Var ListenerProfile
; The plays the listener's players keep, not yet sent: all of them, and those the service refused.
Var Unsent
Var Refused
; Where the export of the unsent plays goes, a file not there yet; 1 in Export when asked for.
Var ExportFile
Var Export

; Runs a copy of this uninstaller in place of itself and quits with the copy's exit code. Run in
; place from the installed folder (the registered quiet uninstall string does so), the uninstaller
; could not remove its own file, and NSIS's own copy in the administrator's temporary folder would
; return at once, before the work is done, from a folder that the same account without elevation
; can change. So the copy goes into a new folder that only administrators and the system can
; change, runs in place (_?=) there, and is waited for. A running uninstaller holds its own file
; open, so once the copy removed the plug-in, the copy is started once more to delete this file
; and the installed folder as soon as this process has ended (/AFTER=<its process id>).
Function un.RunFromCopy
    ; The folder's access list lets in administrators and the system only, and inherits nothing.
    System::Call 'advapi32::ConvertStringSecurityDescriptorToSecurityDescriptorW(w "D:P(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)", i 1, *p .r1, p 0) i .r0'
    ${If} $0 = 0
        StrCpy $0 ${EXIT_FAILED}
        Goto done
    ${EndIf}
    System::Call '*(i 12, p r1, i 0) p .r2'
    System::Call 'kernel32::GetTickCount() i .r3'
    StrCpy $4 0
    ${Do}
        StrCpy $5 "$WINDIR\Temp\HarkvaleUninstall-$3-$4"
        ; Fails when the name is taken: a folder that someone else made is never used.
        System::Call 'kernel32::CreateDirectoryW(w r5, p r2) i .r0'
        IntOp $4 $4 + 1
        ${IfThen} $0 <> 0 ${|} ${ExitDo} ${|}
    ${LoopUntil} $4 >= 20
    System::Free $2
    System::Call 'kernel32::LocalFree(p r1)'
    ${If} $0 = 0
        StrCpy $0 ${EXIT_FAILED}
        Goto done
    ${EndIf}
    System::Call 'kernel32::CopyFileW(w "$EXEPATH", w "$5\Uninstall.exe", i 1) i .r0'
    ${If} $0 = 0
        RMDir "$5"
        StrCpy $0 ${EXIT_FAILED}
        Goto done
    ${EndIf}
    ${GetParameters} $1
    ; Out of the installed folder, which the copy removes.
    SetOutPath "$5"
    ClearErrors
    ExecWait '"$5\Uninstall.exe" $1 _?=${FOLDER32}' $0
    ${IfThen} ${Errors} ${|} StrCpy $0 ${EXIT_FAILED} ${|}
    ReadRegStr $1 HKLM "${UNINSTALL_KEY}" "UninstallString"
    ${If} $1 == ""
        System::Call 'kernel32::GetCurrentProcessId() i .r1'
        Exec '"$5\Uninstall.exe" /AFTER=$1 _?=${FOLDER32}'
    ${Else}
        Delete "$5\Uninstall.exe"
        RMDir "$5"
    ${EndIf}
    done:
    SetErrorLevel $0
    Quit
FunctionEnd

; The copy started with /AFTER=<process id>: once that process (the uninstaller in the installed
; folder) has ended, deletes its file and the installed folder. This copy and its folder go when
; Windows next starts, as NSIS's own copy does.
Function un.RemoveAfter
    System::Call 'kernel32::OpenProcess(i 0x00100000, i 0, i r1) p .r2'
    ${If} $2 <> 0
        System::Call 'kernel32::WaitForSingleObject(p r2, i 60000)'
        System::Call 'kernel32::CloseHandle(p r2)'
    ${EndIf}
    Delete "${UNINSTALLER}"
    RMDir "${FOLDER32}"
    Delete /REBOOTOK "$EXEPATH"
    RMDir /REBOOTOK "$EXEDIR"
    SetErrorLevel 0
    Quit
FunctionEnd

Function un.onInit
    !insertmacro Preconditions
    ; Earlier installers put the 64-bit plug-in on ARM64 Windows too: it goes as well.
    ${IfThen} ${RunningX64} ${|} StrCpy $Native64 1 ${|}
    ${GetParameters} $0
    ClearErrors
    ${GetOptions} $0 "/AFTER=" $1
    ${IfNot} ${Errors}
    ${AndIf} $EXEDIR != "${FOLDER32}"
        Call un.RemoveAfter
    ${EndIf}
    ${IfThen} $EXEDIR == "${FOLDER32}" ${|} Call un.RunFromCopy ${|}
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
        !insertmacro Step "Removing the plug-in of the ${BITS}-bit player from ${FOLDER}"
        !insertmacro RegSvr32Bit${BITS} "/u" "${FOLDER}\${DLL}"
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
; data folder. That folder is found from the profile folder the machine's ProfileList names for
; the SID, which only administrators can change, never from the listener's own Shell Folders,
; which the listener could point at another account's folder. Leaves $5 empty when any of it
; cannot be found: the uninstaller then deletes nobody's data.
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
    ; The native view: on 64-bit Windows the 32-bit one need not hold the profiles.
    ${IfThen} ${RunningX64} ${|} SetRegView 64 ${|}
    ReadRegStr $7 HKLM "Software\Microsoft\Windows NT\CurrentVersion\ProfileList\$9" "ProfileImagePath"
    SetRegView 32
    ${IfThen} $7 == "" ${|} Return ${|}
    ExpandEnvStrings $7 $7
    StrCpy $ListenerProfile $7
    ${If} ${AtLeastWinVista}
        StrCpy $7 "$7\AppData\Local"
    ${Else}
        StrCpy $7 "$7\Local Settings\Application Data"
    ${EndIf}
    StrCpy $5 $8
    StrCpy $6 $9
FunctionEnd

; Sets $R1 to the first folder on the way to the folder $R0, from the drive's root down to $R0
; itself, that is a reparse point (a junction or a symbolic link): a deletion through it would
; reach whatever folder it leads to. $R1 is $R0 when $R0 is not a path on a drive, and empty when
; no folder on the way is one. Folders that do not exist are passed over.
Function un.FindReparsePoint
    StrCpy $R1 $R0
    StrCpy $R2 $R0 2 1
    ${IfThen} $R2 != ":\" ${|} Return ${|}
    StrCpy $R1 ""
    StrLen $R3 $R0
    StrCpy $R2 3
    ${Do}
        StrCpy $R4 $R0 1 $R2
        ${If} $R4 == "\"
        ${OrIf} $R2 = $R3
            StrCpy $R5 $R0 $R2
            System::Call "kernel32::GetFileAttributesW(w R5) i .R6"
            ; FILE_ATTRIBUTE_REPARSE_POINT
            IntOp $R7 $R6 & 0x400
            ${If} $R6 <> -1
            ${AndIf} $R7 <> 0
                StrCpy $R1 $R5
                Return
            ${EndIf}
        ${EndIf}
        IntOp $R2 $R2 + 1
    ${LoopUntil} $R2 > $R3
FunctionEnd

; Deletes the listener's own data: the plug-in's files in the listener's Harkvale folder (the
; 64-bit player's in x64 inside it) and the listener's settings, unless a folder on the way is a
; link; $DataKept then says why nothing was deleted.
Function un.DeleteListenerData
    StrCpy $R0 "$7\Harkvale\x64"
    Call un.FindReparsePoint
    ${If} $R1 != ""
        StrCpy $DataKept "$R1 is a link to another folder (a junction or a symbolic link), so nothing was deleted in $7\Harkvale: the Harkvale settings, unsent plays and log of $5 stay."
        Return
    ${EndIf}
    !insertmacro DeleteListenerFiles "$7\Harkvale\x64"
    RMDir "$7\Harkvale\x64"
    !insertmacro DeleteListenerFiles "$7\Harkvale"
    RMDir "$7\Harkvale"
    DeleteRegKey HKU "$6\${SETTINGS_KEY}"
    DeleteRegKey /ifempty HKU "$6\Software\Harkvale"
    !insertmacro Step "Deleted the Harkvale settings in the registry, and the folder of unsent plays and log:"
    !insertmacro Step "$7\Harkvale"
FunctionEnd

; Adds the plays kept in FOLDER to $Unsent and those set aside there to $Refused: a cache record
; is 803 bytes, and refused.txt holds one play a line, ended by CR LF.
!macro CountPlays FOLDER
    ClearErrors
    FileOpen $0 "${FOLDER}\harkvale.99.cache" r
    ${IfNot} ${Errors}
        FileSeek $0 0 END $1
        FileClose $0
        IntOp $1 $1 / 803
        IntOp $Unsent $Unsent + $1
    ${EndIf}
    ClearErrors
    FileOpen $0 "${FOLDER}\refused.txt" r
    ${IfNot} ${Errors}
        ${Do}
            ; A line longer than NSIS reads at once comes in pieces: only its end counts.
            FileRead $0 $1
            ${IfThen} ${Errors} ${|} ${ExitDo} ${|}
            StrCpy $2 $1 "" -2
            ${If} $2 == "$\r$\n"
            ${AndIf} $1 != "$\r$\n"
                IntOp $Refused $Refused + 1
            ${EndIf}
        ${Loop}
        FileClose $0
    ${EndIf}
!macroend

; Counts the listener's unsent plays and chooses the export's file: on the listener's desktop,
; under a name not taken yet.
Function un.FindUnsentPlays
    StrCpy $Unsent 0
    StrCpy $Refused 0
    !insertmacro CountPlays "$7\Harkvale"
    !insertmacro CountPlays "$7\Harkvale\x64"
    IntOp $Unsent $Unsent + $Refused
    StrCpy $0 "$ListenerProfile\Desktop"
    ${IfNot} ${FileExists} "$0\*.*"
        StrCpy $0 $ListenerProfile
    ${EndIf}
    StrCpy $ExportFile "$0\Harkvale unsent plays.txt"
    StrCpy $1 1
    ${Do}
        ${IfNot} ${FileExists} $ExportFile
        ${AndIfNot} ${FileExists} "$ExportFile.tmp"
            ${ExitDo}
        ${EndIf}
        IntOp $1 $1 + 1
        StrCpy $ExportFile "$0\Harkvale unsent plays $1.txt"
    ${Loop}
FunctionEnd

; Writes the listener's unsent plays to $ExportFile with the plug-in's own export (the one of its
; settings window), before anything is deleted. The uninstaller runs as an administrator in a
; folder the listener can change: nothing is read or written through a link there, and the file
; is created new. When it could not be written, $DataKept says so, and nothing is deleted.
Function un.ExportUnsentPlays
    ${ForEach} $R9 0 4 + 1
        ${Select} $R9
            ${Case} 0
                StrCpy $R0 "$7\Harkvale\harkvale.99.cache"
            ${Case} 1
                StrCpy $R0 "$7\Harkvale\refused.txt"
            ${Case} 2
                StrCpy $R0 "$7\Harkvale\x64\harkvale.99.cache"
            ${Case} 3
                StrCpy $R0 "$7\Harkvale\x64\refused.txt"
            ${CaseElse}
                StrCpy $R0 $ExportFile
        ${EndSelect}
        Call un.FindReparsePoint
        ${If} $R1 != ""
            StrCpy $DataKept "$R1 is a link to another file or folder (a junction or a symbolic link), so the unsent plays were not exported and nothing was deleted in $7\Harkvale: the Harkvale settings, unsent plays and log of $5 stay."
            Return
        ${EndIf}
    ${Next}
    !insertmacro Step "Exporting the unsent plays to"
    !insertmacro Step "$ExportFile"
    ; The 32-bit plug-in reads the 64-bit player's plays too.
    ${If} ${RunningX64}
        StrCpy $0 "$WINDIR\SysWOW64\rundll32.exe"
    ${Else}
        StrCpy $0 "$SYSDIR\rundll32.exe"
    ${EndIf}
    ExecWait '"$0" "${FOLDER32}\${DLL}",ExportUnsentPlays "$7\Harkvale" "$ExportFile"'
    ${IfNot} ${FileExists} $ExportFile
        StrCpy $DataKept "The unsent plays could not be exported to$\r$\n$ExportFile$\r$\nso nothing was deleted in $7\Harkvale: the Harkvale settings, unsent plays and log of $5 stay."
    ${EndIf}
FunctionEnd

; Asks whether to delete the listener's data ($4 = 1) and, when unsent plays would go with it, to
; export them first ($Export = 1); Cancel ends the uninstallation with nothing removed.
Function un.AskDeleteData
    ; Each path on a line of its own, so that none breaks across lines.
    StrCpy $1 "Windows account: $5$\r$\nSettings: in the registry, under$\r$\nHKEY_CURRENT_USER\${SETTINGS_KEY}$\r$\nUnsent plays and log: in the folder$\r$\n$7\Harkvale$\r$\n$\r$\n"
    StrCpy $2 "Cancel: stop; nothing is removed.$\r$\n$\r$\nOther accounts on this computer keep theirs."
    ${If} $Unsent = 0
        MessageBox MB_YESNOCANCEL|MB_ICONQUESTION|MB_DEFBUTTON2 \
            "Delete your Harkvale data too? No plays are waiting to be sent.$\r$\n$\r$\n$1Yes: delete it.$\r$\nNo: keep it for a later installation.$\r$\n$2" \
            /SD IDNO IDYES delete IDNO keep
        Goto cancel
    ${EndIf}
    ${If} $Unsent = 1
        StrCpy $0 "One play has not reached your Harkvale account yet"
        ${IfThen} $Refused = 1 ${|} StrCpy $0 "$0 (the service refused it)" ${|}
    ${Else}
        StrCpy $0 "$Unsent plays have not reached your Harkvale account yet"
        ${If} $Refused = $Unsent
            StrCpy $0 "$0 (the service refused them)"
        ${ElseIf} $Refused > 0
            StrCpy $0 "$0 ($Refused of them refused by the service)"
        ${EndIf}
    ${EndIf}
    MessageBox MB_YESNOCANCEL|MB_ICONEXCLAMATION|MB_DEFBUTTON2 \
        "$0. Deleted with your Harkvale data, they never will.$\r$\n$\r$\n$1Yes: first export the plays (as Export unsent plays... in the settings window does) to$\r$\n$ExportFile$\r$\nthen delete the data.$\r$\nNo: keep the data and the plays for a later installation.$\r$\n$2" \
        /SD IDNO IDYES export IDNO keep
    cancel:
    !insertmacro Step "Cancelled: nothing was removed."
    SetErrorLevel ${EXIT_CANCELLED}
    Quit
    export:
    StrCpy $Export 1
    delete:
    StrCpy $4 1
    keep:
FunctionEnd

Section "Uninstall"
    SetDetailsPrint none
    Call un.CheckNotInUse
    StrCpy $DataKept ""
    StrCpy $Export 0
    Call un.FindListener
    ; /DELETEDATA answers the question with Yes, unsent plays and all (for silent mode, which
    ; otherwise answers No).
    StrCpy $4 0
    ${GetParameters} $0
    ClearErrors
    ${GetOptions} $0 "/DELETEDATA" $1
    ${IfNot} ${Errors}
        StrCpy $4 1
    ${ElseIf} $5 == ""
        MessageBox MB_OK|MB_ICONINFORMATION \
            "The uninstaller could not find the Windows account logged on to this session, so it deletes no Harkvale settings, unsent plays or log: every account keeps its own." \
            /SD IDOK
    ${Else}
        Call un.FindUnsentPlays
        Call un.AskDeleteData
    ${EndIf}
    ${If} $4 = 1
    ${AndIf} $5 == ""
        StrCpy $DataKept "The uninstaller could not find the Windows account logged on to this session, so it deleted no Harkvale settings, unsent plays or log."
    ${EndIf}
    ; While the plug-in is still there to write it.
    ${If} $Export = 1
        Call un.ExportUnsentPlays
        ${IfThen} $DataKept != "" ${|} StrCpy $4 0 ${|}
    ${EndIf}

    !insertmacro UninstallPlugin "${FOLDER32}" 32
    ${If} $Native64 = 1
        !insertmacro UninstallPlugin "${FOLDER64}" 64
    ${EndIf}
    ${If} $4 = 1
    ${AndIf} $5 != ""
        Call un.DeleteListenerData
    ${EndIf}
    DeleteRegKey HKLM "${UNINSTALL_KEY}"
    Delete "${UNINSTALLER}"
    RMDir "${FOLDER32}"
    ${If} $Native64 = 1
        RMDir "${FOLDER64}"
    ${EndIf}
    ${If} $DataKept != ""
        !insertmacro Step "$DataKept"
        MessageBox MB_OK|MB_ICONEXCLAMATION "$DataKept" /SD IDOK
        SetErrorLevel ${EXIT_DATA_KEPT}
    ${EndIf}
SectionEnd
