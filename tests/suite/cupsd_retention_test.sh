#!/usr/bin/env bash
# The tests' private cupsd keeps a printed document only for a while, so that a
# long run's spool does not grow with every job, and still answers for an ended
# job. The while is shortened here to seconds.
# Usage: cupsd_retention_test.sh <source dir>
set -uo pipefail
src=$(cd "$1" && pwd)
. "$src/testing/shell/test_lib.sh"
need_tools cupsd lpadmin lp lpstat
. "$src/testing/cups/private_cupsd.sh"

work=$(mktemp -d "${TMPDIR:-/tmp}/nimbra-suite-cupsd-XXXXXX")
chmod 755 "$work"
dir=""
cleanup() {
  stop_private_cupsd
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  echo "--- spool"
  ls -l "$dir/spool" 2>/dev/null
  exit 1
}

ended() { lpstat -W completed -o "$queue" 2>/dev/null | grep -q "^$queue-$job "; }
documents() { find "$dir/spool" -maxdepth 1 -name 'd*' | wc -l; }
no_documents() { [ "$(documents)" = 0 ]; }
head -c 20000 /dev/urandom >"$work/doc"
# Both configurations the fixture writes: every operation open, and CUPS's stock policy.
for policy in open stock; do
  dir="$work/cups-$policy"
  PRIVATE_CUPSD_DOCUMENT_SECONDS=2 start_private_cupsd "$dir" "$policy" || exit 1
  # file:/dev/null is the one file device CUPS takes without FileDevice.
  queue=retention
  lpadmin -p "$queue" -E -v file:/dev/null || fail "$policy: lpadmin"
  for _ in 1 2 3; do
    print_job "$work/doc"
    eventually 60 ended || fail "$policy: job $job did not end: $(lpstat -W all -o 2>&1)"
  done
  # CUPS removes the documents of ended jobs once their time is up.
  eventually 30 no_documents || fail "$policy: the spool keeps $(documents) documents of ended jobs"
  cups_ended "$job" && [ "$job_state" = completed ] || fail "$policy: the last job reads as '$job_state', not completed"
  [ "$(lpstat -W completed -o "$queue" | wc -l)" = 3 ] || fail "$policy: the history lost ended jobs: $(lpstat -W completed -o)"
  stop_private_cupsd
done
echo "PASS"
