# A private cupsd for end-to-end scripts (sourced): its own configuration and
# folders below a work folder, a Unix socket only.

. "$(dirname "${BASH_SOURCE[0]}")/../shell/test_lib.sh"

# start_private_cupsd <work dir> [stock]: starts cupsd with its files in <work
# dir> and exports CUPS_SERVER for lp, lpadmin and lpstat, and CUPS_SERVERROOT
# so that a client's system-wide lpoptions lands there, not in /etc/cups; sets
# cupsd_pid. Without "stock" every operation is allowed to everyone; with it
# the scheduler keeps CUPS's stock policy (administration for @SYSTEM only,
# jobs for their owners). Fails when it does not answer within 10 seconds.
start_private_cupsd() {
  local dir=$1 policy=${2:-open}
  local cupsd_bin
  cupsd_bin=$(command -v cupsd || echo /usr/sbin/cupsd)
  mkdir -p "$dir"/{conf,spool,tmp,state,cache,log,run}
  # cupsd hands jobs to its back ends under the "lp" account, which must reach them.
  chmod 755 "$dir" "$dir"/{conf,spool,tmp,state,cache,log,run}
  # MaxLogSize 0: the log is never rotated (at 1 MB by default, which a dozen
  # jobs at debug level reach within a minute): tests count lines of it.
  if [ "$policy" = stock ]; then
    local stock=/usr/share/cups/cupsd.conf.default
    if [ ! -r "$stock" ]; then
      echo "no stock cupsd.conf at $stock"
      return 1
    fi
    {
      printf 'Listen %s\nLogLevel debug\nMaxLogSize 0\nBrowsing No\nWebInterface No\nDefaultAuthType Basic\n' "$dir/run/cups.sock"
      sed -n '/^<Location \/>/,$p' "$stock"
    } >"$dir/conf/cupsd.conf"
  else
    cat >"$dir/conf/cupsd.conf" <<CONF
Listen $dir/run/cups.sock
LogLevel debug
MaxLogSize 0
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
  fi
  cat >"$dir/conf/cups-files.conf" <<CONF
ServerRoot $dir/conf
RequestRoot $dir/spool
TempDir $dir/tmp
StateDir $dir/state
CacheDir $dir/cache
ErrorLog $dir/log/error_log
AccessLog $dir/log/access_log
PageLog $dir/log/page_log
CONF
  TMPDIR="$dir/tmp" "$cupsd_bin" -f -c "$dir/conf/cupsd.conf" -s "$dir/conf/cups-files.conf" >"$dir/log/cupsd.out" 2>&1 &
  cupsd_pid=$!
  export CUPS_SERVER="$dir/run/cups.sock" CUPS_SERVERROOT="$dir/conf"
  wait_started "$cupsd_pid" "$dir/log/cupsd.out" cupsd 'lpstat -r 2>/dev/null | grep -q "is running"'
}

# stop_private_cupsd: ends cupsd and waits for it.
stop_private_cupsd() {
  if [ -n "${cupsd_pid:-}" ]; then
    kill -TERM "$cupsd_pid" 2>/dev/null
    wait "$cupsd_pid" 2>/dev/null
    cupsd_pid=""
  fi
}

# print_job <file>: lp of the file, raw, to the queue $queue names; sets $job
# to its CUPS job id. A refusal, or an answer without an id, is the caller's fail.
print_job() {
  local out
  out=$(lp -d "$queue" -o raw "$1" 2>&1) || fail "lp: $out"
  job=$(sed -n 's/.*-\([0-9]*\) (.*/\1/p' <<<"$out")
  [ -n "$job" ] || fail "no job id in: $out"
}

# backend_polls <dir> <job>: how often the ipp back end's main poller (not its
# monitor thread) has been answered about the job.
backend_polls() { grep -c "\[Job $2\] Get-Job-Attributes: " "$1/log/error_log" 2>/dev/null; }
backend_polled_since() { [ "$(backend_polls "$1" "$2")" -gt "$3" ]; }

# after_backend_poll <dir> <job>: returns right after the main poller's next
# poll for the job, once the pauses between its polls (1, 1, 2, 3, 5, 8 s) have
# grown to seconds; false when none comes within 30 s. The back end ends a job
# as completed when one of those exchanges breaks off, so a test that kills the
# print service under a job kills right after this.
after_backend_poll() {
  sleep 6
  local polls
  polls=$(backend_polls "$1" "$2")
  eventually 30 backend_polled_since "$1" "$2" "$polls"
}
