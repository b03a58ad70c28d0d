# Starting the test service from the end-to-end scripts (sourced).

. "$(dirname "${BASH_SOURCE[0]}")/../../testing/shell/test_lib.sh"

# make_work: makes the work folder ($work, with TMPDIR inside it) and sets the
# exit trap (finish) that removes it.
make_work() {
  work=$(mktemp -d)
  export TMPDIR="$work/tmp"
  mkdir -p "$TMPDIR"
  service_pid=""
  trap finish EXIT
}

# fail <message>: ends the script as failed with the tail of the service log.
# Scripts with more logs to show define their own after sourcing this file.
fail() {
  echo "FAIL: $*"
  echo "--- service log (tail)"
  tail -n 80 "$work/service.log"
  exit 1
}

# start_service <driver> <work dir> [driver flags...]: starts the driver in the
# background with its log in <work dir>/service.log; sets service_pid,
# listener_port, server_port and control_port.
start_service() {
  local driver=$1 dir=$2
  shift 2
  "$driver" -portfile "$dir/ports" "$@" >"$dir/service.log" 2>&1 &
  service_pid=$!
  wait_started "$service_pid" "$dir/service.log" "the test service" '[ -s "$dir/ports" ]' || return 1
  . "$dir/ports"
  listener_port=$listener
  server_port=$server
  control_port=$control
}

# start_printserver_process <driver> <dir>: the test print server in a process
# of its own (so that a script can kill it), its key pair and log in <dir>, on
# port $ps_port (unset or 0: a free one; the port taken is kept there, so that
# a restart is the same server at the same address); sets ps_pid, ps_port and
# ps_control.
start_printserver_process() {
  local driver=$1 dir=$2
  rm -f "$dir/ps.ports"
  "$driver" -role=printserver -serverPort="${ps_port:-0}" -certDir="$dir" -portfile "$dir/ps.ports" \
    >>"$dir/printserver.log" 2>&1 &
  ps_pid=$!
  wait_started "$ps_pid" "$dir/printserver.log" "the print server" '[ -s "$dir/ps.ports" ]' || return 1
  . "$dir/ps.ports"
  ps_port=$server
  ps_control=$control
}

# stop_service: ends the driver and waits for it; fails when it did not exit
# cleanly (a failed shut-down, a sanitizer report).
stop_service() {
  local rc=0
  if [ -n "${service_pid:-}" ]; then
    kill -TERM "$service_pid" 2>/dev/null
    wait "$service_pid" 2>/dev/null
    rc=$?
    service_pid=""
  fi
  if [ $rc -ne 0 ]; then
    echo "FAIL: the test service exited with status $rc"
    tail -n 40 "$work/service.log"
  fi
  return $rc
}

# finish: the scripts' exit trap. Runs the script's before_finish when it has
# one, stops the service, removes the work folder (kept with KEEP_WORK set)
# and fails the script when the service did not exit cleanly.
finish() {
  local rc=$?
  if declare -F before_finish >/dev/null; then before_finish; fi
  stop_service || rc=1
  if [ -n "${KEEP_WORK:-}" ]; then echo "kept $work"; else rm -rf "$work"; fi
  exit $rc
}

# ctl <method> <path>: one request to the driver's control API; a control API
# that stops answering fails the step instead of hanging the script.
ctl() { curl -sS --fail --max-time 60 -X "$1" "http://127.0.0.1:$control_port$2"; }

# The system's interpreter (scripts/install-deps installs it), else the
# interpreter behind python3 itself: the scripts call it many times a row, a
# version manager's shim costs seconds a call on a busy machine, and its own
# interpreter starts in twice the system's time.
if [ -x /usr/bin/python3 ]; then
  python=/usr/bin/python3
else
  python=$(python3 -c 'import sys; print(sys.executable)' 2>/dev/null) || python=python3
fi

# json <expression>: evaluates a Python expression over the JSON on standard input (bound to j).
json() { "$python" -c "import json,sys; j=json.load(sys.stdin); print($1)"; }

# sha <file>: the file's SHA-256 in hex.
sha() { sha256sum "$1" | cut -d' ' -f1; }

# spool_files <dir>: the job spool files in the folder.
spool_files() { find "$1" -maxdepth 1 -name 'zt-nimbra-print-client.*.tmp' | wc -l; }

# wait_for <seconds> <condition>: evaluates the shell condition (a text, so that
# it is read anew each time) until it holds, for that many seconds of the clock
# however long each evaluation takes, and once more at the end. It looks every
# 50 ms at first and less often as the wait goes on, up to every 0.4 s: most
# conditions start programs, and a dozen rows looking 20 times a second kept
# two cores busy with nothing else.
wait_for() {
  local wf_deadline=$(( ${EPOCHREALTIME//[.,]/} + $1 * 1000000 )) wf_pause=50 wf_sleep
  while [ "${EPOCHREALTIME//[.,]/}" -lt "$wf_deadline" ]; do
    if eval "$2"; then return 0; fi
    printf -v wf_sleep '0.%03d' "$wf_pause"
    sleep "$wf_sleep"
    wf_pause=$(( wf_pause * 3 / 2 > 400 ? 400 : wf_pause * 3 / 2 ))
  done
  eval "$2"
}
