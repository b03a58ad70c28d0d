#!/usr/bin/env bash
# README.md's "Printing a first file" as a newcomer follows it, as root on a
# machine where no CUPS scheduler runs and the group nimbra-token is missing:
# `make run`, then the README's own commands (read from README.md, so they
# cannot drift), which must print README.md byte for byte to the test print
# server; then Ctrl-C, which ends everything cleanly.
# The machine is made private first: network and mount namespaces of its own,
# in which /run (the scheduler's socket), CUPS's state folders, /etc (the
# groups, CUPS's configuration) and the build's install folder are copies or
# empty, so that nothing here meets another test's scheduler, ports or files.
# Usage: readme_test.sh <source dir> <build dir>
set -uo pipefail
. "$(dirname "$0")/../../testing/shell/test_lib.sh"

skip() {
  echo "SKIP: $*"
  exit 77
}
[ "$(id -u)" -eq 0 ] || skip "needs root (a scheduler of the machine's own, a system group)"
export PATH="$PATH:/usr/sbin:/sbin"
for tool in unshare ip cupsd lp lpstat make setsid getent curl; do
  command -v "$tool" >/dev/null 2>&1 || skip "$tool is not installed"
done

if [ -z "${NIMBRA_FIRSTPRINT_PRIVATE:-}" ]; then
  unshare --net --mount --pid --fork --mount-proc true 2>/dev/null ||
    skip "no private network, mount and process namespaces can be made here"
  # A process namespace too: whatever the test started ends with it.
  exec unshare --net --mount --pid --fork --mount-proc --propagation private -- \
    env NIMBRA_FIRSTPRINT_PRIVATE=1 "$0" "$@"
fi

src=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)
[ -x "$build/install/nimbra-print-client" ] || skip "no install folder in $build"

work=$(mktemp -d "${TMPDIR:-/tmp}/nimbra-firstprint-XXXXXX")
# The newcomer's home, make run's and everything it starts, and the system's
# data folder, where the client registers the link handler for every user.
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_DATA_HOME="$work/home/.local/share" \
  XDG_CACHE_HOME="$work/home/.cache" XDG_STATE_HOME="$work/home/.local/state" \
  XDG_DATA_DIRS="$work/system-share:/usr/local/share:/usr/share"
mkdir -p "$HOME"
make_pid=""
fail() {
  echo "FAIL: $*"
  [ -f "$work/run.log" ] && { echo "--- make run"; grep -v '^DEBUG' "$work/run.log" | tail -n 80 | cut -c1-400; }
  exit 1
}
# Every other process of this process namespace is this test's own.
cleanup() {
  local p
  for p in $(ls /proc | grep -E '^[0-9]+$'); do
    [ "$p" = "$$" ] || kill -KILL "$p" 2>/dev/null
  done
  umount "$build/install" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# ---- a fresh machine: no scheduler, no group, the install folder as a build leaves it
ip link set lo up || fail "no loopback in the namespace"
cp -a /etc "$work/etc"
sed -i '/^nimbra-token:/d' "$work/etc/group" "$work/etc/gshadow"
mount --bind "$work/etc" /etc || fail "cannot make /etc private"
mount -t tmpfs tmpfs /run || fail "cannot make /run private"
for d in /var/spool/cups /var/cache/cups /var/log/cups; do
  mkdir -p "$work/empty$d"
  [ -d "$d" ] && { mount -t tmpfs tmpfs "$d" || fail "cannot make $d private"; }
done
cp -a "$build/install" "$work/install"
(cd "$work/install" && rm -rf received data/config data/.key.dat data/.key.dat.new \
  standin/users standin/consoles standin/spooler standin/sessions.json standin/registry/HKEY_CLASSES_ROOT.json)
mount --bind "$work/install" "$build/install" || fail "cannot make the install folder private"
unset CUPS_SERVER CUPS_SERVERROOT
lpstat -r 2>&1 | grep -q "scheduler is not running" || fail "a scheduler answers before make run"
getent group nimbra-token >/dev/null && fail "the group nimbra-token exists before make run"

# ---- the README's commands, from README.md itself
# The section's first block of indented lines.
commands=$(awk '
  /^## / { section = ($0 == "## Printing a first file") }
  section && /^    / { sub(/^    /, ""); print; found = 1; next }
  found && !/^    / { exit }
' "$src/README.md")
[ "$(printf '%s\n' "$commands" | grep -c .)" -ge 2 ] || fail "no commands found in README.md: $commands"

# ---- make run, in a session of its own, as a terminal would run it
cd "$src"
# The build is already made: make runs the run target's own recipe.
setsid make -o build run BUILD="$build" </dev/null >"$work/run.log" 2>&1 &
make_pid=$!
eventually 120 grep -q "Nimbra Print client started." "$work/run.log" || fail "the client did not start"
grep -q "No CUPS scheduler was running: started the machine's" "$work/run.log" || fail "make run did not say it started the scheduler"
grep -q "Created the system group nimbra-token" "$work/run.log" || fail "make run did not say it made the group"
getent group nimbra-token >/dev/null || fail "no group nimbra-token after make run"
gid=$(getent group nimbra-token | cut -d: -f3)
[ "$(stat -c %g "$build/install/data/.key.dat")" = "$gid" ] || fail "the master token is not the group's"
grep -q "reader group is missing" "$work/run.log" && fail "the client reported the group as missing"
[ -f "$work/system-share/applications/nimbra-print-client.desktop" ] || fail "make run registered no link handler for every user"
# Without logind or a session table the tray program runs as make run's user,
# and keeps its log where README.md says.
tray_log="$build/install/standin/users/root/AppData/Local/ZentrelNimbraPrintClient/data/logs/usercontextservice.log"
eventually 20 test -s "$tray_log" || fail "no tray program's log at $tray_log"

# ---- the commands, verbatim, as the newcomer types them
while IFS= read -r cmd; do
  [ -n "$cmd" ] || continue
  echo "\$ $cmd"
  out=$(bash -c "$cmd" 2>&1)
  rc=$?
  echo "$out"
  [ $rc -eq 0 ] || fail "'$cmd' failed with $rc: $out"
  case "$cmd" in
  lpstat*) grep -qxF 'Office_[Floor_1](Nimbra)' <<<"$out" || fail "lpstat -e does not list the Office queue" ;;
  esac
done <<<"$commands"

received() { ls "$build"/install/received/job-*-Office-README.md 2>/dev/null | head -n1; }
arrived() { [ -n "$(received)" ] && cmp -s "$src/README.md" "$(received)"; }
eventually 60 arrived || fail "README.md did not arrive byte-identical in build/install/received"

# ---- Ctrl-C: the client, its tray program, the fixture and the scheduler end, with no error
kill -INT -- "-$make_pid"
ended() { ! kill -0 "$make_pid" 2>/dev/null; }
eventually 30 ended || fail "make run did not end on Ctrl-C"
wait "$make_pid" 2>/dev/null
make_pid=""
grep -q "Main: a kill signal was received" "$work/run.log" || fail "the client did not take the interrupt"
grep -q "errored out" "$work/run.log" && fail "the interrupt was logged as an error"
eventually 30 grep -q "Stopped the CUPS scheduler started for this run." "$work/run.log" || fail "the scheduler was not stopped"
lpstat -r 2>&1 | grep -q "scheduler is not running" || fail "a scheduler still answers after make run"
# Nothing of the run is left: the programs of the build (the client, the tray
# program it started in a session of its own, the print-server fixture) and
# the scheduler.
grep -q "Stopped the tray program" "$work/run.log" || fail "make run did not say it stopped the tray program"
left() {
  local p exe
  for p in /proc/[0-9]*; do
    exe=$(readlink "$p/exe" 2>/dev/null) || continue
    case $exe in "$build"/* | */cupsd) echo "${p#/proc/} $exe" ;; esac
  done
}
nothing_left() { [ -z "$(left)" ]; }
eventually 10 nothing_left || fail "make run left these running: $(left)"
echo "PASS: README.md printed byte-identical through make run and the README's commands"
exit 0
