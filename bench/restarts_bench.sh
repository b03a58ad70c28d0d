#!/usr/bin/env bash
# Small jobs through a private cupsd to a queue the client's own printer updater
# made, one after another, with two SIGKILLs of the client service on the way: how many documents
# the print server got twice or never, how many jobs a minute one queue takes,
# and how long from the print server's receipt of a job to CUPS's "completed".
# Usage: restarts_bench.sh <nimbra-test-service> <zt-printer-updater>
#        [BENCH_JOBS=1000] [BENCH_BYTES=2048]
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

# When CUPS ends each job: a poller of its own marks every submitted job that
# has left the queue's list of jobs not yet ended. The queue takes one job at a
# time, so that list stays short while jobs come one after another.
"$python" - "$rdir/submitted" "$rdir/completed" "$queue" <<'PY' &
import subprocess, sys, time
submitted, out, queue = sys.argv[1:4]
seen = set()
with open(out, "a", buffering=1) as f:
    while True:
        try:
            ids = [l.split()[0] for l in open(submitted) if l.strip()]
        except FileNotFoundError:
            ids = []
        r = subprocess.run(["lpstat", "-o", queue], capture_output=True, text=True)
        if r.returncode != 0:
            time.sleep(0.05)
            continue
        now = int(time.time() * 1000)
        queued = {l.split()[0] for l in r.stdout.splitlines() if l.split()}
        for j in ids:
            if j not in seen and j not in queued:
                seen.add(j)
                f.write(f"{j} {now}\n")
        time.sleep(0.02)
PY
poller=$!
before_finish() { kill "$poller" 2>/dev/null; wait "$poller" 2>/dev/null; row_cleanup; stop_private_cupsd; }

delivered() { psctl GET /jobs | "$python" -c 'import json,sys; print(len(json.load(sys.stdin)))'; }
kill_and_restart() {
  kill_service
  start_service_again
  kills=$((kills + 1))
}

# Jobs one after another, as a person prints: the next lp once the last one is queued.
kills=0
for i in $(seq 1 "$jobs_total"); do
  doc="$rdir/docs/$i"
  head -c "$bytes" /dev/urandom >"$doc"
  out=$(lp -d "$queue" -t "bench-$i" -o raw "$doc" 2>&1) || rfail "lp: $out"
  echo "$(sed -n 's/^request id is \([^ ]*\) .*/\1/p' <<<"$out") $(sha "$doc")" >>"$rdir/submitted"
  # The service is killed twice while jobs flow, each time once the server has a third more.
  if [ $((i % 25)) = 0 ] && [ $kills -lt 2 ] && [ "$(delivered)" -ge $(((kills + 1) * jobs_total / 3)) ]; then
    kill_and_restart
  fi
done
while [ $kills -lt 2 ]; do
  wait_for 600 '[ "$(delivered)" -ge $(((kills + 1) * jobs_total / 3)) ]'
  kill_and_restart
done
wait_for 1800 '[ -z "$(lpstat -o "$queue" 2>/dev/null)" ]' || echo "restarts_bench: jobs still queued: $(lpstat -o | wc -l)"
sleep 1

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
kill "$poller" 2>/dev/null
wait "$poller" 2>/dev/null

psctl GET /jobs >"$rdir/server.json"
"$python" - "$rdir/submitted" "$rdir/completed" "$rdir/server.json" "$burst" "$burst_ms" "$bytes" <<'PY'
import json, statistics, sys
submitted, completed, server = sys.argv[1:4]
burst, burst_ms, size = int(sys.argv[4]), int(sys.argv[5]), sys.argv[6]
jobs = [l.split() for l in open(submitted) if l.strip()]
done = {}
for l in open(completed):
    j, t = l.split()
    done.setdefault(j, int(t))
copies, recorded = {}, {}
for x in json.load(open(server)):
    if x.get("sha256") and x.get("status") == 200:
        copies[x["sha256"]] = copies.get(x["sha256"], 0) + 1
        if "recordedAtMs" in x:
            recorded.setdefault(x["sha256"], x["recordedAtMs"])
dups = sum(max(0, copies.get(sha, 0) - 1) for _, sha in jobs)
lost = [j for j, sha in jobs if copies.get(sha, 0) == 0]
lat = sorted(done[j] - recorded[sha] for j, sha in jobs if j in done and sha in recorded)
print(f"restarts_bench: {len(jobs)} jobs of {size} bytes one after another on one queue, 2 SIGKILLs of the client service")
print(f"  duplicates {dups}, lost {len(lost)}{' (' + ' '.join(lost) + ')' if lost else ''}")
if lat:
    print(f"  delivery to CUPS's completed: median {statistics.median(lat) / 1000:.3f} s, "
          f"p90 {lat[int(len(lat) * 0.9)] / 1000:.3f} s, max {lat[-1] / 1000:.3f} s")
print(f"  jobs a minute on one queue: {burst * 60000 / burst_ms:.1f} ({burst} jobs queued, then taken in {burst_ms / 1000:.1f} s)")
PY
row_cleanup
