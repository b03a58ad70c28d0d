# Starting the test printer from the end-to-end scripts (sourced).

. "$(dirname "${BASH_SOURCE[0]}")/../../testing/shell/test_lib.sh"

# start_printer <binary> <work dir>: starts the printer in the background with
# its documents in <work dir>/out; sets printer_pid and printer_port.
start_printer() {
  printer_work=$2
  local portfile="$2/printer.port"
  mkdir -p "$2/out"
  "$1" -out "$2/out" -portfile "$portfile" >"$2/printer.log" 2>&1 &
  printer_pid=$!
  wait_started "$printer_pid" "$2/printer.log" "the test printer" '[ -s "$portfile" ]' || return 1
  printer_port=$(cat "$portfile")
}

# printer_uri <name>: the printer's URI in the form the print queues use.
printer_uri() {
  local hex
  hex=$(printf '%s' "$1" | od -An -tx1 | tr -d ' \n')
  echo "ipp://127.0.0.1:$printer_port/ipp/localhost_9164/$hex/printers/$1"
}

# stop_printer: ends the printer and fails when it did not exit cleanly (a
# sanitizer report, a crash at shut-down).
stop_printer() {
  [ -n "$printer_pid" ] || return 0
  kill -TERM "$printer_pid" 2>/dev/null
  wait "$printer_pid"
  local rc=$?
  printer_pid=""
  if [ $rc -ne 0 ]; then
    echo "FAIL: the test printer exited with $rc"
    cat "$printer_work/printer.log"
    return 1
  fi
}
