# The rig of the job-end table (sourced): one private cupsd for all rows, and
# for each row a print server process of its own, a client service of its own
# and a queue made by the client's own printer updater, so that rows run in
# parallel and a row may kill and restart its parts without touching the others.
#
# A row is a function row_<name> that runs in a subshell with its own folder
# ($rdir) and these helpers:
#   row_start [mode]        print server, client service (printer mode, default
#                           "standalone-none") and the queue $queue
#   row_print <size>        lp of a new document of that many bytes; sets
#                           $cups_job and $doc
#   psctl / ctl             the print server's and the service's control APIs
#   kill_printserver, start_printserver, kill_service, start_service_again
#   row_result <balloon>    waits for the CUPS end, checks it against the row's
#                           expectation and records one line of the table
# A row states what it expects with expect_state (the CUPS job state keyword)
# and expect_received ("whole" or "not whole") before calling row_result; these
# and row_result's balloon are extended regular expressions, so that a row
# whose end CUPS's back end picks by timing names each end it may take
# ("canceled|completed"). Whatever a row expects, no row may end completed
# unless the print server holds the whole document.
#
# To add a row: write row_<name> in jobends_test.sh (row_start, the fault, the
# print, the expectations, row_result) and add <name> to its rows list. A row
# for a job that waits for sign-in starts with "row_start per-job"; the
# service's control API then signs in ("/waiting-credentials") or shows what
# the prompt published ("/events"). JOBENDS_STALL_MS, set in the row before
# row_start, is that row's stall and answer limit of the client (2.5 s).

. "$(dirname "${BASH_SOURCE[0]}")/../ippservice/service_lib.sh"
. "$(dirname "${BASH_SOURCE[0]}")/../../testing/cups/private_cupsd.sh"

# jobends_init <driver> <updater>: the shared cupsd and the updater's stand-in folders.
jobends_init() {
  [ "$(id -u)" -eq 0 ] || { echo "SKIP: the updater installs queues as an administrator"; exit 77; }
  need_tools cupsd lpadmin lp lpstat cancel ipptool curl python3 sha256sum flock
  driver=$1
  updater=$2
  make_work
  chmod 755 "$work"
  before_finish() { stop_private_cupsd; }
  start_private_cupsd "$work/cups" || { echo "FAIL: no cupsd"; exit 1; }
  lpadmin_bin=$(command -v lpadmin || echo /usr/sbin/lpadmin)
  # The updater's Windows folders: the print configuration script it looks for, and its driver file.
  export NIMBRA_STANDIN_DIR="$work/standin" windir="$work/Windows"
  mkdir -p "$NIMBRA_STANDIN_DIR" "$windir/System32/Printing_Admin_Scripts/en-US"
  echo "' printing admin script" >"$windir/System32/Printing_Admin_Scripts/en-US/prncnfg.vbs"
  echo "; driver" >"$work/nimbra.inf"
  "$updater" installdrv -d "Nimbra Test Driver" -f "$work/nimbra.inf" -t nimbraprint >"$work/installdrv.log" 2>&1 ||
    { echo "FAIL: installdrv: $(cat "$work/installdrv.log")"; exit 1; }
  : >"$work/table"
}

# rfail <message>: ends the row as failed, with its logs.
rfail() {
  {
    echo "FAIL row $row: $*"
    echo "--- service log (tail)"
    tail -n 40 "$rdir/service.log" 2>/dev/null
    echo "--- print server log (tail)"
    tail -n 10 "$rdir/printserver.log" 2>/dev/null
    echo "--- cupsd error_log of the job"
    grep "\[Job $cups_job\]" "$work/cups/log/error_log" 2>/dev/null | grep -v '^D ' | tail -n 20
  } >"$rdir/failure"
  echo "$row|FAIL: $*" >>"$work/table"
  row_cleanup
  exit 1
}

ps_port=0
start_printserver() { start_printserver_process "$driver" "$rdir" >/dev/null || rfail "the print server did not start"; }
kill_printserver() {
  kill -KILL "$ps_pid" 2>/dev/null
  wait "$ps_pid" 2>/dev/null
  ps_pid=""
}
psctl() { curl -sS --fail --max-time 30 -X "$1" "http://127.0.0.1:$ps_control$2"; }

# The client service keeps its listener port across restarts: the queue's device URI names it.
# Its printer's sign-in mode is set before it listens: CUPS may send the job again as soon as it can.
listener_fixed=-1
service_up() {
  rm -f "$rdir/ports"
  start_service "$driver" "$rdir" -cloudPrintEnabled=false -serverURL="https://127.0.0.1:$ps_port" \
    -stallMs="${JOBENDS_STALL_MS:-2500}" -listenerPort="$listener_fixed" -dataDir="$rdir/data" -signInDialogs=true \
    -authMode="$queue=$row_mode" -resumeStoppedQueues=true || rfail "the service did not start"
  listener_fixed=$listener_port
}
kill_service() {
  kill -KILL "$service_pid" 2>/dev/null
  wait "$service_pid" 2>/dev/null
  service_pid=""
}
start_service_again() { service_up; }

row_start() {
  row_mode=${1:-standalone-none}
  queue="Nimbra-$row"
  start_printserver
  service_up
  local url
  url=$(ctl GET "/proxy-url?install=$queue&printer=$queue") || rfail "no port address"
  # One updater at a time, as the deployment runs it: a queue made while
  # another row's is being made was once not found by the updater's own check.
  flock "$work/updater.lock" "$updater" installprn -n "$queue" -D "$queue" -d "Nimbra Test Driver" -f "" -c "$url" \
    -t nimbraprint -h "" -r "" -p 0 -q "" -P false >"$rdir/installprn.log" 2>&1 ||
    rfail "installprn: $(cat "$rdir/installprn.log")"
  lpstat -v "$queue" >"$rdir/queue" 2>&1 || rfail "the updater made no queue $queue"
}

# row_print <bytes>: a new document printed with lp, as a Linux user prints.
docs=0
row_print() {
  docs=$((docs + 1))
  doc="$rdir/doc$docs.bin"
  head -c "$1" /dev/urandom >"$doc"
  local out
  out=$(lp -d "$queue" -t "$row-$docs" -o raw "$doc" 2>&1) || rfail "lp: $out"
  cups_job=$(sed -n 's/.*-\([0-9]*\) (.*/\1/p' <<<"$out")
  [ -n "$cups_job" ] || rfail "no job id in: $out"
  doc_name="$row-$docs"
}

# What the row's print server holds of the document: "whole" (byte-identical,
# whether it answered or not) or "not whole" (a part, or nothing).
server_holds() { if [ "$(server_copies "$1")" -gt 0 ]; then echo whole; else echo "not whole"; fi; }
# server_copies <sha>: how many whole copies of the document the row's print server holds.
server_copies() {
  psctl GET /jobs | "$python" -c '
import json, sys
print(sum(1 for x in json.load(sys.stdin) if x.get("sha256") == sys.argv[1]))' "$1"
}
# pause_upto <max ms>: a pause of 0 to that many milliseconds, so that repeated
# kills land at different points of a delivery and of CUPS's polls.
pause_upto() { sleep "$(awk -v m="$1" -v r="$RANDOM" 'BEGIN { printf "%.3f", (r % m) / 1000 }')"; }
# dialog_open: the service's sign-in dialog is open.
dialog_open() { [ "$(ctl GET /dialogs | json "j['open']")" = True ]; }
# row_spool: the row's spool files, in the temporary folder and among the jobs kept for sign-in.
row_spool() { echo $(($(spool_files "$rdir/tmp") + $(spool_files "$rdir/data/waiting-jobs" 2>/dev/null))); }
# upload_started: the client service has begun sending the row's job to the print server.
upload_started() { wait_for 30 'grep -q "Sending print job" "$rdir/service.log"' && sleep 0.5; }
# The job-failed and job-succeeded balloons so far (a failed one with its text after a colon).
balloons() {
  ctl GET /events | json "','.join(e['type'].split('.')[-1] + (': ' + e['errMsg'] if 'errMsg' in e else '') for e in j if e['type'].endswith(('PrintJobFailed', 'PrintJobSucceeded')))"
}

expect_state() { want_state=$1; }
expect_received() { want_received=$1; }

# row_result <balloon>: the row's line of the table once its CUPS job ended:
# the end state and message, the balloon, what the server holds, spool files
# left, and whether the printer prints the job behind.
row_result() {
  local want_balloon=$1
  wait_for "${JOBENDS_END_LIMIT:-90}" 'cups_ended "$cups_job"' || rfail "the CUPS job $cups_job did not end: $(lpstat -l -o "$queue")"
  local state=$job_state reason=$job_reasons message=$job_message held balloon spool
  held=$(server_holds "$(sha "$doc")")
  wait_for 20 '[ -n "$(balloons)" ]'
  balloon=$(balloons)
  wait_for 30 'test "$(row_spool)" = 0'
  spool=$(row_spool)
  # The printer is not blocked: the next job (without sign-in) goes through whole and completes.
  local first_job=$cups_job first_doc=$doc first_name=$doc_name next=blocked
  psctl POST "/answer?status=200" >/dev/null
  ctl POST "/mode?printer=$queue&mode=standalone-none" >/dev/null
  row_print 20000
  if wait_for 60 'cups_ended "$cups_job"' && [ "$job_state" = completed ] &&
    [ "$(server_holds "$(sha "$doc")")" = whole ]; then next=prints; fi
  cups_job=$first_job doc=$first_doc doc_name=$first_name
  echo "$row|$state|$reason|$message|$balloon|$held|$spool|$next" >>"$work/table"
  [[ $state =~ ^($want_state)$ ]] || rfail "ends $state ($message), want $want_state"
  if [ "$state" = completed ] && [ "$held" != whole ]; then rfail "completed while the server holds $held"; fi
  [[ $held =~ ^($want_received)$ ]] || rfail "the server holds $held, want $want_received"
  [[ $balloon =~ ^($want_balloon)$ ]] || rfail "balloon $balloon, want $want_balloon"
  [ "$spool" = 0 ] || rfail "$spool spool files left"
  [ "$next" = prints ] || rfail "the printer is blocked: $(lpstat -l -o "$queue"; lpstat -p "$queue")"
  row_cleanup
}

row_cleanup() {
  [ -n "${service_pid:-}" ] && { kill -TERM "$service_pid" 2>/dev/null; wait "$service_pid" 2>/dev/null; }
  [ -n "${ps_pid:-}" ] && kill_printserver
  service_pid=""
}

# run_rows <row>...: each row in a subshell of its own, all at once; prints the
# table and fails when a row failed.
run_rows() {
  local r pids=() failed=0
  for r in "$@"; do
    (
      row=$r
      rdir="$work/rows/$r"
      mkdir -p "$rdir/tmp"
      export TMPDIR="$rdir/tmp"
      service_pid="" ps_pid="" cups_job=""
      trap - EXIT
      "row_$r"
    ) &
    pids+=($!)
  done
  for r in "${pids[@]}"; do wait "$r" || failed=1; done
  printf '%s\n' "row|CUPS state|CUPS reasons|CUPS message|balloon|server holds|spool files|next job"
  sort "$work/table"
  for f in "$work"/rows/*/failure; do [ -f "$f" ] && cat "$f"; done
  return $failed
}
