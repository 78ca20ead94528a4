@echo off
rem vosket.cmd - the vosket command for cmd.exe.
rem
rem A program cannot change the folder of the cmd.exe that started it, so at the prompt
rem "vosket" is this file, and the program itself is vosket-core.exe in the same folder:
rem
rem     C:\Program Files\vosket\vosket.cmd        (this folder goes on PATH)
rem     C:\Program Files\vosket\vosket-core.exe
rem
rem (Beside each other, vosket.exe would be found before vosket.cmd, hence the other name.)
rem This file runs the program with VOSKET_CD_FILE naming an empty file of its own; on a
rem match the program writes the folder there (UTF-8, nothing after it), and this file
rem leaves cmd in that folder with pushd (popd goes back). It returns the program's exit
rem status (1 when the folder cannot be entered) and leaves no variable behind. From another batch file, use
rem "call vosket ...". A search text holding & | < > or ^ needs quotes: vosket "a&b".

setlocal EnableExtensions
rem Delayed expansion would read each "!" in a folder's name as the edge of a variable, so
rem it is off in here. Whether it is on where this was started decides, at the end, how the
rem folder is handed out: with it on, a lone "!" vanishes, as it does from this value.
set "_vosket_bang=!"
setlocal DisableDelayedExpansion

set "_vosket_core=%~dp0vosket-core.exe"
set "_vosket_temp=%TEMP%"
if not defined _vosket_temp set "_vosket_temp=%TMP%"
if not defined _vosket_temp (
  >&2 echo * Cannot create a temporary file: neither TEMP nor TMP is set.
  exit /b 3
)

rem A folder of its own: mkdir fails on one that exists, so two runs never share it, even
rem when both drew the same %RANDOM% (seeded by the clock, it repeats across cmd windows
rem started in the same second). The error level tells, not "&&", which Wine's cmd
rem follows whatever came before it. The program marks the folder as its run's, and
rem removes those that runs cut short by Ctrl-C left behind.
set /a _vosket_tries=0
:vosket_mkdir
set /a _vosket_tries+=1
set "_vosket_dir=%_vosket_temp%\vosket-%RANDOM%-%RANDOM%"
(call )
mkdir "%_vosket_dir%" 2>nul
if not errorlevel 1 goto vosket_run
if %_vosket_tries% lss 20 goto vosket_mkdir
>&2 echo * Cannot create a temporary folder in "%_vosket_temp%".
exit /b 3

:vosket_run
set "VOSKET_CD_FILE=%_vosket_dir%\cd"
type nul >"%VOSKET_CD_FILE%"
"%_vosket_core%" %*
set "_vosket_status=%ERRORLEVEL%"

rem Only a run that ended well moves cmd. The program writes UTF-8, and cmd reads a file
rem in the console's code page, so that is UTF-8 while the folder is read.
set "_vosket_to="
if not "%_vosket_status%"=="0" goto vosket_clean
for %%F in ("%VOSKET_CD_FILE%") do if %%~zF equ 0 goto vosket_clean
set "_vosket_cp="
for /f "tokens=2 delims=:." %%C in ('chcp') do set /a "_vosket_cp=%%C" 2>nul
if defined _vosket_cp if %_vosket_cp% gtr 0 chcp 65001 >nul 2>&1
for /f "usebackq delims=" %%D in ("%VOSKET_CD_FILE%") do set "_vosket_to=%%D"
if defined _vosket_cp if %_vosket_cp% gtr 0 chcp %_vosket_cp% >nul 2>&1

:vosket_clean
rd /s /q "%_vosket_dir%" 2>nul
if not defined _vosket_to exit /b %_vosket_status%

rem The cd runs after both endlocals, where delayed expansion is as the caller has it.
rem When it is on and the name holds a "!", each ^ and ! is escaped with a ^ so that the
rem name comes through.
if defined _vosket_bang goto vosket_cd
set "_vosket_nobang=%_vosket_to:!=%"
if "%_vosket_nobang%"=="%_vosket_to%" goto vosket_cd
set "_vosket_to=%_vosket_to:^=^^%"
set "_vosket_to=%_vosket_to:!=^!%"

:vosket_cd
rem %_vosket_to% is expanded before the endlocals run; the pushd after them outlives this
rem file (popd goes back, and a network folder gets a drive letter for the while). Only a
rem failing pushd sets ERRORLEVEL after (call ). Wine's cmd refuses a folder with the error
rem level at 0, so where cmd stands is checked too, with delayed expansion off.
(call )
endlocal & endlocal & set "_vosket_want=%_vosket_to%" & pushd "%_vosket_to%"
if errorlevel 1 (
  set "_vosket_want="
  exit /b 1
)
setlocal EnableExtensions DisableDelayedExpansion
if /i "%CD%"=="%_vosket_want%" goto vosket_there
rem A network folder is entered under a drive letter that pushd picks: there the error
rem level alone tells.
if "%_vosket_want:~0,2%"=="\\" goto vosket_there
endlocal
set "_vosket_want="
popd
exit /b 1

:vosket_there
endlocal
set "_vosket_want="
exit /b 0
