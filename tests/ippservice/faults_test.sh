#!/usr/bin/env bash
# Faults on the whole road of a job: ipptool prints to the loopback listener of
# the print service, which sends each job to the test print server, here a
# process of its own so that it can be killed and started again (same port,
# same key). Each row injects one fault and checks how the job ended (delivered
# byte-identical, or failed or cancelled and said so to the IPP client), that
# no spool file is left, and that the service still serves the next job.
# Usage: faults_test.sh <nimbra-test-service>
set -uo pipefail

driver=$1
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../../testing/shell/test_lib.sh"
need_tools ipptool curl python3 sha256sum
. "$here/service_lib.sh"
make_work
mkdir -p "$work/docs"
ps_pid=""
before_finish() { stop_printserver; }

fail() {
  echo "FAIL: $*"
  echo "--- service log (tail)"
  tail -n 60 "$work/service.log"
  echo "--- print server log (tail)"
  tail -n 20 "$work/printserver.log" 2>/dev/null
  exit 1
}

# The print server process: its port stays the one it took first.
ps_port=0
start_printserver() { start_printserver_process "$driver" "$work" || fail "the print server did not start"; }
stop_printserver() {
  if [ -n "${ps_pid:-}" ]; then
    kill -KILL "$ps_pid" 2>/dev/null
    wait "$ps_pid" 2>/dev/null
    ps_pid=""
  fi
}
psctl() { curl -sS --fail -X "$1" "http://127.0.0.1:$ps_control$2"; }

start_printserver
service_flags=(-cloudPrintEnabled=false -serverURL="https://127.0.0.1:$ps_port" -stallMs=2500)
start_service "$driver" "$work" "${service_flags[@]}" || exit 1

restart_service() {
  rm -f "$work/ports"
  start_service "$driver" "$work" "${service_flags[@]}" || fail "the service did not start again"
  setup_printers
}

# Plain: needs no sign-in (streamed); Signin: every job waits for sign-in; Creds: sent with cached credentials.
setup_printers() {
  ctl POST "/mode?printer=Plain&mode=standalone-none" >/dev/null || fail "control API"
  ctl POST "/mode?printer=Signin&mode=per-job" >/dev/null
  ctl POST "/mode?printer=Creds&mode=per-printer" >/dev/null
  ctl POST "/credentials?printer=Creds&user=alice&password=old" >/dev/null
  for p in Plain Signin Creds Broken; do
    printf -v "uri_$p" '%s' "$(ctl GET "/proxy-url?install=$p&printer=$p")" || fail "no port address"
  done
}
setup_printers

doc() { head -c "$2" /dev/urandom >"$work/docs/$1"; echo "$work/docs/$1"; }
# print <uri> <file> <job name>: the ipptool output; status_of and id_of read it.
print() { (cd "$here" && ipptool -L -T 30 -f "$2" -d jobname="$3" -tv "$1" print-job-named.test 2>&1); }
status_of() { sed -n 's/.*status-code = \([a-z-]*\).*/\1/p' <<<"$1" | head -n 1; }
id_of() { sed -n 's/.*job-id (integer) = \([0-9]*\).*/\1/p' <<<"$1" | head -n 1; }
job_state() { (cd "$here" && ipptool -T 10 -d job="$2" -tv "$1" get-job-state.test 2>&1); }
cancel() { (cd "$here" && ipptool -T 10 -d job="$2" -tv "$1" cancel-job.test 2>&1); }
# reaches <seconds> <uri> <id> <state keyword>
reaches() {
  local r_uri=$2 r_id=$3 r_state=$4
  wait_for "$1" 'job_state "$r_uri" "$r_id" | grep -q "job-state (enum) = $r_state"'
}
received() { psctl GET /jobs | json "len([x for x in j if x.get('documentName', '') == '$1'])"; }
received_ok() { psctl GET /jobs | json "len([x for x in j if x.get('documentName', '') == '$1' and x['status'] == 200])"; }
received_sha() { psctl GET /jobs | json "[x.get('sha256') for x in j if x.get('documentName', '') == '$1' and x['status'] == 200][-1]"; }
events_of() { ctl GET /events | json "len([e for e in j if e['type'].endswith('$1')])"; }
failed_msgs() { ctl GET /events | json "[e['errMsg'] for e in j if e['type'].endswith('PrintJobFailed')]"; }
no_spool() { wait_for 30 'test "$(spool_files "$TMPDIR")" = 0' || fail "$1: a spool file was left"; }

# delivered <row> <uri> <file> <name>: prints and expects the job delivered byte-identical.
delivered() {
  local out
  out=$(print "$2" "$3" "$4")
  next_id
  [ "$(status_of "$out")" = successful-ok ] || fail "$1: $4 was refused: $out"
  local d_name=$4
  wait_for 30 'test "$(received_ok "$d_name")" = 1' || fail "$1: $4 did not arrive once"
  [ "$(received_sha "$4")" = "$(sha "$3")" ] || fail "$1: $4 arrived changed"
  reaches 30 "$2" "$(id_of "$out")" completed || fail "$1: $4 does not read completed: $(job_state "$2" "$(id_of "$out")")"
}
# next_job <row>: the service still serves a job after the fault.
n=0
next_job() {
  n=$((n + 1))
  delivered "$1" "$uri_Plain" "$(doc "next$n" 20000)" "next-$n"
  no_spool "$1"
  echo "row $1: passed"
}
# failed <row> <output> <uri>: the job was refused to the IPP client and reads aborted with a reason.
expect_refused() {
  [ "$(status_of "$2")" = client-error-request-value-too-long ] || fail "$1: not refused: $2"
  local id
  id=$(id_of "$2")
  [ -z "$id" ] || fail "$1: a refused job got an id: $2"
}
# The newest job's id the listener gave out: refused Print-Jobs carry none, so read it from the store.
aborted_with_reason() {
  local st
  st=$(job_state "$2" "$3")
  grep -q 'job-state (enum) = aborted' <<<"$st" || fail "$1: job $3 is not aborted: $st"
  grep -q 'job-state-message (textWithoutLanguage) = .' <<<"$st" || fail "$1: job $3 says not why: $st"
}

# Job ids of the listener count from 1 per run; a refused Print-Job's record is the next id.
last_id=0
next_id() { last_id=$((last_id + 1)); }

row_killed_mid_upload() {
  psctl POST "/answer?status=200&stallAfterBytes=200000" >/dev/null
  local f
  f=$(doc killed 3000000)
  print "$uri_Plain" "$f" killed >"$work/out.killed" &
  local ipp=$!
  sleep 0.7  # the server has read part of the document and stalls; the client is still sending
  stop_printserver
  wait "$ipp"
  next_id
  local out
  out=$(cat "$work/out.killed")
  expect_refused killed "$out"
  aborted_with_reason killed "$uri_Plain" "$last_id"
  start_printserver
  [ "$(received_ok killed)" = 0 ] || fail "killed: reported delivered"
}

row_unauthorised_before_reading() {
  # Slower to decide than a client's usual wait for the go-ahead, and still before reading.
  psctl POST "/answer?status=401&message=Authentication%20required&beforeBody=true&delayMs=1500" >/dev/null
  local f out id
  f=$(doc early401 5000000)
  out=$(print "$uri_Plain" "$f" early401)
  [ "$(status_of "$out")" = successful-ok ] || fail "401: the job was not kept for sign-in: $out"
  id=$(id_of "$out")
  next_id
  reaches 30 "$uri_Plain" "$id" processing-stopped || fail "401: not waiting: $(job_state "$uri_Plain" "$id")"
  wait_for 30 'test "$(events_of AuthenticationFailedEvent)" -ge 1' || fail "401: no sign-in prompt"
  ctl POST "/waiting-credentials?user=alice&password=secret" >/dev/null
  wait_for 30 'test "$(received_ok early401)" = 1' || fail "401: not delivered after sign-in"
  [ "$(received_sha early401)" = "$(sha "$f")" ] || fail "401: arrived changed"
  reaches 30 "$uri_Plain" "$id" completed || fail "401: not completed"
  ctl POST "/mode?printer=Plain&mode=standalone-none" >/dev/null  # the refusal switched it to per-job
}

row_stalled_after_headers() {
  psctl POST "/answer?status=200&stallAfterBytes=0" >/dev/null
  local out
  out=$(print "$uri_Plain" "$(doc stalled 400000)" stalled)
  next_id
  expect_refused stalled "$out"
  aborted_with_reason stalled "$uri_Plain" "$last_id"
}

row_refusing_connections() {
  stop_printserver
  local out
  out=$(print "$uri_Plain" "$(doc refused 10000)" refused)
  next_id
  expect_refused refused "$out"
  aborted_with_reason refused "$uri_Plain" "$last_id"
  start_printserver
}

row_answer_500() {
  # At once, and after waiting for sign-in: both end aborted with the server's reason.
  psctl POST "/answer?status=500&message=printer%20on%20fire" >/dev/null
  local out id
  out=$(print "$uri_Plain" "$(doc fire1 10000)" fire1)
  next_id
  expect_refused 500 "$out"
  aborted_with_reason 500 "$uri_Plain" "$last_id"
  out=$(print "$uri_Signin" "$(doc fire2 10000)" fire2)
  next_id
  id=$(id_of "$out")
  reaches 30 "$uri_Signin" "$id" processing-stopped || fail "500: not waiting"
  psctl POST "/answer?status=500&message=printer%20on%20fire" >/dev/null
  ctl POST "/waiting-credentials?user=alice&password=secret" >/dev/null
  reaches 30 "$uri_Signin" "$id" aborted || fail "500: the failed resend does not read aborted: $(job_state "$uri_Signin" "$id")"
  job_state "$uri_Signin" "$id" | grep -q 'job-state-message (textWithoutLanguage) = .*status: 500' ||
    fail "500: no reason: $(job_state "$uri_Signin" "$id")"
}

row_service_killed_mid_job() {
  local out id before
  before=$(received service-killed)
  out=$(print "$uri_Signin" "$(doc killedsvc 300000)" service-killed)
  id=$(id_of "$out")
  reaches 30 "$uri_Signin" "$id" processing-stopped || fail "service killed: not waiting"
  [ "$(spool_files "$TMPDIR")" = 1 ] || fail "service killed: the waiting job has no spool file"
  kill -KILL "$service_pid"
  wait "$service_pid" 2>/dev/null
  service_pid=""
  [ "$(spool_files "$TMPDIR")" = 1 ] || fail "service killed: the spool file went with the process"
  restart_service
  last_id=0
  [ "$(spool_files "$TMPDIR")" = 0 ] || fail "service killed: the leftover spool file was not removed at start-up"
  grep -q "Removed the spool file of an earlier run" "$work/service.log" || fail "service killed: no removal line"
  [ "$(received service-killed)" = "$before" ] || fail "service killed: the job reached the server"
  # The lost job reads aborted, under a status that CUPS's back end never takes for printed.
  job_state "$uri_Signin" "$id" | grep -q 'status-code = server-error-service-unavailable' ||
    fail "service killed: the lost job is reported: $(job_state "$uri_Signin" "$id")"
  job_state "$uri_Signin" "$id" | grep -q 'job-state (enum) = aborted' ||
    fail "service killed: the lost job does not read aborted: $(job_state "$uri_Signin" "$id")"
}

row_credentials_during_send() {
  # Sent at once with stale credentials, refused, and the user signs in the moment the prompt comes.
  psctl POST "/answer?status=401&message=Invalid%20username%20or%20password." >/dev/null
  ctl POST "/sign-in-on-prompt?user=alice&password=secret" >/dev/null
  local f out id ok_before
  ok_before=$(events_of PrintJobSucceeded)
  f=$(doc during 200000)
  out=$(print "$uri_Creds" "$f" during)
  next_id
  [ "$(status_of "$out")" = successful-ok ] || fail "credentials during send: answered as a failure: $out"
  id=$(id_of "$out")
  wait_for 30 'test "$(received_ok during)" = 1' || fail "credentials during send: not delivered"
  [ "$(received during)" = 2 ] || fail "credentials during send: $(received during) uploads, want 2"
  [ "$(received_sha during)" = "$(sha "$f")" ] || fail "credentials during send: arrived changed"
  reaches 30 "$uri_Creds" "$id" completed || fail "credentials during send: not completed"
  [ "$(events_of PrintJobSucceeded)" = $((ok_before + 1)) ] || fail "credentials during send: success events"
}

row_cancel_waiting_then_sign_in() {
  local out id
  out=$(print "$uri_Signin" "$(doc cancelled 100000)" cancelled)
  next_id
  id=$(id_of "$out")
  reaches 30 "$uri_Signin" "$id" processing-stopped || fail "cancel: not waiting"
  cancel "$uri_Signin" "$id" | grep -q 'status-code = successful-ok' || fail "cancel: refused"
  reaches 30 "$uri_Signin" "$id" canceled || fail "cancel: not canceled: $(job_state "$uri_Signin" "$id")"
  no_spool cancel
  ctl POST "/waiting-credentials?user=alice&password=secret" >/dev/null
  sleep 0.5
  [ "$(received cancelled)" = 0 ] || fail "cancel: the server received the cancelled job"
  failed_msgs | grep -q "cancelled" || fail "cancel: no job event says so: $(failed_msgs)"
}

row_cancel_during_send() {
  # At once: the Print-Job is still being answered. After waiting: the resend is under way.
  psctl POST "/answer?status=200&delayMs=1500" >/dev/null
  local f out id
  f=$(doc sending1 100000)
  print "$uri_Plain" "$f" sending1 >"$work/out.sending1" &
  local ipp=$!
  next_id
  local at_once=$last_id
  wait_for 30 'test "$(received sending1)" = 1' || fail "cancel during send: not being sent"
  cancel "$uri_Plain" "$at_once" | grep -q 'status-code = client-error-not-possible' ||
    fail "cancel during send: the cancel was taken: $(cancel "$uri_Plain" "$at_once")"
  wait "$ipp"
  [ "$(status_of "$(cat "$work/out.sending1")")" = successful-ok ] || fail "cancel during send: refused"
  reaches 30 "$uri_Plain" "$at_once" completed || fail "cancel during send: not completed"

  f=$(doc sending2 100000)
  out=$(print "$uri_Signin" "$f" sending2)
  next_id
  id=$(id_of "$out")
  reaches 30 "$uri_Signin" "$id" processing-stopped || fail "cancel during resend: not waiting"
  psctl POST "/answer?status=200&delayMs=1500" >/dev/null
  ctl POST "/waiting-credentials?user=alice&password=secret" >/dev/null
  wait_for 30 'test "$(received sending2)" = 1' || fail "cancel during resend: not being sent"
  cancel "$uri_Signin" "$id" | grep -q 'status-code = client-error-not-possible' || fail "cancel during resend: taken"
  reaches 30 "$uri_Signin" "$id" completed || fail "cancel during resend: not completed"
  [ "$(received_sha sending2)" = "$(sha "$f")" ] || fail "cancel during resend: arrived changed"
}

row_fifty_in_parallel() {
  # A fixed seed picks each job's fault: none, the server refusing it (500), or
  # sign-in first (fewer than the sending queue holds, so that none waits for room).
  psctl POST "/printer-answer?printer=Broken&status=500&message=broken" >/dev/null
  ctl POST "/mode?printer=Broken&mode=standalone-none" >/dev/null
  RANDOM=4242
  local i p pids=()
  : >"$work/fifty.kinds"
  for i in $(seq 0 49); do
    case $((RANDOM % 10)) in
      0 | 1) p=Broken ;;
      2) p=Signin ;;
      *) p=Plain ;;
    esac
    echo "p$i $p" >>"$work/fifty.kinds"
    local uri_var="uri_$p"
    print "${!uri_var}" "$(doc "p$i" $((20000 + i * 997)))" "p$i" >"$work/out.p$i" &
    pids+=($!)
  done
  for p in "${pids[@]}"; do wait "$p"; done
  ctl POST "/waiting-credentials?user=alice&password=secret" >/dev/null
  local want_ok
  want_ok=$(grep -vc Broken "$work/fifty.kinds")
  fifty_ok() { psctl GET /jobs | json "len([x for x in j if x.get('documentName', '').startswith('p') and x['status'] == 200])"; }
  wait_for 20 'test "$(fifty_ok)" = "$want_ok"' || fail "fifty: $(fifty_ok) of $want_ok deliverable jobs arrived"
  sleep 0.3  # a duplicate would come now
  psctl GET /jobs >"$work/fifty.jobs"
  # Every job exactly once: refused to ipptool and answered 500 once, or answered
  # successful-ok to ipptool and delivered byte-identical once.
  python3 - "$work" <<'PY' || fail "fifty: a job was not accounted for exactly once"
import hashlib, json, re, sys
work = sys.argv[1]
jobs = json.load(open(f"{work}/fifty.jobs"))
bad = []
for line in open(f"{work}/fifty.kinds"):
    name, kind = line.split()
    out = open(f"{work}/out.{name}").read()
    m = re.search(r"status-code = ([a-z-]+)", out)
    status = m.group(1) if m else "none"
    mine = [x for x in jobs if x.get("documentName") == name]
    ok = [x for x in mine if x["status"] == 200]
    if kind == "Broken":
        good = status == "client-error-request-value-too-long" and len(mine) == 1 and not ok
    else:
        sha = hashlib.sha256(open(f"{work}/docs/{name}", "rb").read()).hexdigest()
        good = status == "successful-ok" and len(ok) == 1 and ok[0].get("sha256") == sha
    if not good:
        bad.append(f"{name} ({kind}): ipptool {status}, {len(mine)} uploads, {len(ok)} accepted")
print("\n".join(bad))
sys.exit(1 if bad else 0)
PY
  last_id=$((last_id + 50))
  echo "fifty: 50 jobs, $((50 - want_ok)) refused by the server, $(grep -c Signin "$work/fifty.kinds") after sign-in, each accounted for once"
}

rows=(killed_mid_upload unauthorised_before_reading stalled_after_headers refusing_connections answer_500
  service_killed_mid_job credentials_during_send cancel_waiting_then_sign_in cancel_during_send fifty_in_parallel)
# ROWS=<names> runs only those.
for row in ${ROWS:-${rows[@]}}; do
  started=$(date +%s%3N)
  "row_$row"
  next_job "$row"
  echo "  ($(( $(date +%s%3N) - started )) ms)"
done
exit 0
