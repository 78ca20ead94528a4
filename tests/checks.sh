# shellcheck shell=bash
# Sourced by the shell tests: pass NAME and fail NAME [LINES...] say each case and keep the
# counts, passed and failed, for the summary at the end.
passed=0 failed=0
pass() { passed=$((passed + 1)); printf 'ok   %s\n' "$1"; }
fail() {
    failed=$((failed + 1))
    printf 'FAIL %s\n' "$1"
    shift
    if [ $# -gt 0 ]; then printf '%s\n' "$@" | sed 's/^/     /'; fi
}
