#!/bin/sh
# package_chroot.sh - run by package_test.sh as root inside a fresh minimal Debian that
# holds /tmp/vosket.deb: installs it as the README says, checks what a user meets, purges
# it and checks that nothing is left. VOSKET_VERSION is the package's version.
set -u
failed=0
pass() { echo "ok   $1"; }
fail() {
  failed=$((failed + 1))
  echo "FAIL $1"
  shift
  [ $# -eq 0 ] || printf '%s\n' "$@" | sed 's/^/     /'
}
# want NAME GOT WANTED
want() {
  if [ "$2" = "$3" ]; then pass "$1"; else fail "$1" "got:" "$2" "wanted:" "$3"; fi
}
# Every path of the system but the ones that change by themselves (logs, caches, dpkg's and
# apt's own records) and the test's own (the user's home, /tmp).
files() {
  find / -xdev \( -path /proc -o -path /dev -o -path /run -o -path /tmp -o -path /home \
    -o -path /root -o -path /var/log -o -path /var/cache -o -path /var/lib/dpkg \
    -o -path /var/lib/apt \) -prune -o -print | LC_ALL=C sort
}
# A user with a small tree in the home directory.
useradd -m ann
mkdir -p /home/ann/COMM/QMODEM /home/ann/DOCS
: >/home/ann/COMM/QMODEM/QMODEM.EXE
: >/home/ann/DOCS/README.TXT
chown -R ann: /home/ann
as_ann() { runuser -u ann -- env -i HOME=/home/ann PATH=/usr/bin:/bin LANG=C.UTF-8 "$@"; }
files >/tmp/before

export DEBIAN_FRONTEND=noninteractive
# No package lists: what the package depends on must be in the minimal system already.
rm -rf /var/lib/apt/lists/*
if ! apt-get install -y /tmp/vosket.deb >/tmp/install.log 2>&1; then
  fail "apt-get install ./vosket.deb" "$(cat /tmp/install.log)"
  exit 1
fi
pass "apt-get install ./vosket.deb, on what a minimal system has"

want "vosket --version" "$(vosket --version 2>&1)" "vosket $VOSKET_VERSION"

# The line the README gives for bash; the first run records the index of ~.
want "a jump through the installed function in bash" \
  "$(as_ann bash -c '. /usr/share/vosket/vosket.sh && cd && vosket qmodem >/dev/null && pwd' 2>&1)" \
  /home/ann/COMM/QMODEM

# zsh as installed: no fpath of ours, compinit alone. Tab completes the word from the
# index's names; the line is then printed as a command's words. Without a completion the
# wait for the name would never end: timeout ends it.
cat >/tmp/complete.zsh <<'EOF'
zmodload zsh/zpty
zpty z 'zsh -f -i'
zpty -w z 'PS1="> "; autoload -Uz compinit && compinit -u'
zpty -w -n z $'vosket l readm\t'
zpty -r z seen '*README.TXT*'
zpty -w z $'\C-aprint -r -- COMPLETED: '
while zpty -r z line; do
  [[ $line == COMPLETED:* ]] && { print -r -- ${line%%$'\r'*}; break }
done
EOF
want "zsh completes from the installed _vosket" \
  "$(as_ann TERM=dumb timeout 30 zsh -f /tmp/complete.zsh 2>&1 | tr -d '\r')" \
  "COMPLETED: vosket l README.TXT"

man=$(MANWIDTH=80 man vosket 2>/tmp/man.err)
if [ $? -eq 0 ] && [ ! -s /tmp/man.err ] &&
  printf '%s\n' "$man" | grep -q 'vosket - find a file or directory by part of its name' &&
  printf '%s\n' "$man" | grep -q "vosket $VOSKET_VERSION" &&
  printf '%s\n' "$man" | grep -q '/usr/share/zsh/vendor-completions/_vosket'; then
  pass "man vosket: the page of this version and of /usr"
else
  fail "man vosket: the page of this version and of /usr" "$(cat /tmp/man.err)" "$man"
fi

# Every service of the package runs the installed program.
for unit in /usr/lib/systemd/user/vosket-*.service; do
  want "$(basename "$unit") runs the installed program" \
    "$(sed -n 's/^ExecStart=\("[^"]*"\).*/\1/p' "$unit")" '"/usr/bin/vosket"'
done

if ! apt-get purge -y vosket >/tmp/purge.log 2>&1; then
  fail "apt-get purge vosket" "$(cat /tmp/purge.log)"
  exit 1
fi
files >/tmp/after
want "a purge leaves nothing behind" "$(diff /tmp/before /tmp/after)" ""
want "dpkg knows vosket no more" "$(dpkg-query -W -f '${db:Status-Abbrev}' vosket 2>/dev/null)" ""

[ "$failed" -eq 0 ]
