#!/usr/bin/env bash
# The suite's code makes its temporary files where TMPDIR says, which
# test-survivors gives each run of its own and checks: no mkdtemp or mkstemp
# template, mktemp or redirection into a fixed /tmp, and no /dev/shm, unless
# the line takes TMPDIR first. Benchmarks are not part of the suite.
# Usage: tmpdir_test.sh <source dir>
set -uo pipefail
cd "$1" || exit 1
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  files=$(git ls-files '*.cpp' '*.hpp' '*.sh' '*.py' '*.mjs' '*.js' 'scripts/*' '.ci/*')
else
  files=$(find . -type f \( -name '*.cpp' -o -name '*.hpp' -o -name '*.sh' -o -name '*.py' -o -name '*.mjs' \
    -o -name '*.js' -o -path './scripts/*' -o -path './.ci/*' \) -not -path './build*' -not -path '*/node_modules/*' |
    sed 's|^\./||')
fi
fixed_tmp='/tmp/[A-Za-z0-9_.-]*XXXXXX|mktemp[^|;#]*[ "'"'"'=]/tmp/|[0-9]?>>? *"?/tmp/|/dev/shm'
# This file and test-survivors name the folders; bench/ is not run by the suite.
found=$(grep -v -e '^bench/' -e '^tests/suite/tmpdir_test.sh$' -e '^scripts/test-survivors$' <<<"$files" | xargs -d '\n' grep -nE "$fixed_tmp" 2>/dev/null |
  grep -v TMPDIR)
if [ -n "$found" ]; then
  echo "FAIL: these make temporary files in a fixed folder instead of TMPDIR:"
  echo "$found"
  exit 1
fi
echo "PASS"
