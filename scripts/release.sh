#!/bin/sh
# Makes a release in dist/ (VOSKET_DIST to change it) from this tree:
#   vosket_VERSION_ARCH.deb     the Debian package, built with dpkg-deb, checked by lintian
#   vosket-VERSION-win64.zip    the stripped Windows program, vosket.cmd, vosket.ps1, VOSKET.DOC,
#                               INSTALL.TXT
#   vosket-VERSION.tar.gz       the source: the files git tracks, as the tree has them
# Usage: release.sh [deb] [zip] [tar] (all three by default). The version is the build's
# (project() in CMakeLists.txt), as the program itself says it. As root it installs the
# Debian packages it needs. The builds are made afresh in build-release-*.
# A release is refused, whatever archive it makes, from a tree with uncommitted changes to
# the files git tracks, and unless CHANGELOG's newest entry is the version's, dated.
# VOSKET_RELEASE_TRIAL=1 makes it all the same, saying what it would refuse, as the
# package test does with the tree as it stands (an entry without a date is then left out
# of the package's change log).
set -eu
cd "$(dirname "$0")/.."
root=$(pwd)
refuse() {
  if [ -n "${VOSKET_RELEASE_TRIAL:-}" ]; then
    echo "release.sh: $* (a trial: made all the same)"
  else
    echo "release.sh: $*: no release made" >&2
    exit 1
  fi
}
dist=${VOSKET_DIST:-$root/dist}
jobs=${VOSKET_JOBS:-$(nproc 2>/dev/null || echo 2)}
[ $# -gt 0 ] || set -- deb zip tar
for what in "$@"; do
  case $what in
    deb|zip|tar) ;;
    *) echo "usage: release.sh [deb] [zip] [tar]" >&2; exit 2 ;;
  esac
done
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  [ -z "$(git status --porcelain --untracked-files=no)" ] ||
    refuse "the tree has uncommitted changes (git status)"
fi
sh scripts/deps.sh release "$@"
tmp=$(mktemp -d "$root/build-release.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$dist"
dist=$(cd "$dist" && pwd)

# Timestamps in every archive: the last commit's, so that the same tree gives the same files.
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git log -1 --format=%ct 2>/dev/null || date +%s)
fi
export SOURCE_DATE_EPOCH

# The program for this machine, built as Debian builds packages: its hardening flags, the
# program's own -O3, no tests. Its --version names the release.
build=$root/build-release-deb
rm -rf "$build"
flags() { DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get "$1" 2>/dev/null || true; }
CXXFLAGS="$(flags CPPFLAGS) $(flags CXXFLAGS)" LDFLAGS=$(flags LDFLAGS) \
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVOSKET_TESTS=OFF \
  -DCMAKE_INSTALL_PREFIX=/usr >"$tmp/configure.log" 2>&1 || { cat "$tmp/configure.log"; exit 1; }
cmake --build "$build" -j "$jobs" >"$tmp/build.log" 2>&1 || { cat "$tmp/build.log"; exit 1; }
version=$("$build/vosket" --version | sed -n 's/^vosket \([0-9][0-9A-Za-z.+~]*\)$/\1/p')
[ -n "$version" ] || { echo "release.sh: no version from $build/vosket --version" >&2; exit 1; }
echo "vosket $version"
newest=$(grep -m 1 '^## ' CHANGELOG || true)
case $newest in
  "## $version ("[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]")"*) ;;
  *) refuse "CHANGELOG's newest entry is \"${newest#\#\# }\", not $version with its date" ;;
esac

maintainer="The vosket developers <vosket@example.org>"

# debian_changelog: CHANGELOG in the form Debian reads (dpkg-parsechangelog, lintian).
# A "## VERSION (YYYY-MM-DD)" heading starts an entry; each paragraph or "- " item of it
# becomes a "* " item. An entry without a date (changes not yet released) is left out.
debian_changelog() {
  ver='' day='' item='' skip=''
  flush_item() {
    if [ -n "$item" ] && [ -z "$skip" ]; then
      printf '%s\n' "$item" | fold -s -w 76 | sed '1s/^/  * /; 1!s/^/    /; s/ *$//'
    fi
    item=''
  }
  flush_entry() {
    flush_item
    if [ -n "$ver" ]; then
      printf '\n -- %s  %s\n\n' "$maintainer" "$(LC_ALL=C date -u -R -d "$day")"
    fi
  }
  while IFS= read -r line; do
    case $line in
      '## '*)
        flush_entry
        ver=$(printf '%s\n' "$line" | sed 's/^## \([^ ]*\).*/\1/')
        day=$(printf '%s\n' "$line" | sed -n 's/.*(\([0-9-]*\)).*/\1/p')
        skip=''
        [ -n "$day" ] || { skip=1 ver=''; continue; }
        printf 'vosket (%s) unstable; urgency=medium\n\n' "$ver"
        ;;
      '# '*) ;;
      '') flush_item ;;
      '- '*) flush_item; item=${line#- } ;;
      *) item="${item:+$item }$(printf '%s' "$line" | sed 's/^ *//')" ;;
    esac
  done <CHANGELOG
  flush_entry
}

# debian_copyright: LICENSE in Debian's machine-readable form.
debian_copyright() {
  holder=$(sed -n 's/^Copyright (c) //p' LICENSE | head -n 1)
  printf 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n'
  printf 'Upstream-Name: vosket\n\nFiles: *\nCopyright: %s\nLicense: Expat\n' "$holder"
  sed '1,/^Copyright/d' LICENSE | sed '/./,$!d' | sed 's/^$/./; s/^/ /'
}

make_deb() {
  arch=$(dpkg --print-architecture)
  stage=$tmp/deb
  DESTDIR=$stage cmake --install "$build" >"$tmp/install.log" 2>&1 ||
    { cat "$tmp/install.log"; exit 1; }
  # As Debian's dh_strip strips a program.
  strip --remove-section=.comment --remove-section=.note "$stage/usr/bin/vosket"
  doc=$stage/usr/share/doc/vosket
  # Debian's form of the change log and the licence; manual pages and change logs compressed.
  rm -f "$doc/CHANGELOG"
  debian_changelog | gzip -9n >"$doc/changelog.gz"
  debian_copyright >"$doc/copyright"
  gzip -9n "$stage/usr/share/man/man1/vosket.1"
  find "$stage" -type d -exec chmod 0755 {} +
  find "$stage" -type f -exec chmod 0644 {} +
  chmod 0755 "$stage/usr/bin/vosket"

  mkdir -p "$tmp/shlibs/debian" "$stage/DEBIAN"
  printf 'Source: vosket\n\nPackage: vosket\nArchitecture: any\n' >"$tmp/shlibs/debian/control"
  depends=$(cd "$tmp/shlibs" && dpkg-shlibdeps -O "$stage/usr/bin/vosket" |
    sed -n 's/^shlibs:Depends=//p')
  [ -n "$depends" ] || { echo "release.sh: dpkg-shlibdeps found no dependencies" >&2; exit 1; }
  size=$(du -sk --exclude=DEBIAN "$stage" | cut -f1)
  cat >"$stage/DEBIAN/control" <<EOF
Package: vosket
Version: $version
Architecture: $arch
Maintainer: $maintainer
Installed-Size: $size
Depends: $depends
Section: utils
Priority: optional
Description: find a file or directory by part of its name and change to it
 vosket takes part of a file or directory name and moves the shell to a
 directory that holds a match. It does not walk the disk each time: it
 keeps a plain-text index of the whole drive in two files in the drive's
 root (the format of the MS-DOS program it reproduces) and reads it front
 to back in one pass.
 .
 The package has the program, shell functions for bash, zsh, fish and
 PowerShell that follow it, completions for each, and a systemd user timer
 that records the index every day.
EOF
  (cd "$stage" && find usr -type f | LC_ALL=C sort | xargs md5sum) >"$stage/DEBIAN/md5sums"
  chmod 0644 "$stage/DEBIAN/control" "$stage/DEBIAN/md5sums"
  find "$stage" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
  deb=$dist/vosket_${version}_${arch}.deb
  dpkg-deb --root-owner-group -Zxz --build "$stage" "$deb" >/dev/null
  echo "$deb"
  if command -v lintian >/dev/null 2>&1; then
    rc=0
    said=$(lintian --fail-on error,warning "$deb" 2>&1) || rc=$?
    printf '%s\n' "$said" | grep -v -e '^running with root privileges' -e '^$' || true
    [ "$rc" -eq 0 ] || { echo "release.sh: lintian finds fault with $deb" >&2; exit 1; }
  else
    echo "lintian is not installed: the package was not checked (apt-get install lintian)"
  fi
}

make_zip() {
  win=$root/build-release-win
  rm -rf "$win"
  cmake -S . -B "$win" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
    -DCMAKE_BUILD_TYPE=Release -DVOSKET_TESTS=OFF >"$tmp/win-configure.log" 2>&1 ||
    { cat "$tmp/win-configure.log"; exit 1; }
  cmake --build "$win" -j "$jobs" >"$tmp/win-build.log" 2>&1 || { cat "$tmp/win-build.log"; exit 1; }
  cmake --install "$win" --strip --prefix "$tmp/win" >/dev/null
  top=vosket-$version-win64
  dir=$tmp/zip/$top
  mkdir -p "$dir"
  cp "$tmp/win/bin/vosket-core.exe" "$tmp/win/bin/vosket.cmd" "$dir/"
  # Text for Notepad and type: CR LF line ends.
  sed 's/\r*$/\r/' "$tmp/win/bin/vosket.ps1" >"$dir/vosket.ps1"
  sed 's/\r*$/\r/' VOSKET.DOC >"$dir/VOSKET.DOC"
  sed 's/\r*$/\r/' docs/INSTALL-windows.txt >"$dir/INSTALL.TXT"
  sed 's/\r*$/\r/' LICENSE >"$dir/LICENSE.TXT"
  find "$tmp/zip" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
  zip="$dist/$top.zip"
  rm -f "$zip"
  (cd "$tmp/zip" && TZ=UTC zip -q -X -9 -r "$zip" "$top")
  echo "$zip"
}

make_tar() {
  top=vosket-$version
  if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git ls-files | while IFS= read -r f; do [ -e "$f" ] && printf '%s\n' "$f"; done |
      LC_ALL=C sort >"$tmp/files"
  else
    find . -type f ! -path './build*' ! -path './dist/*' | sed 's,^\./,,' | LC_ALL=C sort >"$tmp/files"
  fi
  tarball=$dist/$top.tar.gz
  tar --create --no-recursion --files-from="$tmp/files" --transform "s,^,$top/," \
    --owner=0 --group=0 --numeric-owner --mtime="@$SOURCE_DATE_EPOCH" |
    gzip -9n >"$tarball"
  # The README's first command works from it: it builds and the program runs.
  mkdir "$tmp/src"
  tar -xzf "$tarball" -C "$tmp/src"
  (cd "$tmp/src/$top" && sh scripts/run.sh --version) >"$tmp/run.log" 2>&1 ||
    { cat "$tmp/run.log"; echo "release.sh: scripts/run.sh fails in $tarball" >&2; exit 1; }
  said=$(tail -n 1 "$tmp/run.log")
  [ "$said" = "vosket $version" ] ||
    { echo "release.sh: the tarball's program says: $said" >&2; exit 1; }
  echo "$tarball"
}

for what in "$@"; do
  "make_$what"
done
