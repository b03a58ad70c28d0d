#!/usr/bin/env bash
# The rig of deploy_bench: a private cupsd that logs every request it answers,
# the updater's stand-in folders, and deploy_bench run as the rig against it.
# Usage: deploy_bench.sh <deploy_bench> <zt-printer-updater> [BENCH_PRINTERS="10 50 200"]
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
. "$here/../testing/shell/test_lib.sh"
if [ "$(id -u)" -ne 0 ]; then
  echo "deploy_bench: skipped, the updater installs queues as an administrator"
  exit 0
fi
need_tools cupsd lpadmin lpstat
export PATH="$PATH:/usr/sbin:/sbin"

work=$(mktemp -d)
chmod 755 "$work"
cupsd_pid=""
trap 'stop_private_cupsd; rm -rf "$work"' EXIT
export HOME="$work/home" NIMBRA_STANDIN_DIR="$work/standin" windir="$work/Windows" TMPDIR="$work/tmp"
mkdir -p "$HOME" "$NIMBRA_STANDIN_DIR" "$windir/System32/Printing_Admin_Scripts/en-US" "$TMPDIR"
echo "' printing admin script" >"$windir/System32/Printing_Admin_Scripts/en-US/prncnfg.vbs"

. "$here/../testing/cups/private_cupsd.sh"
CUPSD_ACCESS_LOG_LEVEL=all start_private_cupsd "$work/cups" || exit 1
export CUPS_ACCESS_LOG="$work/cups/log/access_log"
# The rig's own log lines go to a file, shown when it fails.
"$1" --rig "$2" 2>"$work/rig.log"
rc=$?
[ $rc -eq 0 ] || { echo "--- rig log (tail)"; tail -n 40 "$work/rig.log"; }
exit $rc
