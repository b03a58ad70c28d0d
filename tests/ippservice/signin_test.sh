#!/usr/bin/env bash
# Jobs that wait for sign-in, as a Linux user printing with lp meets them: a
# private cupsd with a raw queue on a "per-job" printer, the print service with
# the job-authentication loop and a fake user context service whose dialogs it
# opens and watches.
# - The person closes the dialog without signing in: the job ends canceled in
#   CUPS with a message, the job-failed event says it was cancelled, nothing
#   reached the print server, and the next job opens a dialog of its own and prints.
# - The dialog cannot be shown: the job ends not printed with a message that
#   says so, and the job behind it is handed over and tries the dialog again.
# - A person cancels a waiting job with cancel: it ends canceled without a
#   message of an unavailable printer.
# - The client service is killed while a job waits and started again on the same
#   data folder and ports: the job is answered under the same id (CUPS never
#   takes it for completed), the dialog opens again, signing in delivers the
#   whole document and CUPS ends the job completed; no spool file is left.
# Usage: signin_test.sh <nimbra-test-service>
set -uo pipefail

driver=$1
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../../testing/shell/test_lib.sh"
need_tools cupsd lpadmin lp lpstat cancel ipptool curl python3 sha256sum
lpadmin_bin=$(command -v lpadmin || echo /usr/sbin/lpadmin)
. "$here/service_lib.sh"
make_work
chmod 755 "$work"
before_finish() { stop_private_cupsd; }
. "$here/../../testing/cups/private_cupsd.sh"

fail() {
  echo "FAIL: $*"
  echo "--- cupsd error_log (jobs, tail)"
  grep '\[Job ' "$work/cups/log/error_log" 2>/dev/null | grep -v '^D ' | tail -n 30
  echo "--- service log (tail)"
  tail -n 60 "$work/service.log"
  exit 1
}

data="$work/data"
kept="$data/waiting-jobs"
start_private_cupsd "$work/cups" || fail "no cupsd"
queue=nimbra-secure

up() { start_service "$driver" "$work" -cloudPrintEnabled=false -dataDir="$data" -signInDialogs=true "$@" || fail "the service did not start"; }
up
ctl POST "/mode?printer=Secure&mode=per-job" >/dev/null || fail "control API"
device=$(ctl GET "/proxy-url?install=Secure&printer=Secure") || fail "no port address"
"$lpadmin_bin" -p "$queue" -E -v "$device" -m raw -o printer-error-policy=abort-job >"$work/lpadmin.out" 2>&1 ||
  fail "lpadmin: $(cat "$work/lpadmin.out")"
first_listener=$listener_port first_server=$server_port

waiting() { ctl GET /waiting | json "j['waiting']"; }
dialogs() { ctl GET /dialogs | json "'%s %s' % (j['opened'], 'open' if j['open'] else 'shut')"; }
received() { ctl GET /jobs | json "sum(1 for x in j if x.get('sha256') == '$(sha "$1")')"; }
cancelled_events() {
  ctl GET /events | json "sum(1 for e in j if e['type'].endswith('PrintJobFailed') and e['errMsg'] == 'The print job was cancelled')"
}

# ---- the client service restarted while a job waits
head -c 500000 /dev/urandom >"$work/restart.bin"
print_job "$work/restart.bin"
restart_job=$job
wait_for 30 'test "$(waiting)" = 1 && test "$(dialogs)" = "1 open"' || fail "no dialog for the job: $(dialogs)"
# Killed right after a poll of CUPS's back end: a kill during one leaves the
# job completed in CUPS whatever the service does.
after_backend_poll "$work/cups" "$restart_job" || fail "CUPS's back end does not poll for the job"
kill -KILL "$service_pid"
wait "$service_pid" 2>/dev/null
service_pid=""
[ "$(find "$kept" -name 'job-*.json' | wc -l)" = 1 ] || fail "no record of the waiting job in $kept"
mv "$work/service.log" "$work/service-before.log"
rm -f "$work/ports"
up -listenerPort="$first_listener" -serverPort="$first_server"
# The new run's own dialog, for the job it took back.
wait_for 30 'test "$(waiting)" = 1 && test "$(dialogs)" = "1 open"' || fail "the job was not taken back: $(dialogs)"
# CUPS asks about the job meanwhile; it must not read it as ended.
sleep 4
[ "$(cups_attr "$restart_job" job-state)" = processing ] ||
  fail "after the restart CUPS holds the job $(cups_attr "$restart_job" job-state)"
grep -q "could not find job" "$work/service.log" && fail "the new run did not answer for the job"
ctl POST "/waiting-credentials?user=alice&password=secret" >/dev/null
wait_for 60 'cups_ended $restart_job' || fail "the job did not end after sign-in: $(lpstat -l -o "$queue")"
[ "$(cups_attr "$restart_job" job-state)" = completed ] || fail "the job ends $(cups_attr "$restart_job" job-state)"
[ "$(received "$work/restart.bin")" = 1 ] || fail "the print server does not hold the whole document"
wait_for 30 'test "$(spool_files "$kept")" = 0 && test "$(spool_files "$TMPDIR")" = 0' || fail "a spool file was left"
[ "$(find "$kept" -name 'job-*.json' | wc -l)" = 0 ] || fail "the record of the printed job was left"
echo "restart: the waiting job was taken back, signed in and printed"
# ---- the dialog closed without signing in
head -c 300000 /dev/urandom >"$work/declined.bin"
head -c 200000 /dev/urandom >"$work/next.bin"
print_job "$work/declined.bin"
declined_job=$job
wait_for 30 'test "$(waiting)" = 1 && test "$(dialogs)" = "2 open"' || fail "no dialog for the waiting job: $(dialogs)"
ctl POST "/end-dialog?outcome=declined" >/dev/null
wait_for 60 'cups_ended $declined_job' || fail "the declined job did not end: $(lpstat -l -o "$queue")"
state=$(cups_attr "$declined_job" job-state)
message=$(cups_attr "$declined_job" job-printer-state-message)
wait_for 10 'test "$(cancelled_events)" = 1' || fail "no job-failed event saying the job was cancelled"
[ "$(received "$work/declined.bin")" = 0 ] || fail "the declined job reached the print server"

print_job "$work/next.bin"
next_job=$job
wait_for 60 'test "$(waiting)" = 1 && test "$(dialogs)" = "3 open"' ||
  fail "the next job did not open a dialog of its own: $(dialogs), $(lpstat -l -o "$queue")"
ctl POST "/waiting-credentials?user=alice&password=secret" >/dev/null
wait_for 60 'cups_ended $next_job' || fail "the next job did not end: $(lpstat -l -o "$queue")"
[ "$(cups_attr "$next_job" job-state)" = completed ] || fail "the next job ends $(cups_attr "$next_job" job-state)"
[ "$(received "$work/next.bin")" = 1 ] || fail "the next job did not reach the print server whole"
echo "the next job opened a dialog of its own and printed"
# Last, so that everything above has run whatever it says.
[ "$state" = canceled ] || fail "the declined job ends $state ($message), want canceled"
echo "declined: CUPS $state ($message)"

# ---- the dialog breaks before the person answers (a crash, a signal): the
# job asks again in a new dialog, and prints once signed in there
head -c 150000 /dev/urandom >"$work/broken.bin"
print_job "$work/broken.bin"
broken_job=$job
wait_for 30 'test "$(waiting)" = 1 && test "$(dialogs)" = "4 open"' || fail "no dialog for the job: $(dialogs)"
ctl POST "/end-dialog?outcome=failed&error=failed+to+run+authprompt,+result:+code=3" >/dev/null
wait_for 30 'test "$(dialogs)" = "5 open"' || fail "the job of the broken dialog did not ask again: $(dialogs)"
cups_ended $broken_job && fail "the job of the broken dialog ended $(cups_attr "$broken_job" job-state)"
ctl POST "/waiting-credentials?user=alice&password=secret" >/dev/null
wait_for 60 'cups_ended $broken_job' || fail "the job of the broken dialog did not end: $(lpstat -l -o "$queue")"
[ "$(cups_attr "$broken_job" job-state)" = completed ] || fail "the job of the broken dialog ends $(cups_attr "$broken_job" job-state)"
[ "$(received "$work/broken.bin")" = 1 ] || fail "the job of the broken dialog did not reach the print server whole"
echo "broken dialog: the job asked again and printed"

# ---- the dialog cannot be shown (no desktop): the jobs that waited end not
# printed with the cause, and the queue goes on to the next job, which tries
# the dialog again
head -c 300000 /dev/urandom >"$work/failed.bin"
head -c 200000 /dev/urandom >"$work/after.bin"
print_job "$work/failed.bin"
failed_job=$job
wait_for 30 'test "$(waiting)" = 1 && test "$(dialogs)" = "6 open"' || fail "no dialog for the job: $(dialogs)"
print_job "$work/after.bin"
after_job=$job
ctl POST "/end-dialog?outcome=unavailable&error=cannot+open+display" >/dev/null
wait_for 60 'cups_ended $failed_job' || fail "the job of the failed dialog did not end: $(lpstat -l -o "$queue")"
failed_state=$(cups_attr "$failed_job" job-state)
failed_message=$(cups_attr "$failed_job" job-printer-state-message)
[ "$(received "$work/failed.bin")" = 0 ] || fail "the job of the failed dialog reached the print server"
case "$failed_state" in canceled | aborted) ;; *) fail "the job of the failed dialog ends $failed_state, want not printed" ;; esac
# CUPS keeps no word of the listener's on such a job (the client service ends
# it in the scheduler, so that no timing of the back end's polls shows it
# printed); the cause reaches the person in the job-failed balloon and in the
# job's state message at the listener.
unavailable_events() {
  ctl GET /events | json "sum(1 for e in j if e['type'].endswith('PrintJobFailed') and 'sign-in window could not be shown' in e['errMsg'])"
}
wait_for 10 'test "$(unavailable_events)" = 1' || fail "no job-failed event naming the sign-in window"
lpstat -l -p "$queue" | grep -q "Alerts: .*cups-ipp" && fail "the queue shows conformance alerts: $(lpstat -l -p "$queue")"
# The next job is handed over and asks again: a new dialog, then printed.
wait_for 60 'test "$(dialogs)" = "7 open"' || fail "the next job did not try the dialog again: $(dialogs)"
ctl POST "/waiting-credentials?user=alice&password=secret" >/dev/null
wait_for 60 'cups_ended $after_job' || fail "the job after the failed dialog did not end: $(lpstat -l -o "$queue")"
[ "$(cups_attr "$after_job" job-state)" = completed ] || fail "the job after ends $(cups_attr "$after_job" job-state)"
[ "$(received "$work/after.bin")" = 1 ] || fail "the job after the failed dialog did not reach the print server"
echo "failed dialog: CUPS $failed_state ($failed_message); the next job asked again and printed"

# ---- a person cancels a waiting job from CUPS: it ends canceled, and the
# message CUPS keeps on it is not one of an unavailable printer
head -c 100000 /dev/urandom >"$work/cancel.bin"
print_job "$work/cancel.bin"
cancel_job=$job
wait_for 30 'test "$(waiting)" = 1' || fail "the job to cancel does not wait: $(dialogs)"
after_backend_poll "$work/cups" "$cancel_job" || fail "CUPS's back end does not poll for the job to cancel"
cancel "$cancel_job" || fail "cancel refused"
wait_for 60 'cups_ended $cancel_job' || fail "the cancelled job did not end: $(lpstat -l -o "$queue")"
wait_for 30 'test "$(waiting)" = 0' || fail "the cancelled job still waits in the service"
sleep 2
cancel_state=$(cups_attr "$cancel_job" job-state)
cancel_message=$(cups_attr "$cancel_job" job-printer-state-message)
[ "$cancel_state" = canceled ] || fail "the cancelled job ends $cancel_state"
grep -qi "may not exist\|unavailable" <<<"$cancel_message" && fail "the cancelled job says \"$cancel_message\""
[ "$(received "$work/cancel.bin")" = 0 ] || fail "the cancelled job reached the print server"
echo "cancel from CUPS: $cancel_state (${cancel_message:-no message})"

exit 0
