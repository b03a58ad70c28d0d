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
need_tools cupsd lpadmin lp lpstat ipptool curl python3 sha256sum flock
. "$here/../tests/jobends/jobends_lib.sh"
jobends_init "$1" "$2"

jobs_total=${BENCH_JOBS:-1000}
queues=1
bytes=${BENCH_BYTES:-2048}

row=bench
rdir="$work/rows/bench"
mkdir -p "$rdir/tmp" "$rdir/docs"
export TMPDIR="$rdir/tmp"
row_start
names=("$queue")

# Completion times as CUPS shows them, seen by a poller of its own.
"$python" - "$rdir/completed" "${names[@]}" <<'PY' &
import subprocess, sys, time
out, queues = sys.argv[1], sys.argv[2:]
seen = set()
with open(out, "a", buffering=1) as f:
    while True:
        r = subprocess.run(["lpstat", "-W", "completed", "-o", *queues], capture_output=True, text=True)
        now = int(time.time() * 1000)
        for line in r.stdout.splitlines():
            job = line.split()[0] if line.split() else ""
            if job and job not in seen:
                seen.add(job)
                f.write(f"{job} {now}\n")
        time.sleep(0.05)
PY
poller=$!
before_finish() { kill "$poller" 2>/dev/null; wait "$poller" 2>/dev/null; stop_private_cupsd; }

delivered() { psctl GET /jobs | "$python" -c 'import json,sys; print(len(json.load(sys.stdin)))'; }

start_ms=$(date +%s%3N)
kills=0
for i in $(seq 1 "$jobs_total"); do
  q=${names[$(((i - 1) % queues))]}
  doc="$rdir/docs/$i"
  head -c "$bytes" /dev/urandom >"$doc"
  out=$(lp -d "$q" -t "bench-$i" -o raw "$doc" 2>&1) || rfail "lp: $out"
  echo "$(sed -n 's/^request id is \([^ ]*\) .*/\1/p' <<<"$out") $(sha "$doc") $(date +%s%3N)" >>"$rdir/submitted"
  # The service is killed twice while jobs flow, each time once the server has a third more.
  if [ $((i % 50)) = 0 ] && [ $kills -lt 2 ]; then
    if [ "$(delivered)" -ge $(((kills + 1) * jobs_total / 3)) ]; then
      kill_service
      start_service_again
      kills=$((kills + 1))
      echo "killed the client service at $(date +%s%3N)" >>"$rdir/kills"
    fi
  fi
done
# The kills still due once every job is queued.
while [ $kills -lt 2 ]; do
  wait_for 600 '[ "$(delivered)" -ge $(((kills + 1) * jobs_total / 3)) ]'
  kill_service
  start_service_again
  kills=$((kills + 1))
done
wait_for 1800 '[ -z "$(lpstat -o "${names[@]}" 2>/dev/null)" ]' || echo "restarts_bench: jobs still queued: $(lpstat -o | wc -l)"
sleep 1
kill "$poller" 2>/dev/null
wait "$poller" 2>/dev/null

psctl GET /jobs >"$rdir/server.json"
"$python" - "$rdir/submitted" "$rdir/completed" "$rdir/server.json" "$queues" "$start_ms" "$bytes" <<'PY'
import json, statistics, sys
submitted, completed, server, queues, start = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
jobs = [l.split() for l in open(submitted) if l.strip()]
done = {}
for l in open(completed):
    j, t = l.split()
    done.setdefault(j, int(t))
copies, recorded = {}, {}
for x in json.load(open(server)):
    if x.get("sha256") and x.get("status") == 200:
        copies[x["sha256"]] = copies.get(x["sha256"], 0) + 1
        recorded.setdefault(x["sha256"], x["recordedAtMs"])
dups = sum(max(0, copies.get(sha, 0) - 1) for _, sha, _ in jobs)
lost = [j for j, sha, _ in jobs if copies.get(sha, 0) == 0]
false_done = [j for j in lost if j in done]
lat = [done[j] - recorded[sha] for j, sha, _ in jobs if j in done and sha in recorded]
per_queue = {}
for j, sha, t in jobs:
    per_queue.setdefault(j.rsplit("-", 1)[0], []).append(j)
rates = []
for q, js in per_queue.items():
    ends = [done[j] for j in js if j in done]
    if ends:
        rates.append(len(ends) / ((max(ends) - start) / 60000.0))
print(f"jobs {len(jobs)} of {sys.argv[6]} bytes on {queues} queue, 2 SIGKILLs of the client service")
print(f"duplicates {dups}, lost {len(lost)} (of them completed in CUPS: {len(false_done)})")
print(f"jobs a minute on one queue: {statistics.mean(rates):.1f} (queues {', '.join(f'{r:.1f}' for r in rates)})")
if lat:
    lat.sort()
    print(f"delivery to CUPS's completed: median {statistics.median(lat) / 1000:.3f} s, "
          f"p90 {lat[int(len(lat) * 0.9)] / 1000:.3f} s, max {lat[-1] / 1000:.3f} s (lpstat polled every 50 ms)")
PY
row_cleanup
