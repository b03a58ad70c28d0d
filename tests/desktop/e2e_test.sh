#!/usr/bin/env bash
# The whole system on a private desktop (testing/shell/desktop_rig.sh): an X
# server with a desktop user's session bus, a notification daemon and a bus
# monitor; a private cupsd with CUPS's stock policy; the print-server fixture
# publishing a per-job printer; and the real client service from an install
# folder, started as root, which starts the real user context service as the
# desktop user with that desktop's environment. A job to the installed queue opens the sign-in
# dialog on that desktop, the credentials are typed into it, and the
# document reaches the print server unchanged.
# Usage: e2e_test.sh <build dir>  (inside scripts/in-netns: fixed ports)
set -uo pipefail

build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../../testing/shell/desktop_rig.sh"
# The second desktop user, added by its section, lives in the private /etc too.
desktop_rig_start desktop-e2e nimbra-desk2 "$@"

# ---- a job: the sign-in dialog on the desktop, the credentials typed into it
head -c 65536 /dev/urandom >"$work/doc.bin"
lp -d "$queue" -o raw "$work/doc.bin" >/dev/null || fail "lp refused the job"
eventually 60 dialog_shown || fail "no sign-in dialog appeared on the desktop"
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
