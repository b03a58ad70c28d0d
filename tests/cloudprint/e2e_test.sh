#!/usr/bin/env bash
# The whole road of a job with cloud printing on (the default): ipptool prints
# to the loopback listener; the queue's printer is linked to a cloud print
# link, so the job goes through a session brokered by the fake signalling
# service, over WebRTC data channels, to the print server behind it.
#  1. A job reaches the print server byte-identical; the session is built once.
#  2. A second, larger job to another queue of the same link reuses the session.
#  3. A queue without a link fails its job and nothing reaches the server.
# Usage: e2e_test.sh <nimbra-cloud-test-service>
set -uo pipefail

driver=$1
here=$(cd "$(dirname "$0")" && pwd)
ippservice=$here/../ippservice
. "$here/../../testing/shell/test_lib.sh"
need_tools ipptool curl python3 sha256sum
. "$ippservice/service_lib.sh"
make_work

start_service "$driver" "$work" || exit 1

print_job() { (cd "$ippservice" && ipptool -L -T 60 -f "$2" -tv "$1" print-job.test 2>&1); }
job_count() { ctl GET /jobs | json 'len([x for x in j if x["complete"]])'; }
last_job() { ctl GET /jobs | json "j[-1]$1"; }
sessions() { ctl GET /sessions | json "j['created']"; }

# 1. One job over a new session.
ctl POST "/link?printer=Office&mode=standalone-none" >/dev/null || fail "control API"
uri=$(ctl GET "/proxy-url?install=Office&printer=Office") || fail "no port address"
head -c 3000000 /dev/urandom >"$work/doc1.bin"
out=$(print_job "$uri" "$work/doc1.bin")
grep -q '\[PASS\]' <<<"$out" || fail "case 1: Print-Job: $out"
wait_for 60 'test "$(job_count)" = 1' || fail "case 1: the print server did not receive the job: $(ctl GET /jobs)"
[ "$(last_job "['sha256']")" = "$(sha "$work/doc1.bin")" ] || fail "case 1: the document arrived changed"
[ "$(last_job "['fileSize']")" = 3000000 ] || fail "case 1: wrong declared size"
[ "$(last_job "['printer']")" = Office ] || fail "case 1: wrong printer"
[ "$(sessions)" = 1 ] || fail "case 1: $(sessions) signalling sessions"
grep -q 'Print job sent.' "$work/service.log" || fail "case 1: no sent line"
echo "case 1: job sent over cloud print, byte-identical"

# 2. A larger job on another queue of the same link: the session is reused.
ctl POST "/link?printer=Lab&mode=standalone-none" >/dev/null
uri=$(ctl GET "/proxy-url?install=Lab&printer=Lab")
head -c 20000000 /dev/urandom >"$work/doc2.bin"
out=$(print_job "$uri" "$work/doc2.bin")
grep -q '\[PASS\]' <<<"$out" || fail "case 2: Print-Job: $out"
wait_for 60 'test "$(job_count)" = 2' || fail "case 2: the print server did not receive the job"
[ "$(last_job "['sha256']")" = "$(sha "$work/doc2.bin")" ] || fail "case 2: the document arrived changed"
[ "$(last_job "['printer']")" = Lab ] || fail "case 2: wrong printer"
[ "$(sessions)" = 1 ] || fail "case 2: the session was not reused ($(sessions) sessions)"
wait_for 30 'test "$(spool_files "$TMPDIR")" = 0' || fail "case 2: a spool file was left"
echo "case 2: second job reused the session, byte-identical"

# 3. No link for the queue's printer: the job fails, nothing is sent.
ctl POST "/link?printer=Nowhere-linked&mode=standalone-none" >/dev/null
uri=$(ctl GET "/proxy-url?install=Hall&printer=Hall")
head -c 1000 /dev/urandom >"$work/doc3.bin"
print_job "$uri" "$work/doc3.bin" >"$work/out3"
wait_for 30 'grep -q "unable to find link for requested printer" "$work/service.log"' ||
  fail "case 3: the missing link was not reported"
[ "$(ctl GET /jobs | json 'len(j)')" = 2 ] || fail "case 3: a job reached the print server"
echo "case 3: a queue without a link sends nothing"
exit 0
