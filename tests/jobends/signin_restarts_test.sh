#!/usr/bin/env bash
# A job that waits for sign-in through restarts: the client service killed
# while the job waits and while its send after sign-in runs, the scheduler
# stopped and started, and both (a reboot). CUPS keeps the job and may send it
# again; the client's kept record may take it back too. Each row, repeated at
# different points of CUPS's polls, checks that the print server holds the
# document whole exactly once (or not at all, with CUPS showing it not
# printed), that the job asks for sign-in once and no dialog opens for an
# ended job, that CUPS's end is the true one, and that no kept record or spool
# file is left. The rows stop and start their own cupsd, so they run one after
# another on a scheduler of this script's own.
# Usage: signin_restarts_test.sh <nimbra-test-service> <zt-printer-updater>  [ROWS="c e"] [REPEAT=n]
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
. "$here/../../testing/shell/test_lib.sh"
. "$here/jobends_lib.sh"
. "$here/rounds_lib.sh"
jobends_init "$1" "$2"
repeat=${REPEAT:-3}

# The scheduler of a restart is a child of the row's shell: its id goes to a
# file, so that the script's end stops whichever one runs then.
cupsd_pidfile="$work/cupsd.pid"
before_finish() {
  stop_private_cupsd
  if [ -s "$cupsd_pidfile" ]; then
    local p
    p=$(cat "$cupsd_pidfile")
    kill -TERM "$p" 2>/dev/null
    eventually 20 sh -c "! kill -0 $p 2>/dev/null"
  fi
}
cupsd_stop() {
  local p=${cupsd_pid:-}
  [ -s "$cupsd_pidfile" ] && p=$(cat "$cupsd_pidfile")
  [ -n "$p" ] || return 0
  kill -TERM "$p" 2>/dev/null
  wait "$p" 2>/dev/null
  eventually 30 sh -c "! kill -0 $p 2>/dev/null" || rfail "cupsd did not stop"
  : >"$cupsd_pidfile"
}
cupsd_start() {
  start_private_cupsd "$work/cups" || rfail "cupsd did not start again"
  echo "$cupsd_pid" >"$cupsd_pidfile"
}

# A scheduler's back end outlives the scheduler's stop and goes on asking
# after its job; a reboot ends it too. Ends the row queue's back ends.
kill_backends() {
  local p
  for p in $(ls /proc | grep -E '^[0-9]+$'); do
    [ "$(readlink "/proc/$p/exe" 2>/dev/null)" = /usr/lib/cups/backend/ipp ] || continue
    tr '\0' '\n' <"/proc/$p/environ" 2>/dev/null | grep -qx "PRINTER=$queue" && kill -KILL "$p" 2>/dev/null
  done
}
# CUPS holds a job that was being printed when it stopped for some minutes
# before it sends it again; a row that waits for that copy releases it.
release_job() { lp -i "$cups_job" -H immediate >/dev/null 2>&1; }


# check_end <state> <copies>: the job ended in CUPS as <state> with <copies>
# whole copies at the print server, nothing of it left on this machine, and
# the service opened at most one dialog since it started.
check_end() {
  wait_for "${JOBENDS_END_LIMIT:-90}" 'cups_ended "$cups_job"' || rfail "the CUPS job $cups_job did not end: $(lpstat -l -o "$queue")"
  local state=$job_state message=$job_message copies
  # A poll that broke off under the kill has CUPS end the job before the send
  # after sign-in is done: the copy may still be on its way.
  [ "$2" -gt 0 ] && wait_for 30 '[ "$(server_copies "$(sha "$doc")")" -ge '"$2"' ]'
  copies=$(server_copies "$(sha "$doc")")
  echo "$row|round $round|$state|$message|copies $copies|dialogs $(round_dialogs)" \
    >>"$work/rounds"
  [[ $state =~ ^($1)$ ]] || rfail "round $round ends $state, want $1"
  [ "$copies" = "$2" ] || rfail "round $round: the print server holds $copies whole copies, want $2"
  [ "$(round_dialogs)" -le 1 ] || rfail "round $round: $(round_dialogs) sign-in dialogs for one job"
  wait_for 30 '[ "$(row_spool)" = 0 ] && [ "$(records)" = 0 ]' ||
    rfail "round $round: $(row_spool) spool files and $(records) kept records left"
}

# (c) The service killed while the job waits for sign-in, at any point of
# CUPS's polls: its back end still asks (the job is taken back under its id),
# or its poll broke off and CUPS ended it or sends it again.
row_killed_waiting() {
  row_start per-job
  for round in $(seq "$repeat"); do
    round_begin
    row_print 300000
    wait_dialog
    pause_upto 4000
    kill_service
    pause_upto 3000
    start_service_again
    wait_dialog
    sign_in
    check_end completed 1
  done
  row_cleanup
}

# (d) The service killed while the send after sign-in runs (the print server
# has part of the document): the job is never sent again and ends not printed.
row_killed_sending() {
  # The client waits for the stalled server longer than the row takes to kill it.
  JOBENDS_STALL_MS=60000
  row_start per-job
  for round in $(seq "$repeat"); do
    round_begin
    psctl POST "/answer?status=200&stallAfterBytes=$((round * 150000))" >/dev/null
    row_print 3000000
    wait_dialog
    sign_in
    upload_started || rfail "the upload did not start"
    after_backend_poll "$work/cups" "$cups_job" || rfail "CUPS's back end does not poll for the job"
    kill_service
    start_service_again
    check_end "aborted|canceled" 0
    [ "$(round_dialogs)" = 0 ] || rfail "round $round: a sign-in dialog opened for a job that has ended"
  done
  row_cleanup
}

# (e) The scheduler stopped and started while the job waits: CUPS sends the
# same job again, which is the job that waits, not a second one.
row_cupsd_restarted() {
  row_start per-job
  for round in $(seq "$repeat"); do
    round_begin
    row_print 300000
    wait_dialog
    pause_upto 3000
    cupsd_stop
    pause_upto 2000
    cupsd_start
    # Signed in before CUPS sends its copy, or after: one dialog, one print.
    if [ $((round % 2)) = 1 ]; then
      release_job
      wait_for 60 '[ "$(cups_attr "$cups_job" job-state)" = processing ]' || rfail "CUPS does not send the job again"
      sleep 1
      sign_in
    else
      sign_in
      wait_for 60 '[ "$(server_copies "$(sha "$doc")")" = 1 ]' || rfail "the job was not delivered"
      release_job
    fi
    check_end completed 1
  done
  row_cleanup
}

# (f) Both stopped and started, in either order (a reboot).
row_reboot() {
  row_start per-job
  for round in $(seq "$repeat"); do
    round_begin
    row_print 300000
    wait_dialog
    pause_upto 3000
    cupsd_stop
    kill -TERM "$service_pid" 2>/dev/null
    wait "$service_pid" 2>/dev/null
    service_pid=""
    kill_backends
    if [ $((round % 2)) = 1 ]; then
      cupsd_start
      start_service_again
    else
      start_service_again
      cupsd_start
    fi
    wait_dialog
    sign_in
    wait_for 60 '[ "$(server_copies "$(sha "$doc")")" = 1 ]' || rfail "the job was not delivered"
    release_job
    check_end completed 1
  done
  row_cleanup
}

wait_dialog() { wait_for 60 dialog_open || rfail "round ${round:-}: no sign-in dialog: $(ctl GET /dialogs)"; }

rows=(killed_waiting killed_sending cupsd_restarted reboot)
failed=0
: >"$work/rounds"
# shellcheck disable=SC2086
for r in ${ROWS:-${rows[@]}}; do
  # One at a time: the rows stop the scheduler that all of them print through.
  run_rows "$r" >/dev/null || failed=1
done
printf '%s\n' "row|round|CUPS state|CUPS message|print server|dialogs"
cat "$work/rounds"
cat "$work/table"
for f in "$work"/rows/*/failure; do [ -f "$f" ] && cat "$f"; done
exit $failed
