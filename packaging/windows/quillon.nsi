; The Windows installer of Quillon and Rootplant, made on Linux by tools/package.sh:
;   makensis -DVERSION=1.0.0 -DPROGRAMS=<folder of quillon.exe and rootplant.exe>
;            -DSETTINGS=<quillon.ini> -DOUTFILE=<quillon-1.0.0-setup.exe> quillon.nsi
; Silent use: "quillon-<version>-setup.exe /S" installs (or upgrades), "uninstall.exe /S" in the
; installed folder removes. packaging/windows/README.md tells why this is NSIS and what each step
; changes.
Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
!include LogicLib.nsh

!ifndef VERSION | PROGRAMS | SETTINGS | OUTFILE
  !error "VERSION, PROGRAMS, SETTINGS and OUTFILE must be defined (-DNAME=VALUE)"
!endif

!define SERVICE "QVLSHSVC"
!define SERVICE_KEY "SYSTEM\CurrentControlSet\Services\${SERVICE}"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Quillon"
; Windows error codes that the steps meet or the installer ends with.
!define ERROR_SERVICE_DOES_NOT_EXIST 1060
!define ERROR_WAIT_TIMEOUT 258
!define ERROR_INVALID_PARAMETER 87
!define ERROR_WRITE_FAULT 29

Name "Quillon ${VERSION}"
OutFile "${OUTFILE}"
; The folder must be called Quillon: the service finds the products in the folder above it.
InstallDir "$PROGRAMFILES64\OrvixSolutions\Quillon"
RequestExecutionLevel admin
ShowInstDetails show
ShowUninstDetails show
Page instfiles
UninstPage instfiles

Var Log
Var Earlier      ; 1: an earlier installation of ours is in $INSTDIR (an upgrade)
Var MadeFolder   ; 1: this run made $INSTDIR
Var HadSettings  ; 1: quillon.ini was there before this run
Var DidFiles
Var DidService
Var DidAuthority
Var TookDownEarlier

; ---- shared by the installer and the uninstaller ------------------------------------------
; Each helper exists twice, once with the "un." prefix, as NSIS requires.

!macro HELPERS PREFIX
; Appends one line to the run's log file (opened by the section) and to the details view.
Function ${PREFIX}LogLine
  Exch $R0
  DetailPrint $R0
  ${If} $Log != ""
    FileWrite $Log "$R0$\r$\n"
  ${EndIf}
  Pop $R0
FunctionEnd

; Runs the command on the stack and leaves its exit code on the stack; its output goes to the log.
; nsExec gives "error" when the program cannot be started at all.
Function ${PREFIX}RunStep
  Exch $R0
  Push $R1
  Push $R2
  Push "run: $R0"
  Call ${PREFIX}LogLine
  nsExec::ExecToStack $R0
  Pop $R1
  Pop $R2
  ${If} $R2 != ""
    Push "  output: $R2"
    Call ${PREFIX}LogLine
  ${EndIf}
  ; -1 comes back as an unsigned 32-bit number from some Windows versions: one spelling.
  ${If} $R1 == "4294967295"
    StrCpy $R1 "-1"
  ${ElseIf} $R1 == "error"
    StrCpy $R1 "2"
  ${EndIf}
  Push "  exit code: $R1"
  Call ${PREFIX}LogLine
  Pop $R2
  Exch
  Pop $R0
  Exch $R1
FunctionEnd

; Waits until the service manager has let go of QVLSHSVC (its key goes once the service has
; stopped and been deleted), so that the program files are free; 0 or 258 on the stack.
Function ${PREFIX}WaitServiceGone
  Push $R0
  Push $R1
  StrCpy $R1 0
  ${Do}
    ClearErrors
    ReadRegStr $R0 HKLM "${SERVICE_KEY}" "ImagePath"
    ${If} ${Errors}
      StrCpy $R0 0
      ${Break}
    ${EndIf}
    IntOp $R1 $R1 + 1
    ${If} $R1 > 120
      Push "the service ${SERVICE} is still registered after 60 s"
      Call ${PREFIX}LogLine
      StrCpy $R0 ${ERROR_WAIT_TIMEOUT}
      ${Break}
    ${EndIf}
    Sleep 500
  ${Loop}
  Pop $R1
  Exch $R0
FunctionEnd

; Deletes the file on the stack, retrying while a process that is ending still holds it; 0 or
; the error 29 on the stack.
Function ${PREFIX}DeleteWhenFree
  Exch $R0
  Push $R1
  StrCpy $R1 0
  ${Do}
    ClearErrors
    Delete $R0
    ${IfNot} ${Errors}
      StrCpy $R1 0
      ${Break}
    ${EndIf}
    IntOp $R1 $R1 + 1
    ${If} $R1 > 60
      Push "cannot delete $R0"
      Call ${PREFIX}LogLine
      StrCpy $R1 ${ERROR_WRITE_FAULT}
      ${Break}
    ${EndIf}
    Sleep 500
  ${Loop}
  Exch
  Pop $R0
  Exch $R1
FunctionEnd

; Stops and removes the service through the installed quillon.exe and waits until it is gone;
; 0 (also when it was not installed) or the failing code on the stack.
Function ${PREFIX}RemoveService
  Push $R0
  Push '"$INSTDIR\quillon.exe" u'
  Call ${PREFIX}RunStep
  Pop $R0
  ${If} $R0 == ${ERROR_SERVICE_DOES_NOT_EXIST}
    StrCpy $R0 0
  ${EndIf}
  ${If} $R0 == 0
    Call ${PREFIX}WaitServiceGone
    Pop $R0
  ${EndIf}
  Exch $R0
FunctionEnd

; Runs Rootplant.exe with the letter on the stack and leaves its exit code on the stack. Its crash
; dumps go where the service's logs go, the dump folder of the local system account: AppData
; names that account's for Rootplant alone.
Function ${PREFIX}RunRootplant
  Exch $R0
  Push $R1
  Push $R2
  ReadEnvStr $R1 APPDATA
  StrCpy $R2 "$SYSDIR\config\systemprofile\AppData\Roaming"
  CreateDirectory "$R2\OrvixSolutions\Dump"
  System::Call 'kernel32::SetEnvironmentVariableW(w "AppData", w R2)'
  Push '"$INSTDIR\Rootplant.exe" $R0'
  Call ${PREFIX}RunStep
  Pop $R0
  System::Call 'kernel32::SetEnvironmentVariableW(w "AppData", w R1)'
  Pop $R2
  Pop $R1
  Exch $R0
FunctionEnd

Function ${PREFIX}OpenLog
  Exch $R0
  FileOpen $Log "$TEMP\$R0" a
  FileSeek $Log 0 END
  Pop $R0
FunctionEnd
!macroend

!insertmacro HELPERS ""
!insertmacro HELPERS "un."

; ---- installation ---------------------------------------------------------------------------

Function .onInit
  SetRegView 64
  StrCpy $Earlier 0
  ; An upgrade stays where the earlier version is.
  ClearErrors
  ReadRegStr $0 HKLM "${UNINSTALL_KEY}" "InstallLocation"
  ${IfNot} ${Errors}
  ${AndIf} ${FileExists} "$0\quillon.exe"
    StrCpy $INSTDIR $0
    StrCpy $Earlier 1
  ${EndIf}
  StrCpy $0 $INSTDIR "" -8
  ${If} $0 != "\Quillon"
    MessageBox MB_ICONSTOP "The installation folder must be called Quillon: $INSTDIR" /SD IDOK
    SetErrorLevel ${ERROR_INVALID_PARAMETER}
    Quit
  ${EndIf}
FunctionEnd

; Sets quillon.ini's access list to administrators and SYSTEM only, not inherited from the folder
; (the file may hold the pass phrases); 0 or the Windows error code on the stack.
Function ProtectSettings
  Push $0
  Push $1
  Push $2
  Push "quillon.ini: access for Administrators and SYSTEM only"
  Call LogLine
  System::Call 'advapi32::ConvertStringSecurityDescriptorToSecurityDescriptorW(w "D:P(A;;FA;;;BA)(A;;FA;;;SY)", i 1, *p .r1, p 0) i .r0 ?e'
  Pop $2
  ${If} $0 == 0
    StrCpy $0 $2
  ${Else}
    System::Call 'advapi32::GetSecurityDescriptorDacl(p r1, *i .r2, *p .r0, *i .r2) i .r2'
    ; SE_FILE_OBJECT (1); DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION.
    System::Call 'advapi32::SetNamedSecurityInfoW(w "$INSTDIR\quillon.ini", i 1, i 0x80000004, p 0, p 0, p r0, p 0) i .r0'
    System::Call 'kernel32::LocalFree(p r1)'
  ${EndIf}
  Push "  result: $0"
  Call LogLine
  Pop $2
  Pop $1
  Exch $0
FunctionEnd

; Takes the earlier version down before its files are replaced: its service, and its authority
; (each build has an authority of its own under the same subject, and removal takes out only the
; first it finds, so the earlier one must go before this build's comes in). Its programs are kept
; in $PLUGINSDIR for a rollback. 0 or the failing code on the stack.
Function TakeDownEarlier
  Push $0
  CreateDirectory "$PLUGINSDIR\earlier"
  CopyFiles /SILENT "$INSTDIR\quillon.exe" "$PLUGINSDIR\earlier"
  CopyFiles /SILENT "$INSTDIR\Rootplant.exe" "$PLUGINSDIR\earlier"
  Call RemoveService
  Pop $0
  ${If} $0 == 0
    StrCpy $TookDownEarlier 1  ; from here on the rollback puts the earlier version back
    Push u
    Call RunRootplant
    Pop $0
    Push "$INSTDIR\quillon.exe"
    Call DeleteWhenFree
    Pop $0
  ${EndIf}
  Exch $0
FunctionEnd

Function CopyFiles
  SetOutPath $INSTDIR
  ClearErrors
  File "/oname=quillon.exe" "${PROGRAMS}\quillon.exe"
  File "/oname=Rootplant.exe" "${PROGRAMS}\rootplant.exe"
  ; An edited quillon.ini stays as the administrator left it.
  ${IfNot} ${FileExists} "$INSTDIR\quillon.ini"
    File "/oname=quillon.ini" "${SETTINGS}"
  ${EndIf}
FunctionEnd

; Undoes what this run did, newest first, and for an upgrade puts the earlier version back.
Function Rollback
  Push $0
  Push "rolling back"
  Call LogLine
  ${If} $DidService == 1
    Call RemoveService
    Pop $0
  ${EndIf}
  ${If} $DidAuthority == 1
    Push u
    Call RunRootplant
    Pop $0
  ${EndIf}
  ${If} $Earlier == 1
    ${If} $TookDownEarlier == 1
      CopyFiles /SILENT "$PLUGINSDIR\earlier\quillon.exe" "$INSTDIR"
      CopyFiles /SILENT "$PLUGINSDIR\earlier\Rootplant.exe" "$INSTDIR"
      Push '"$INSTDIR\quillon.exe" i'
      Call RunStep
      Pop $0
      Push i
      Call RunRootplant
      Pop $0
      Push '"$INSTDIR\quillon.exe" s'
      Call RunStep
      Pop $0
    ${EndIf}
  ${ElseIf} $DidFiles == 1
    Delete "$INSTDIR\quillon.exe"
    Delete "$INSTDIR\Rootplant.exe"
    ${If} $HadSettings != 1
      Delete "$INSTDIR\quillon.ini"
    ${EndIf}
    ; Only folders this run made and left empty go.
    ${If} $MadeFolder == 1
      RMDir "$INSTDIR"
      RMDir "$INSTDIR\.."
    ${EndIf}
  ${EndIf}
  Pop $0
FunctionEnd

; Ends the run with the code on the stack as the installer's exit code, after the rollback.
!macro FAIL_IF_NOT_ZERO CODE WHAT
  ${If} ${CODE} != 0
    Push "failed: ${WHAT} (code ${CODE})"
    Call LogLine
    Call Rollback
    FileClose $Log
    SetErrorLevel ${CODE}
    Quit
  ${EndIf}
!macroend

Section "Quillon"
  SetShellVarContext all
  InitPluginsDir
  Push "quillon-setup.log"
  Call OpenLog
  Push "Quillon ${VERSION}: installing into $INSTDIR (earlier version there: $Earlier)"
  Call LogLine
  StrCpy $DidFiles 0
  StrCpy $DidService 0
  StrCpy $DidAuthority 0
  StrCpy $TookDownEarlier 0
  StrCpy $MadeFolder 1
  ${If} ${FileExists} "$INSTDIR\*.*"
    StrCpy $MadeFolder 0
  ${EndIf}
  StrCpy $HadSettings 0
  ${If} ${FileExists} "$INSTDIR\quillon.ini"
    StrCpy $HadSettings 1
  ${EndIf}

  ${If} $Earlier == 1
    Call TakeDownEarlier
    Pop $0
    !insertmacro FAIL_IF_NOT_ZERO $0 "taking down the earlier version"
  ${EndIf}

  Call CopyFiles
  StrCpy $DidFiles 1
  StrCpy $0 0
  ${If} ${Errors}
    StrCpy $0 ${ERROR_WRITE_FAULT}
  ${EndIf}
  !insertmacro FAIL_IF_NOT_ZERO $0 "copying the program files"

  ; The service first: a service of the same name already there (another installation) stops the
  ; run before the trust store is touched.
  Push '"$INSTDIR\quillon.exe" i'
  Call RunStep
  Pop $0
  !insertmacro FAIL_IF_NOT_ZERO $0 "installing the service ${SERVICE}"
  StrCpy $DidService 1

  ; After the service step, so that a run stopped there has not touched a quillon.ini that the
  ; administrator laid out beforehand.
  Call ProtectSettings
  Pop $0
  !insertmacro FAIL_IF_NOT_ZERO $0 "setting the access list of quillon.ini"

  Push i
  Call RunRootplant
  Pop $0
  ; -1: the authority is in the system store, and this account has no Firefox profiles.
  ${If} $0 == -1
    StrCpy $0 0
  ${EndIf}
  StrCpy $DidAuthority 1
  !insertmacro FAIL_IF_NOT_ZERO $0 "installing the local certificate authority"

  Push '"$INSTDIR\quillon.exe" s'
  Call RunStep
  Pop $0
  !insertmacro FAIL_IF_NOT_ZERO $0 "starting the service ${SERVICE}"

  WriteUninstaller "$INSTDIR\uninstall.exe"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "Quillon"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "Orvix Solutions"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
  Push "installed"
  Call LogLine
  FileClose $Log
SectionEnd

; ---- removal --------------------------------------------------------------------------------

Function un.onInit
  SetRegView 64
FunctionEnd

Section "Uninstall"
  SetShellVarContext all
  Push "quillon-uninstall.log"
  Call un.OpenLog
  Push "Quillon ${VERSION}: removing from $INSTDIR"
  Call un.LogLine

  Call un.RemoveService
  Pop $0
  ${If} $0 != 0
    Push "failed: removing the service ${SERVICE} (code $0); nothing else was changed"
    Call un.LogLine
    FileClose $Log
    SetErrorLevel $0
    Quit
  ${EndIf}

  Push u
  Call un.RunRootplant
  Pop $0
  ${If} $0 != 0
    ; The files stay, so that the removal can be run again.
    Push "failed: removing the local certificate authority (code $0); the files are kept"
    Call un.LogLine
    FileClose $Log
    SetErrorLevel $0
    Quit
  ${EndIf}

  Push "$INSTDIR\quillon.exe"
  Call un.DeleteWhenFree
  Pop $0
  Delete "$INSTDIR\Rootplant.exe"
  Delete "$INSTDIR\quillon.ini"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  RMDir "$INSTDIR\.."
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
  Push "removed"
  Call un.LogLine
  FileClose $Log
SectionEnd
