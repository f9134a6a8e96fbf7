; The Windows installer, korvelin-VERSION-setup.exe, made by makensis on
; Linux (scripts/package): the two programs and the SQLite3 ODBC driver into
; Program Files, the driver registered with the system's ODBC (the
; ODBCINST.INI keys that odbcad32 lists), the folder on the PATH of the user
; who asks (the section "PATH", or /PATH on the command line), and an
; uninstaller that takes back exactly that. /S installs silently, /D=FOLDER
; (last) chooses another folder.
;
; A driver of the same name that another setup registered is left as it is,
; and left at uninstall: only a registration that names this folder's DLL
; is removed. The PATH is touched only where NSIS can read it whole.
;
; makensis -DVERSION=1.2.3 -DSTAGE=folder -DOUTFILE=setup.exe korvelin.nsi
; STAGE holds the files to install. No dates are stored (SetDateSave off):
; the same files give the same installer.

; A 64-bit installer: it runs where the 64-bit programs do, sees the 64-bit
; registry and Program Files as they are, and runs under a 64-bit Wine.
Target amd64-unicode
ManifestSupportedOS all
RequestExecutionLevel admin
SetCompressor /SOLID lzma
SetDateSave off
CRCCheck on

!include LogicLib.nsh
!include WordFunc.nsh
!include FileFunc.nsh
!include WinMessages.nsh
!include Sections.nsh

!define DRIVER "SQLite3 ODBC Driver"
!define DRIVER_DLL "sqlite3odbc.dll"
!define ODBCINST "SOFTWARE\ODBC\ODBCINST.INI"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Korvelin"
!define ENVIRONMENT "Environment"

Name "Korvelin ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\Korvelin"
ShowInstDetails show
ShowUninstDetails show

VIProductVersion "${VERSION}.0"
VIFileVersion "${VERSION}.0"
VIAddVersionKey /LANG=1033 "ProductName" "Korvelin"
VIAddVersionKey /LANG=1033 "CompanyName" "the Korvelin developers"
VIAddVersionKey /LANG=1033 "FileDescription" "Korvelin ${VERSION} setup"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "LegalCopyright" "Copyright 2026 the Korvelin developers; MIT licence"

Page components
Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Section "Korvelin (required)" SecMain
  SectionIn RO
  SetOutPath "$INSTDIR"
  File "${STAGE}\korvelin.exe"
  File "${STAGE}\korvelin-job.exe"
  File "${STAGE}\${DRIVER_DLL}"
  File "${STAGE}\README.txt"
  File "${STAGE}\LICENSE.txt"
  File "${STAGE}\THIRD-PARTY.txt"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "Korvelin ${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "the Korvelin developers"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Section "SQLite3 ODBC Driver, registered" SecDriver
  ReadRegStr $0 HKLM "${ODBCINST}\${DRIVER}" "Driver"
  ${If} $0 != ""
  ${AndIf} $0 != "$INSTDIR\${DRIVER_DLL}"
    DetailPrint "${DRIVER} is registered already, to $0: left as it is"
    Return
  ${EndIf}
  ; The keys above the driver's that this setup makes (a fresh system may
  ; lack them) go again at uninstall, when nothing else is in them.
  StrCpy $1 ""
  ${ForEach} $0 1 3 + 1
    ${If} $0 == 1
      StrCpy $2 "SOFTWARE\ODBC"
    ${ElseIf} $0 == 2
      StrCpy $2 "${ODBCINST}"
    ${Else}
      StrCpy $2 "${ODBCINST}\ODBC Drivers"
    ${EndIf}
    ClearErrors
    EnumRegKey $3 HKLM "$2" 0
    ${If} ${Errors}
    ${AndIf} $1 == ""
      StrCpy $1 $0
    ${EndIf}
  ${Next}
  ${If} $1 != ""
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "OdbcKeysMade" $1
  ${EndIf}
  WriteRegStr HKLM "${ODBCINST}\ODBC Drivers" "${DRIVER}" "Installed"
  WriteRegStr HKLM "${ODBCINST}\${DRIVER}" "Driver" "$INSTDIR\${DRIVER_DLL}"
  WriteRegStr HKLM "${ODBCINST}\${DRIVER}" "Setup" "$INSTDIR\${DRIVER_DLL}"
  WriteRegStr HKLM "${ODBCINST}\${DRIVER}" "APILevel" "1"
  WriteRegStr HKLM "${ODBCINST}\${DRIVER}" "ConnectFunctions" "YYN"
  WriteRegStr HKLM "${ODBCINST}\${DRIVER}" "DriverODBCVer" "03.00"
  WriteRegStr HKLM "${ODBCINST}\${DRIVER}" "FileUsage" "0"
  WriteRegStr HKLM "${ODBCINST}\${DRIVER}" "SQLLevel" "0"
  WriteRegDWORD HKLM "${ODBCINST}\${DRIVER}" "UsageCount" 1
  DetailPrint "${DRIVER} registered: $INSTDIR\${DRIVER_DLL}"
SectionEnd

; $0: the user's Path as read; $1 set to 1 when it could be read whole
; (missing counts as read: empty).
!macro ReadUserPath un
Function ${un}ReadUserPath
  ClearErrors
  ReadRegStr $0 HKCU "${ENVIRONMENT}" "Path"
  StrCpy $1 1
  ${If} ${Errors}
    ; Missing, or longer than NSIS can hold: only the first is harmless.
    StrCpy $2 0
    ${Do}
      ClearErrors
      EnumRegValue $3 HKCU "${ENVIRONMENT}" $2
      ${If} ${Errors}
      ${OrIf} $3 == ""
        ${Break}
      ${EndIf}
      ${If} $3 == "Path"
        StrCpy $1 0
        ${Break}
      ${EndIf}
      IntOp $2 $2 + 1
    ${Loop}
    StrCpy $0 ""
  ${Else}
    ; A value as long as NSIS's strings may have been cut short.
    StrLen $2 $0
    IntOp $3 ${NSIS_MAX_STRLEN} - 1
    ${If} $2 >= $3
      StrCpy $1 0
    ${EndIf}
  ${EndIf}
FunctionEnd
!macroend
!insertmacro ReadUserPath ""
!insertmacro ReadUserPath "un."

Section /o "PATH: the folder on your PATH" SecPath
  Call ReadUserPath
  ; Room for the folder and its ";" too.
  StrLen $2 $0
  StrLen $3 "$INSTDIR"
  IntOp $2 $2 + $3
  IntOp $3 ${NSIS_MAX_STRLEN} - 2
  ${If} $2 >= $3
    StrCpy $1 0
  ${EndIf}
  ${If} $1 != 1
    DetailPrint "Your PATH is too long to change here: add $INSTDIR yourself"
    Return
  ${EndIf}
  ${WordAdd} "$0" ";" "+$INSTDIR" $2
  ${If} $2 == $0
    DetailPrint "$INSTDIR is on your PATH already"
    Return
  ${EndIf}
  WriteRegExpandStr HKCU "${ENVIRONMENT}" "Path" "$2"
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "PathAdded" 1
  ${If} $0 == ""
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "PathCreated" 1
  ${EndIf}
  SendMessage ${HWND_BROADCAST} ${WM_SETTINGCHANGE} 0 "STR:Environment" /TIMEOUT=5000
  DetailPrint "$INSTDIR added to your PATH"
SectionEnd

Function .onInit
  SetRegView 64
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/PATH" $R1
  ${IfNot} ${Errors}
    !insertmacro SelectSection ${SecPath}
  ${EndIf}
FunctionEnd

Function un.onInit
  SetRegView 64
FunctionEnd

Section "Uninstall"
  ReadRegStr $0 HKLM "${ODBCINST}\${DRIVER}" "Driver"
  ${If} $0 == "$INSTDIR\${DRIVER_DLL}"
    DeleteRegKey HKLM "${ODBCINST}\${DRIVER}"
    DeleteRegValue HKLM "${ODBCINST}\ODBC Drivers" "${DRIVER}"
    ReadRegDWORD $1 HKLM "${UNINSTALL_KEY}" "OdbcKeysMade"
    ${If} $1 >= 1
      ${If} $1 <= 3
        DeleteRegKey /ifempty HKLM "${ODBCINST}\ODBC Drivers"
      ${EndIf}
      ${If} $1 <= 2
        DeleteRegKey /ifempty HKLM "${ODBCINST}"
      ${EndIf}
      ${If} $1 <= 1
        DeleteRegKey /ifempty HKLM "SOFTWARE\ODBC"
      ${EndIf}
    ${EndIf}
    DetailPrint "${DRIVER} unregistered"
  ${EndIf}

  ReadRegDWORD $4 HKLM "${UNINSTALL_KEY}" "PathAdded"
  ${If} $4 == 1
    Call un.ReadUserPath
    ${If} $1 == 1
      ${WordAdd} "$0" ";" "-$INSTDIR" $2
      ReadRegDWORD $5 HKLM "${UNINSTALL_KEY}" "PathCreated"
      ${If} $2 == ""
      ${AndIf} $5 == 1
        DeleteRegValue HKCU "${ENVIRONMENT}" "Path"
      ${ElseIf} $2 != $0
        WriteRegExpandStr HKCU "${ENVIRONMENT}" "Path" "$2"
      ${EndIf}
      SendMessage ${HWND_BROADCAST} ${WM_SETTINGCHANGE} 0 "STR:Environment" /TIMEOUT=5000
    ${Else}
      DetailPrint "Your PATH is too long to change here: take $INSTDIR out yourself"
    ${EndIf}
  ${EndIf}

  Delete "$INSTDIR\korvelin.exe"
  Delete "$INSTDIR\korvelin-job.exe"
  Delete "$INSTDIR\${DRIVER_DLL}"
  Delete "$INSTDIR\README.txt"
  Delete "$INSTDIR\LICENSE.txt"
  Delete "$INSTDIR\THIRD-PARTY.txt"
  Delete "$INSTDIR\uninstall.exe"
  ; Only when empty: files of the user's own stay, and so does their folder.
  RMDir "$INSTDIR"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
