#!/usr/bin/env bash
# CUPS as a real client of the print service: a private cupsd (its own
# configuration, a Unix socket only) with a raw queue whose device URI is the
# listener's port address for a "standalone-none" printer; lp prints a file,
# which must reach the test print server unchanged. CUPS's back end sends
# Create-Job and a chunked Send-Document, so the job is spooled first.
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
for op in Create-Job Send-Document; do
  grep -q "$op: successful-ok" "$work/cups/log/error_log" || fail "CUPS's back end did not use $op"
done
echo "CUPS printed through the print service to the print server: $job"

# A job refused by the server at once ends in CUPS (not pending for ever) and
# the job behind it goes through.
"$lpadmin_bin" -p nimbra-e2e -o printer-error-policy=abort-job >/dev/null 2>&1 || fail "lpadmin error policy"
ctl POST "/answer?status=500&message=printer%20on%20fire" >/dev/null
head -c 200000 /dev/urandom >"$work/refused.bin"
head -c 250000 /dev/urandom >"$work/after.bin"
lp -d nimbra-e2e -o raw "$work/refused.bin" >/dev/null 2>&1 || fail "lp refused"
lp -d nimbra-e2e -o raw "$work/after.bin" >/dev/null 2>&1 || fail "lp after"
wait_for 60 'test "$(ctl GET /jobs | json '\''len(j)'\'')" = 3' ||
  fail "the job behind the refused one was not sent: $(lpstat -o nimbra-e2e)"
[ "$(ctl GET /jobs | json "j[2]['sha256']")" = "$(sha256sum "$work/after.bin" | cut -d' ' -f1)" ] ||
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
wait_for 60 'test "$(waiting)" = 1 && test "$(ctl GET /jobs | json "len(j)")" = 4' ||
  fail "the job behind the failed one was not handed on: $(lpstat -o nimbra-wait)"
ctl POST "/waiting-credentials?user=alice&password=secret" >/dev/null
wait_for 30 'test "$(ctl GET /jobs | json "len(j)")" = 5' || fail "the second job was not sent"
[ "$(ctl GET /jobs | json "j[4]['sha256']")" = "$(sha256sum "$work/behind.bin" | cut -d' ' -f1)" ] ||
  fail "the second job arrived changed"
wait_for 60 'test -z "$(lpstat -o nimbra-wait 2>/dev/null)"' || fail "CUPS did not finish: $(lpstat -o nimbra-wait)"
wait_for 30 'test "$(spool_files "$TMPDIR")" = 0' || fail "a spool file was left"
echo "CUPS ended the failed job and printed the one behind it"
exit 0
