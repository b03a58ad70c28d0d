#!/usr/bin/env bash
# The updater against a private cupsd (a Unix socket only) and the IPP test
# printer, which stands for the client's loopback IPP listener.
# Usage: e2e_test.sh <printerupdater_e2e binary> <ipp-test-printer>
set -uo pipefail

tests_bin=$1
printer_bin=$2
. "$(dirname "$0")/../testing/shell/test_lib.sh"
need_tools cupsd lpadmin lp lpstat cancel
export PATH="$PATH:/usr/sbin:/sbin"

here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
chmod 755 "$work"
# The per-user default printer goes to $HOME/.cups: keep it inside the work folder.
export HOME="$work/home"
mkdir -p "$HOME"
printer_pid=""
cupsd_pid=""
smbd_pid=""
cleanup() {
  if declare -F stop_private_smbd >/dev/null; then stop_private_smbd; fi
  for pid in $cupsd_pid $printer_pid $smbd_pid; do
    kill -TERM "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  if [ -n "${KEEP_WORK:-}" ]; then echo "kept $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

. "$here/../tests/ippprinter/printer_lib.sh"
start_printer "$printer_bin" "$work" || exit 1
. "$here/../testing/cups/private_cupsd.sh"
# The stock policy: administration is for root, as on a real machine. Local
# ports print to files: the scheduler takes file: devices.
CUPSD_ACCESS_LOG_LEVEL=all start_private_cupsd "$work/cups" stock "FileDevice Yes" || exit 1
export CUPS_ACCESS_LOG="$work/cups/log/access_log"

# A samba print server for the smb back end, where Debian's smbd is installed.
. "$here/../testing/cups/private_smbd.sh"
if ! start_private_smbd "$work/smb"; then
  echo "no private smbd: samba delivery is not tested"
fi

export TEST_PRINTER_PORT=$printer_port TEST_PRINTER_OUT="$work/out" TEST_PRINTER_PID=$printer_pid
"$tests_bin"
rc=$?
if [ $rc -ne 0 ]; then
  echo "--- cupsd error_log"
  tail -n 60 "$work/cups/log/error_log" 2>/dev/null
  # What the scheduler wrote to its stderr: the reason when it died.
  echo "--- cupsd output"
  tail -n 30 "$work/cups/log/cupsd.out" 2>/dev/null
  if [ -d "$work/smb/log" ]; then
    echo "--- smbd output and logs"
    tail -n 40 "$work/smb/log/smbd.out" "$work/smb/log"/log.* 2>/dev/null
  fi
fi
exit $rc
