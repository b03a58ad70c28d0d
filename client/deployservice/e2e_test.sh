#!/usr/bin/env bash
# Deployment runs with the real printer updater against a private cupsd.
# Usage: e2e_test.sh <client_deployservice_e2e binary>
set -uo pipefail

. "$(dirname "$0")/../../testing/shell/test_lib.sh"
need_tools cupsd lpadmin lpstat
export PATH="$PATH:/usr/sbin:/sbin"

here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
chmod 755 "$work"
# The per-user default printer goes to $HOME/.cups: keep it inside the work folder.
export HOME="$work/home"
mkdir -p "$HOME"
cupsd_pid=""
trap 'stop_private_cupsd; rm -rf "$work"' EXIT

. "$here/../../testing/cups/private_cupsd.sh"
start_private_cupsd "$work/cups" || exit 1
export CUPS_ACCESS_LOG="$work/cups/log/access_log"
"$1"
rc=$?
if [ $rc -ne 0 ]; then
  echo "--- cupsd error_log"
  tail -n 40 "$work/cups/log/error_log" 2>/dev/null
fi
exit $rc
