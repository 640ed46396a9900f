; The per-user Windows installer of the Zarvelo Codex bridge, built by
; scripts/release with makensis:
;
;   makensis -INPUTCHARSET UTF8 -DVERSION=1.5.0 -DHOST=zarvelo_codex_bridge.exe
;            -DSETUP=zarvelo_codex_bridge_setup.exe -DOUTFILE=setup.exe [-DSIGN=command] installer.nsi
;
; The setup tool does the installing and the registering with the browsers,
; so that there is one implementation of both: this script only carries the
; two executables, keeps a copy of the tool and the uninstaller in the
; install directory, and writes the entry in the user's list of installed
; apps. It needs no administrator: everything goes below the user's profile
; and HKEY_CURRENT_USER.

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

!ifdef SIGN
  !finalize '"${SIGN}" "%1"' = 0
  !uninstfinalize '"${SIGN}" "%1"' = 0
!endif

!include MUI2.nsh
!include LogicLib.nsh
!include FileFunc.nsh

!define MUI_WELCOMEPAGE_TEXT "$(welcome)"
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

; The directory self-update uses (src/update/installation.cpp), whatever /D
; says: an update would not find the host anywhere else.
Function .onInit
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
  nsExec::ExecToLog '"$PLUGINSDIR\${TOOL}" install --host "$PLUGINSDIR\zarvelo_codex_bridge.exe"'
  Pop $0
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

  ; Whether the user's list of apps had a key yet: the uninstaller removes it
  ; only where an installer of this product made it. An earlier install's
  ; answer stands.
  ReadRegDWORD $0 HKCU "${ENTRY}" "MadeAppsKey"
  ${If} $0 != 1
    ClearErrors
    EnumRegKey $1 HKCU "${APPS}" 0
    StrCpy $0 0
    ${If} ${Errors}
      StrCpy $0 1
    ${EndIf}
  ${EndIf}
  WriteRegStr HKCU "${ENTRY}" "DisplayName" "Zarvelo Codex bridge"
  WriteRegStr HKCU "${ENTRY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${ENTRY}" "Publisher" "Zarvelo"
  WriteRegStr HKCU "${ENTRY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${ENTRY}" "UninstallString" '"$INSTDIR\${UNINSTALLER}" _?=$INSTDIR'
  WriteRegStr HKCU "${ENTRY}" "QuietUninstallString" '"$INSTDIR\${UNINSTALLER}" /S _?=$INSTDIR'
  WriteRegDWORD HKCU "${ENTRY}" "NoModify" 1
  WriteRegDWORD HKCU "${ENTRY}" "NoRepair" 1
  WriteRegDWORD HKCU "${ENTRY}" "MadeAppsKey" $0
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKCU "${ENTRY}" "EstimatedSize" $0
SectionEnd

; Deletes the key `name` below HKEY_CURRENT_USER when it holds no value and
; no subkey.
!macro removeEmptyKey name
  EnumRegKey $0 HKCU "${name}" 0
  EnumRegValue $1 HKCU "${name}" 0
  ${If} $0 == ""
  ${AndIf} $1 == ""
    DeleteRegKey /ifempty HKCU "${name}"
  ${EndIf}
!macroend

Section "Uninstall"
  ; The tool removes what install made, by its own rules: the registrations
  ; that name this manifest, the manifest, the builds and their temporary
  ; files, the diagnostic log. Not the user's bridge-config.json. It is told
  ; the directory this uninstaller lives in.
  System::Call 'kernel32::SetEnvironmentVariable(t "ZARVELO_CODEX_INSTALL_ROOT", t "$INSTDIR") i'
  nsExec::ExecToLog '"$INSTDIR\${TOOL}" uninstall'
  Pop $0
  ${If} $0 != 0
    DetailPrint "${TOOL} uninstall: $0"
    MessageBox MB_ICONSTOP "$(uninstallFailed)" /SD IDOK
    SetErrorLevel 2
    Abort
  ${EndIf}
  Delete "$INSTDIR\${TOOL}"
  ReadRegDWORD $3 HKCU "${ENTRY}" "MadeAppsKey"
  DeleteRegKey HKCU "${ENTRY}"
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
