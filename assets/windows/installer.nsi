; Tarnwell's Windows installer: per user, no administrator rights, into %LOCALAPPDATA%\Programs\Tarnwell.
; Built by cmake/installer_windows.cmake, which hands makensis what it packs:
;   VERSION   the program's version (x.y.z)
;   STAGE     a folder with Tarnwell.exe and tarnwell.ico
;   ZONEINFO  the time-zone rules the program reads beside itself
;   OUTFILE   the installer to write
; Silent use: Tarnwell-Setup-x.y.z.exe /S [/D=folder]; Uninstall.exe /S [/REMOVEDATA].
Unicode true
; The program is x64 only, and so is the Wine that tests this.
Target amd64-unicode
RequestExecutionLevel user
ManifestDPIAware true
SetCompressor /SOLID lzma

!macro RequireDefine NAME
  !ifndef ${NAME}
    !error "makensis -D${NAME}=... is missing (see cmake/installer_windows.cmake)"
  !endif
!macroend
!insertmacro RequireDefine VERSION
!insertmacro RequireDefine STAGE
!insertmacro RequireDefine ZONEINFO
!insertmacro RequireDefine OUTFILE

!include MUI2.nsh
!include nsDialogs.nsh
!include LogicLib.nsh
!include FileFunc.nsh

!define UNINST_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Tarnwell"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"

Name "Tarnwell"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\Tarnwell"
; An upgrade goes where the last install went.
InstallDirRegKey HKCU "${UNINST_KEY}" "InstallLocation"
BrandingText "Tarnwell ${VERSION}"
ShowInstDetails show
ShowUninstDetails show
; A file that cannot be written is retried or the install fails: never skipped, leaving the old one.
SetOverwrite on
AllowSkipFiles off

!define MUI_ICON "${STAGE}\tarnwell.ico"
!define MUI_UNICON "${STAGE}\tarnwell.ico"
!define MUI_ABORTWARNING
!define MUI_UNABORTWARNING
!define MUI_FINISHPAGE_RUN "$INSTDIR\Tarnwell.exe"
!define MUI_FINISHPAGE_RUN_TEXT "Abrir o Tarnwell"

!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH

!insertmacro MUI_UNPAGE_CONFIRM
UninstPage custom un.DataPage un.DataPageLeave
!insertmacro MUI_UNPAGE_INSTFILES

!insertmacro MUI_LANGUAGE "PortugueseBR"

VIProductVersion "${VERSION}.0"
VIFileVersion "${VERSION}.0"
VIAddVersionKey /LANG=${LANG_PORTUGUESEBR} "ProductName" "Tarnwell"
VIAddVersionKey /LANG=${LANG_PORTUGUESEBR} "CompanyName" "Kelmora"
VIAddVersionKey /LANG=${LANG_PORTUGUESEBR} "FileDescription" "Instalação do Tarnwell"
VIAddVersionKey /LANG=${LANG_PORTUGUESEBR} "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_PORTUGUESEBR} "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_PORTUGUESEBR} "LegalCopyright" "© Kelmora"

; A running Tarnwell.exe cannot be replaced or deleted. Windows refuses to open a running program's image
; for writing, which tells it apart from a file that is merely there. Interactive: ask to close it and
; retry; silent (or cancelled): stop with an error before anything is changed.
!macro DefineCheckNotRunning UN
  Function ${UN}CheckNotRunning
    retry:
      IfFileExists "$INSTDIR\Tarnwell.exe" 0 free
      ClearErrors
      FileOpen $0 "$INSTDIR\Tarnwell.exe" a
      IfErrors busy
      FileClose $0
      Goto free
    busy:
      MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION \
        "O Tarnwell está aberto ($INSTDIR\Tarnwell.exe).$\r$\n$\r$\nEncerre-o (menu do ícone na bandeja, Encerrar) e clique em Repetir." \
        /SD IDCANCEL IDRETRY retry
      DetailPrint "O Tarnwell está aberto em $INSTDIR: encerre-o e tente de novo."
      SetErrorLevel 2
      Abort "O Tarnwell está aberto: nada foi alterado."
    free:
  FunctionEnd
!macroend
!insertmacro DefineCheckNotRunning ""
!insertmacro DefineCheckNotRunning "un."

Function .onInit
  SetShellVarContext current
FunctionEnd

Section "Tarnwell"
  SectionIn RO
  SetOutPath "$INSTDIR"
  Call CheckNotRunning
  File "${STAGE}\Tarnwell.exe"
  File "${STAGE}\tarnwell.ico"
  SetOutPath "$INSTDIR\zoneinfo"
  ; .complete is the build's mark of a finished copy.
  File /r /x .complete "${ZONEINFO}\*"
  SetOutPath "$INSTDIR"
  WriteUninstaller "$INSTDIR\Uninstall.exe"
  CreateShortcut "$SMPROGRAMS\Tarnwell.lnk" "$INSTDIR\Tarnwell.exe" "" "$INSTDIR\tarnwell.ico" 0

  WriteRegStr HKCU "${UNINST_KEY}" "DisplayName" "Tarnwell"
  WriteRegStr HKCU "${UNINST_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINST_KEY}" "Publisher" "Kelmora"
  WriteRegStr HKCU "${UNINST_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINST_KEY}" "DisplayIcon" "$INSTDIR\tarnwell.ico"
  WriteRegStr HKCU "${UNINST_KEY}" "UninstallString" '"$INSTDIR\Uninstall.exe"'
  WriteRegStr HKCU "${UNINST_KEY}" "QuietUninstallString" '"$INSTDIR\Uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINST_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINST_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKCU "${UNINST_KEY}" "EstimatedSize" $0
SectionEnd

; The data folder (configuration, history, logs) stays unless asked: the checkbox below, or /REMOVEDATA.
Var RemoveData
Var DataCheckbox

Function un.onInit
  SetShellVarContext current
  StrCpy $RemoveData 0
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/REMOVEDATA" $1
  ${IfNot} ${Errors}
    StrCpy $RemoveData 1
  ${EndIf}
FunctionEnd

Function un.DataPage
  !insertmacro MUI_HEADER_TEXT "Configuração e histórico" "Escolha se os dados do Tarnwell também serão removidos."
  nsDialogs::Create 1018
  Pop $0
  ${If} $0 == error
    Abort
  ${EndIf}
  ${NSD_CreateLabel} 0 0 100% 40u "A configuração, o histórico das execuções e os registros do Tarnwell ficam em $APPDATA\Tarnwell. Eles são mantidos para uma próxima instalação, a menos que você marque a opção abaixo."
  Pop $0
  ${NSD_CreateCheckbox} 0 48u 100% 12u "Remover também configuração e histórico"
  Pop $DataCheckbox
  ${If} $RemoveData = 1
    ${NSD_Check} $DataCheckbox
  ${EndIf}
  nsDialogs::Show
FunctionEnd

Function un.DataPageLeave
  ${NSD_GetState} $DataCheckbox $0
  ${If} $0 = ${BST_CHECKED}
    StrCpy $RemoveData 1
  ${Else}
    StrCpy $RemoveData 0
  ${EndIf}
FunctionEnd

; Only what the installer put there, by name; the folder itself only when nothing else is left in it.
Section "un.Tarnwell"
  Call un.CheckNotRunning
  Delete "$INSTDIR\Tarnwell.exe"
  Delete "$INSTDIR\tarnwell.ico"
  RMDir /r "$INSTDIR\zoneinfo"
  Delete "$SMPROGRAMS\Tarnwell.lnk"
  DeleteRegValue HKCU "${RUN_KEY}" "Tarnwell"
  DeleteRegKey HKCU "${UNINST_KEY}"
  ${If} $RemoveData = 1
  ${AndIf} $APPDATA != ""
    RMDir /r "$APPDATA\Tarnwell"
  ${EndIf}
  Delete "$INSTDIR\Uninstall.exe"
  RMDir "$INSTDIR"
SectionEnd
