#!/bin/sh
# release_test.sh SOURCE_DIR - scripts/release.sh refuses a tree with uncommitted changes,
# for every archive it makes, before it installs or builds anything; a clean tree (files
# git does not track aside) goes on. Run in a small repository of its own, where a stand-in
# for scripts/deps.sh marks how far a release got.
# Exit status: 0 passed, 1 failed, 77 skipped (no git).
set -u
src=${1:?usage: release_test.sh SOURCE_DIR}
command -v git >/dev/null 2>&1 || { echo "release test SKIPPED: no git"; exit 77; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
tree=$tmp/tree
mkdir -p "$tree/scripts"
cp "$src/scripts/release.sh" "$tree/scripts/"
printf '#!/bin/sh\necho "deps reached"\nexit 1\n' >"$tree/scripts/deps.sh"
echo one >"$tree/CHANGELOG"
git -C "$tree" init -q
git -C "$tree" add -A
git -C "$tree" -c user.name=t -c user.email=t@example.org commit -q -m tree

failed=0
# release WANT ARGS...: runs release.sh ARGS and checks that its output holds WANT and that
# dist/ holds nothing.
release() {
  want=$1
  shift
  said=$(cd "$tree" && VOSKET_DIST=$tmp/dist sh scripts/release.sh "$@" 2>&1)
  if printf '%s\n' "$said" | grep -q "$want" && [ -z "$(ls "$tmp/dist" 2>/dev/null)" ]; then
    echo "ok   release.sh $*: $want"
  else
    echo "FAIL release.sh $*: wanted \"$want\", said:"
    printf '%s\n' "$said" | sed 's/^/     /'
    failed=1
  fi
}

echo untracked >"$tree/NOTES"
release "deps reached" deb
echo two >>"$tree/CHANGELOG"
for what in deb zip tar "deb zip tar" ""; do
  # shellcheck disable=SC2086
  release "uncommitted changes.*no release made" $what
done
exit $failed
