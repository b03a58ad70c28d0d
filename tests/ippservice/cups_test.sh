#!/usr/bin/env bash
# CUPS as a real client of the print service: a private cupsd (its own
# configuration, a Unix socket only) with a raw queue whose device URI is the
# listener's port address for a "standalone-none" printer; lp prints a file,
# which must reach the test print server unchanged. CUPS's back end sends
# Create-Job and a chunked Send-Document, so the job is spooled first; to a
# device that asks for IPP/1.0 it sends one Print-Job with a Content-Length,
# which streams on unspooled.
# Usage: cups_test.sh <nimbra-test-service>
set -uo pipefail

driver=$1
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../../testing/shell/test_lib.sh"
need_tools cupsd lpadmin lp lpstat curl python3 sha256sum
lpadmin_bin=$(command -v lpadmin || echo /usr/sbin/lpadmin)
. "$here/service_lib.sh"
make_work
# cupsd runs its back end as "lp", which must reach the folders below.
chmod 755 "$work"
cupsd_pid=""
before_finish() { stop_private_cupsd; }
. "$here/../../testing/cups/private_cupsd.sh"

fail() {
  echo "FAIL: $*"
  echo "--- cupsd error_log (tail)"
  tail -n 60 "$work/cups/log/error_log" 2>/dev/null
  echo "--- service log (tail)"
  tail -n 60 "$work/service.log"
  exit 1
}

start_service "$driver" "$work" -cloudPrintEnabled=false || exit 1
ctl POST "/mode?printer=Office4&mode=standalone-none" >/dev/null || fail "control API"
device=$(ctl GET "/proxy-url?install=Office4&printer=Office4") || fail "no port address"

start_private_cupsd "$work/cups" || fail "no cupsd"

"$lpadmin_bin" -p nimbra-e2e -E -v "$device" -m raw >"$work/lpadmin.out" 2>&1 || fail "lpadmin: $(cat "$work/lpadmin.out")"
head -c 1500000 /dev/urandom >"$work/document.bin"
job=$(lp -d nimbra-e2e -o raw "$work/document.bin" 2>&1) || fail "lp: $job"

wait_for 30 'test "$(ctl GET /jobs | json '\''len(j)'\'')" = 1' || fail "the job did not reach the print server"
wait_for 30 'test -z "$(lpstat -o nimbra-e2e 2>/dev/null)"' || fail "CUPS did not finish the job: $(lpstat -o nimbra-e2e)"
[ "$(ctl GET /jobs | json "j[0]['sha256']")" = "$(sha256sum "$work/document.bin" | cut -d' ' -f1)" ] ||
  fail "the document arrived changed"
[ "$(ctl GET /jobs | json "j[0]['printer']")" = Office4 ] || fail "wrong printer"
wait_for 30 'test "$(spool_files "$TMPDIR")" = 0' || fail "a spool file was left"
# Other IPP/2.0 clients keep plain successful-ok for Validate-Job.
grep -q "Validate-Job: successful-ok (successful-ok)" "$work/cups/log/error_log" ||
  fail "the IPP/2.0 Validate-Job was not answered successful-ok"
for op in Create-Job Send-Document; do
  grep -q "$op: successful-ok" "$work/cups/log/error_log" || fail "CUPS's back end did not use $op"
done
echo "CUPS printed through the print service to the print server: $job"

# A queue whose device asks for IPP/1.0: the listener answers in HTTP/1.0, so
# CUPS's back end sends one Print-Job with a Content-Length, and the document
# streams to the print server without a spool file of the service's (the
# client's own queues ask for it). Its Validate-Job is answered
# successful-ok-ignored-subscriptions, which the back end would take for the
# status of a Print-Job left unanswered; the print server gets the job's title
# without the "<CUPS job id> - " that the back end puts before it.
ctl POST "/mode?printer=Office6&mode=standalone-none" >/dev/null || fail "control API"
device6=$(ctl GET "/proxy-url?install=Office6&printer=Office6") || fail "no port address"
"$lpadmin_bin" -p nimbra-whole -E -v "$device6?version=1.0" -m raw -o printer-error-policy=abort-job \
  >"$work/lpadmin.out" 2>&1 || fail "lpadmin: $(cat "$work/lpadmin.out")"
saved_before=$(grep -c "Document saved to temporary file" "$work/service.log")
head -c 3000000 /dev/urandom >"$work/whole.bin"
whole_job=$(lp -d nimbra-whole -t "7 - whole title" -o raw "$work/whole.bin" 2>&1) || fail "lp: $whole_job"
whole_id=$(sed -n 's/.*-\([0-9]*\) (.*/\1/p' <<<"$whole_job")
wait_for 30 'test "$(ctl GET /jobs | json '\''len(j)'\'')" = 2' || fail "the IPP/1.0 job did not reach the print server"
wait_for 30 'test -z "$(lpstat -o nimbra-whole 2>/dev/null)"' || fail "CUPS did not finish: $(lpstat -o nimbra-whole)"
[ "$(ctl GET /jobs | json "j[1]['sha256']")" = "$(sha256sum "$work/whole.bin" | cut -d' ' -f1)" ] ||
  fail "the IPP/1.0 job arrived changed"
job_log=$(grep "\[Job $whole_id\]" "$work/cups/log/error_log")
grep -q "Sending file using HTTP/1.0 Content-Length" <<<"$job_log" || fail "CUPS's back end did not send with a length"
grep -q "Print-Job: successful-ok (" <<<"$job_log" || fail "CUPS's back end did not use Print-Job"
grep -q "Validate-Job: successful-ok-ignored-subscriptions" <<<"$job_log" ||
  fail "the IPP/1.0 Validate-Job was answered otherwise"
[ "$(ctl GET /jobs | json "j[1]['documentName']")" = "7 - whole title" ] ||
  fail "the print server got the name $(ctl GET /jobs | json "j[1]['documentName']")"
grep -q "Send-Document: " <<<"$job_log" && fail "CUPS's back end used Send-Document"
queue=nimbra-whole
cups_read "$whole_id"
[ "$job_state" = completed ] || fail "the IPP/1.0 job ended $job_state ($job_message)"
[ "$(grep -c "Document saved to temporary file" "$work/service.log")" = "$saved_before" ] ||
  fail "the IPP/1.0 job was spooled"
echo "CUPS sent an IPP/1.0 job whole with its length, and it streamed to the print server: $whole_job"

# A job refused by the server at once ends in CUPS (not pending for ever) and
# the job behind it goes through.
"$lpadmin_bin" -p nimbra-e2e -o printer-error-policy=abort-job >/dev/null 2>&1 || fail "lpadmin error policy"
ctl POST "/answer?status=500&message=printer%20on%20fire" >/dev/null
head -c 200000 /dev/urandom >"$work/refused.bin"
head -c 250000 /dev/urandom >"$work/after.bin"
lp -d nimbra-e2e -o raw "$work/refused.bin" >/dev/null 2>&1 || fail "lp refused"
lp -d nimbra-e2e -o raw "$work/after.bin" >/dev/null 2>&1 || fail "lp after"
wait_for 60 'test "$(ctl GET /jobs | json '\''len(j)'\'')" = 4' ||
  fail "the job behind the refused one was not sent: $(lpstat -o nimbra-e2e)"
[ "$(ctl GET /jobs | json "j[3]['sha256']")" = "$(sha256sum "$work/after.bin" | cut -d' ' -f1)" ] ||
  fail "the job behind the refused one arrived changed"
wait_for 60 'test -z "$(lpstat -o nimbra-e2e 2>/dev/null)"' || fail "CUPS did not finish: $(lpstat -o nimbra-e2e)"
echo "CUPS ended the refused job and printed the one behind it"

# A job that waits for sign-in and then fails at the server ends in CUPS too
# (aborted, not pending for ever), and the job queued behind it goes through.
ctl POST "/mode?printer=Office5&mode=per-job" >/dev/null
device=$(ctl GET "/proxy-url?install=Office5&printer=Office5") || fail "no port address"
"$lpadmin_bin" -p nimbra-wait -E -v "$device" -m raw -o printer-error-policy=abort-job >"$work/lpadmin.out" 2>&1 ||
  fail "lpadmin: $(cat "$work/lpadmin.out")"
# Jobs that wait for sign-in; a failed one stays in the table a moment longer.
waiting() { ctl GET /waiting | json "j['waiting']"; }
head -c 300000 /dev/urandom >"$work/doomed.bin"
head -c 400000 /dev/urandom >"$work/behind.bin"
lp -d nimbra-wait -o raw "$work/doomed.bin" >/dev/null 2>&1 || fail "lp doomed"
lp -d nimbra-wait -o raw "$work/behind.bin" >/dev/null 2>&1 || fail "lp behind"
wait_for 30 'test "$(waiting)" = 1' || fail "the first job does not wait for sign-in"
ctl POST "/answer?status=500&message=printer%20on%20fire" >/dev/null
ctl POST "/waiting-credentials?user=alice&password=secret" >/dev/null
# The second job reaches the print service only once CUPS has finished the first.
wait_for 60 'test "$(waiting)" = 1 && test "$(ctl GET /jobs | json "len(j)")" = 5' ||
  fail "the job behind the failed one was not handed on: $(lpstat -o nimbra-wait)"
ctl POST "/waiting-credentials?user=alice&password=secret" >/dev/null
wait_for 30 'test "$(ctl GET /jobs | json "len(j)")" = 6' || fail "the second job was not sent"
[ "$(ctl GET /jobs | json "j[5]['sha256']")" = "$(sha256sum "$work/behind.bin" | cut -d' ' -f1)" ] ||
  fail "the second job arrived changed"
wait_for 60 'test -z "$(lpstat -o nimbra-wait 2>/dev/null)"' || fail "CUPS did not finish: $(lpstat -o nimbra-wait)"
wait_for 30 'test "$(spool_files "$TMPDIR")" = 0' || fail "a spool file was left"
echo "CUPS ended the failed job and printed the one behind it"
exit 0
