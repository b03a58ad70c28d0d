#!/usr/bin/env bash
# A job's dialog open through a SIGTERM restart of the client service, on a
# private desktop with the real client, tray program and sign-in dialog
# (testing/shell/desktop_rig.sh): the old dialog, which the tray program
# keeps open, is then declined (its close box: the person's no), or the
# credentials are typed into it. Declined: the job ends not printed, never
# completed, and no dialog opens for it again. Signed in: the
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
. "$here/../../testing/shell/desktop_rig.sh"
desktop_rig_start jobends-desk "" "$@"

# ---- helpers of the rounds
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
  eventually "$client_start_limit" sh -c "[ \"\$(grep -c 'Nimbra Print client started.' '$work/client.log')\" -gt $before ]"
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
    # The close box is the person's no.
    eventually 30 dialog_shown && DISPLAY="$display" "$tool" close "$window"
    eventually 30 no_dialog || { round_fail "the old dialog did not close"; continue; }
    start_client
    eventually "$client_start_limit" sh -c "[ \"\$(grep -c 'Nimbra Print client started.' '$work/client.log')\" -gt $before ]" ||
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
    DISPLAY="$display" "$tool" close "$window"
    eventually 30 no_dialog || { round_fail "the dialog did not close"; continue; }
  fi
  ended_or_asked() { cups_ended "$job" || dialog_shown; }
  eventually 120 ended_or_asked || { round_fail "the declined job did not end: $(cups_attr "$job" job-state)"; continue; }
  if [ "$round" = gap ] && ! cups_ended "$job"; then
    # No service heard the no given while it was down: the job asks again,
    # and the person's second no ends it.
    r_old="declined while the client was down, asked again"
    DISPLAY="$display" "$tool" close "$window"
    eventually 30 no_dialog || { round_fail "the dialog did not close"; continue; }
    eventually 120 cups_ended "$job" || { round_fail "the declined job did not end: $(cups_attr "$job" job-state)"; continue; }
  fi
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
