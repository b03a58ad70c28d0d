# A private cupsd for end-to-end scripts (sourced): its own configuration and
# folders below a work folder, a Unix socket only.

. "$(dirname "${BASH_SOURCE[0]}")/../shell/test_lib.sh"

# start_private_cupsd <work dir> [stock|open] [cups-files.conf lines]: starts
# cupsd with its files in <work dir> and exports CUPS_SERVER for lp, lpadmin
# and lpstat, and CUPS_SERVERROOT so that a client's system-wide lpoptions
# lands there, not in /etc/cups; sets cupsd_pid. With "open" (the default)
# every operation is allowed to everyone; with "stock" the scheduler keeps
# CUPS's stock policy (administration for @SYSTEM only, jobs for their owners).
# The lines are added to cups-files.conf before the start: a SIGHUP to reload
# them can come before cupsd has its handler, which ends it.
# CUPSD_ACCESS_LOG_LEVEL sets AccessLogLevel; PRIVATE_CUPSD_LOG_LEVEL sets
# LogLevel (debug by default: tests read the back ends' lines; a benchmark
# takes info, as debug costs CUPS two lines per 8 KiB a socket back end sends).
# Fails when it does not answer within 10 seconds.
start_private_cupsd() {
  local dir=$1 policy=${2:-open} files_extra=${3:-}
  local cupsd_bin
  cupsd_bin=$(command -v cupsd || echo /usr/sbin/cupsd)
  mkdir -p "$dir"/{conf,spool,tmp,state,cache,log,run}
  # cupsd hands jobs to its back ends under the "lp" account, which must reach them.
  chmod 755 "$dir" "$dir"/{conf,spool,tmp,state,cache,log,run}
  # MaxLogSize 0: the log is never rotated (at 1 MB by default, which a dozen
  # jobs at debug level reach within a minute): tests count lines of it.
  # A document outlives its job by minutes, not by CUPS's default of a day,
  # which took a long run's spool to 14 GB. Not by none: a job that was being
  # sent when the scheduler stopped counts as ended until it is released after
  # the restart, and CUPS sends it again from the kept document.
  # PRIVATE_CUPSD_DOCUMENT_SECONDS sets the minutes in seconds. The history of
  # ended jobs, which tests read after the end (lpstat -W completed,
  # Get-Job-Attributes), keeps the last 300: no test or benchmark has more
  # than a hundred jobs queued at once.
  local retention log_level=${PRIVATE_CUPSD_LOG_LEVEL:-debug}
  retention="PreserveJobFiles ${PRIVATE_CUPSD_DOCUMENT_SECONDS:-300}"$'\nPreserveJobHistory Yes\nMaxJobs 300'
  if [ "$policy" = stock ]; then
    local stock=/usr/share/cups/cupsd.conf.default
    if [ ! -r "$stock" ]; then
      echo "no stock cupsd.conf at $stock"
      return 1
    fi
    {
      printf 'Listen %s\nLogLevel %s\nMaxLogSize 0\n%s\nBrowsing No\nWebInterface No\nDefaultAuthType Basic\n' \
        "$dir/run/cups.sock" "$log_level" "$retention"
      sed -n '/^<Location \/>/,$p' "$stock"
    } >"$dir/conf/cupsd.conf"
  else
    cat >"$dir/conf/cupsd.conf" <<CONF
Listen $dir/run/cups.sock
LogLevel $log_level
MaxLogSize 0
$retention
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
  # CUPSD_ACCESS_LOG_LEVEL=all: the access_log records every request, not only actions.
  if [ -n "${CUPSD_ACCESS_LOG_LEVEL:-}" ]; then echo "AccessLogLevel $CUPSD_ACCESS_LOG_LEVEL" >>"$dir/conf/cupsd.conf"; fi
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
  if [ -n "$files_extra" ]; then printf '%s\n' "$files_extra" >>"$dir/conf/cups-files.conf"; fi
  TMPDIR="$dir/tmp" "$cupsd_bin" -f -c "$dir/conf/cupsd.conf" -s "$dir/conf/cups-files.conf" >"$dir/log/cupsd.out" 2>&1 &
  cupsd_pid=$!
  export CUPS_SERVER="$dir/run/cups.sock" CUPS_SERVERROOT="$dir/conf"
  cups_sock=$(cups_uri_host "$CUPS_SERVER")
  wait_started "$cupsd_pid" "$dir/log/cupsd.out" cupsd 'lpstat -r 2>/dev/null | grep -q "is running"'
}

# cups_uri_host <path>: the path percent-encoded, as the host of an ipp:// URI that
# names a local socket.
cups_uri_host() {
  local LC_ALL=C s=$1 out="" c i
  for ((i = 0; i < ${#s}; i++)); do
    c=${s:i:1}
    case $c in
      [A-Za-z0-9._~-]) out+=$c ;;
      *) printf -v c '%%%02X' "'$c" && out+=$c ;;
    esac
  done
  echo "$out"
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

# cups_read <job>: the job's state, reasons and message as the scheduler holds
# them, in job_state, job_reasons and job_message, for the queue $queue names:
# one ipptool, read by the shell itself (the conditions that wait on it run
# many times a test).
cups_lib_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
cups_read() {
  local out line
  job_state="" job_reasons="" job_message=""
  out=$(ipptool -T 10 -tv -d job="$1" "ipp://$cups_sock/printers/$queue" "$cups_lib_dir/cups-job.test" 2>/dev/null)
  while IFS= read -r line; do
    [[ $line =~ ^\ *(job-state|job-state-reasons|job-printer-state-message)\ \([^\)]*\)\ =\ (.*)$ ]] || continue
    case ${BASH_REMATCH[1]} in
      job-state) [ -n "$job_state" ] || job_state=${BASH_REMATCH[2]} ;;
      job-state-reasons) [ -n "$job_reasons" ] || job_reasons=${BASH_REMATCH[2]} ;;
      *) [ -n "$job_message" ] || job_message=${BASH_REMATCH[2]} ;;
    esac
  done <<<"$out"
}
# cups_attr <job> <attribute>: one of those attributes.
cups_attr() {
  cups_read "$1"
  case $2 in
    job-state) echo "$job_state" ;;
    job-state-reasons) echo "$job_reasons" ;;
    job-printer-state-message) echo "$job_message" ;;
  esac
}
# cups_ended <job>: the job has ended (canceled, aborted or completed); its
# attributes are left in job_state, job_reasons and job_message.
cups_ended() {
  cups_read "$1"
  case $job_state in canceled | aborted | completed) return 0 ;; esac
  return 1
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
