# pwsh_test.ps1 - the cases of pwsh_test.sh that run inside one non-interactive pwsh.
#
# Loads the installed vosket.ps1 and prints one "ok   NAME" or "FAIL NAME" line per check.
# From the environment: VT_PREFIX (the installed prefix), VT_TREE (drive C), VT_START
# (where the shell starts), VT_TMP (TMPDIR, to be left empty), VT_STANDIN (a stand-in
# vosket that writes its words to VT_ARGS, one a line, and the words WRITE=PATH... ask it
# to put PATH in the cd file), VT_ARGS, VT_DEEP (a drive whose one file lies deeper than
# PATH_MAX), VT_SWAP (a link to another directory), VT_MISSING and VT_DAMAGED (drives
# without an index, and with a damaged one). PATH leads to the installed program.
# As strict as a user may set it.
$ErrorActionPreference = 'Stop'
Set-StrictMode -Version Latest
$script:failures = 0

function check([bool]$ok, [string]$name, [string]$detail = '') {
    if ($ok) {
        "ok   pwsh: $name"
    } else {
        $script:failures++
        "FAIL pwsh: $name"
        if ($detail) { $detail -split "`n" | ForEach-Object { "     $_" } }
    }
}

# The function's own in TMPDIR (pwsh keeps pipes of its own there).
function left { @(Get-ChildItem -Force -LiteralPath $env:VT_TMP -Filter 'vosket.*' | ForEach-Object { $_.Name }) -join ' ' }

# What a session has: its functions and variables, to see what loading the file adds.
function names {
    (@(Get-ChildItem function:).Name + @(Get-Variable).Name) | Sort-Object -Unique
}
$before = names
. (Join-Path $env:VT_PREFIX 'share/vosket/vosket.ps1')
$added = @(Compare-Object $before (names) | ForEach-Object { $_.InputObject })
check ($added.Count -eq 2 -and $added -contains 'vosket' -and $added -contains 'before') `
    'loading the file defines the function vosket and nothing else' "added: $added"

$start = $env:VT_START
$tree = $env:VT_TREE

# --- jumps into awkward names ---------------------------------------------------------
# Each directory holds a file of its own name and .f; the word typed is that file's name,
# so it reaches the program as typed, and the directory is entered as the program wrote it.
$names = @('My Docs', "it's", 'cost $5', '$HOME', 'tick`t', 'br[ack]et', '[ab]', 'st*ar', '?',
    '%PATH%', 'Москва', 'naïve ü', ' lead', 'trail ', '-dash', 'semi;colon', 'a{b}c', '~')
foreach ($n in $names) {
    Set-Location -LiteralPath $start
    $want = Join-Path $tree $n
    $out = vosket "$n.f"
    $q = $?
    $st = $LASTEXITCODE
    $at = (Get-Location).ProviderPath
    check ($st -eq 0 -and $q -and $at -ceq $want -and (left) -eq '') "a jump into [$n]" `
        "status $st, `$? $q, at [$at], left [$(left)]; vosket said:`n$($out -join "`n")"
}

Set-Location -LiteralPath $start
Set-Location -LiteralPath $tree
vosket qmodem.exe | Out-Null
$st = $LASTEXITCODE
Set-Location -
$back = (Get-Location).ProviderPath
Set-Location -
$back2 = (Get-Location).ProviderPath
check ($st -eq 0 -and $back -ceq $tree -and $back2 -ceq $start) 'Set-Location - goes back after a jump, and again' `
    "status $st, then [$back], then [$back2]"
Set-Location -LiteralPath $tree
vosket qmodem.exe | Out-Null
cd -
check ((Get-Location).ProviderPath -ceq $tree) 'cd - goes back too'

# --- status, $?, $LASTEXITCODE ----------------------------------------------------------
Set-Location -LiteralPath $start
$out = vosket zzqqxj
$q = $?
$st = $LASTEXITCODE
check ($st -eq 2 -and -not $q -and (Get-Location).ProviderPath -ceq $start -and ($out -join "`n") -match 'Not Found') `
    'a miss: status 2, $? false, the shell stays' "status $st, `$? $q, at $(Get-Location)"
$env:VOSKET_DRIVES = 'bogus'
$out = vosket qmodem 2>$null
$q = $?
$st = $LASTEXITCODE
$env:VOSKET_DRIVES = "C=$tree"
check ($st -eq 3 -and -not $q -and (Get-Location).ProviderPath -ceq $start) `
    'a failure: status 3, $? false, the shell stays' "status $st, `$? $q"
vosket qmodem.exe | Out-Null
$q = $?
check ($LASTEXITCODE -eq 0 -and $q) 'after a failure a jump gives status 0 and $? true' "status $LASTEXITCODE"
$PSNativeCommandUseErrorActionPreference = $true
$threw = $false
try { vosket zzqqxj | Out-Null } catch { $threw = $true }
$PSNativeCommandUseErrorActionPreference = $false
check (-not $threw -and $Error.Count -eq 0) `
    'a miss throws nothing under Stop, with PSNativeCommandUseErrorActionPreference, and adds nothing to $Error' `
    "threw $threw, errors: $($Error | Out-String)"
check ($null -eq $env:VOSKET_CD_FILE -and (left) -eq '') 'nothing is left in the environment nor in TMPDIR' `
    "VOSKET_CD_FILE=[$env:VOSKET_CD_FILE], left [$(left)]"

# --- output ---------------------------------------------------------------------------
Set-Location -LiteralPath $start
$env:VOSKET_QUIET = '1'
$out = @(vosket qmodem.exe)
Remove-Item Env:VOSKET_QUIET
check ($out.Count -eq 0 -and (Get-Location).ProviderPath -ceq (Join-Path $tree 'COMM/QMODEM')) `
    'VOSKET_QUIET: the jump says nothing and lands' "said: $($out -join '|')"
Set-Location -LiteralPath $start
$found = @(vosket l .txt | Select-String notes)
$all = @(vosket l page)
check ($found.Count -eq 1 -and "$($found[0])" -ceq '   C:\My Docs\notes.txt' -and $all.Count -ge 30 -and
    -not (($all -join "`n") -match 'Press any key')) `
    'a pipe gets the lines alone, without a pause' "found: $($found -join '|'); $($all.Count) lines"

# --- the words reach the program as typed ---------------------------------------------
# A stand-in in place of the program writes its words to a file.
$saved = $env:PATH
$env:PATH = $env:VT_STANDIN + [IO.Path]::PathSeparator + $env:PATH
$words = @('a b', 'x"y', 'p q"r s', 'end\', 'a b\', '$HOME', '`t', '[a]', '*', '?', '~', '~/x',
    '%PATH%', 'Москва', "it's", '-V', '--help', '-d:x', '--%', 'c"', '"')
foreach ($mode in @('Standard', 'Legacy')) {
    $PSNativeCommandArgumentPassing = $mode
    vosket @words
    $got = @([IO.File]::ReadAllLines($env:VT_ARGS, [Text.Encoding]::UTF8))
    check (($got -join "`n") -ceq ($words -join "`n")) "every word reaches the program unchanged ($mode passing)" `
        "got:`n$($got -join "`n")"
}
$PSNativeCommandArgumentPassing = 'Standard'

# --- a path the shell cannot enter, a link swapped in -------------------------------------
# The stand-in writes into the cd file whatever follows WRITE= (BADUTF8: a byte that is
# no UTF-8).
# What the function says on standard error, which it writes there itself.
function said([scriptblock]$run) {
    $was = [Console]::Error
    $text = New-Object IO.StringWriter
    [Console]::SetError($text)
    try { . $run } finally { [Console]::SetError($was) }
    $text.ToString()
}
Set-Location -LiteralPath $start
Set-Location -LiteralPath $tree
foreach ($case in @(
        @('a directory that is gone', (Join-Path $tree 'nowhere'), 'cannot enter'),
        @('a name with a backslash', "$tree/back\slash", 'reads \ as a separator'),
        @('a path that is not UTF-8', 'BADUTF8', 'not UTF-8'),
        @('a link swapped in', $env:VT_SWAP, 'a link was put in its place'))) {
    $err = said { vosket "WRITE=$($case[1])"; $script:q = $? }
    $st = $LASTEXITCODE
    $at = (Get-Location).ProviderPath
    Set-Location -
    $then = (Get-Location).ProviderPath
    Set-Location -LiteralPath $tree
    check ($st -eq 3 -and -not $q -and $at -ceq $tree -and $then -ceq $start -and ($err -join ' ') -match [regex]::Escape($case[2])) `
        "$($case[0]): status 3, the shell stays, Set-Location - as before, and it says so" `
        "status $st, `$? $q, at [$at], then [$then]; said: $err"
}
$env:PATH = $saved

Set-Location -LiteralPath $start
$env:VOSKET_DRIVES = "C=$env:VT_DEEP"
$err = said { vosket deepfile.txt 2>$null | Out-Null }
$st = $LASTEXITCODE
$env:VOSKET_DRIVES = "C=$tree"
check ($st -eq 3 -and (Get-Location).ProviderPath -ceq $start -and ($err -join ' ') -match 'cannot enter') `
    'a path longer than PATH_MAX: status 3, the shell stays, and it says so' "status $st; said: $err"
check ((left) -eq '') 'nothing is left in TMPDIR after the failures' "left [$(left)]"

# --- completion -------------------------------------------------------------------------
# TabExpansion2 as Tab calls it; each text put on the line reads back as the name offered.
function completions([string]$line) {
    @((TabExpansion2 $line $line.Length).CompletionMatches)
}
function texts([string]$line) { @(completions $line | ForEach-Object { $_.CompletionText }) }
function reads_back($m) { (Invoke-Expression "Write-Output $($m.CompletionText)") -ceq $m.ListItemText }
Set-Location -LiteralPath $start
$first = texts 'vosket '
check ($first -contains 'l' -and $first -contains 'd' -and $first -contains 'm' -and $first -contains 'QMODEM.EXE') `
    'Tab at the first word offers l, d, m and names' "got: $($first -join ' | ')"
check ((@(texts 'vosket l qm') -join ' | ') -ceq 'QMODEM | QMODEM.EXE') 'Tab at a later word offers names alone' `
    "got: $(@(texts 'vosket l qm') -join ' | ')"
check ((@(texts 'vosket --') -join ' ') -ceq '--help --version --rebuild --watch --pick --paths --paths0') `
    'Tab after -- offers the words of the program' "got: $(@(texts 'vosket --') -join ' ')"
foreach ($case in @(
        @('a name with a space', 'vosket l my', "'My Docs'", 'My Docs'),
        @('inside an open quote', "vosket l 'my d", "'My Docs'", 'My Docs'),
        @('a name with a quote', "vosket l it", "'it''s.f'", "it's.f"),
        @('a name with a $', 'vosket l cost', "'cost `$5'", 'cost $5'),
        @('a name with a backtick', 'vosket l tick', "'tick``t'", 'tick`t'),
        @('a typographic quote', 'vosket l rsquo', "'rsquo$([char]0x2019)$([char]0x2019)s'", "rsquo$([char]0x2019)s"),
        @('lower-case Cyrillic finds upper case', 'vosket l моск', "'Москва'", 'Москва'),
        @('a name that needs no quotes', 'vosket l notes', 'notes.txt', 'notes.txt'))) {
    $ms = @(completions $case[1] | Where-Object { $_.ListItemText -ceq $case[3] })
    check ($ms.Count -eq 1 -and $ms[0].CompletionText -ceq $case[2] -and (reads_back $ms[0])) "Tab: $($case[0])" `
        "got: $(@(completions $case[1] | ForEach-Object { "$($_.CompletionText) ($($_.ListItemText))" }) -join ' | ')"
}
$bad = @()
foreach ($m in (completions 'vosket ')) { if (-not (reads_back $m)) { $bad += $m.CompletionText } }
check ($bad.Count -eq 0) 'every name offered reads back as itself' "not: $($bad -join ' | ')"
foreach ($case in @(@('no index', $env:VT_MISSING), @('a damaged index', $env:VT_DAMAGED))) {
    $env:VOSKET_DRIVES = "C=$($case[1])"
    $got = @(texts 'vosket l q')
    check ($got.Count -eq 0) "Tab with $($case[0]): no names" "got: $($got -join ' | ')"
}
$env:VOSKET_DRIVES = "C=$tree"

exit [Math]::Min($script:failures, 100)
