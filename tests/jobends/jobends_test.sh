#!/usr/bin/env bash
# How each job ends in CUPS, as a Linux user printing with lp sees it: a private
# cupsd whose queues the client's own printer updater made, the client service
# and a print server, with one fault a row. Each row checks the CUPS job's end
# (state, reasons, message), the job-failed or job-succeeded balloon, what the
# print server holds, that no spool file is left and that the next job to the
# same printer prints. No row may end completed unless the print server holds
# the whole document. Rows run in parallel (see jobends_lib.sh to add one).
# Usage: jobends_test.sh <nimbra-test-service> <zt-printer-updater>  [ROWS="a b" for some]
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
. "$here/../../testing/shell/test_lib.sh"
. "$here/jobends_lib.sh"
jobends_init "$1" "$2"

row_delivered() {
  row_start
  row_print 300000
  expect_state completed
  expect_received whole
  row_result PrintJobSucceeded
}

row_server_500() {
  row_start
  psctl POST "/answer?status=500&message=printer%20on%20fire" >/dev/null
  row_print 300000
  expect_state aborted
  expect_received whole
  row_result "PrintJobFailed: .+"
}

row_stall_after_headers() {
  row_start
  psctl POST "/answer?status=200&stallAfterBytes=0" >/dev/null
  row_print 300000
  expect_state aborted
  expect_received "not whole"
  row_result "PrintJobFailed: .+"
}

row_stall_after_body() {
  row_start
  psctl POST "/answer?status=200&delayMs=600000" >/dev/null
  row_print 300000
  expect_state aborted
  expect_received whole
  row_result "PrintJobFailed: .+"
}

row_server_killed() {
  row_start
  psctl POST "/answer?status=200&stallAfterBytes=200000" >/dev/null
  row_print 3000000
  # The server has part of the document and stalls while the client still sends.
  upload_started || rfail "the upload did not start"
  kill_printserver
  start_printserver
  expect_state aborted
  expect_received "not whole"
  row_result "PrintJobFailed: .+"
}

row_service_killed() {
  row_start
  psctl POST "/answer?status=200&stallAfterBytes=200000" >/dev/null
  # Larger than the socket buffers can take, so that the kill comes before the
  # document was handed over whole.
  row_print 24000000
  upload_started || rfail "the upload did not start"
  kill_service
  start_service_again
  # CUPS's back end hears that the earlier run was still sending the job and
  # sends it again at once, whole.
  expect_state completed
  expect_received whole
  row_result "|PrintJobSucceeded"
}

row_cancel_in_cups() {
  # The client waits for the stalled server longer than the row takes to
  # cancel; a cancel does not stop a send under way, the stall limit does.
  JOBENDS_STALL_MS=10000
  row_start
  psctl POST "/answer?status=200&stallAfterBytes=200000" >/dev/null
  row_print 3000000
  upload_started || rfail "the upload did not start"
  local out
  out=$(cancel "$queue-$cups_job" 2>&1) || rfail "cancel refused: $out"
  expect_state canceled
  expect_received "not whole"
  row_result "PrintJobFailed: .+"
}

row_signin_wait() {
  row_start per-job
  row_print 300000
  # While it waits for sign-in, CUPS shows why, and the printer is not stopped.
  wait_for 60 '[[ $(cups_attr "$cups_job" job-state-reasons) == *job-password-wait* ]]' ||
    rfail "the waiting job does not say it waits for sign-in: $(cups_attr "$cups_job" job-state-reasons)"
  [ "$(cups_attr "$cups_job" job-state)" = processing ] || rfail "the waiting job is $(cups_attr "$cups_job" job-state)"
  if lpstat -p "$queue" | grep -q disabled; then rfail "the printer is stopped: $(lpstat -p "$queue")"; fi
  ctl POST "/waiting-credentials?user=alice&password=secret" >/dev/null
  expect_state completed
  expect_received whole
  row_result PrintJobSucceeded
}

# wait_dialog: the row's job waits for sign-in with its dialog open.
wait_dialog() { wait_for 60 dialog_open || rfail "no sign-in dialog: $(ctl GET /dialogs)"; }

row_signin_restart() {
  row_start per-job
  row_print 300000
  wait_dialog
  after_backend_poll "$work/cups" "$cups_job" || rfail "CUPS's back end does not poll for the job"
  kill_service
  start_service_again
  # The new run takes the job back, under the same id, and asks for sign-in again.
  wait_dialog
  ctl POST "/waiting-credentials?user=alice&password=secret" >/dev/null
  expect_state completed
  expect_received whole
  row_result PrintJobSucceeded
}

row_dialog_closed() {
  row_start per-job
  row_print 300000
  wait_dialog
  ctl POST "/end-dialog?outcome=declined" >/dev/null
  expect_state canceled
  expect_received "not whole"
  row_result "PrintJobFailed: The print job was cancelled"
}

row_signin_then_500() {
  row_start per-job
  psctl POST "/answer?status=500&message=printer%20on%20fire" >/dev/null
  row_print 300000
  wait_dialog
  ctl POST "/waiting-credentials?user=alice&password=secret" >/dev/null
  expect_state canceled
  expect_received whole
  row_result "PrintJobFailed: .+"
}

rows=(delivered signin_wait signin_restart dialog_closed signin_then_500 server_500 stall_after_headers stall_after_body server_killed service_killed cancel_in_cups)
. "$here/service_kill_rows.sh"
rows+=(killed_mid_upload killed_after_answer)
# shellcheck disable=SC2086
run_rows ${ROWS:-${rows[@]}}
