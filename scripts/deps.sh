#!/bin/sh
# Makes sure the Debian packages a step needs are there: installs them when run as root,
# names them otherwise.  Usage: deps.sh build|test|windows|package, or
# deps.sh release [deb] [zip] [tar] for what scripts/release.sh makes.
set -e
pkgs="cmake ninja-build g++"
recommends=""
if [ "$1" = test ]; then
  # e2fsprogs and mount make and mount the ext4 and ext2 images of the whole-second tests.
  pkgs="$pkgs libgtest-dev clang-format zsh fish expect man-db groff-base util-linux bash-completion"
  pkgs="$pkgs e2fsprogs mount"
fi
if [ "$1" = windows ]; then
  # The cross-compiler, Wine to run what it makes, and GoogleTest's sources to cross-build.
  # Wine's recommended packages (fonts, sound, graphics) are of no use to console tests.
  pkgs="cmake ninja-build g++-mingw-w64-x86-64-posix wine wine64 googletest"
  recommends="--no-install-recommends"
fi
if [ "$1" = release ]; then
  shift
  for what in "$@"; do
    case $what in
      deb) pkgs="$pkgs dpkg-dev lintian" ;;
      zip) pkgs="$pkgs g++-mingw-w64-x86-64-posix zip" ;;
    esac
  done
fi
if [ "$1" = package ]; then
  # The test of the Debian package in a fresh system (tests/package_test.sh).
  pkgs="debootstrap"
fi
# PowerShell 7 for the test of the PowerShell function: a .NET global tool, where the .NET
# SDK is (tests/pwsh_test.sh finds it in ~/.dotnet/tools, and is skipped without it).
if [ "$1" = test ] && ! command -v pwsh >/dev/null 2>&1 &&
  [ ! -x "${HOME:-/nonexistent}/.dotnet/tools/pwsh" ] && command -v dotnet >/dev/null 2>&1; then
  echo "Installing PowerShell 7.6.9 (dotnet tool install --global PowerShell)"
  DOTNET_CLI_TELEMETRY_OPTOUT=1 DOTNET_NOLOGO=1 \
    dotnet tool install --global PowerShell --version 7.6.9 >/dev/null ||
    echo "PowerShell could not be installed: its test will be skipped" >&2
fi
missing=""
for p in $pkgs; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
if [ "$(id -u)" = 0 ]; then
  echo "Installing:$missing"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  # shellcheck disable=SC2086
  apt-get install -y -qq $recommends $missing
else
  echo "Missing Debian packages:$missing" >&2
  echo "Install them with: sudo apt-get install${recommends:+ $recommends}$missing" >&2
  exit 1
fi
