#!/bin/sh
# package_test.sh - the Debian package on a fresh system.
#
# Makes the package with scripts/release.sh deb (lintian included) and installs it into a
# fresh minimal Debian: debootstrap --variant=minbase of this machine's release, from the
# mirror apt uses here, with zsh and man-db beside it for the checks. There
# package_chroot.sh checks vosket --version, a jump through the installed shell function in
# bash, zsh's completion from the installed file, man vosket, the units, and that a purge
# leaves nothing behind.
#
# The base system is made once and kept as a tar file under build-pkgtest, named by the
# release, the architecture, the mirror and the packages, and never changed: each run
# unpacks a fresh copy. Remove build-pkgtest to make it anew.
#
# Exit status: 0 passed, 1 failed, 77 skipped (the reason on standard output): not root,
# no debootstrap, no Debian mirror in apt's sources, no mount and PID namespaces, or the
# base system cannot be made.
set -u
cd "$(dirname "$0")/.."
root=$(pwd)
work=$root/build-pkgtest
started=$(date +%s)
skip() {
  echo "package test SKIPPED: $*"
  exit 77
}

[ "$(id -u)" -eq 0 ] || skip "it needs root (debootstrap and chroot)"
[ -r /etc/os-release ] && command -v dpkg >/dev/null 2>&1 || skip "this is not a Debian system"
sh scripts/deps.sh package || skip "debootstrap is missing and cannot be installed"
suite=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
[ -n "$suite" ] || skip "/etc/os-release names no release (VERSION_CODENAME)"
arch=$(dpkg --print-architecture)

# The first source of the release itself in apt's lists, one-line (deb URI SUITE ...) or
# deb822 (.sources: Types, URIs, Suites); the security and updates suites are not it.
mirror=$(cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null |
  sed 's/\[[^]]*\]//' | awk -v s="$suite" '$1 == "deb" && $3 == s { print $2; exit }')
if [ -z "$mirror" ]; then
  mirror=$(cat /etc/apt/sources.list.d/*.sources 2>/dev/null | awk -v s="$suite" '
    BEGIN { RS = ""; FS = "\n" }
    { types = uris = suites = ""
      for (i = 1; i <= NF; i++) {
        if ($i ~ /^Types:/) types = " " substr($i, 7) " "
        if ($i ~ /^URIs:/) uris = substr($i, 6)
        if ($i ~ /^Suites:/) suites = " " substr($i, 8) " " }
      if (types ~ / deb / && suites ~ (" " s " ")) { split(uris, u, " "); print u[1]; exit } }')
fi
[ -n "$mirror" ] || skip "apt's sources name no mirror of $suite"

unshare --mount --pid --fork true 2>/dev/null || skip "no mount and PID namespaces here (unshare)"

mkdir -p "$work"
tmp=$(mktemp -d "$work/run.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

# The package, as a release makes it.
if ! VOSKET_RELEASE_TRIAL=1 VOSKET_DIST=$tmp/dist sh scripts/release.sh deb >"$tmp/release.log" 2>&1; then
  cat "$tmp/release.log"
  echo "FAIL scripts/release.sh deb"
  exit 1
fi
cat "$tmp/release.log"
deb=$(ls "$tmp"/dist/vosket_*_"$arch".deb)
version=$(dpkg-deb -f "$deb" Version)

include=zsh,man-db
key=$(printf '%s %s %s %s\n' "$suite" "$arch" "$mirror" "$include" | md5sum | cut -c1-12)
base=$work/base-$suite-$arch-$key.tar
if [ ! -f "$base" ]; then
  echo "Making the base system: debootstrap --variant=minbase $suite from $mirror"
  if ! debootstrap --variant=minbase --arch="$arch" --include="$include" "$suite" \
    "$tmp/base" "$mirror" >"$tmp/debootstrap.log" 2>&1; then
    tail -n 20 "$tmp/debootstrap.log"
    skip "debootstrap could not make a base system from $mirror (log above)"
  fi
  tar -C "$tmp/base" -cf "$base.new" . && mv "$base.new" "$base"
  rm -rf "$tmp/base"
fi

sys=$tmp/sys
mkdir "$sys"
tar -C "$sys" -xf "$base"
cp "$deb" "$sys/tmp/vosket.deb"
cp tests/package_chroot.sh "$sys/tmp/"
# Private mounts, gone with the namespace: the system's own /proc and a pseudo-terminal
# file system for zsh's zpty.
rc=0
timeout 300 unshare --mount --pid --fork --mount-proc="$sys/proc" sh -c '
  mount -t devpts -o newinstance,ptmxmode=0666 devpts "$1/dev/pts" &&
    ln -sf pts/ptmx "$1/dev/ptmx" &&
    exec chroot "$1" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
      VOSKET_VERSION="$2" sh /tmp/package_chroot.sh' sh "$sys" "$version" || rc=$?
echo "package test: $(($(date +%s) - started)) s"
[ "$rc" -eq 0 ] || { echo "package test FAILED (status $rc)"; exit 1; }
