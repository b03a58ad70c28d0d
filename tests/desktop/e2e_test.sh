#!/usr/bin/env bash
# The whole system on a private desktop: an X server with a desktop user's
# session bus, a notification daemon and a bus monitor; a private cupsd with
# CUPS's stock policy; the print-server fixture publishing a per-job printer;
# and the real client service from an install folder, started as root, which
# starts the real user context service as the desktop user with that
# desktop's environment. A job to the installed queue opens the sign-in
# dialog on that desktop, the credentials are typed into it, and the
# document reaches the print server unchanged.
# Usage: e2e_test.sh <build dir>  (inside scripts/in-netns: fixed ports)
set -uo pipefail

build=$(cd "$1" && pwd)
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
user2=nimbra-desk2
# The desktop user and its groups exist only in a private copy of /etc, with
# ids of this run's own (from its process id, unique on the machine while it
# runs): the user context service finds a sign-in dialog open by the user's
# processes, so another run's dialog (another build folder's suite) must not
# belong to the same user. The copy lacks the group that may read the master
# token: the client service, as root, makes it itself, as on a machine where
# nobody made it by hand.
if [ -z "${NIMBRA_DESKTOP_PRIVATE_ETC:-}" ]; then
  exec unshare --mount --propagation private -- env NIMBRA_DESKTOP_PRIVATE_ETC=1 "$0" "$@"
fi
private_etc=$(mktemp -d "${TMPDIR:-/tmp}/nimbra-desktop-etc-XXXXXX")
cp -a /etc "$private_etc/etc"
sed -i '/^nimbra-token:/d' "$private_etc/etc/group" "$private_etc/etc/gshadow"
sed -i "/^$user:/d; /^$group:/d; /^$user2:/d" "$private_etc"/etc/{passwd,shadow,group,gshadow}
mount --bind "$private_etc/etc" /etc || { rm -rf "$private_etc"; skip "no private /etc can be mounted here"; }
uid=$((60000000 + $$))
extra_gid=$((uid + 10000000))
uid2_wanted=$((uid + 20000000))
if getent passwd "$uid" >/dev/null || getent group "$uid" >/dev/null || getent group "$extra_gid" >/dev/null ||
  getent passwd "$uid2_wanted" >/dev/null || getent group "$uid2_wanted" >/dev/null; then
  umount /etc
  rm -rf "$private_etc"
  skip "the ids $uid, $extra_gid or $uid2_wanted are taken on this machine"
fi
home="$private_etc/home"
mkdir -m 700 "$home" && chown "$uid:$uid" "$home"
echo "$user:x:$uid:$uid::$home:/bin/sh" >>/etc/passwd
echo "$user:!:1::::::" >>/etc/shadow
echo "$user:x:$uid:" >>/etc/group
echo "$group:x:$extra_gid:$user" >>/etc/group
printf '%s:!::\n' "$user" "$group" >>/etc/gshadow
chmod 755 "$private_etc"

work=$(mktemp -d "${TMPDIR:-/tmp}/nimbra-desktop-e2e-XXXXXX")
chmod 755 "$work"
# The client service's own home, where nothing of another test meets it, and
# the system's data folder where it registers the link handler for every user.
export HOME="$work/root-home" XDG_CONFIG_HOME="$work/root-home/.config" XDG_DATA_HOME="$work/root-home/.local/share" \
  XDG_CACHE_HOME="$work/root-home/.cache" XDG_STATE_HOME="$work/root-home/.local/state"
system_share="$work/system-share"
export XDG_DATA_DIRS="$system_share:/usr/local/share:/usr/share"
mkdir -p "$HOME"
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
# The user's programs get the user's own XDG folders, not the client's.
user_env() {
  echo HOME="$1" XDG_CONFIG_HOME="$1/.config" XDG_DATA_HOME="$1/.local/share" XDG_CACHE_HOME="$1/.cache" \
    XDG_STATE_HOME="$1/.local/state"
}
as_user() {
  # shellcheck disable=SC2046
  setpriv --reuid="$uid" --regid="$(id -g "$user")" --init-groups env $(user_env "$home") XDG_RUNTIME_DIR="$rt" \
    DISPLAY="$display" DBUS_SESSION_BUS_ADDRESS="$bus" "$@"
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

# ---- a job: the sign-in dialog on the desktop, the credentials typed into it
head -c 65536 /dev/urandom >"$work/doc.bin"
lp -d "$queue" -o raw "$work/doc.bin" >/dev/null || fail "lp refused the job"
# Searched again until found: a search that meets a window closing while it
# reads the tree ends with an X error (BadWindow), which --sync does not outlast.
window=""
dialog_shown() {
  window=$(DISPLAY="$display" xdotool search --onlyvisible --name '^Sign In$' 2>/dev/null | head -n1)
  [ -n "$window" ]
}
eventually 60 dialog_shown || fail "no sign-in dialog appeared on the desktop"
# The page's scripts put the focus on the user name once its texts are in;
# a focused field draws its ring (the primary green at a quarter over white),
# which nothing else on the page has.
ring_count() { DISPLAY="$display" "$tool" count-colour "$window" c9eac9 6; }
focused() { [ "$(ring_count)" -gt 0 ]; }
# The page shows focus only in the window that has the keyboard.
DISPLAY="$display" xdotool windowfocus --sync "$window"
eventually 60 focused || fail "the sign-in page never put the focus on the user name"
DISPLAY="$display" xdotool type --delay 30 "alice"
DISPLAY="$display" xdotool key Tab
DISPLAY="$display" xdotool type --delay 30 "pw-1"
DISPLAY="$display" xdotool key Return

received() { ls "$work"/received/job-*-Desk-* 2>/dev/null | head -n1; }
has_received() { [ -n "$(received)" ]; }
eventually 60 has_received || fail "the document never reached the print server"
# The server writes the file as the upload streams in: the same bytes once it is whole.
same_bytes() { cmp -s "$work/doc.bin" "$(received)"; }
eventually 10 same_bytes || fail "the document arrived changed"
grep -q "pw-1" "$work/client.log" && fail "the password was logged"
echo "first sign-in: the document reached the print server through the sign-in dialog on $display"

# ---- helpers of the sections below
for needed in ipptool cancel; do command -v "$needed" >/dev/null 2>&1 || fail "$needed is not installed"; done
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
no_alerts() { ! lpstat -l -p "$queue" 2>/dev/null | grep -q "Alerts: .*cups-ipp"; }

# expect_printed <document> <CUPS job id> <what>: the print server holds the
# document and CUPS ends the job completed.
expect_printed() {
  eventually 60 has_document "$1" || fail "$3 was not printed"
  eventually 60 cups_ended "$2" || fail "CUPS does not end $3"
  [ "$(cups_attr "$2" job-state)" = completed ] || fail "$3 ends $(cups_attr "$2" job-state)"
}

# ---- the client service restarts while a job waits for sign-in: the job is
# taken back, the dialog the earlier run left open is closed and a new one
# signs it in, and it prints
section_restart_with_a_job_waiting() {
  head -c 40000 /dev/urandom >"$work/restart.bin"
  print_job "$work/restart.bin"
  local id=$job
  eventually 60 dialog_shown || fail "no sign-in dialog for the job before the restart"
  after_backend_poll "$work/cups" "$id" || fail "CUPS's back end does not poll for the job"
  kill -KILL "$client_pid"
  wait "$client_pid" 2>/dev/null
  start_client
  started_again() { [ "$(grep -c "Nimbra Print client started." "$work/client.log")" -ge 2 ]; }
  eventually 60 started_again || fail "the client did not start again"
  grep -q 'loginPageURL=http:///' "$work/client.log" && fail "a dialog was opened at an address without a host"
  sign_in alice
  expect_printed "$work/restart.bin" "$id" "the job that waited across the restart"
  echo "restart: the job that waited was taken back and printed"
}

# ---- the dialog breaks (here it is killed, as a crash ends it): the person
# said nothing, so the job asks again in a new dialog and prints once signed
# in; the job behind it asks in turn, and the window's close box declines it:
# it ends canceled in CUPS, not printed
section_a_dialog_that_fails() {
  head -c 30000 /dev/urandom >"$work/failed.bin"
  head -c 20000 /dev/urandom >"$work/behind.bin"
  eventually 30 no_dialog || fail "a sign-in dialog is still open"
  print_job "$work/failed.bin"
  local failed=$job
  print_job "$work/behind.bin"
  local behind=$job
  eventually 60 dialog_shown || fail "no sign-in dialog for the job whose dialog fails"
  local pid
  pid=$(dialog_pid | head -n1)
  [ -n "$pid" ] || fail "no dialog process"
  kill -KILL "$pid"
  another_dialog() { local p; p=$(dialog_pid | head -n1); [ -n "$p" ] && [ "$p" != "$pid" ]; }
  eventually 60 another_dialog || fail "no new dialog after the dialog broke: $(lpstat -l -o "$queue")"
  cups_ended "$failed" && fail "the job of the broken dialog ended: $(cups_attr "$failed" job-state)"
  pid=$(dialog_pid | head -n1)
  sign_in alice
  expect_printed "$work/failed.bin" "$failed" "the job whose dialog broke"
  # The job behind it asks in turn, in a dialog of its own; the close box is the person's no.
  eventually 60 another_dialog || fail "no sign-in dialog for the job behind"
  eventually 60 dialog_shown || fail "the job behind's dialog shows no window"
  DISPLAY="$display" "$tool" close "$window" || fail "cannot close the dialog"
  eventually 60 cups_ended "$behind" || fail "the declined job did not end: $(lpstat -l -o "$queue")"
  local state
  state=$(cups_attr "$behind" job-state)
  case "$state" in canceled | aborted) ;; *) fail "the declined job ends $state, want not printed" ;; esac
  has_document "$work/behind.bin" && fail "the declined job reached the print server"
  grep -q "sign-in window could not be shown" "$work/monitor.log" && fail "a balloon says the sign-in window could not be shown"
  no_alerts || fail "the queue shows conformance alerts: $(lpstat -l -p "$queue")"
  echo "broken dialog: asked again and printed; closed dialog: CUPS $state, not printed"
}

# ---- the tray program is killed while a job waits for sign-in: its dialog
# ends with it, the client service starts it again for the desktop's user, and
# the job asks there and prints. A dialog of the same user that another
# program shows is none of the tray program's: it stays open throughout.
section_a_killed_tray_program() {
  head -c 25000 /dev/urandom >"$work/tray.bin"
  eventually 30 no_dialog || fail "a sign-in dialog is still open"
  mkdir -p "$home/other" && chown "$uid" "$home/other"
  as_user env LOCALAPPDATA="$home/other" "$work/install/authprompt" -url about:blank -title "Other dialog" >/dev/null 2>&1 &
  local bg=$!
  pids+=("$bg")
  local other=""
  other_runs() { other=$(dialog_pid | head -n1); [ -n "$other" ]; }
  eventually 30 other_runs || fail "the other program's dialog did not start"
  mine() { dialog_pid | grep -vx "$other" | head -n1; }
  print_job "$work/tray.bin"
  local id=$job
  eventually 60 dialog_shown || fail "no sign-in dialog for the job before the tray program is killed"
  local tray dialog
  tray=$(ucs_pid | head -n1)
  dialog=$(mine)
  [ -n "$tray" ] && [ -n "$dialog" ] || fail "no tray program or no dialog of its own"
  kill -KILL "$tray"
  new_tray() { local p; p=$(ucs_pid | head -n1); [ -n "$p" ] && [ "$p" != "$tray" ]; }
  eventually 60 new_tray || fail "the tray program was not started again: $(tail -n 20 "$work/client.log")"
  dialog_gone() { ! kill -0 "$dialog" 2>/dev/null; }
  eventually 30 dialog_gone || fail "the killed tray program's dialog stays open"
  new_dialog() { local p; p=$(mine); [ -n "$p" ] && [ "$p" != "$dialog" ]; }
  eventually 60 new_dialog || fail "the job did not ask again: $(lpstat -l -o "$queue")"
  sign_in alice
  expect_printed "$work/tray.bin" "$id" "the job whose tray program was killed"
  none_of_mine() { [ -z "$(mine)" ]; }
  eventually 30 none_of_mine ||
    fail "the signed-in job's dialog stays open"
  kill -0 "$other" 2>/dev/null || fail "another program's dialog of the same user was ended"
  kill -TERM "$other"
  wait "$bg" 2>/dev/null
  other_gone() { ! kill -0 "$other" 2>/dev/null; }
  eventually 30 other_gone || fail "the other program's dialog did not end"
  echo "killed tray program: started again, the job asked there and printed; another program's dialog survived"
}

# ---- a second desktop user logs in while a job waits: the tray program is
# stopped and started as that user, and the job's dialog opens on that user's
# session and signs it in. The account lives only in this run's private /etc.
section_a_second_user_logs_in() {
  # An id of this run's own, as the first user's: another run's second user
  # must not own this run's dialog.
  groupadd -g "$uid2_wanted" "$user2" && useradd -K UID_MAX=4294967294 -M -u "$uid2_wanted" -g "$uid2_wanted" -d "$work/home2" -s /bin/sh "$user2" ||
    fail "useradd $user2"
  mkdir -p "$work/home2"
  chown "$user2" "$work/home2"
  local uid2 rt2 bus2
  uid2=$(id -u "$user2")
  rt2="$work/run-user2"
  mkdir -p "$rt2"
  chown "$user2" "$rt2"
  chmod 700 "$rt2"
  bus2="unix:path=$rt2/bus"
  # shellcheck disable=SC2046
  setpriv --reuid="$uid2" --regid="$(id -g "$user2")" --init-groups env $(user_env "$work/home2") XDG_RUNTIME_DIR="$rt2" \
    dbus-daemon --session --address="$bus2" --nofork --nopidfile >/dev/null 2>&1 &
  pids+=($!)
  eventually 20 test -S "$rt2/bus" || fail "the second user's session bus did not start"

  head -c 30000 /dev/urandom >"$work/second.bin"
  eventually 30 no_dialog || fail "a sign-in dialog is still open"
  print_job "$work/second.bin"
  local id=$job
  eventually 60 dialog_shown || fail "no sign-in dialog for the first user"
  # The second user's session becomes the active one.
  cat >"$work/install/standin/sessions.json" <<JSON
[{"id": 1, "name": "Console", "user": "$user", "state": 4,
  "environment": {"DISPLAY": "$display", "DBUS_SESSION_BUS_ADDRESS": "$bus", "XDG_RUNTIME_DIR": "$rt",
                  "GDK_BACKEND": "x11", "NO_AT_BRIDGE": "1", "GSETTINGS_BACKEND": "memory"}},
 {"id": 2, "name": "RDP-Tcp#1", "user": "$user2", "state": 0,
  "environment": {"DISPLAY": "$display", "DBUS_SESSION_BUS_ADDRESS": "$bus2", "XDG_RUNTIME_DIR": "$rt2",
                  "GDK_BACKEND": "x11", "NO_AT_BRIDGE": "1", "GSETTINGS_BACKEND": "memory"}}]
JSON
  ucs_is_user2() {
    local p
    p=$(ucs_pid | head -n1)
    [ -n "$p" ] && [ "$(awk '/^Uid:/ {print $2}' "/proc/$p/status" 2>/dev/null)" = "$uid2" ] && [ "$(ucs_pid | wc -l)" = 1 ]
  }
  eventually 90 ucs_is_user2 || fail "the user context service was not started as $user2"
  dialog_is_user2() {
    local p
    p=$(dialog_pid | head -n1)
    [ -n "$p" ] && [ "$(awk '/^Uid:/ {print $2}' "/proc/$p/status" 2>/dev/null)" = "$uid2" ] && [ "$(dialog_pid | wc -l)" = 1 ]
  }
  eventually 60 dialog_is_user2 || fail "the waiting job's dialog did not open as $user2"
  sign_in bob
  expect_printed "$work/second.bin" "$id" "the job that waited while $user2 logged in"
  echo "second user: the tray program runs as $user2 and the waiting job signed in there"
}

# ---- a person cancels a job that waits for sign-in: it ends canceled in
# CUPS, with no message of an unavailable printer
section_a_cancel_from_cups() {
  head -c 20000 /dev/urandom >"$work/cancel.bin"
  eventually 30 no_dialog || fail "a sign-in dialog is still open"
  print_job "$work/cancel.bin"
  local id=$job
  eventually 60 dialog_shown || fail "no sign-in dialog for the job to cancel"
  after_backend_poll "$work/cups" "$id" || fail "CUPS's back end does not poll for the job to cancel"
  cancel "$id" || fail "cancel refused"
  eventually 60 cups_ended "$id" || fail "the cancelled job did not end"
  sleep 2
  local state message
  state=$(cups_attr "$id" job-state)
  message=$(cups_attr "$id" job-printer-state-message)
  [ "$state" = canceled ] || fail "the cancelled job ends $state"
  grep -qi "may not exist\|unavailable" <<<"$message" && fail "the cancelled job says \"$message\""
  has_document "$work/cancel.bin" && fail "the cancelled job reached the print server"
  eventually 30 no_dialog || fail "the dialog of the cancelled job stays open"
  echo "cancel: $state (${message:-no message})"
}

# ---- a link opened by the second, unprivileged user: the handler the client
# service registered in the system's folder (not in its own home) starts the
# program as that user, which hands the link to the running service without
# reading anything of the service's
section_a_link_from_a_second_user() {
  local entry="$system_share/applications/nimbra-print-client.desktop"
  [ -f "$entry" ] || fail "no desktop entry in the system's folder $system_share/applications"
  grep -qxF "Exec=$work/install/nimbra-print-client --url %u" "$entry" || fail "the entry does not start the install's program: $(cat "$entry")"
  grep -qxF "x-scheme-handler/nimbraprint=nimbra-print-client.desktop" "$system_share/applications/mimeapps.list" ||
    fail "the system's mimeapps.list names no handler of the scheme"
  [ -z "$(find "$HOME" -name 'nimbra-print-client.desktop' -o -name mimeapps.list)" ] ||
    fail "the client registered the scheme in its own home: $(find "$HOME" -name '*.desktop' -o -name mimeapps.list)"
  b64url() { printf '%s' "$1" | base64 -w0 | tr '+/' '-_' | tr -d '='; }
  local link="nimbraprint://eu.nimbraprint.com/print?token=$(b64url '{"alg":"HS256"}').$(b64url '{"sub":"tokenCreation"}').c2ln"
  local before
  before=$(grep -c "HandleParseURL: CloudPrint link parsed" "$work/client.log")
  # Nothing of root's environment: what the user's desktop gives xdg-open.
  # BROWSER keeps xdg-open from trying browsers should the handler be missing.
  # shellcheck disable=SC2046
  setpriv --reuid="$(id -u "$user2")" --regid="$(id -g "$user2")" --init-groups env -i PATH="$PATH" $(user_env "$work/home2") \
    XDG_RUNTIME_DIR="$work/run-user2" DISPLAY="$display" DBUS_SESSION_BUS_ADDRESS="unix:path=$work/run-user2/bus" \
    XDG_DATA_DIRS="$system_share:/usr/share" BROWSER=false xdg-open "$link" >"$work/xdg-open.log" 2>&1 ||
    fail "xdg-open as $user2 failed: $(cat "$work/xdg-open.log")"
  parsed_again() { [ "$(grep -c "HandleParseURL: CloudPrint link parsed" "$work/client.log")" -gt "$before" ]; }
  eventually 30 parsed_again || fail "the link opened by $user2 did not reach the client service: $(cat "$work/xdg-open.log")"
  grep -q "error passing url\|ermission denied" "$work/xdg-open.log" && fail "the hand-off as $user2 said: $(cat "$work/xdg-open.log")"
  echo "link: $user2's xdg-open handed the link to the client service"
}

section_a_dialog_that_fails
section_a_cancel_from_cups
section_a_killed_tray_program
section_a_second_user_logs_in
section_restart_with_a_job_waiting
section_a_link_from_a_second_user
grep -q "pw-1" "$work/client.log" && fail "the password was logged"
echo "PASS: sign-in on the desktop: first job, restart, failed dialog, killed tray program, second user, a link from the second user"
exit 0
