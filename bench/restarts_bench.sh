#!/usr/bin/env bash
# Small jobs through a private cupsd to a queue the client's own printer updater
# made, one after another, with SIGKILLs of the client service spread over the
# run and, by default, a disk writer of GBs beside it: how each job ended in
# the scheduler (completed, canceled, aborted, read from CUPS's own job list)
# against the copies the print server holds: false ends (completed with no
# whole copy, or not printed with one), duplicates, lost jobs (no copy and not
# completed), jobs never ended and queue stops; how many jobs a minute one
# queue takes, and how long from the print server's receipt of a job to CUPS's
# end of it.
# Usage: restarts_bench.sh <nimbra-test-service> <zt-printer-updater>
#        [BENCH_JOBS=1000] [BENCH_BYTES=2048] [BENCH_BURST=100] [BENCH_KILLS=2]
#        [BENCH_DISK_LOAD=1 (0: none)] [BENCH_DISK_DIR=. (where the writer writes)]
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
. "$here/../testing/shell/test_lib.sh"
if [ "$(id -u)" -ne 0 ]; then
  echo "restarts_bench: skipped, the updater installs queues as an administrator"
  exit 0
fi
need_tools cupsd lpadmin lp lpstat cupsenable cupsdisable ipptool curl python3 sha256sum flock
. "$here/../tests/jobends/jobends_lib.sh"
jobends_init "$1" "$2"

jobs_total=${BENCH_JOBS:-1000}

bytes=${BENCH_BYTES:-2048}

row=bench
rdir="$work/rows/bench"
mkdir -p "$rdir/tmp" "$rdir/docs"
export TMPDIR="$rdir/tmp"
row_start

# When and how CUPS ends each job: a poller of its own reads the queue's ended
# jobs from the scheduler (Get-Jobs, which-jobs=completed) and keeps the first
# state and time it sees for each; the scheduler forgets old ended jobs past
# its MaxJobs, so it looks often. It also watches the queue: a stopped queue
# is counted, noted and started again, so that the run goes on.
cat >"$rdir/ended.test" <<'TEST'
{
  OPERATION Get-Jobs
  GROUP operation-attributes-tag
  ATTR charset attributes-charset utf-8
  ATTR naturalLanguage attributes-natural-language en
  ATTR uri printer-uri $uri
  ATTR keyword which-jobs $which
  ATTR keyword requested-attributes job-id,job-state
  STATUS successful-ok
}
TEST
"$python" - "$rdir/ended" "$rdir/stops" "$queue" "ipp://$cups_sock/printers/$queue" "$rdir/ended.test" <<'PY' &
import re, subprocess, sys, time
out, stops, queue, uri, test = sys.argv[1:6]
seen = set()
def ended(which):
    r = subprocess.run(["ipptool", "-T", "20", "-tv", "-d", "which=" + which, uri, test],
                       capture_output=True, text=True)
    jobs, jid = [], None
    for l in r.stdout.splitlines():
        m = re.match(r"\s*job-id \(integer\) = (\d+)", l)
        if m:
            jid = m.group(1)
        m = re.match(r"\s*job-state \(enum\) = (\S+)", l)
        if m and jid:
            jobs.append((jid, m.group(1)))
            jid = None
    return jobs
with open(out, "a", buffering=1) as f, open(stops, "a", buffering=1) as s:
    while True:
        now = int(time.time() * 1000)
        for j, state in ended("completed"):
            if j not in seen and state in ("completed", "canceled", "aborted"):
                seen.add(j)
                f.write(f"{queue}-{j} {state} {now}\n")
        p = subprocess.run(["lpstat", "-p", queue], capture_output=True, text=True).stdout
        if "disabled" in p:
            s.write(f"{now} {' '.join(p.split())}\n")
            subprocess.run(["cupsenable", queue], capture_output=True)
        time.sleep(0.3)
PY
poller=$!

# The disk writer, removed after.
. "$here/../testing/shell/disk_load.sh"
[ "${BENCH_DISK_LOAD:-1}" = 0 ] || disk_load_start "${BENCH_DISK_DIR:-$PWD}/.restarts-bench-disk-load.$$"
before_finish() { disk_load_stop; kill "$poller" 2>/dev/null; wait "$poller" 2>/dev/null; row_cleanup; stop_private_cupsd; }

delivered() { psctl GET /jobs | "$python" -c 'import json,sys; print(len(json.load(sys.stdin)))'; }
kill_and_restart() {
  kill_service
  start_service_again
  kills=$((kills + 1))
}

# Jobs one after another, as a person prints: the next lp once the last one is
# queued. The service is killed each time the server has another share of the
# run (kills+1 shares).
kills_total=${BENCH_KILLS:-2}
kill_due() { [ $kills -lt "$kills_total" ] && [ "$(delivered)" -ge $(((kills + 1) * jobs_total / (kills_total + 1))) ]; }
kills=0
for i in $(seq 1 "$jobs_total"); do
  doc="$rdir/docs/$i"
  head -c "$bytes" /dev/urandom >"$doc"
  out=$(lp -d "$queue" -t "bench-$i" -o raw "$doc" 2>&1) || rfail "lp: $out"
  echo "$(sed -n 's/^request id is \([^ ]*\) .*/\1/p' <<<"$out") $(sha "$doc")" >>"$rdir/submitted"
  if [ $((i % 5)) = 0 ] && kill_due; then kill_and_restart; fi
done
while [ $kills -lt "$kills_total" ]; do
  wait_for 600 'kill_due'
  kill_and_restart
done
wait_for 1800 '[ -z "$(lpstat -o "$queue" 2>/dev/null)" ]' || echo "restarts_bench: jobs still queued: $(lpstat -o | wc -l)"
# Every submitted job's end seen by the poller (or none comes: it is counted).
all_ended() { [ "$(cut -d' ' -f1 "$rdir/ended" | sort -u | grep -cFxf <(cut -d' ' -f1 "$rdir/submitted"))" -ge "$jobs_total" ]; }
wait_for 60 all_ended
disk_load_stop
# The burst stops the queue itself: the poller's watch ends here.
kill "$poller" 2>/dev/null
wait "$poller" 2>/dev/null

# A queue's own pace: jobs queued while it is stopped, then taken one after another.
burst=${BENCH_BURST:-100}
cupsdisable "$queue"
for i in $(seq 1 "$burst"); do
  head -c "$bytes" /dev/urandom >"$rdir/docs/burst-$i"
  lp -d "$queue" -t "burst-$i" -o raw "$rdir/docs/burst-$i" >/dev/null 2>&1 || rfail "lp of burst $i"
done
burst_start=$(date +%s%3N)
cupsenable "$queue"
wait_for 1800 '[ -z "$(lpstat -o "$queue" 2>/dev/null)" ]' || echo "restarts_bench: burst jobs still queued"
burst_ms=$(($(date +%s%3N) - burst_start))

psctl GET /jobs >"$rdir/server.json"
stops_logged=$(grep -c "\] Backend returned status 4 (stop printer)\|Printer stopped due to backend errors" "$work/cups/log/error_log")
"$python" - "$rdir/submitted" "$rdir/ended" "$rdir/server.json" "$burst" "$burst_ms" "$bytes" "$kills" "$rdir/stops" "$stops_logged" "$disk_note" <<'PY'
import json, statistics, sys
submitted, ended, server = sys.argv[1:4]
burst, burst_ms, size, kills = int(sys.argv[4]), int(sys.argv[5]), sys.argv[6], sys.argv[7]
stops = [l for l in open(sys.argv[8]) if l.strip()]
stops_logged, disk = int(sys.argv[9]), sys.argv[10]
jobs = [l.split() for l in open(submitted) if l.strip()]
done, state = {}, {}
for l in open(ended):
    j, s, t = l.split()
    done.setdefault(j, int(t))
    state.setdefault(j, s)
copies, recorded = {}, {}
for x in json.load(open(server)):
    if x.get("sha256") and x.get("status") == 200:
        copies[x["sha256"]] = copies.get(x["sha256"], 0) + 1
        if "recordedAtMs" in x:
            recorded.setdefault(x["sha256"], x["recordedAtMs"])
def listed(ids):
    return f" ({' '.join(ids[:12])}{' ...' if len(ids) > 12 else ''})" if ids else ""
ends = {}
for j, _ in jobs:
    ends[state.get(j, "never ended")] = ends.get(state.get(j, "never ended"), 0) + 1
dups = [j for j, sha in jobs if copies.get(sha, 0) > 1]
extra = sum(max(0, copies.get(sha, 0) - 1) for _, sha in jobs)
false_done = [j for j, sha in jobs if state.get(j) == "completed" and copies.get(sha, 0) == 0]
false_not = [j for j, sha in jobs if state.get(j) in ("canceled", "aborted") and copies.get(sha, 0) > 0]
lost = [j for j, sha in jobs if copies.get(sha, 0) == 0 and state.get(j) != "completed"]
unended = [j for j, _ in jobs if j not in state]
lat = sorted(done[j] - recorded[sha] for j, sha in jobs if j in done and sha in recorded)
print(f"restarts_bench: {len(jobs)} jobs of {size} bytes one after another on one queue, "
      f"{kills} SIGKILLs of the client service spread over the run, {disk}")
print("  CUPS's ends: " + ", ".join(f"{k} {v}" for k, v in sorted(ends.items())))
print(f"  false ends {len(false_done) + len(false_not)}: completed with no copy {len(false_done)}{listed(false_done)}, "
      f"not printed with a copy {len(false_not)}{listed(false_not)}")
print(f"  duplicates {len(dups)} jobs ({extra} extra copies){listed(dups)}, lost {len(lost)}{listed(lost)}, "
      f"never ended {len(unended)}{listed(unended)}")
print(f"  queue stops: {len(stops)} seen (started again), {stops_logged} in CUPS's log")
if lat:
    print(f"  delivery to CUPS's end: median {statistics.median(lat) / 1000:.3f} s, "
          f"p90 {lat[int(len(lat) * 0.9)] / 1000:.3f} s, max {lat[-1] / 1000:.3f} s")
print(f"  jobs a minute on one queue: {burst * 60000 / burst_ms:.1f} ({burst} jobs queued, then taken in {burst_ms / 1000:.1f} s)")
PY
row_cleanup
