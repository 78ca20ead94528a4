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
rem A run that does not jump puts cmd back where it was by name: Wine's cmd restores the
rem folder of setlocal wrongly after a popd. Only what this file pushed is ever popped.

setlocal EnableExtensions
rem Delayed expansion would read each "!" in a folder's name as the edge of a variable, so
rem it is off in here. Whether it is on where this was started decides, at the end, how the
rem folder is handed out: with it on, a lone "!" vanishes, as it does from this value.
set "_vosket_bang=!"
setlocal DisableDelayedExpansion

set "_vosket_here=%CD%"
set "_vosket_core=%~dp0vosket-core.exe"
set "_vosket_temp=%TEMP%"
if not defined _vosket_temp set "_vosket_temp=%TMP%"
set "_vosket_status=3"
if not defined _vosket_temp (
  >&2 echo * Cannot create a temporary file: neither TEMP nor TMP is set.
  goto vosket_stay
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
goto vosket_stay

:vosket_run
set "VOSKET_CD_FILE=%_vosket_dir%\cd"
type nul >"%VOSKET_CD_FILE%"
"%_vosket_core%" %*
set "_vosket_status=%ERRORLEVEL%"

rem Only a run that ended well moves cmd. The program writes UTF-8, and cmd reads a file
rem in the console's code page, so that is UTF-8 while the folder is read. The code page
rem is read from a file: a for /f over a command leaves a file in %TEMP% under Wine. For a
rem name beyond ASCII the program adds its short form on a second line, for a cmd that
rem cannot read UTF-8 (Wine's without a console has no code page at all).
set "_vosket_to="
set "_vosket_short="
if not "%_vosket_status%"=="0" goto vosket_clean
for %%F in ("%VOSKET_CD_FILE%") do if %%~zF equ 0 goto vosket_clean
set "_vosket_cp="
set "_vosket_cpline="
chcp >"%_vosket_dir%\cp" 2>nul
set /p _vosket_cpline=<"%_vosket_dir%\cp"
if defined _vosket_cpline for /f "tokens=2 delims=:." %%C in ("%_vosket_cpline%") do set /a "_vosket_cp=%%C" 2>nul
if defined _vosket_cp if %_vosket_cp% gtr 0 chcp 65001 >nul 2>&1
for /f "usebackq delims=" %%D in ("%VOSKET_CD_FILE%") do (
  if defined _vosket_to (set "_vosket_short=%%D") else set "_vosket_to=%%D"
)
if defined _vosket_cp if %_vosket_cp% gtr 0 chcp %_vosket_cp% >nul 2>&1

:vosket_clean
rd /s /q "%_vosket_dir%" 2>nul
if not defined _vosket_to goto vosket_stay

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
rem file (popd goes back, and a network folder gets a drive letter for the while). cmd goes
rem back to where it was by name first, for Wine. Only a failing pushd sets ERRORLEVEL
rem after (call ). Wine's cmd refuses some folders with the error level at 0, so where cmd
rem stands is checked too, with delayed expansion off: still where it was, it pushed
rem nothing, and nothing is popped. Then the short form, if there is one.
(call )
endlocal & endlocal & cd /d "%_vosket_here%" 2>nul & set "_vosket_from=%_vosket_here%" & set "_vosket_want=%_vosket_to%" & set "_vosket_alt=%_vosket_short%" & pushd "%_vosket_to%" 2>nul
if errorlevel 1 goto vosket_alt
setlocal EnableExtensions DisableDelayedExpansion
if /i "%CD%"=="%_vosket_want%" goto vosket_there
rem A network folder is entered under a drive letter that pushd picks: there the error
rem level alone tells.
if "%_vosket_want:~0,2%"=="\\" goto vosket_there
set "_vosket_pushed=1"
if /i "%CD%"=="%_vosket_from%" set "_vosket_pushed="
endlocal & set "_vosket_pushed=%_vosket_pushed%"
if defined _vosket_pushed popd

:vosket_alt
if not defined _vosket_alt goto vosket_refused
(call )
pushd "%_vosket_alt%" 2>nul
if errorlevel 1 goto vosket_refused
rem cmd names the folder by its long name now, which this cmd cannot compare: that it
rem left the folder it was in tells.
setlocal EnableExtensions DisableDelayedExpansion
if /i not "%CD%"=="%_vosket_from%" goto vosket_there
endlocal

:vosket_refused
>&2 echo * cmd.exe could not enter the folder the program found, and stays where it was.
set "_vosket_want="
set "_vosket_from="
set "_vosket_alt="
set "_vosket_pushed="
exit /b 1

:vosket_there
endlocal
set "_vosket_want="
set "_vosket_from="
set "_vosket_alt="
set "_vosket_pushed="
exit /b 0

rem No jump: cmd is put back where it was by name (Wine's endlocal may take it elsewhere).
:vosket_stay
endlocal & endlocal & cd /d "%_vosket_here%" 2>nul & exit /b %_vosket_status%
