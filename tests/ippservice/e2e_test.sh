#!/usr/bin/env bash
# The whole road of a job with cloud printing off: ipptool prints to the
# loopback listener, which routes each job to the test print server that its
# queue's port address names. One printer per authentication mode:
#  1. "standalone-none": streamed from the request (no spool file), byte-identical.
#  2. "per-printer" with cached credentials: spooled, sent with them, spool file removed.
#  3. "per-job": waits with an authentication-failed event; a wrong password is
#     answered 401 and the event is marked as a failed attempt; the right one
#     sends the job again, byte-identical.
# With --real-ports the listener and the print server take their production
# ports (9167, 9164): run it in a private network namespace (scripts/in-netns).
# Usage: e2e_test.sh <nimbra-test-service> [--real-ports]
set -uo pipefail

driver=$1
real_ports=${2:-}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../../testing/shell/test_lib.sh"
need_tools ipptool curl python3 sha256sum
. "$here/service_lib.sh"
make_work

flags=(-cloudPrintEnabled=false)
if [ "$real_ports" = "--real-ports" ]; then flags+=(-listenerPort=9167 -serverPort=9164); fi
start_service "$driver" "$work" "${flags[@]}" || exit 1
if [ "$real_ports" = "--real-ports" ]; then
  [ "$listener_port" = 9167 ] && [ "$server_port" = 9164 ] || fail "ports $listener_port and $server_port"
fi

# print_job <uri> <file>: one Print-Job with a Content-Length, as Windows sends it.
print_job() { (cd "$here" && ipptool -L -T 30 -f "$2" -tv "$1" print-job.test 2>&1); }
job_state() { (cd "$here" && ipptool -T 10 -d job="$2" -tv "$1" get-job-state.test 2>&1); }
job_count() { ctl GET /jobs | json 'len(j)'; }
last_job() { ctl GET /jobs | json "j[-1]$1"; }
waiting_jobs() { ctl GET /waiting | json "j['waiting']"; }
table_jobs() { ctl GET /waiting | json "j['count']"; }
# auth_failed_events <True|False>: authentication-failed events with that failed-attempt mark.
auth_failed_events() {
  ctl GET /events |
    json "len([e for e in j if e['type'].endswith('AuthenticationFailedEvent') and e['previousCredentialsFailed'] == $1])"
}
succeeded_events() { ctl GET /events | json "len([e for e in j if e['type'].endswith('PrintJobSucceeded')])"; }

# 1. standalone-none: streamed.
ctl POST "/mode?printer=Office1&mode=standalone-none" >/dev/null || fail "control API"
uri=$(ctl GET "/proxy-url?install=Office1&printer=Office1") || fail "no port address"
head -c 3000000 /dev/urandom >"$work/doc1.bin"
out=$(print_job "$uri" "$work/doc1.bin")
grep -q '\[PASS\]' <<<"$out" || fail "case 1: Print-Job: $out"
[ "$(job_count)" = 1 ] || fail "case 1: the server did not receive one job"
[ "$(last_job "['printer']")" = Office1 ] || fail "case 1: wrong printer"
[ "$(last_job "['sha256']")" = "$(sha "$work/doc1.bin")" ] || fail "case 1: the document arrived changed"
[ "$(last_job "['remember']")" = true ] || fail "case 1: no remember-me request"
[ "$(spool_files "$TMPDIR")" = 0 ] || fail "case 1: a spool file was left"
! grep -q 'Document saved to temporary file' "$work/service.log" || fail "case 1: the document was spooled"
grep -q 'Nimbra Print job sent' "$work/service.log" || fail "case 1: no sent line"
echo "case 1: standalone-none job streamed, byte-identical"

# 2. per-printer with cached credentials: spooled while it is sent, then removed.
ctl POST "/mode?printer=Office2&mode=per-printer" >/dev/null
ctl POST "/credentials?printer=Office2&user=alice&password=secret" >/dev/null
ctl POST "/answer?status=200&delayMs=1500" >/dev/null
uri=$(ctl GET "/proxy-url?install=Office2&printer=Office2")
head -c 2000000 /dev/urandom >"$work/doc2.bin"
print_job "$uri" "$work/doc2.bin" >"$work/out2" &
ipp_pid=$!
wait_for 30 'test "$(spool_files "$TMPDIR")" = 1' || fail "case 2: no spool file while sending"
wait "$ipp_pid"
grep -q '\[PASS\]' "$work/out2" || fail "case 2: Print-Job: $(cat "$work/out2")"
[ "$(job_count)" = 2 ] || fail "case 2: the server did not receive the job"
[ "$(last_job "['sha256']")" = "$(sha "$work/doc2.bin")" ] || fail "case 2: the document arrived changed"
[ "$(last_job "['username']")" = alice ] || fail "case 2: not sent with the cached user"
[ "$(last_job "['hasPassword']")" = True ] || fail "case 2: not sent with the cached password"
wait_for 30 'test "$(spool_files "$TMPDIR")" = 0' || fail "case 2: the spool file was not removed"
echo "case 2: per-printer job spooled, sent with cached credentials, spool file removed"

# 3. per-job: waits for sign-in; a wrong password, then the right one.
ctl POST "/mode?printer=Office3&mode=per-job" >/dev/null
uri=$(ctl GET "/proxy-url?install=Office3&printer=Office3")
head -c 1000000 /dev/urandom >"$work/doc3.bin"
out=$(print_job "$uri" "$work/doc3.bin")
grep -q '\[PASS\]' <<<"$out" || fail "case 3: Print-Job: $out"
grep -q 'job-state (enum) = pending' <<<"$out" || fail "case 3: the answer's job state is not pending: $out"
job_id=$(sed -n 's/.*job-id (integer) = \([0-9]*\).*/\1/p' <<<"$out" | head -n 1)
[ -n "$job_id" ] || fail "case 3: no job id in: $out"
[ "$(job_count)" = 2 ] || fail "case 3: the job was sent before sign-in"
[ "$(waiting_jobs)" = 1 ] || fail "case 3: the job is not waiting"
wait_for 30 'test "$(auth_failed_events False)" = 1' ||
  fail "case 3: no authentication-failed event: $(ctl GET /events)"
wait_for 30 'job_state "$uri" "$job_id" | grep -q processing-stopped' ||
  fail "case 3: the waiting job's state: $(job_state "$uri" "$job_id")"

ctl POST "/answer?status=401&message=Invalid%20username%20or%20password." >/dev/null
ctl POST "/waiting-credentials?user=alice&password=wrong" >/dev/null
wait_for 30 'test "$(job_count)" = 3' || fail "case 3: the job was not sent with the wrong password"
wait_for 30 'test "$(auth_failed_events True)" = 1' ||
  fail "case 3: the refusal did not raise a failed-attempt event: $(ctl GET /events)"
[ "$(waiting_jobs)" = 1 ] || fail "case 3: the refused job is not waiting again"

ctl POST "/waiting-credentials?user=alice&password=secret" >/dev/null
wait_for 30 'test "$(job_count)" = 4' || fail "case 3: the job was not sent again"
[ "$(last_job "['sha256']")" = "$(sha "$work/doc3.bin")" ] || fail "case 3: the resent document arrived changed"
[ "$(last_job "['username']")" = alice ] || fail "case 3: not sent with the given user"
wait_for 30 'test "$(table_jobs)" = 0' || fail "case 3: the job stayed in the table"
wait_for 30 'test "$(spool_files "$TMPDIR")" = 0' || fail "case 3: the spool file was not removed"
wait_for 30 'test "$(succeeded_events)" -ge 3' || fail "case 3: no job-succeeded event"
echo "case 3: per-job job waited, refused once with a failed-attempt event, resent byte-identical"
exit 0
