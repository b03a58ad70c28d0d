#!/usr/bin/env bash
# CUPS as a real client: a private cupsd (its own configuration, a Unix socket
# only) with a raw queue whose device is the test printer; lp prints a file and
# the bytes must arrive unchanged. CUPS's ipp back end uses Create-Job,
# Send-Document and Get-Job-Attributes polling.
# Usage: cups_test.sh <ipp-test-printer>
set -uo pipefail

printer_bin=$1
. "$(dirname "$0")/../../testing/shell/test_lib.sh"
need_tools cupsd lpadmin lp lpstat
lpadmin_bin=$(command -v lpadmin || echo /usr/sbin/lpadmin)

work=$(mktemp -d)
# cupsd hands the job to its back end under the "lp" account, which must reach the spool.
chmod 755 "$work"
cups_log="$work/cups/log/error_log"
printer_pid=""
cupsd_pid=""
cleanup() {
  for pid in $cupsd_pid $printer_pid; do
    kill -TERM "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  if [ -n "${KEEP_WORK:-}" ]; then echo "kept $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

. "$(dirname "$0")/printer_lib.sh"
start_printer "$printer_bin" "$work" || exit 1

. "$(dirname "$0")/../../testing/cups/private_cupsd.sh"
if ! start_private_cupsd "$work/cups"; then
  cat "$work/cups/log/error_log" 2>/dev/null
  exit 1
fi

fail() {
  echo "FAIL: $*"
  echo "--- cupsd error_log"
  tail -n 80 "$cups_log" 2>/dev/null
  echo "--- test printer"
  cat "$work/printer.log"
  exit 1
}

device=$(printer_uri Office)
"$lpadmin_bin" -p nimbra-test -E -v "$device" -m raw >"$work/lpadmin.out" 2>&1 || fail "lpadmin: $(cat "$work/lpadmin.out")"

head -c 1048576 /dev/urandom >"$work/document.bin"
job=$(lp -d nimbra-test -o raw "$work/document.bin" 2>&1) || fail "lp: $job"

# The job is done once CUPS's back end has seen it complete.
for _ in $(seq 1 600); do
  if [ -z "$(lpstat -o nimbra-test 2>/dev/null)" ] && ls "$work/out"/doc-*.prn >/dev/null 2>&1; then break; fi
  sleep 0.05
done
[ -z "$(lpstat -o nimbra-test 2>/dev/null)" ] || fail "the job did not finish: $(lpstat -o nimbra-test)"
docs=("$work/out"/doc-*.prn)
[ ${#docs[@]} -eq 1 ] && [ -f "${docs[0]}" ] || fail "expected one document at the printer, found ${#docs[@]}"
cmp -s "${docs[0]}" "$work/document.bin" || fail "the document arrived changed"
for op in Create-Job Send-Document Get-Job-Attributes; do
  grep -q "$op: successful-ok" "$cups_log" || fail "CUPS's back end did not use $op"
done
stop_private_cupsd
stop_printer || exit 1
echo "CUPS printed through the test printer: $job"
exit 0
