#!/bin/sh
# The files of examples/ do what their comments say:
#   examples.sh CORVANE EXAMPLES_DIR
# - weekly-rules, with its settings pointed at a scratch home and outbound
#   and the per-link response file 2-450-100.rsp, queues one packet for
#   2:450/100 in the outbound, logs the summary and prints nothing; with
#   the rules file missing it fails and says where to look.
# - binkd.conf, completed with the lines binkd needs besides, is read by
#   binkd (skipped without binkd, unless CI=true).
set -u
corvane=$1
examples=$2
w=$(mktemp -d "${TMPDIR:-/tmp}/corvane-examples.XXXXXX") || exit 1
trap 'rm -rf "$w"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

mkdir -p "$w/bin" "$w/rules" "$w/links" "$w/out" "$w/tools"
ln -s "$(cd "$(dirname "$corvane")" && pwd)/$(basename "$corvane")" "$w/tools/corvane"
sed "s|/var/spool/ftn/out|$w/out|" "$examples/weekly-rules" >"$w/bin/weekly-rules"
cp "$examples/2-450-100.rsp" "$w/links/"
printf 'Be nice.\n' >"$w/rules/users.txt"

out=$(HOME=$w PATH=$w/tools:$PATH sh "$w/bin/weekly-rules" 2>&1) || fail "weekly-rules failed: $out"
[ -z "$out" ] || fail "weekly-rules printed: $out"
[ "$(ls "$w/out" | grep -c '\.PKT$')" -eq 1 ] || fail "weekly-rules: not one packet in $(ls "$w/out")"
grep -q "^\^$w/out/[0-9A-F]*\.PKT\$" "$w/out/01c20064.flo" 2>/dev/null ||
  fail "weekly-rules: no flow line for 2:450/100"
grep -q '^Subj: Rules of USERS$' "$w/corvane.log" || fail "weekly-rules: no summary in the log"

rm "$w/rules/users.txt"
if out=$(HOME=$w PATH=$w/tools:$PATH sh "$w/bin/weekly-rules" 2>&1); then
  fail "weekly-rules without its rules file succeeded"
fi
printf '%s\n' "$out" | grep -q "^weekly-rules: posting to USERS failed; see $w/corvane.log" ||
  fail "weekly-rules without its rules file said: $out"
# The last line is what went wrong this time, not an older line of the log.
printf '%s\n' "$out" | tail -n 1 | grep -q 'users\.txt' ||
  fail "weekly-rules without its rules file did not name it last: $out"

# A run corvane refuses ends the script with corvane's status and line.
printf 'Be nice.\n' >"$w/rules/users.txt"
sed "s|/var/spool/ftn/out|$w/missing|" "$examples/weekly-rules" >"$w/bin/weekly-rules-missing"
out=$(HOME=$w PATH=$w/tools:$PATH sh "$w/bin/weekly-rules-missing" 2>&1)
status=$?
[ "$status" -eq 254 ] || fail "weekly-rules into a missing outbound ended with $status: $out"
printf '%s\n' "$out" | tail -n 1 | grep -q "^Outbound $w/missing does not exist\$" ||
  fail "weekly-rules into a missing outbound said: $out"

if command -v binkd >/dev/null 2>&1; then
  mkdir -p "$w/inb" "$w/insecure" "$w/temp"
  {
    sed "s|/var/spool/ftn/out|$w/out|" "$examples/binkd.conf"
    printf 'sysname "Test"\nsysop "Sysop"\nlocation "Test"\nnodeinfo 115200,TCP,BINKP\n'
    printf 'inbound %s/inb\ninbound-nonsecure %s/insecure\ntemp-inbound %s/temp\n' "$w" "$w" "$w"
    printf 'log %s/binkd.log\n' "$w"
  } >"$w/binkd.conf"
  dump=$(binkd -d "$w/binkd.conf" 2>&1) || fail "binkd refuses examples/binkd.conf: $dump"
  printf '%s\n' "$dump" | grep -q "fidonet $w/out 2" || fail "binkd: no domain line: $dump"
  printf '%s\n' "$dump" | grep -q "2:450/100@fidonet" || fail "binkd: no node line: $dump"
elif [ "${CI:-}" = true ]; then
  fail "binkd is not installed (apt-get install binkd)"
else
  echo "binkd is not installed; examples/binkd.conf not checked" >&2
fi

[ "$failures" -eq 0 ] || exit 1
echo "examples: weekly-rules posts through the outbound; binkd reads binkd.conf"
