#!/usr/bin/env bash
# Runs a command in private process and network namespaces: it sees only its
# own processes, so that the dialog closer's process lists never reach the
# dialogs of tests running beside it, and it takes the fixed port freely. The
# test's X server listens on its abstract socket alone, which the network
# namespace keeps private, and runs without a display lock
# (NIMBRA_TEST_X_NOLOCK): servers judge each other's locks in /tmp by process
# IDs that a process namespace cannot see.
# Exits 77, the tests' skip code, when the namespaces cannot be made.
# Usage: isolated.sh <command> [args...]
set -uo pipefail

netns="$(cd "$(dirname "$0")/../.." && pwd)/scripts/in-netns"
if [ "$(id -u)" -eq 0 ]; then
  ns=(unshare --pid --fork --mount-proc)
else
  ns=(unshare --user --map-root-user --pid --fork --mount-proc)
fi
if ! "${ns[@]}" true 2>/dev/null; then
  echo "SKIP: no private process namespace can be made here"
  exit 77
fi
exec "${ns[@]}" env NIMBRA_TEST_X_NOLOCK=1 "$netns" "$@"
