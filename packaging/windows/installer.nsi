; The Windows installer of the Zarvelo Codex bridge, built by
; scripts/release with makensis:
;
;   makensis -INPUTCHARSET UTF8 -DVERSION=1.5.0 -DHOST=zarvelo_codex_bridge.exe
;            -DSETUP=zarvelo_codex_bridge_setup.exe -DOUTFILE=setup.exe [-DSIGN=command] installer.nsi
;
; The setup tool does the installing and the registering with the browsers,
; so that there is one implementation of both: this script only carries the
; two executables, keeps a copy of the tool and the uninstaller in the
; install directory, and writes the entry in the list of installed apps.
;
; By default it installs for the current user and needs no administrator:
; everything goes below the user's profile and HKEY_CURRENT_USER (/CurrentUser
; says so explicitly). /AllUsers installs into %ProgramFiles% and registers
; below HKEY_LOCAL_MACHINE, asking for administrator rights when the process
; has none; so does a run as LocalSystem without either switch, as fleet
; tools run installers, since that account's profile is no user's.

!ifndef VERSION | HOST | SETUP | OUTFILE
  !error "give VERSION, HOST, SETUP and OUTFILE with -D"
!endif

Unicode true
Target amd64-unicode
RequestExecutionLevel user
ManifestDPIAware true
SetCompressor /SOLID lzma
; File would store each file's time, and the installer's bytes would differ
; between two checkouts of the same commit.
SetDateSave off
CRCCheck on

Name "Zarvelo Codex bridge"
OutFile "${OUTFILE}"
BrandingText "Zarvelo Codex bridge ${VERSION}"
ShowInstDetails show
ShowUninstDetails show

; Self-update shows its version here too (src/update/installation.h).
!define APPS "Software\Microsoft\Windows\CurrentVersion\Uninstall"
!define ENTRY "${APPS}\ZarveloCodexBridge"
!define TOOL "zarvelo_codex_bridge_setup.exe"
!define UNINSTALLER "uninstall.exe"
; The account whose runs install for all users by default. A test build
; names another to take that path without being it.
!ifndef SYSTEM_SID
  !define SYSTEM_SID "S-1-5-18"
!endif

!ifdef SIGN
  !finalize '"${SIGN}" "%1"' = 0
  !uninstfinalize '"${SIGN}" "%1"' = 0
!endif

!include MUI2.nsh
!include LogicLib.nsh
!include FileFunc.nsh

Var allUsers     ; 1: for all users, 0: for the current user
Var parameters   ; the command line's switches, without _?=
Var welcomeText

!define MUI_WELCOMEPAGE_TEXT "$welcomeText"
!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_INSTFILES
!define MUI_FINISHPAGE_TEXT "$(finished)"
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES

; Windows picks the user's language; English for every other.
!insertmacro MUI_LANGUAGE "English"
!insertmacro MUI_LANGUAGE "SimpChinese"

LangString welcome ${LANG_ENGLISH} "This installs the Zarvelo Codex bridge ${VERSION} for you alone, without administrator rights, and registers it with Google Chrome, Microsoft Edge, Chromium and Brave.$\r$\n$\r$\nA version installed before is replaced; your bridge-config.json is kept."
LangString welcome ${LANG_SIMPCHINESE} "将为当前用户安装 Zarvelo Codex 桥接 ${VERSION}（无需管理员权限），并注册到 Google Chrome、Microsoft Edge、Chromium 和 Brave。$\r$\n$\r$\n已安装的旧版本会被替换，您的 bridge-config.json 会保留。"
LangString welcomeAllUsers ${LANG_ENGLISH} "This installs the Zarvelo Codex bridge ${VERSION} for all users of this computer into $INSTDIR, and registers it with Google Chrome, Microsoft Edge, Chromium and Brave. It needs administrator rights.$\r$\n$\r$\nA version installed before is replaced; a newer installer updates it."
LangString welcomeAllUsers ${LANG_SIMPCHINESE} "将为此计算机的所有用户安装 Zarvelo Codex 桥接 ${VERSION} 到 $INSTDIR，并注册到 Google Chrome、Microsoft Edge、Chromium 和 Brave。需要管理员权限。$\r$\n$\r$\n已安装的旧版本会被替换；更新请运行更新的安装程序。"
LangString bothScopes ${LANG_ENGLISH} "Give /AllUsers or /CurrentUser, not both."
LangString bothScopes ${LANG_SIMPCHINESE} "请只指定 /AllUsers 或 /CurrentUser 之一。"
LangString noAdministrator ${LANG_ENGLISH} "Installing or removing the bridge for all users needs administrator rights."
LangString noAdministrator ${LANG_SIMPCHINESE} "为所有用户安装或卸载桥接需要管理员权限。"
LangString finished ${LANG_ENGLISH} "The bridge is installed. Restart your browser if the extension does not find it."
LangString finished ${LANG_SIMPCHINESE} "桥接已安装。如果扩展找不到它，请重新启动浏览器。"
LangString relativeRoot ${LANG_ENGLISH} "ZARVELO_CODEX_INSTALL_ROOT must be an absolute path: $INSTDIR"
LangString relativeRoot ${LANG_SIMPCHINESE} "ZARVELO_CODEX_INSTALL_ROOT 必须是绝对路径：$INSTDIR"
LangString installFailed ${LANG_ENGLISH} "The bridge could not be installed; the details list says why."
LangString installFailed ${LANG_SIMPCHINESE} "无法安装桥接，原因见详细信息。"
LangString uninstallFailed ${LANG_ENGLISH} "The bridge could not be removed completely; the details list says what is left."
LangString uninstallFailed ${LANG_SIMPCHINESE} "无法完全卸载桥接，剩余内容见详细信息。"

VIProductVersion "${VERSION}.0"
VIFileVersion "${VERSION}.0"
VIAddVersionKey /LANG=${LANG_ENGLISH} "CompanyName" "Zarvelo"
VIAddVersionKey /LANG=${LANG_ENGLISH} "FileDescription" "Zarvelo Codex bridge installer"
VIAddVersionKey /LANG=${LANG_ENGLISH} "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "ProductName" "Zarvelo Codex bridge"
VIAddVersionKey /LANG=${LANG_ENGLISH} "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "LegalCopyright" "Zarvelo"

; $parameters: the switches of this run, without the uninstaller's _?=,
; which must stay last.
!macro readParameters
  ${GetParameters} $parameters
  StrLen $R2 $parameters
  StrCpy $R1 0
  ${DoWhile} $R1 < $R2
    StrCpy $R3 $parameters 3 $R1
    ${If} $R3 == "_?="
      StrCpy $parameters $parameters $R1
      ${Break}
    ${EndIf}
    IntOp $R1 $R1 + 1
  ${Loop}
!macroend

; Whether this process runs as `sid`, in $R0: 1 or 0.
!macro runsAs sid
  StrCpy $R0 0
  System::Call 'kernel32::GetCurrentProcess() p .R1'
  System::Call 'advapi32::OpenProcessToken(p R1, i 8, *p .R2) i .R3'
  ${If} $R3 != 0
    System::Call 'advapi32::GetTokenInformation(p R2, i 1, p 0, i 0, *i .R4)'
    System::Alloc $R4
    Pop $R5
    System::Call 'advapi32::GetTokenInformation(p R2, i 1, p R5, i R4, *i .R4) i .R3'
    ${If} $R3 != 0
      System::Call '*$R5(p .R6)'
      System::Call 'advapi32::ConvertSidToStringSidW(p R6, *p .R7) i .R3'
      ${If} $R3 != 0
        System::Call '*$R7(&w256 .R8)'
        System::Call 'kernel32::LocalFree(p R7)'
        ${If} $R8 == "${sid}"
          StrCpy $R0 1
        ${EndIf}
      ${EndIf}
    ${EndIf}
    System::Free $R5
    System::Call 'kernel32::CloseHandle(p R2)'
  ${EndIf}
!macroend

; Without administrator rights, runs this program once more with them, the
; user asked by Windows, waits for it and ends with its exit status. A run
; that was given them and still lacks them stops there. `last` ends the
; new command line.
!macro askForAdministrator last
  UserInfo::GetAccountType
  Pop $R0
  ${If} $R0 != "Admin"
    ClearErrors
    ${GetOptions} $parameters "/Elevated" $R1
    ${IfNot} ${Errors}
      MessageBox MB_ICONSTOP "$(noAdministrator)" /SD IDOK
      SetErrorLevel 5
      Quit
    ${EndIf}
    StrCpy $R1 "$parameters /Elevated${last}"
    ; SHELLEXECUTEINFOW, laid out by hand (the System plugin packs its
    ; members): SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC, the "runas" verb.
    System::Call '*(i 112, i 0x140, p $HWNDPARENT, w "runas", w "$EXEPATH", w "$R1", p 0, i 1, i 0, p 0, p 0, p 0, p 0, i 0, i 0, p 0, p 0) p .R2'
    System::Call 'shell32::ShellExecuteExW(p R2) i .R3 ?e'
    Pop $R4
    ${If} $R3 == 0
      System::Free $R2
      MessageBox MB_ICONSTOP "$(noAdministrator) ($R4)" /SD IDOK
      SetErrorLevel 5
      Quit
    ${EndIf}
    IntPtrOp $R5 $R2 + 104
    System::Call '*$R5(p .R6)'
    System::Free $R2
    System::Call 'kernel32::WaitForSingleObject(p R6, i -1)'
    StrCpy $R7 2
    System::Call 'kernel32::GetExitCodeProcess(p R6, *i .R7)'
    System::Call 'kernel32::CloseHandle(p R6)'
    SetErrorLevel $R7
    Quit
  ${EndIf}
!macroend

; The scope from the switches (case does not matter, as with every NSIS
; switch), else all users for LocalSystem, else the current user.
Function chooseScope
  StrCpy $allUsers 0
  ClearErrors
  ${GetOptions} $parameters "/AllUsers" $0
  ${IfNot} ${Errors}
    StrCpy $allUsers 1
  ${EndIf}
  ClearErrors
  ${GetOptions} $parameters "/CurrentUser" $0
  ${IfNot} ${Errors}
    ${If} $allUsers == 1
      MessageBox MB_ICONSTOP "$(bothScopes)" /SD IDOK
      SetErrorLevel 2
      Quit
    ${EndIf}
    Return
  ${EndIf}
  ${If} $allUsers == 0
    !insertmacro runsAs "${SYSTEM_SID}"
    StrCpy $allUsers $R0
  ${EndIf}
FunctionEnd

; For one user the directory self-update uses (src/update/installation.cpp),
; whatever /D says: an update would not find the host anywhere else. For
; all users the one the setup tool's --all-users uses.
Function .onInit
  !insertmacro readParameters
  Call chooseScope
  ${If} $allUsers == 1
    StrCpy $INSTDIR "$PROGRAMFILES64\Zarvelo\CodexBridge"
    !insertmacro askForAdministrator ""
    SetShellVarContext all
    SetRegView 64
    StrCpy $welcomeText "$(welcomeAllUsers)"
    Return
  ${EndIf}
  StrCpy $welcomeText "$(welcome)"
  ReadEnvStr $INSTDIR ZARVELO_CODEX_INSTALL_ROOT
  ${If} $INSTDIR == ""
    ReadEnvStr $0 LOCALAPPDATA
    ${If} $0 == ""
      ReadEnvStr $0 USERPROFILE
      StrCpy $0 "$0\AppData\Local"
    ${EndIf}
    StrCpy $INSTDIR "$0\Zarvelo\CodexBridge"
  ${EndIf}
  StrCpy $0 $INSTDIR 2 1
  StrCpy $1 $INSTDIR 2
  ${If} $0 != ":\"
  ${AndIf} $1 != "\\"
    MessageBox MB_ICONSTOP "$(relativeRoot)" /SD IDOK
    SetErrorLevel 2
    Quit
  ${EndIf}
FunctionEnd

Section
  ; The tool puts the host in place under its digest's name, writes the
  ; manifest and registers it; on failure it puts back what it changed.
  InitPluginsDir
  File "/oname=$PLUGINSDIR\zarvelo_codex_bridge.exe" "${HOST}"
  File "/oname=$PLUGINSDIR\${TOOL}" "${SETUP}"
  ${If} $allUsers == 1
    StrCpy $1 " --all-users"
  ${Else}
    StrCpy $1 ""
  ${EndIf}
  nsExec::ExecToLog '"$PLUGINSDIR\${TOOL}" install$1 --host "$PLUGINSDIR\zarvelo_codex_bridge.exe"'
  Pop $0
  ; For all users the tool and this script must agree on the directory, or
  ; the uninstaller would leave the installation behind.
  ${If} $0 == 0
  ${AndIf} $allUsers == 1
  ${AndIfNot} ${FileExists} "$INSTDIR\com.zarvelo.codex_bridge.json"
    DetailPrint "${TOOL} install did not install into $INSTDIR"
    StrCpy $0 1
  ${EndIf}
  ${If} $0 != 0
    DetailPrint "${TOOL} install: $0"
    MessageBox MB_ICONSTOP "$(installFailed)" /SD IDOK
    SetErrorLevel 2
    Abort
  ${EndIf}

  ; The tool stays for "doctor" and for the uninstaller.
  SetOutPath $INSTDIR
  File "/oname=${TOOL}" "${SETUP}"
  WriteUninstaller "$INSTDIR\${UNINSTALLER}"

  ; Whether the list of apps (the user's, or the machine's: SHCTX) had a key
  ; yet: the uninstaller removes it only where an installer of this product
  ; made it. An earlier install's answer stands.
  ReadRegDWORD $0 SHCTX "${ENTRY}" "MadeAppsKey"
  ${If} $0 != 1
    ClearErrors
    EnumRegKey $1 SHCTX "${APPS}" 0
    StrCpy $0 0
    ${If} ${Errors}
      StrCpy $0 1
    ${EndIf}
  ${EndIf}
  WriteRegStr SHCTX "${ENTRY}" "DisplayName" "Zarvelo Codex bridge"
  WriteRegStr SHCTX "${ENTRY}" "DisplayVersion" "${VERSION}"
  WriteRegStr SHCTX "${ENTRY}" "Publisher" "Zarvelo"
  WriteRegStr SHCTX "${ENTRY}" "InstallLocation" "$INSTDIR"
  WriteRegStr SHCTX "${ENTRY}" "UninstallString" '"$INSTDIR\${UNINSTALLER}" _?=$INSTDIR'
  WriteRegStr SHCTX "${ENTRY}" "QuietUninstallString" '"$INSTDIR\${UNINSTALLER}" /S _?=$INSTDIR'
  WriteRegDWORD SHCTX "${ENTRY}" "NoModify" 1
  WriteRegDWORD SHCTX "${ENTRY}" "NoRepair" 1
  WriteRegDWORD SHCTX "${ENTRY}" "MadeAppsKey" $0
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD SHCTX "${ENTRY}" "EstimatedSize" $0
SectionEnd

; Deletes the key `name` below SHCTX when it holds no value and no subkey.
!macro removeEmptyKey name
  EnumRegKey $0 SHCTX "${name}" 0
  EnumRegValue $1 SHCTX "${name}" 0
  ${If} $0 == ""
  ${AndIf} $1 == ""
    DeleteRegKey /ifempty SHCTX "${name}"
  ${EndIf}
!macroend

; An uninstaller in the directory that the machine's list of apps names
; removes the installation for all users.
Function un.onInit
  !insertmacro readParameters
  StrCpy $allUsers 0
  SetRegView 64
  ReadRegStr $0 HKLM "${ENTRY}" "InstallLocation"
  SetRegView lastused
  ${If} $0 != ""
  ${AndIf} $0 == $INSTDIR
    StrCpy $allUsers 1
    !insertmacro askForAdministrator " _?=$INSTDIR"
    SetShellVarContext all
    SetRegView 64
  ${EndIf}
FunctionEnd

Section "Uninstall"
  ; The tool removes what install made, by its own rules: the registrations
  ; that name this manifest, the manifest, the builds and their temporary
  ; files, the diagnostic log. Not the user's bridge-config.json. For one
  ; user it is told the directory this uninstaller lives in.
  ${If} $allUsers == 1
    StrCpy $1 " --all-users"
  ${Else}
    System::Call 'kernel32::SetEnvironmentVariable(t "ZARVELO_CODEX_INSTALL_ROOT", t "$INSTDIR") i'
    StrCpy $1 ""
  ${EndIf}
  nsExec::ExecToLog '"$INSTDIR\${TOOL}" uninstall$1'
  Pop $0
  ${If} $0 != 0
    DetailPrint "${TOOL} uninstall: $0"
    MessageBox MB_ICONSTOP "$(uninstallFailed)" /SD IDOK
    SetErrorLevel 2
    Abort
  ${EndIf}
  Delete "$INSTDIR\${TOOL}"
  ReadRegDWORD $3 SHCTX "${ENTRY}" "MadeAppsKey"
  DeleteRegKey SHCTX "${ENTRY}"
  ${If} $3 == 1
    !insertmacro removeEmptyKey "${APPS}"
  ${EndIf}
SectionEnd

; The entry runs this uninstaller where it is (_?=): the copy that NSIS
; would otherwise run from %TEMP% would stay there, as Windows deletes it at
; the next boot only for an administrator. A running program cannot delete
; its own file, so a batch file does it once this process has gone, then
; removes the install directory and, above the default one, the product's
; Zarvelo folder, each only when empty (the user's bridge-config.json
; stays), and last itself. The paths reach it in its environment, quoted
; where it expands them, so that no character of theirs is read as a command.
Function un.onUninstSuccess
  StrCpy $0 $INSTDIR
  ${GetParent} "$INSTDIR" $1
  ${GetFileName} "$INSTDIR" $2
  ${GetFileName} "$1" $3
  ${If} $2 == "CodexBridge"
  ${AndIf} $3 == "Zarvelo"
    StrCpy $0 $1
  ${EndIf}
  System::Call 'kernel32::SetEnvironmentVariable(t "ZCB_UNINSTALLER", t "$INSTDIR\${UNINSTALLER}") i'
  System::Call 'kernel32::SetEnvironmentVariable(t "ZCB_INSTALL_DIR", t "$INSTDIR") i'
  System::Call 'kernel32::SetEnvironmentVariable(t "ZCB_PRODUCT_DIR", t "$0") i'

  GetTempFileName $1
  Delete $1
  StrCpy $1 "$1.cmd"
  FileOpen $2 $1 w
  FileWrite $2 "@echo off$\r$\n"
  FileWrite $2 "set tries=0$\r$\n"
  FileWrite $2 ":wait$\r$\n"
  FileWrite $2 'del /f /q "%ZCB_UNINSTALLER%" >nul 2>&1$\r$\n'
  FileWrite $2 'if not exist "%ZCB_UNINSTALLER%" goto gone$\r$\n'
  FileWrite $2 "set /a tries+=1$\r$\n"
  FileWrite $2 "if %tries% geq 30 goto gone$\r$\n"
  FileWrite $2 "ping -n 2 127.0.0.1 >nul$\r$\n"
  FileWrite $2 "goto wait$\r$\n"
  FileWrite $2 ":gone$\r$\n"
  FileWrite $2 'rmdir "%ZCB_INSTALL_DIR%" >nul 2>&1$\r$\n'
  FileWrite $2 'rmdir "%ZCB_PRODUCT_DIR%" >nul 2>&1$\r$\n'
  FileWrite $2 'del "%~f0"$\r$\n'
  FileClose $2
  SetOutPath $TEMP
  ExecShell "" "$SYSDIR\cmd.exe" '/d /q /c "$1"' SW_HIDE
FunctionEnd
