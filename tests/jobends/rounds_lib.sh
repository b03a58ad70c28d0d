# Helpers of the rows that repeat one fault in rounds on the same queue and
# restart the client service between them (sourced after jobends_lib.sh).

# server_answered <sha>: the print server holds the document whole and has answered it 200.
server_answered() {
  psctl GET /jobs | "$python" -c '
import json, sys
sys.exit(0 if any(x.get("sha256") == sys.argv[1] and x.get("status") == 200 for x in json.load(sys.stdin)) else 1)' "$1"
}
dialogs_opened() { ctl GET /dialogs | json "j['opened']"; }
# The dialogs of this round: those the service opened since the round began or it started again.
dialogs_base=0
round_begin() { dialogs_base=$(dialogs_opened); }
start_service_again() {
  service_up
  dialogs_base=0
}
round_dialogs() { echo $(($(dialogs_opened) - dialogs_base)); }
records() { find "$rdir/data/waiting-jobs" -maxdepth 1 -name 'job-*.json' 2>/dev/null | wc -l; }
sign_in() { ctl POST "/waiting-credentials?user=alice&password=secret" >/dev/null; }
# queue_stopped: CUPS has stopped the row's queue (a back end's "stop printer", or its errors).
queue_stopped() { lpstat -p "$queue" 2>/dev/null | grep -q disabled; }
# queue_held: the queue has stayed stopped for 5 s. A back end at work when the
# service went may stop its queue some seconds after the restart, and the
# service sets it going again within a second; each such stop seen is counted
# in $work/stops.
queue_stopped_since=""
queue_held() {
  if ! queue_stopped; then
    queue_stopped_since=""
    return 1
  fi
  local now=${EPOCHREALTIME//[.,]/}
  if [ -z "$queue_stopped_since" ]; then
    queue_stopped_since=$now
    echo "$row $round" >>"$work/stops"
  fi
  [ $((now - queue_stopped_since)) -ge 5000000 ]
}
# service_gone: the client service process has ended (a zombie until the row waits for it).
service_gone() {
  [ -z "${service_pid:-}" ] && return 0
  local st
  st=$(awk '{print $3}' "/proc/$service_pid/stat" 2>/dev/null) || return 0
  [ -z "$st" ] || [ "$st" = Z ]
}
