#!/usr/bin/env bash
# CUPS as a real client: a private cupsd (its own configuration, a Unix socket
# only) with a raw queue whose device is the test printer; lp prints a file and
# the bytes must arrive unchanged. CUPS's ipp back end uses Create-Job,
# Send-Document and Get-Job-Attributes polling.
# Usage: cups_test.sh <ipp-test-printer>
set -uo pipefail

printer_bin=$1
for tool in cupsd lpadmin lp lpstat; do
  if ! command -v "$tool" >/dev/null 2>&1 && [ ! -x "/usr/sbin/$tool" ]; then
    echo "SKIP: $tool is not installed"
    exit 77
  fi
done
cupsd_bin=$(command -v cupsd || echo /usr/sbin/cupsd)
lpadmin_bin=$(command -v lpadmin || echo /usr/sbin/lpadmin)

work=$(mktemp -d)
# cupsd hands the job to its back end under the "lp" account, which must reach the spool.
chmod 755 "$work"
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

mkdir -p "$work"/{conf,spool,tmp,state,cache,log,run}
chmod 755 "$work"/{conf,spool,tmp,state,cache,log,run}
socket="$work/run/cups.sock"
cat >"$work/conf/cupsd.conf" <<CONF
Listen $socket
LogLevel debug
Browsing No
WebInterface No
DefaultAuthType None
<Location />
  Order allow,deny
  Allow all
</Location>
<Policy default>
  <Limit All>
    Order deny,allow
  </Limit>
</Policy>
CONF
cat >"$work/conf/cups-files.conf" <<CONF
ServerRoot $work/conf
RequestRoot $work/spool
TempDir $work/tmp
StateDir $work/state
CacheDir $work/cache
ErrorLog $work/log/error_log
AccessLog $work/log/access_log
PageLog $work/log/page_log
CONF

"$cupsd_bin" -f -c "$work/conf/cupsd.conf" -s "$work/conf/cups-files.conf" >"$work/log/cupsd.out" 2>&1 &
cupsd_pid=$!
export CUPS_SERVER=$socket
for _ in $(seq 1 200); do
  lpstat -r >/dev/null 2>&1 && break
  if ! kill -0 "$cupsd_pid" 2>/dev/null; then break; fi
  sleep 0.05
done
if ! lpstat -r >/dev/null 2>&1; then
  echo "FAIL: cupsd did not start"
  cat "$work/log/cupsd.out" "$work/log/error_log" 2>/dev/null
  exit 1
fi

fail() {
  echo "FAIL: $*"
  echo "--- cupsd error_log"
  tail -n 80 "$work/log/error_log" 2>/dev/null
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
  grep -q "$op: successful-ok" "$work/log/error_log" || fail "CUPS's back end did not use $op"
done
kill -TERM "$cupsd_pid" 2>/dev/null
wait "$cupsd_pid" 2>/dev/null
cupsd_pid=""
stop_printer || exit 1
echo "CUPS printed through the test printer: $job"
exit 0
