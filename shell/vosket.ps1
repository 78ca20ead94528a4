# vosket.ps1 - the vosket command for PowerShell: PowerShell 7 on Linux, macOS and
# Windows, and Windows PowerShell 5.1.
#
# A program cannot change the location of the shell that started it, so vosket tells this
# function where to go: it writes the target directory into the file named by
# VOSKET_CD_FILE, and the function enters it with Set-Location -LiteralPath (no wildcard
# is ever expanded), so that "Set-Location -" and "cd -" go back.
#
# Put this line in $PROFILE (notepad $PROFILE, or New-Item -Force $PROFILE first):
#
#     . /usr/local/share/vosket/vosket.ps1                (Linux, macOS)
#     . 'C:\Program Files\vosket\vosket.ps1'              (Windows)
#
# It defines the function vosket and a completion for it, nothing else. The program is
# vosket-core.exe beside this file on Windows, and vosket on PATH elsewhere. The function
# returns the program's status in $LASTEXITCODE, and $? is false when that is not 0.
#
# Written for Windows PowerShell 5.1 as well: no syntax of PowerShell 7 alone.

function vosket {
    # A status that is not 0 is the program's answer, not an error of PowerShell's.
    $PSNativeCommandUseErrorActionPreference = $false
    $onWindows = [Environment]::OSVersion.Platform -eq 'Win32NT'
    # A message of the function, on standard error as the program's are.
    $say = { param([string]$text) [Console]::Error.WriteLine('* ' + $text) }

    # Enters the directory the program wrote and returns the status: 0, or 3 when PowerShell
    # could not enter it, or did not arrive in that very directory (one swapped for a link
    # since the program entered it, name by name, without following any), and went back.
    $enter = {
        param([string]$dir)
        if (-not $onWindows -and $dir.Contains('\')) {
            & $say "PowerShell reads \ as a separator and cannot enter $dir; the shell stays where it is."
            return 3
        }
        # Set-Location puts where it was on the history first, also when it fails: the way
        # back takes it off again with Set-Location -, where there is a history.
        $here = Get-Location
        $back = {
            if ($PSVersionTable.PSVersion -ge [Version]'6.2') {
                Set-Location -Path '-' -ErrorAction Stop
            } else {
                Set-Location -LiteralPath $here.Path -ErrorAction Stop
            }
        }
        try {
            Set-Location -LiteralPath $dir -ErrorAction Stop
        } catch {
            & $say "PowerShell cannot enter ${dir}: $($_.Exception.Message) The shell stays where it is."
            try { & $back } catch { }
            return 3
        }
        # Asked of the system, not of PowerShell's idea of the path: where the path leads
        # now (Linux and macOS), and that no name on the way is a link or a junction.
        $there = $true
        $at = (Get-Location).ProviderPath
        try {
            if (-not $onWindows) {
                [IO.Directory]::SetCurrentDirectory($at)
                $there = [IO.Directory]::GetCurrentDirectory() -ceq $dir
            }
            $root = [IO.Path]::GetPathRoot($at)
            $p = $root
            foreach ($n in $at.Substring($root.Length).Split([IO.Path]::DirectorySeparatorChar)) {
                if (-not $there) { break }
                if ($n -eq '') { continue }
                $p = [IO.Path]::Combine($p, $n)
                # Only a name surrogate is a link: a cloud placeholder is a reparse point too.
                if ([IO.File]::GetAttributes($p) -band [IO.FileAttributes]::ReparsePoint) {
                    if ((Get-Item -LiteralPath $p -Force -ErrorAction Stop).LinkType) { $there = $false }
                }
            }
        } catch {
            $there = $false
        }
        if ($there) { return 0 }
        try {
            & $back
        } catch {
            & $say 'The shell could not follow the program, nor go back to where it was.'
            return 3
        }
        & $say ('The way into the directory changed while the shell followed (a link was put ' +
            'in its place); the shell went back.')
        if (-not $onWindows) {
            try { [IO.Directory]::SetCurrentDirectory((Get-Location).ProviderPath) } catch { }
        }
        return 3
    }

    $exe = $null
    if ($onWindows) {
        $beside = Join-Path $PSScriptRoot 'vosket-core.exe'
        if (Test-Path -LiteralPath $beside -PathType Leaf) {
            $exe = $beside
        } else {
            $exe = $ExecutionContext.InvokeCommand.GetCommand('vosket-core.exe', 'Application')
        }
    } else {
        # (As Get-Command finds it, in a tenth of the time.)
        $exe = $ExecutionContext.InvokeCommand.GetCommand('vosket', 'Application')
    }
    if ($null -eq $exe) {
        $what = 'vosket on PATH'
        if ($onWindows) { $what = "vosket-core.exe beside $PSCommandPath or on PATH" }
        & $say "Cannot find the program: there is no $what."
        $global:LASTEXITCODE = 3
        $failed = $true
    } else {
        if ($exe -isnot [string]) { $exe = $exe.Source }
        $words = [string[]]$args
        if ($null -eq $words) { $words = [string[]]@() }
        $status = 0
        $cdDir = $null
        # --complete only names: it changes nothing, and needs no file.
        $completing = $words.Count -gt 0 -and $words[0] -eq '--complete'
        if (-not $completing) {
            $cdDir = & {
                # A private directory of its own, which every way out removes: a program that
                # goes on after the function has given up on it finds nowhere to write.
                if ($onWindows) {
                    for ($i = 0; $i -lt 20; $i++) {
                        $name = 'vosket.' + [Guid]::NewGuid().ToString('N').Substring(0, 12)
                        $path = [IO.Path]::Combine([IO.Path]::GetTempPath(), $name)
                        if (-not [IO.Directory]::Exists($path)) {
                            try {
                                [void][IO.Directory]::CreateDirectory($path)
                                return $path
                            } catch {
                            }
                        }
                    }
                } else {
                    # Made in place by .NET (mode 0700, a name no one had), with no program run
                    # before the jump's own: the console mode .NET sets back once a program
                    # has ended could otherwise land while the next one reads the terminal.
                    try {
                        return [IO.Directory]::CreateTempSubdirectory('vosket.').FullName
                    } catch {
                    }
                    $base = $env:TMPDIR
                    if (-not $base) { $base = '/tmp' }
                    $mktemp = $ExecutionContext.InvokeCommand.GetCommand('mktemp', 'Application')
                    $made = & $mktemp -d "$base/vosket.XXXXXXXX"
                    if ($LASTEXITCODE -eq 0 -and $made) { return [string]$made }
                }
            }
            if (-not $cdDir) {
                & $say 'Cannot create a temporary directory.'
                $status = 3
            }
        }
        if ($status -eq 0) {
            $cdFile = $null
            if ($cdDir) { $cdFile = Join-Path $cdDir 'cd' }
            $oldCdFile = [Environment]::GetEnvironmentVariable('VOSKET_CD_FILE')
            $oldEncoding = $null
            try {
                # The program writes UTF-8 to a pipe, and PowerShell reads a program's output
                # in the console's output encoding (on Windows an OEM code page).
                if ([Console]::OutputEncoding.CodePage -ne 65001) {
                    $oldEncoding = [Console]::OutputEncoding
                    [Console]::OutputEncoding = New-Object Text.UTF8Encoding $false
                }
            } catch {
                $oldEncoding = $null
            }
            try {
                if ($cdFile) { $env:VOSKET_CD_FILE = $cdFile }
                # The words go to the program as they are. Under Legacy argument passing
                # (Windows PowerShell 5.1, PowerShell 7.2 and older, or when set so) a double
                # quote needs a backslash, and those before it doubled.
                $legacy = $true
                $passing = Get-Variable -Name PSNativeCommandArgumentPassing -ValueOnly -ErrorAction Ignore
                if ($null -ne $passing) { $legacy = "$passing" -eq 'Legacy' }
                if ($legacy) {
                    $words = [string[]]@(foreach ($w in $words) { $w -replace '(\\*)"', '$1$1\"' })
                }
                # Each word is written as a quoted string of its own, so that PowerShell on
                # Linux and macOS expands no wildcard and no ~ in it, as it does in any other
                # word it hands to a program; the terminal goes to the program untouched, so
                # the pause and the finder see it.
                # (A string --% would be taken for the stop-parsing token, the rest of the
                # line then read again: that word goes as an object that reads --%.)
                $call = '& $exe'
                for ($i = 0; $i -lt $words.Count; $i++) {
                    if ($words[$i] -eq '--%') {
                        $call += ' (New-Object Text.StringBuilder $words[' + $i + '])'
                    } else {
                        $call += ' "$($words[' + $i + '])"'
                    }
                }
                $global:LASTEXITCODE = 0
                . ([ScriptBlock]::Create($call))
                $status = $global:LASTEXITCODE
            } finally {
                # Also after Ctrl-C, which stops the function here: then PowerShell runs
                # no more commands, so what is left to do is done by .NET calls alone.
                if ($null -ne $oldEncoding) { [Console]::OutputEncoding = $oldEncoding }
                if ($cdFile) {
                    # (A $null passed on would be an empty string, which .NET keeps.)
                    if ($null -eq $oldCdFile) { $oldCdFile = [NullString]::Value }
                    [Environment]::SetEnvironmentVariable('VOSKET_CD_FILE', $oldCdFile)
                }
                $dir = $null
                if ($cdFile -and [IO.File]::Exists($cdFile)) {
                    try {
                        $dir = [IO.File]::ReadAllText($cdFile, [Text.UTF8Encoding]::new($false, $true))
                    } catch {
                        $dir = $false
                    }
                }
                if ($cdDir) {
                    try { [IO.Directory]::Delete($cdDir, $true) } catch { }
                }
            }
            # Only a run that ended well moves the shell.
            if ($status -eq 0 -and $dir) {
                $status = & $enter $dir
            } elseif ($status -eq 0 -and $dir -eq $false) {
                & $say ('PowerShell cannot name the directory: its path is not UTF-8; the shell ' +
                    'stays where it is.')
                $status = 3
            }
        }
        $global:LASTEXITCODE = $status
        $failed = $status -ne 0
    }
    if ($failed) {
        # A function sets $? false only through an error of its own; one written by a
        # pipeline stepped in here counts for the function, and Ignore keeps it out of
        # $Error and off the screen.
        $fail = {
            & {
                [CmdletBinding()] param()
                $PSCmdlet.WriteError((New-Object Management.Automation.ErrorRecord (
                    (New-Object Exception 'vosket failed'), 'vosket', 'NotSpecified', $null)))
            } -ErrorAction Ignore
        }.GetSteppablePipeline()
        $fail.Begin($false)
        $fail.End()
        $fail.Dispose()
    }
}

# Completion: at the first word the option words l, d and m (and the program's own words
# to a word that begins with -), at every word the names in the current drive's index that
# hold the word, whatever their case, from vosket --complete, each quoted as PowerShell
# needs to read it back as that very name.
Register-ArgumentCompleter -Native -CommandName vosket -ScriptBlock {
    param($wordToComplete, $commandAst, $cursorPosition)
    # The word as the function will receive it: its quotes and backticks taken away.
    $text = [string]$wordToComplete
    $quotes = "'" + [char]0x2018 + [char]0x2019 + [char]0x201A + [char]0x201B
    $doubles = '"' + [char]0x201C + [char]0x201D + [char]0x201E
    if ($text.Length -gt 0 -and $quotes.Contains($text[0])) {
        $text = $text.Substring(1)
        if ($text.Length -gt 0 -and $quotes.Contains($text[$text.Length - 1])) {
            $text = $text.Substring(0, $text.Length - 1)
        }
        $text = $text -replace "([$quotes])[$quotes]", '$1'
    } else {
        if ($text.Length -gt 0 -and $doubles.Contains($text[0])) {
            $text = $text.Substring(1)
            if ($text.Length -gt 0 -and $doubles.Contains($text[$text.Length - 1])) {
                $text = $text.Substring(0, $text.Length - 1)
            }
        }
        $text = $text -replace '`(.)', '$1'
    }
    $first = $true
    foreach ($e in $commandAst.CommandElements) {
        if ($e.Extent.EndOffset -lt $cursorPosition -and $e -ne $commandAst.CommandElements[0]) {
            $first = $false
        }
    }
    $offers = @()
    if ($first -and $text.StartsWith('-')) {
        $offers += @('--help', '--version', '--rebuild', '--watch', '--pick', '--paths', '--paths0') |
            Where-Object { $_.StartsWith($text) } |
            ForEach-Object { New-Object Management.Automation.CompletionResult $_, $_, 'ParameterValue', $_ }
    } elseif ($first) {
        $words = @(('l', 'List every match'), ('d', 'Look at directory names only'),
            ('m', 'Record the index anew first'))
        foreach ($w in $words) {
            if ($w[0].StartsWith($text, [StringComparison]::OrdinalIgnoreCase)) {
                $offers += New-Object Management.Automation.CompletionResult $w[0], $w[0], 'ParameterValue', $w[1]
            }
        }
    }
    foreach ($name in @(vosket --complete $text 2>$null)) {
        if (-not $name) { continue }
        $put = $name
        if ($name -notmatch '^[A-Za-z0-9_.][A-Za-z0-9_.+=~-]*$') {
            $put = "'" + ($name -replace "([$quotes])", '$1$1') + "'"
        }
        $offers += New-Object Management.Automation.CompletionResult $put, $name, 'ParameterValue', $name
    }
    $offers
}
