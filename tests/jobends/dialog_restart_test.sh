#!/usr/bin/env bash
# A job's dialog open through a SIGTERM restart of the client service, on a
# private desktop with the real client, tray program and sign-in dialog (the
# desktop test's set-up): the old dialog, which the tray program keeps open,
# is then declined (its process told to end, which it takes as the person's
# close), or the credentials are typed into it. Declined: the job ends not
# printed, never completed, and no dialog opens for it again. Signed in: the
# old dialog still delivers, or it is closed and a new one opens, and the job
# ends printed once after a sign-in; a sign-in typed and lost fails. Each
# round is one job, restarted at spread points after its dialog showed; each
# checks the print server's copies, CUPS's end and that no kept record is left
# in the data folder; after the rounds, that the queue is not stopped and its
# next job prints.
# Usage: dialog_restart_test.sh <build dir> [short|spread]  (inside scripts/in-netns: fixed ports)
set -uo pipefail
[ -n "${JOBENDS_TRACE:-}" ] && set -x

build=$(cd "$1" && pwd)
spread=${2:-short}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../../testing/shell/test_lib.sh"
skip() {
  echo "SKIP: $*"
  exit 77
}
[ "$(id -u)" -eq 0 ] || skip "needs root (a second user and the client service's own rights)"
export PATH="$PATH:/usr/sbin:/sbin"
for tool in Xvfb dbus-daemon dbus-monitor dunst xdotool gdbus cupsd lpadmin lp setpriv curl flock; do
  command -v "$tool" >/dev/null 2>&1 || skip "$tool is not installed"
done
[ -x "$build/install/nimbra-print-client" ] || skip "no install folder in $build"
tool="$build/testing/desktop/nimbra-test-desktop-tool"

user=nimbra-desk
group=nimbra-desk-extra
# The desktop user and its groups exist only in a private copy of /etc, with
# ids of this run's own (from its process id, unique on the machine while it
# runs): the user context service finds a sign-in dialog open by the user's
# processes, so another run's dialog (another build folder's suite) must not
# belong to the same user. The copy lacks the group that may read the master
# token: the client service, as root, makes it itself, as on a machine where
# nobody made it by hand.
if [ -z "${NIMBRA_JOBENDS_PRIVATE_ETC:-}" ]; then
  exec unshare --mount --propagation private -- env NIMBRA_JOBENDS_PRIVATE_ETC=1 "$0" "$@"
fi
private_etc=$(mktemp -d "${TMPDIR:-/tmp}/nimbra-jobends-etc-XXXXXX")
cp -a /etc "$private_etc/etc"
sed -i '/^nimbra-token:/d' "$private_etc/etc/group" "$private_etc/etc/gshadow"
sed -i "/^$user:/d; /^$group:/d" "$private_etc"/etc/{passwd,shadow,group,gshadow}
mount --bind "$private_etc/etc" /etc || { rm -rf "$private_etc"; skip "no private /etc can be mounted here"; }
uid=$((60000000 + $$))
extra_gid=$((uid + 10000000))
if getent passwd "$uid" >/dev/null || getent group "$uid" >/dev/null || getent group "$extra_gid" >/dev/null; then
  umount /etc
  rm -rf "$private_etc"
  skip "the ids $uid or $extra_gid are taken on this machine"
fi
home="$private_etc/home"
mkdir -m 700 "$home" && chown "$uid:$uid" "$home"
echo "$user:x:$uid:$uid::$home:/bin/sh" >>/etc/passwd
echo "$user:!:1::::::" >>/etc/shadow
echo "$user:x:$uid:" >>/etc/group
echo "$group:x:$extra_gid:$user" >>/etc/group
printf '%s:!::\n' "$user" "$group" >>/etc/gshadow
chmod 755 "$private_etc"

work=$(mktemp -d "${TMPDIR:-/tmp}/nimbra-jobends-desk-XXXXXX")
chmod 755 "$work"
pids=()
client_pid=""
cleanup() {
  [ -n "$client_pid" ] && kill -TERM "$client_pid" 2>/dev/null && wait "$client_pid" 2>/dev/null
  # The programs the client started are nobody's children here: they are
  # found by the work folder in their path or command line.
  for p in $(ls /proc | grep -E '^[0-9]+$'); do
    [ "$p" = "$$" ] && continue
    exe=$(readlink "/proc/$p/exe" 2>/dev/null) || continue
    cmd=$(tr '\0' ' ' <"/proc/$p/cmdline" 2>/dev/null)
    case "$exe $cmd" in *"$work"*) kill -TERM "$p" 2>/dev/null ;; esac
  done
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
  stop_private_cupsd
  rm -rf "$work"
  umount /etc 2>/dev/null
  rm -rf "$private_etc"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  for f in client.log monitor.log tray.log printserver.log; do
    [ -f "$work/$f" ] && { echo "--- $f"; tail -n 60 "$work/$f"; }
  done
  for f in "$work"/install/standin/consoles/*.log "$work"/install/standin/users/*/AppData/Local/ZentrelNimbraPrintClient/data/logs/usercontextservice.log; do
    [ -f "$f" ] && { echo "--- $f"; tail -n 60 "$f"; }
  done
  exit 1
}

# ---- the desktop: X server, the user's session bus, notifications
rt="$work/run-user"
mkdir -p "$rt"
chown "$user" "$rt"
chmod 700 "$rt"
# Only the abstract socket: a socket file would leave /tmp/.X11-unix behind.
Xvfb -displayfd 3 -nolisten tcp -nolisten unix -noreset -screen 0 1280x1024x24 3>"$work/display" >/dev/null 2>&1 &
pids+=($!)
eventually 20 test -s "$work/display" || fail "Xvfb announced no display"
display=":$(head -n1 "$work/display")"
bus="unix:path=$rt/bus"
# setpriv and env exec: the PID of the background job is the daemon's.
as_user() {
  setpriv --reuid="$uid" --regid="$(id -g "$user")" --init-groups env HOME="$home" XDG_RUNTIME_DIR="$rt" DISPLAY="$display" \
    DBUS_SESSION_BUS_ADDRESS="$bus" "$@"
}
as_user dbus-daemon --session --address="$bus" --nofork --nopidfile >/dev/null 2>&1 &
pids+=($!)
eventually 20 test -S "$rt/bus" || fail "the session bus did not start"
as_user dbus-monitor "interface='org.freedesktop.Notifications'" >"$work/monitor.log" 2>&1 &
pids+=($!)
as_user dunst >/dev/null 2>&1 &
pids+=($!)
# The tray's host: a status-notifier watcher of our own on the session bus.
as_user "$tool" tray-watcher >"$work/tray.log" 2>&1 &
pids+=($!)
eventually 20 grep -qx ready "$work/tray.log" || fail "the tray watcher did not start"

# ---- the print system and the print server
. "$here/../../testing/cups/private_cupsd.sh"
start_private_cupsd "$work/cups" stock || fail "cupsd did not start"
"$build/testing/printserver/nimbra-test-print-server" -port=9164 -documents="$work/received" \
  -printers='[{"name":"Desk","description":"Hall","authMode":"per-job"}]' >"$work/printserver.log" 2>&1 &
pids+=($!)
eventually 20 curl -sk -o /dev/null https://127.0.0.1:9164/ || fail "the print server did not start"

# ---- the install folder, as the installer leaves it, and the desktop's session
cp -a "$build/install" "$work/install"
rm -rf "$work/install/standin" "$work/install/data/config" "$work/install/data/.key.dat" "$work/install/received"
mkdir -p "$work/install/standin/registry"
printf '{"SOFTWARE\\\\Zentrel Nimbra Print Client": {"InstallPath": "%s"}}\n' "$work/install" \
  >"$work/install/standin/registry/HKEY_LOCAL_MACHINE.json"
cat >"$work/install/standin/sessions.json" <<JSON
[{"id": 1, "name": "Console", "user": "$user", "state": 0,
  "environment": {"DISPLAY": "$display", "DBUS_SESSION_BUS_ADDRESS": "$bus", "XDG_RUNTIME_DIR": "$rt",
                  "GDK_BACKEND": "x11", "NO_AT_BRIDGE": "1", "GSETTINGS_BACKEND": "memory"}}]
JSON

cd "$work/install"
./nimbra-print-client -dataDir="$work/install/data" -serverHost=127.0.0.1 -runService=false >/dev/null 2>&1 ||
  fail "the installer's step failed"
./nimbra-print-client -dataDir="$work/install/data" -cloudPrintEnabled=false -lognotimestamps >"$work/client.log" 2>&1 &
client_pid=$!

# ---- the user context service runs as the desktop user, on that desktop
ucs_pid() {
  for p in $(ls /proc | grep -E '^[0-9]+$'); do
    [ "$(readlink "/proc/$p/exe" 2>/dev/null)" = "$work/install/nimbra-print-user-context-service" ] && echo "$p"
  done
}
eventually 60 grep -q "Nimbra Print client started." "$work/client.log" || fail "the client did not start"
ucs=$(ucs_pid | head -n1)
[ -n "$ucs" ] || fail "no user context service runs"
[ "$(awk '/^Uid:/ {print $2}' "/proc/$ucs/status")" = "$uid" ] || fail "the user context service is not $user"
awk '/^Groups:/' "/proc/$ucs/status" | grep -qw "$extra_gid" || fail "the user context service lacks $user's groups"
token_gid=$(getent group nimbra-token | cut -d: -f3)
[ -n "$token_gid" ] || fail "the client service did not make the group nimbra-token"
awk '/^Groups:/' "/proc/$ucs/status" | grep -qw "$token_gid" || fail "the user context service lacks the group nimbra-token"
tr '\0' '\n' <"/proc/$ucs/environ" | grep -qx "DISPLAY=$display" || fail "the user context service has no DISPLAY"
tr '\0' '\n' <"/proc/$ucs/environ" | grep -qx "CUPS_SERVER=$CUPS_SERVER" || fail "the user context service lost CUPS_SERVER"

# ---- the deployment installed the queue and said so in a balloon
queue_of() { lpstat -e 2>/dev/null | grep -m1 '^Desk'; }
has_queue() { [ -n "$(queue_of)" ]; }
eventually 60 has_queue || fail "the deployment installed no queue"
queue=$(queue_of)
eventually 30 grep -q 'member=Notify' "$work/monitor.log" || fail "no balloon reached the notification service"
eventually 30 grep -q '^item ' "$work/tray.log" || fail "no tray icon registered with the watcher"
read -r _ item_sender item_arg < <(grep -m1 '^item ' "$work/tray.log")
case "$item_arg" in /*) item_dest=$item_sender item_path=$item_arg ;; *) item_dest=$item_arg item_path=/StatusNotifierItem ;; esac
as_user gdbus call --session --dest "$item_dest" --object-path "$item_path" \
  --method org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierItem Status 2>&1 | grep -q Active ||
  fail "the tray icon's item does not answer as active"


# ---- helpers of the rounds
# Searched again until found: a search that meets a window closing while it
# reads the tree ends with an X error (BadWindow), which --sync does not outlast.
window=""
dialog_shown() {
  window=$(DISPLAY="$display" xdotool search --onlyvisible --name '^Sign In$' 2>/dev/null | head -n1)
  [ -n "$window" ]
}
# The page's scripts put the focus on the user name once its texts are in;
# a focused field draws its ring (the primary green at a quarter over white),
# which nothing else on the page has.
ring_count() { DISPLAY="$display" "$tool" count-colour "$window" c9eac9 6; }
focused() { [ "$(ring_count)" -gt 0 ]; }
# has_document <file>: the print server holds a document with the file's bytes.
has_document() {
  local f
  for f in "$work"/received/job-*; do cmp -s "$1" "$f" && return 0; done
  return 1
}
# sign_in <user>: types the credentials into the dialog on the desktop.
sign_in() {
  eventually 60 dialog_shown || fail "no sign-in dialog appeared on the desktop ($1)"
  DISPLAY="$display" xdotool windowfocus --sync "$window" 2>/dev/null
  eventually 60 focused || fail "the sign-in page never put the focus on the user name ($1)"
  DISPLAY="$display" xdotool type --delay 30 "$1"
  DISPLAY="$display" xdotool key Tab
  DISPLAY="$display" xdotool type --delay 30 "pw-1"
  DISPLAY="$display" xdotool key Return
}
# dialog_pid: the running sign-in dialog's process.
dialog_pid() {
  local p
  for p in $(ls /proc | grep -E '^[0-9]+$'); do
    [ "$(readlink "/proc/$p/exe" 2>/dev/null)" = "$work/install/authprompt" ] && echo "$p"
  done
}
start_client() {
  ./nimbra-print-client -dataDir="$work/install/data" -cloudPrintEnabled=false -lognotimestamps >>"$work/client.log" 2>&1 &
  client_pid=$!
}
no_dialog() { [ -z "$(dialog_pid)" ]; }

records() { find "$work/install/data/waiting-jobs" -maxdepth 1 -name 'job-*.json' 2>/dev/null | wc -l; }
copies_of() {
  local f n=0
  for f in "$work"/received/job-*; do cmp -s "$1" "$f" && n=$((n + 1)); done
  echo "$n"
}
starts() { grep -c "Nimbra Print client started." "$work/client.log"; }
queue_stopped() { lpstat -p "$queue" 2>/dev/null | grep -q disabled; }
points() { if [ "$spread" = spread ]; then echo "$2"; else echo "$1"; fi; }
# restart_client: SIGTERM, and the client started again (its tray program and dialog left running).
restart_client() {
  local before
  before=$(starts)
  kill -TERM "$client_pid"
  wait "$client_pid" 2>/dev/null
  start_client
  eventually 60 sh -c "[ \"\$(grep -c 'Nimbra Print client started.' '$work/client.log')\" -gt $before ]"
}

: >"$work/rounds"
failed=0
round_note() { echo "$row|$round|${r_state:--}|copies ${r_copies:--}|old dialog ${r_old:--}|$1" >>"$work/rounds"; }
round_fail() {
  round_note "FAIL: $*"
  failed=1
  {
    echo "FAIL $row round $round: $*"
    grep -v "^DEBUG" "$work/client.log" | tail -n 15
    grep "\[Job $job\]" "$work/cups/log/error_log" 2>/dev/null | grep -v '^D ' | tail -n 8
  } >>"$work/failures"
  cancel "$job" >/dev/null 2>&1
  queue_stopped && cupsenable "$queue"
  local p
  for p in $(dialog_pid); do kill -TERM "$p" 2>/dev/null; done
  eventually 30 cups_ended "$job"
  eventually 30 no_dialog
  return 1
}
# round_checks <ends>: the job's end is one of <ends> (state:copies), one
# copy or none, completed only with it; no kept record left; the queue runs.
round_checks() {
  r_copies=$(copies_of "$doc")
  [ "$r_copies" -le 1 ] || { round_fail "$r_copies copies at the print server"; return 1; }
  if [ "$r_state" = completed ] && [ "$r_copies" != 1 ]; then round_fail "completed with nothing at the print server"; return 1; fi
  if [ "$r_state" != completed ] && [ "$r_copies" = 1 ]; then round_fail "printed, while CUPS ends it $r_state"; return 1; fi
  [[ $r_state:$r_copies =~ ^($1)$ ]] || { round_fail "ends $r_state with $r_copies copies, want $1"; return 1; }
  eventually 30 sh -c "[ -z \"\$(find '$work/install/data/waiting-jobs' -maxdepth 1 -name 'job-*.json' 2>/dev/null)\" ]" ||
    { round_fail "$(records) kept records left"; return 1; }
  queue_stopped && { round_fail "the queue is stopped"; return 1; }
  round_note ok
}
new_job() {
  doc="$work/$row-$round.bin"
  head -c 40000 /dev/urandom >"$doc"
  eventually 30 no_dialog || { round_fail "a sign-in dialog is still open before the job"; return 1; }
  print_job "$doc"
  r_state="" r_copies="" r_old=""
  eventually 60 dialog_shown || { round_fail "no sign-in dialog for the job"; return 1; }
  old=$(dialog_pid | head -n1)
  return 0
}

# ---- (4a) SIGTERM with the dialog open, then the old dialog declined (in
# round "gap", while the client is down)
row=declined_in_old_dialog
for round in $(points "0.5 3 gap" "0 0.5 1.5 3 6 10 20 gap"); do
  new_job || continue
  if [ "$round" = gap ]; then
    sleep 1
    before=$(starts)
    kill -TERM "$client_pid"
    wait "$client_pid" 2>/dev/null
    for p in $(dialog_pid); do kill -TERM "$p"; done
    eventually 30 no_dialog
    start_client
    eventually 60 sh -c "[ \"\$(grep -c 'Nimbra Print client started.' '$work/client.log')\" -gt $before ]" ||
      { round_fail "the client did not start again"; continue; }
    r_old="declined while the client was down"
  else
    sleep "$round"
    restart_client || { round_fail "the client did not start again"; continue; }
    if kill -0 "$old" 2>/dev/null; then r_old=open; else r_old=closed; fi
  fi
  if [ "$round" != gap ]; then
    # Declined in whichever dialog the person has: the old one, or the one opened after it closed.
    eventually 60 dialog_shown || { round_fail "no dialog after the restart (the job's sign-in cannot be given or declined)"; continue; }
    for p in $(dialog_pid); do kill -TERM "$p"; done
    eventually 30 no_dialog
  fi
  ended_or_asked() { cups_ended "$job" || dialog_shown; }
  eventually 120 ended_or_asked || { round_fail "the declined job did not end: $(cups_attr "$job" job-state)"; continue; }
  if ! cups_ended "$job"; then round_fail "a dialog opened again for the declined job, which still waits"; continue; fi
  r_state=$(cups_attr "$job" job-state)
  # No dialog opens again for the declined job.
  if eventually 5 dialog_shown; then round_fail "a dialog opened again for the declined job"; continue; fi
  round_checks "canceled:0|aborted:0"
done

# ---- (4b) SIGTERM with the dialog open, then the sign-in typed into the old dialog
row=signed_in_old_dialog
for round in $(points "0.5 3" "0 0.5 1.5 3 6 10 20"); do
  new_job || continue
  sleep "$round"
  restart_client || { round_fail "the client did not start again"; continue; }
  if kill -0 "$old" 2>/dev/null; then r_old=open; else r_old=closed; fi
  eventually 60 dialog_shown || { round_fail "no dialog after the restart to sign in with"; continue; }
  typed_in=$(dialog_pid | head -n1)
  sign_in alice
  # Delivered, or that dialog closed and a new one asks for the job: signed in there.
  delivered_or_asked() {
    [ "$(copies_of "$doc")" -ge 1 ] && return 0
    local now
    now=$(dialog_pid | head -n1)
    [ -n "$now" ] && [ "$now" != "$typed_in" ] && dialog_shown
  }
  eventually 60 delivered_or_asked || { round_fail "the sign-in typed into the dialog is lost: nothing printed, no new dialog"; continue; }
  if [ "$(copies_of "$doc")" = 0 ]; then
    r_old="$r_old, asked again"
    sign_in alice
  fi
  eventually 120 cups_ended "$job" || { round_fail "the job did not end: $(cups_attr "$job" job-state)"; continue; }
  r_state=$(cups_attr "$job" job-state)
  twice() { [ "$(copies_of "$doc")" -ge 2 ]; }
  eventually 5 twice
  if eventually 5 dialog_shown; then round_fail "a dialog opened for the printed job"; continue; fi
  round_checks completed:1
done

# ---- after the rounds: the queue runs and its next job prints after a sign-in
row=next round=-
if new_job; then
  sign_in alice
  if eventually 60 has_document "$doc" && eventually 60 cups_ended "$job" && [ "$(cups_attr "$job" job-state)" = completed ]; then
    r_state=completed r_copies=1
    round_note ok
  else
    round_fail "the next job does not print"
  fi
fi

echo "row|round|CUPS state|print server|old dialog|verdict"
cat "$work/rounds"
[ -f "$work/failures" ] && cat "$work/failures"
exit $failed
