#!/usr/bin/env bash
# Kills of the client service in the windows where a job's end was lost: just
# after the print server answered a job sent after sign-in, after a decline,
# after a dialog failed, mid-upload to a server that reads at full speed,
# while the disk is busy, and in a burst of jobs. Each row repeats its fault at
# spread points of its window, each round on a new job of the row's own queue
# (made by the client's own printer updater, on a private cupsd), and checks
# that the print server holds one whole copy or none; that CUPS's end is the
# true one (completed only with the whole document there, a job not printed
# never completed, and the end the row's fault allows); that no dialog opens
# for an ended job after the restart; that no kept record or spool file is
# left once the job ended; and, after its rounds, that the queue is not
# stopped and the next job to it prints. A round that fails is recorded and
# the row goes on with the next, so that the table shows every point.
# Usage: kill_windows_test.sh <nimbra-test-service> <zt-printer-updater> [short|spread]
#        [ROWS="after_decline burst"]   (short: two points a row; spread: all)
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
. "$here/../../testing/shell/test_lib.sh"
. "$here/jobends_lib.sh"
. "$here/rounds_lib.sh"
jobends_init "$1" "$2"
need_tools cupsenable
spread=${3:-short}
# points <short list> <spread list>: the row's points for this run.
points() { if [ "$spread" = spread ]; then echo "$2"; else echo "$1"; fi; }

# The disk writer of the busy-disk row writes into the folder the test runs in (the build folder).
. "$here/../../testing/shell/disk_load.sh"
before_finish() {
  disk_load_stop
  stop_private_cupsd
}

# ---- a round's record and checks

round_failed=0
r_state="" r_message="" r_copies="" r_dialogs=""
# round_note <verdict>: the round's line of the table.
round_note() {
  echo "$row|$round|${r_state:--}|${r_message:--}|copies ${r_copies:--}|dialogs after restart ${r_dialogs:--}|$1" >>"$work/rounds"
  r_state="" r_message="" r_copies="" r_dialogs=""
}
# round_fail <message>: records the round as failed and clears what it left,
# so that the next round starts on an idle queue.
round_fail() {
  # What the round shows at the fault, where its end was not read.
  [ -n "$r_copies" ] || r_copies=$(server_copies "$(sha "$doc")" 2>/dev/null)
  [ -n "$r_dialogs" ] || { [ -n "$row_signin" ] && r_dialogs="$(round_dialogs 2>/dev/null)$(dialog_open 2>/dev/null && echo ', one open')"; }
  round_note "FAIL: $*"
  round_failed=1
  {
    echo "FAIL row $row round $round: $*"
    echo "--- service log (tail)"
    tail -n 12 "$rdir/service.log" 2>/dev/null
    echo "--- cupsd error_log of the job"
    grep "\[Job $cups_job\]" "$work/cups/log/error_log" 2>/dev/null | grep -v '^D ' | tail -n 12
  } >>"$rdir/rounds-failed"
  cancel "$queue-$cups_job" >/dev/null 2>&1
  queue_stopped && cupsenable "$queue"
  wait_for 30 'cups_ended "$cups_job"'
  # A dialog left open for it would take the next round's sign-in.
  if [ -n "$row_signin" ] && ! wait_for 10 '! dialog_open'; then end_dialog declined; fi
  return 1
}

# round_end <ends> [asks]: the round's job has ended as one of <ends>
# (state:copies patterns), with one whole copy at the print server or none,
# completed only with that copy; on a queue with sign-in no dialog opened in
# the service's run since the restart (with "asks": the one it asked for the
# job before its end), and no kept record or spool file is left.
row_signin=""
# Set by a row whose kill may come after the whole document went out and
# before the print server's answer: whether it printed is not known then, and
# the job, never sent again, ends not completed with the server's copy or none.
row_answer_unknown=""
round_end() {
  local ends=$1 allowed=0 limit=${JOBENDS_END_LIMIT:-120}
  [ -n "${2:-}" ] && allowed=1
  r_state="" r_message="" r_copies="" r_dialogs=""
  # A job asked for again after the restart is signed in there, to show what
  # a person who signs in again gets.
  local asked=""
  asking() { [ -n "$row_signin" ] && [ "$(round_dialogs)" -gt "$allowed" ] && dialog_open; }
  wait_for "$limit" 'cups_ended "$cups_job" || queue_held || asking'
  if ! cups_ended "$cups_job" && asking; then
    asked=yes
    sign_in
    wait_for "$limit" 'cups_ended "$cups_job" || queue_held'
  fi
  if ! cups_ended "$cups_job"; then
    if queue_held; then
      round_fail "the queue stopped and stayed so: $(lpstat -p "$queue" | tr '\n' ' ')"
      return 1
    fi
    round_fail "the CUPS job did not end in $limit s: $(cups_attr "$cups_job" job-state) $(cups_attr "$cups_job" job-state-reasons)"
    return 1
  fi
  r_state=$job_state r_message=$job_message
  r_copies=$(server_copies "$(sha "$doc")")
  if [ -n "$row_signin" ]; then
    # A dialog for the ended job opens as the service takes back its kept
    # jobs: within seconds of its start, which lies before the end here.
    wait_for 3 '[ "$(round_dialogs)" -gt "$allowed" ]'
    r_dialogs=$(round_dialogs)
  else
    r_dialogs=-
  fi
  if [ -n "$asked" ]; then
    round_fail "the restarted service asked for sign-in again; signed in there, the job ends $r_state with $r_copies whole copies"
    return 1
  fi
  [ "$r_copies" -le 1 ] || { round_fail "$r_copies whole copies at the print server"; return 1; }
  if [ "$r_state" = completed ] && [ "$r_copies" != 1 ]; then round_fail "completed with no whole copy at the print server"; return 1; fi
  if [ "$r_state" != completed ] && [ "$r_copies" = 1 ] && [ -z "$row_answer_unknown" ]; then
    round_fail "printed, while CUPS ends it $r_state"
    return 1
  fi
  [[ $r_state:$r_copies =~ ^($ends)$ ]] || { round_fail "ends $r_state with $r_copies copies, want $ends"; return 1; }
  if [ -n "$row_signin" ] && [ "$r_dialogs" -gt "$allowed" ]; then round_fail "a sign-in dialog opened for the ended job"; return 1; fi
  wait_for 30 '[ "$(row_spool)" = 0 ] && [ "$(records)" = 0 ]' ||
    { round_fail "$(row_spool) spool files and $(records) kept records left"; return 1; }
  queue_held
  wait_for 6 '! queue_stopped' || { round_fail "the queue is stopped: $(lpstat -p "$queue" | tr '\n' ' ')"; return 1; }
  round_note ok
}

# row_done: after the rounds, the queue is not stopped and the next job to it
# (without sign-in) prints whole and completes; fails the row when a round failed.
row_done() {
  local stopped=""
  queue_held
  wait_for 6 '! queue_stopped' || { stopped=$(lpstat -p "$queue" | tr '\n' ' ') && cupsenable "$queue"; }
  ctl POST "/mode?printer=$queue&mode=standalone-none" >/dev/null
  psctl POST "/answer?status=200" >/dev/null
  round=next
  r_state="" r_message="" r_copies="" r_dialogs=""
  row_print 20000
  if wait_for 60 'cups_ended "$cups_job"' && [ "$job_state" = completed ] && [ "$(server_copies "$(sha "$doc")")" = 1 ]; then
    r_state=$job_state r_copies=1
    if [ -n "$stopped" ]; then round_note "FAIL: the queue was stopped after the rounds: $stopped"; else round_note ok; fi
  else
    cups_read "$cups_job"
    r_state=$job_state
    round_note "FAIL: the next job does not print"
    round_failed=1
  fi
  [ -n "$stopped" ] && round_failed=1
  if [ "$round_failed" = 1 ]; then
    cp "$rdir/rounds-failed" "$rdir/failure" 2>/dev/null || echo "row $row failed" >"$rdir/failure"
    row_cleanup
    exit 1
  fi
  row_cleanup
}

wait_dialog() { wait_for 60 dialog_open; }
# end_dialog <outcome>: ends the open sign-in dialog so ("declined", "failed&error=...").
end_dialog() { ctl POST "/end-dialog?outcome=$1" >/dev/null; }
# signin_row_start: the row's queue, whose jobs wait for sign-in.
signin_row_start() {
  row_signin=1
  row_start per-job
}
# new_signin_job [outcome]: a job to the row's queue that waits for sign-in
# with its own dialog open; with an outcome, that dialog then ends so.
new_signin_job() {
  wait_for 30 '! dialog_open' || { round_fail "a dialog is still open before the job"; return 1; }
  round_begin
  row_print 300000
  wait_dialog || { round_fail "no sign-in dialog"; return 1; }
  [ -z "${1:-}" ] || end_dialog "$1"
}

# ---- the rows

# (1) A job sent after sign-in, the service killed 0-2 s after the print
# server answered it: printed once, CUPS completed, and the restarted service
# neither asks for it again nor sends it again.
row_after_signin_answer() {
  signin_row_start
  for round in $(points "0.1 0.9" "0 0.2 0.4 0.8 1.4 2"); do
    new_signin_job || continue
    sign_in
    wait_for 30 'server_answered "$(sha "$doc")"' || { round_fail "the print server did not answer the job"; continue; }
    sleep "$round"
    kill_service
    start_service_again
    round_end completed:1
  done
  row_done
}

# asks_again: the restarted service opened a dialog for the round's job, which
# has not ended in CUPS (waits until one or the other).
asks_again() {
  wait_for 60 'cups_ended "$cups_job" || dialog_open'
  ! cups_ended "$cups_job" && dialog_open
}

# (2) The service killed 0-3 s after the dialog was declined: once the service
# heard of the decline the job ends not printed, and the restarted service
# neither asks for it again nor prints it; killed before, it asks again.
row_after_decline() {
  signin_row_start
  for round in $(points "0.3 1.4" "0 0.4 0.8 1.2 1.4 1.6 2.2 3"); do
    new_signin_job declined || continue
    sleep "$round"
    local heard=0
    grep -q "closed without signing in" "$rdir/service.log" && heard=1
    kill_service
    start_service_again
    if [ "$heard" = 0 ]; then
      # Killed before the service heard of the decline (the dialog's own
      # stand-in goes with it): the job still waits and asks again, and a
      # decline there ends it.
      if asks_again; then
        end_dialog declined
        round_end "canceled:0|aborted:0" asks
        continue
      fi
    fi
    round_end "canceled:0|aborted:0"
  done
  row_done
}

# (3) The service killed 0-3 s after the dialog failed (its process killed by a
# signal), or in round "term" stopped (SIGTERM) once it asked again:
# the job still waits or asks again and prints once after a later sign-in, or
# it ends not printed; never completed without a copy, never two.
row_after_failed_dialog() {
  signin_row_start
  for round in $(points "0.2 1.5 term" "0 0.5 1 1.5 2 3 term"); do
    new_signin_job "failed&error=the%20dialog%20was%20killed%20by%20signal%209" || continue
    if [ "$round" = term ]; then
      # A broken dialog is asked again: stopped once the new one is open.
      wait_for 30 '[ "$(round_dialogs)" -ge 2 ] && dialog_open' || { round_fail "the job did not ask again"; continue; }
      kill -TERM "$service_pid"
      wait "$service_pid" 2>/dev/null
      service_pid=""
    else
      sleep "$round"
      kill_service
    fi
    start_service_again
    # The job asks again: signed in there, it prints once.
    if asks_again; then
      sign_in
      round_end completed:1 asks
    else
      round_end "canceled:0|aborted:0"
    fi
  done
  row_done
}

# (5) The service killed mid-upload by the print server itself, once it has
# read so many bytes of a 1-4 MiB document and reading on at full speed: what
# the client had written is still on its way. CUPS sends the job again; it is
# printed once, and CUPS completes it.
row_mid_upload_full_speed() {
  row_start
  row_answer_unknown=1
  local size at
  for round in $(points "1468006@0.5 3774873@0.2" "1048576@0.1 1468006@0.5 2097152@0.9 3774873@0.2 4194304@0.6 4194304@0.97"); do
    size=${round%@*}
    at=$(awk -v s="$size" -v f="${round#*@}" 'BEGIN { printf "%d", s * f }')
    psctl POST "/answer?status=200&killAtBytes=$at&killPid=$service_pid" >/dev/null
    row_print "$size"
    wait_for 60 service_gone || { round_fail "the print server did not kill the service at byte $at"; continue; }
    kill_service
    start_service_again
    round_end "completed:1|canceled:[01]|aborted:[01]"
  done
  row_done
}

# (6) The plain road while the disk is busy (a writer of GBs beside it): the
# service killed as it starts to send, and 0-1.5 s after the print server
# answered. Every job prints once at most; one answered completes in CUPS.
row_busy_disk() {
  row_start
  local sends
  for round in $(points "send 0.05 0.6" "send 0 0.05 0.2 0.6 1.5"); do
    sends=$(grep -c "Sending print job" "$rdir/service.log")
    row_print 300000
    if [ "$round" = send ]; then
      wait_for 30 '[ "$(grep -c "Sending print job" "$rdir/service.log")" -gt "$sends" ]' ||
        { round_fail "the send did not start"; continue; }
    else
      wait_for 60 'server_answered "$(sha "$doc")"' || { round_fail "the print server did not answer the job"; continue; }
      sleep "$round"
    fi
    kill_service
    start_service_again
    if [ "$round" = send ]; then
      # The document may have gone out whole before the kill, its answer unknown.
      row_answer_unknown=1
      round_end "completed:1|canceled:[01]|aborted:[01]"
      row_answer_unknown=""
    else
      round_end completed:1
    fi
  done
  row_done
}

# (7) A burst of 40 jobs, the service killed 1-2 s into it (by its 30th job at
# the latest): every job ends, and the queue is never stopped. Only the job in flight at the kill may end
# not printed (it may have gone whole or in part and is never sent again: one
# copy or none, shown canceled or aborted); every other job is printed once
# and completed.
# burst_unended: the CUPS id of the queue's first job that has not ended, or nothing.
burst_unended() { lpstat -o "$queue" 2>/dev/null | sed -n "s/^$queue-\([0-9][0-9]*\) .*/\1/p" | sort -n | head -n 1; }
# burst_kill: kills the service and starts it again. CUPS sends one job of a
# queue at a time, in order, so the job in flight at the kill, if any, is the
# first that had not ended just before it ($in_flight); when that one ended
# around the kill, the next ($in_flight_next) may have been in flight instead.
burst_kill() {
  in_flight=$(burst_unended)
  kill_service
  in_flight_next=""
  if [ -n "$in_flight" ] && cups_ended "$in_flight"; then in_flight_next=$((in_flight + 1)); fi
  start_service_again
}
row_burst() {
  row_start
  local at i start burst_jobs=() docs_of=() j in_flight in_flight_next
  for round in $(points "1.5" "1 1.3 1.6 2"); do
    burst_jobs=() docs_of=()
    start=${EPOCHREALTIME//[.,]/}
    at=$(awk -v s="$round" 'BEGIN { printf "%d", s * 1000000 }')
    local killed=""
    for i in $(seq 40); do
      row_print 20000
      burst_jobs+=("$cups_job") docs_of+=("$doc")
      # At the 30th job at the latest, so that a fast machine, which has
      # printed the burst's head by the kill's time, still has jobs queued.
      if [ -z "$killed" ] && { [ $((${EPOCHREALTIME//[.,]/} - start)) -ge "$at" ] || [ "$i" -ge 30 ]; }; then
        burst_kill
        killed=$i
      fi
    done
    if [ -z "$killed" ]; then
      sleep "$(awk -v a="$at" -v n="$((${EPOCHREALTIME//[.,]/} - start))" 'BEGIN { d = (a - n) / 1e6; printf "%.3f", (d > 0 ? d : 0) }')"
      burst_kill
      killed=after
    fi
    local base=$round
    for j in "${!burst_jobs[@]}"; do
      cups_job=${burst_jobs[$j]} doc=${docs_of[$j]}
      round="$base s, job $((j + 1)) (killed at job $killed)"
      if [ "$cups_job" = "$in_flight" ] || [ "$cups_job" = "$in_flight_next" ]; then
        round="$round, in flight"
        # The kill may come after its whole document went out and before the answer.
        row_answer_unknown=1
        round_end "completed:1|canceled:[01]|aborted:[01]"
        row_answer_unknown=""
        # One job at most was in flight: the next one only if this one printed.
        if [ "$cups_job" = "$in_flight" ] && ! { cups_read "$cups_job" && [ "$job_state" = completed ]; }; then
          in_flight_next=""
        fi
      else
        round_end completed:1
      fi
    done
    round=$base
  done
  row_done
}

# (8) The one-pass road (one Print-Job with a Content-Length), the service
# killed before it answered: CUPS's back end has written the whole Print-Job
# and the print server holds the whole document and has not answered yet
# ("held"), or the server has read a quarter of a 4 MiB one ("partway").
# CUPS never takes the unanswered Print-Job for printed: it sends the job
# again, and the restarted service ends it as it recorded it. One handed to
# the server whole is not sent again (its one copy there, not completed); one
# that was not is sent once and completes.
row_answer_unsent() {
  row_start
  for round in $(points "held partway" "held partway held partway"); do
    if [ "$round" = held ]; then
      psctl POST "/answer?status=200&delayMs=8000" >/dev/null
      row_print 1000000
      wait_for 60 '[ "$(server_copies "$(sha "$doc")")" = 1 ]' || { round_fail "the print server did not get the job"; continue; }
    else
      psctl POST "/answer?status=200&killAtBytes=1048576&killPid=$service_pid" >/dev/null
      row_print 4194304
      wait_for 60 service_gone || { round_fail "the print server did not kill the service"; continue; }
    fi
    kill_service
    start_service_again
    if [ "$round" = held ]; then
      # CUPS read the closed connection as the Print-Job's answer.
      wait_for 30 'grep -q "\[Job $cups_job\] Print job was not accepted" "$work/cups/log/error_log"' ||
        { round_fail "the kill did not fall between the whole Print-Job and its answer"; continue; }
      row_answer_unknown=1
      round_end "aborted:1|canceled:1"
      row_answer_unknown=""
    else
      # What the service had written may still reach the server whole.
      row_answer_unknown=1
      round_end "completed:1|canceled:[01]|aborted:[01]"
      row_answer_unknown=""
    fi
  done
  row_done
}

rows=(after_signin_answer after_decline after_failed_dialog mid_upload_full_speed burst)
rows+=(answer_unsent)
: >"$work/rounds"
failed=0
picked=()
for r in ${ROWS:-${rows[@]}}; do [ "$r" = busy_disk ] || picked+=("$r"); done
if [ ${#picked[@]} -gt 0 ]; then run_rows "${picked[@]}" >/dev/null || failed=1; fi
if [ -z "${ROWS:-}" ] || [[ " $ROWS " == *" busy_disk "* ]]; then
  # Alone: the writer slows every row beside it.
  disk_load_start "$PWD/.jobends-disk-load.$$"
  echo "$disk_note"
  run_rows busy_disk >/dev/null || failed=1
  disk_load_stop
fi
printf '%s\n' "row|round|CUPS state|CUPS message|print server|dialogs|verdict"
sort -t'|' -s -k1,1 "$work/rounds"
[ -s "$work/stops" ] && echo "stopped by a back end after a restart, and set going by the service: $(wc -l <"$work/stops") time(s) ($(tr '\n' ';' <"$work/stops"))"
for f in "$work"/rows/*/failure; do [ -f "$f" ] && cat "$f"; done
exit $failed
