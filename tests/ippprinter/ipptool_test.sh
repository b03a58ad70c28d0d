#!/usr/bin/env bash
# Runs the stock ipptool conformance files against the test printer, once with
# chunked request bodies (-C) and once with Content-Length (-L). Every failure
# must be listed in the expected-results file, and every listed one must fail.
# Usage: ipptool_test.sh <ipp-test-printer> <expected-results file>
set -uo pipefail

printer_bin=$1
expected=$2
stock=/usr/share/cups/ipptool
tests=(ipp-1.1 print-job validate-job create-job)

if ! command -v ipptool >/dev/null 2>&1 || [ ! -f "$stock/ipp-1.1.test" ]; then
  echo "SKIP: ipptool or its test files are not installed"
  exit 77
fi

work=$(mktemp -d)
printer_pid=""
cleanup() {
  if [ -n "$printer_pid" ]; then
    kill -TERM "$printer_pid" 2>/dev/null
    wait "$printer_pid" 2>/dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT

. "$(dirname "$0")/printer_lib.sh"
start_printer "$printer_bin" "$work" || exit 1
uri=$(printer_uri Office)

# ipptool reads the documents that the files name from the files' own folder.
for t in "${tests[@]}"; do cp "$stock/$t.test" "$work/"; done
printf '%%PDF-1.4\n%% A4 test page\n%%%%EOF\n' > "$work/document-a4.pdf"
printf '%%PDF-1.4\n%% Letter test page\n%%%%EOF\n' > "$work/document-letter.pdf"
printf '%%!PS-Adobe-3.0\nshowpage\n' > "$work/document-a4.ps"
cp "$work/document-a4.ps" "$work/document-letter.ps"
printf '\377\330\377\340test image' > "$work/color.jpg"
cp "$work/color.jpg" "$work/gray.jpg"
head -c 300000 /dev/urandom > "$work/job.pdf"

want=$(grep -v '^#' "$expected" | sed '/^[[:space:]]*$/d')
status=0
for mode in -C -L; do
  for t in "${tests[@]}"; do
    out=$(cd "$work" && ipptool "$mode" -I -t -f job.pdf "$uri" "$t.test" 2>&1)
    if grep -q 'cannot be read\|Unable to' <<<"$out"; then
      echo "FAIL ($mode $t): ipptool could not run the file"
      echo "$out"
      status=1
      continue
    fi
    bad=0
    failed=$(sed -n 's/^[[:space:]]*\(.*[^[:space:]]\)[[:space:]]*\[FAIL\]$/\1/p' <<<"$out")
    while IFS= read -r name; do
      [ -z "$name" ] && continue
      # ipptool shortens long names; a listed name matches when it starts with the printed one.
      if ! grep -F -- "$t.test	$name" <<<"$want" >/dev/null; then
        echo "FAIL ($mode $t): unexpected failure: $name"
        bad=1
      fi
    done <<<"$failed"
    while IFS=$'\t' read -r file name; do
      [ "$file" = "$t.test" ] || continue
      found=0
      while IFS= read -r f; do
        [ -n "$f" ] && [ "${name#"$f"}" != "$name" ] && found=1
      done <<<"$failed"
      if [ $found -eq 0 ]; then
        echo "FAIL ($mode $t): expected to fail but did not: $name"
        bad=1
      fi
    done <<<"$want"
    if [ $bad -ne 0 ]; then
      status=1
      echo "$out"
    fi
  done
done

# Every Print-Job and Send-Document of job.pdf must have left its bytes unchanged.
matched=0
size=$(stat -c %s "$work/job.pdf")
for f in "$work/out"/doc-*.prn; do
  if cmp -s "$f" "$work/job.pdf"; then
    matched=$((matched + 1))
  elif [ "$(stat -c %s "$f")" = "$size" ]; then
    echo "FAIL: $f differs from the document sent"
    status=1
  fi
done
# ipp-1.1 sends job.pdf several times per run; print-job and create-job once each.
if [ "$matched" -lt 4 ]; then
  echo "FAIL: job.pdf arrived unchanged only $matched times"
  status=1
fi
stop_printer || status=1
[ $status -eq 0 ] && echo "ipptool runs passed (chunked and Content-Length)"
exit $status
