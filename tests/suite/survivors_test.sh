#!/usr/bin/env bash
# scripts/test-survivors on commands that leave things behind (processes,
# temporary files, accounts, changes to the caller's home), and on one that
# leaves nothing while a process of someone else's runs from the same folder:
# what it names, what it ends and what it leaves alone.
# Usage: survivors_test.sh <source dir>
set -uo pipefail
src=$(cd "$1" && pwd)
survivors="$src/scripts/test-survivors"
export TEST_SURVIVORS_GRACE=1

work=$(mktemp -d "${TMPDIR:-/tmp}/nimbra-suite-XXXXXX")
# The runs' own folders go here, where no other run makes any; a folder of
# this test's own stands in for the machine's /tmp, where the suite's other
# tests come and go meanwhile.
mkdir "$work/tmp" "$work/machine-tmp"
export TMPDIR="$work/tmp" TEST_SURVIVORS_MACHINE_TMP="$work/machine-tmp"
# The caller's home is one of this test's own, with a little in it.
export HOME="$work/home"
unset TEST_SURVIVORS_HOME_IGNORE
mkdir -p "$HOME/.config/app" "$HOME/.cache/ccache"
echo old >"$HOME/.config/app/settings"
echo kept >"$HOME/.profile"
ln -s .profile "$HOME/link"
foreign=""
cleanup() {
  [ -z "$foreign" ] || kill "$foreign" 2>/dev/null
  [ -z "$foreign" ] || wait "$foreign" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  [ -f "$work/out" ] && { echo "--- test-survivors said"; cat "$work/out"; }
  exit 1
}
# run <expected status> <command...>: test-survivors on the command from the
# work folder, its messages in $work/out.
run() {
  local want=$1 rc
  shift
  (cd "$work" && "$survivors" "$@") >"$work/out" 2>&1
  rc=$?
  [ "$rc" = "$want" ] || fail "'$*' ended with $rc, not $want"
}
gone() { ! pgrep -f "$1" >/dev/null; }
tag() { echo "nimbra-suite-$$-$1"; }

# ---- nothing left: the command's own status; someone else's process from the
# same folder, started during the run (a make run in another terminal), lives on
mkdir -p "$work/bin"
cp "$(command -v sleep)" "$work/bin/sleep"
(cd "$work" && "$survivors" bash -c 'sleep 2; exit 3') >"$work/out" 2>&1 &
run_pid=$!
sleep 0.5
(cd "$work" && exec env -u NIMBRA_TEST_SUITE "$work/bin/sleep" 300) &
foreign=$!
wait "$run_pid"
rc=$?
[ "$rc" = 3 ] || fail "a clean run ended with $rc, not the command's 3"
kill -0 "$foreign" 2>/dev/null || fail "test-survivors ended a process that was not its run's"
grep -q . "$work/out" && fail "a clean run said something"

# ---- processes of the run: inheriting the marker, or with an environment of
# their own but started below the command
run 1 bash -c "(exec -a $(tag 1) sleep 300) >/dev/null 2>&1 & disown"
grep -q "outlived it" "$work/out" || fail "marker: the survivor was not named"
grep -q "$(tag 1)" "$work/out" || fail "marker: the survivor's command line was not shown"
gone "$(tag 1)" || fail "marker: the survivor still runs"
run 1 bash -c "env -i bash -c 'exec -a $(tag 2) sleep 300' >/dev/null 2>&1 & sleep 1.5"
grep -q "$(tag 2)" "$work/out" || fail "descended: the survivor was not named"
gone "$(tag 2)" || fail "descended: the survivor still runs"

# ---- temporary files: in the run's TMPDIR, and with a suite name in /tmp
run 1 bash -c 'mkdir "$TMPDIR/left-folder" && touch "$TMPDIR/left-file"'
grep -q "left-folder" "$work/out" && grep -q "left-file" "$work/out" || fail "TMPDIR: the leftovers were not named"
touch "$work/machine-tmp/unrelated-before" "$work/machine-tmp/nimbra-kept"
# In the machine's /tmp they may be another run's: named in a note, the command's status stays.
run 0 bash -c "touch '$work/machine-tmp/nimbra-new' '$work/machine-tmp/tls_test_ca.pem' '$work/machine-tmp/someone-elses'"
for n in nimbra-new tls_test_ca.pem; do
  grep -q "^  $work/machine-tmp/$n\$" "$work/out" || fail "/tmp: $n was not named"
done
for n in nimbra-kept someone-elses unrelated-before; do
  grep -q "^  .*/$n\$" "$work/out" && fail "/tmp: $n was named, which is not the run's"
done
[ -z "$(ls -A "$TMPDIR")" ] || fail "test-survivors left folders of its own: $(ls -A "$TMPDIR")"

# ---- the caller's home: an entry added, changed (in size, in time alone, a
# link's target), removed, or a folder added, fails the run and is named;
# reading it does not; a path left out by TEST_SURVIVORS_HOME_IGNORE is named
# in a note
# <name>|<command>|<what the message names>
home_cases=(
  "a file added|touch \"\$HOME/.config/app/new-file\"|.config/app/new-file (added)"
  "a folder added|mkdir -p \"\$HOME/.local/share/applications\"|.local/share/applications (added)"
  "a file grown|echo more >>\"\$HOME/.config/app/settings\"|.config/app/settings (changed)"
  "a file touched|touch -d '2001-01-01' \"\$HOME/.profile\"|.profile (changed)"
  "a link turned|ln -sfn .config \"\$HOME/link\"|link (changed)"
  "a file removed|rm \"\$HOME/.config/app/settings\"|.config/app/settings (removed)"
)
snapshot="$work/home-snapshot"
for c in "${home_cases[@]}"; do
  IFS='|' read -r name command want <<<"$c"
  rm -rf "$snapshot" && cp -a "$HOME" "$snapshot"
  run 1 bash -c "$command"
  grep -qF "changed the caller's home $HOME" "$work/out" || fail "home, $name: the run did not fail for it"
  grep -qxF "  $want" "$work/out" || fail "home, $name: '$want' was not named"
  rm -rf "$HOME" && mv "$snapshot" "$HOME"
done
run 0 bash -c 'cat "$HOME/.profile" "$HOME/.config/app/settings" >/dev/null; ls -R "$HOME" >/dev/null'
grep -q . "$work/out" && fail "home: a run that only read the home said something"
TEST_SURVIVORS_HOME_IGNORE=.cache/ccache run 0 bash -c 'touch "$HOME/.cache/ccache/object"'
grep -qxF "test-survivors: note: $HOME/.cache/ccache was not compared (TEST_SURVIVORS_HOME_IGNORE)" "$work/out" ||
  fail "home: the folder left out was not named"
rm -f "$HOME/.cache/ccache/object"
# ccache's usual folder is the compiler cache even when this run's builds use
# another: builds of other clones beside the run write it.
mkdir -p "$HOME/.ccache"
CCACHE_DIR="$work/other-cache" run 0 bash -c 'touch "$HOME/.ccache/object" "$HOME/.cache/ccache/object"'
rm -rf "$HOME/.ccache" "$HOME/.cache/ccache/object" "$work/other-cache"
# A build folder in the home is the run's own: what the tests write there is no change.
mkdir -p "$HOME/src/build"
(cd "$HOME/src/build" && "$survivors" bash -c 'touch test-output') >"$work/out" 2>&1 ||
  fail "home: a run that wrote into its build folder in the home failed: $(cat "$work/out")"
grep -qxF "test-survivors: note: $HOME/src/build was not compared (the run's own folder)" "$work/out" ||
  fail "home: the build folder left out was not named: $(cat "$work/out")"
rm -rf "$HOME/src"

# ---- accounts (as root, on a private copy of /etc)
if [ "$(id -u)" -eq 0 ]; then
  "$src/scripts/in-netns" --private-etc bash -c "cd '$work' && '$survivors' bash -c \
    'echo nimbra-suite-group:x:59999: >>/etc/group; echo other-group:x:59998: >>/etc/group'" >"$work/out" 2>&1
  rc=$?
  [ "$rc" = 1 ] || fail "accounts: ended with $rc, not 1"
  grep -q "group nimbra-suite-group" "$work/out" || fail "accounts: the added group was not named"
  grep -q "^  group other-group" "$work/out" && fail "accounts: a group without a suite name was named"
  getent group nimbra-suite-group >/dev/null && fail "accounts: the machine's /etc changed"
else
  echo "note: accounts not checked (not root)"
fi
echo "PASS"
