# Helpers that the end-to-end test scripts share (sourced).

# need_tools <tool>...: ends the calling script as skipped (status 77, the
# tests' SKIP_RETURN_CODE) when one of the tools is not installed. cupsd and
# lpadmin live in /usr/sbin, which a user's PATH may leave out.
need_tools() {
  local tool
  for tool in "$@"; do
    if ! command -v "$tool" >/dev/null 2>&1 && [ ! -x "/usr/sbin/$tool" ]; then
      echo "SKIP: $tool is not installed"
      exit 77
    fi
  done
}

# wait_started <pid> <log file> <name> <condition>: evaluates the shell
# condition (a text, read anew each time; the caller's local variables are
# visible, its positional parameters are not) every 50 ms for up to 60 seconds
# (a bound on a hang: a start takes seconds on a loaded machine) until it holds.
# Fails, showing the log, when it does not hold by then or when the process
# <pid> has ended.
wait_started() {
  local started_pid=$1 started_log=$2 started_name=$3 started_cond=$4
  local started_deadline=$((EPOCHSECONDS + 60))
  while [ "$EPOCHSECONDS" -lt "$started_deadline" ]; do
    if eval "$started_cond"; then return 0; fi
    if ! kill -0 "$started_pid" 2>/dev/null; then break; fi
    sleep 0.05
  done
  if eval "$started_cond"; then return 0; fi
  echo "$started_name did not start:"
  cat "$started_log"
  return 1
}

# eventually <seconds> <command...>: true once the command succeeds, tried
# every 200 ms; false when it has not by the time the seconds have passed.
eventually() {
  local limit=$1
  shift
  local end=$((SECONDS + limit))
  until "$@"; do
    [ $SECONDS -ge $end ] && return 1
    sleep 0.2
  done
}
