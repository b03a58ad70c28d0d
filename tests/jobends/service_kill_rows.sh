# Rows of the job-end table for SIGKILLs of the client service around a job's
# delivery (sourced by jobends_test.sh). Each row repeats its fault on new jobs
# of its queue, at a random point of its window, and checks every job: the
# print server holds its document whole exactly once and CUPS shows it
# completed, or the server holds no whole copy and CUPS shows it not printed.

# check_once <i> [ends]: waits for the row's job to end in CUPS, records its
# line in the table and fails the row when the end is not one of <ends>
# (state:copies patterns; by default completed with one copy, or not printed
# with none) or the end and the server's copies disagree.
check_once() {
  local i=$1 ends=${2:-"completed:1|canceled:0|aborted:0"} state reason message copies
  wait_for "${JOBENDS_END_LIMIT:-90}" 'cups_ended "$cups_job"' || rfail "try $i: the CUPS job $cups_job did not end: $(lpstat -l -o "$queue")"
  state=$job_state reason=$job_reasons message=$job_message
  copies=$(server_copies "$(sha "$doc")")
  echo "$row.$i|$state|$reason|$message|-|$copies whole|-|-" >>"$work/table"
  [[ $state:$copies =~ ^($ends)$ ]] || rfail "try $i: ends $state ($message) while the server holds $copies whole copies, want $ends"
  if [ "$state" = completed ] && [ "$copies" != 1 ]; then rfail "try $i: completed while the server holds $copies whole copies"; fi
}

# (a) The service is killed while it uploads the job: the server has part of
# it and stalls. CUPS sends the job again to the restarted service, which
# prints it whole once: nothing of it was printed before, so an end as not
# printed would be a lost job.
row_killed_mid_upload() {
  row_start
  local i
  for i in 1 2 3 4; do
    psctl POST "/answer?status=200&stallAfterBytes=200000" >/dev/null
    # Larger than the socket buffers take, so that the kill comes before the
    # document was handed over whole.
    row_print 24000000
    upload_started || rfail "try $i: the upload did not start"
    pause_upto 500
    kill_service
    start_service_again
    check_once "$i" completed:1
  done
  expect_state completed
  expect_received whole
  row_result "|PrintJobSucceeded"
}

# (b) The service is killed within 100 ms after the print server answered
# and the service recorded the job as delivered, while CUPS's back end reads
# the answer or asks after the job: CUPS shows it completed and it is never
# sent twice, whether the back end read the answer before the kill or asks the
# next run, or sends it again.
row_killed_after_answer() {
  row_start
  local i recorded
  for i in 1 2 3 4 5 6 7 8; do
    recorded=$(journal_lines)
    row_print 300000
    wait_for 30 '[ "$(journal_lines)" -gt "$recorded" ]' || rfail "try $i: the job was not recorded as delivered"
    pause_upto 100
    kill_service
    start_service_again
    check_once "$i" completed:1
  done
  expect_state completed
  expect_received whole
  row_result "|PrintJobSucceeded"
}

# journal_lines: the jobs the row's service has recorded as delivered.
journal_lines() { cat "$rdir/data/delivered-jobs" 2>/dev/null | wc -l; }
