#!/bin/sh
# The manual's recipe for posting into your own tosser, run with crashmail:
#   own_tosser.sh CORVANE
# 1. -D and -P both the tosser's own node, tossed from its inbound: the
#    echomail goes to BAD (the trap the recipe is for).
# 2. A secure inbound: a node of its own for the posts, with a packet
#    password and the area exported to it: imported, and sent on to the
#    uplink; a wrong -W has the packet renamed .bad.
# 3. A local directory tossed with TOSSDIR ... NOSECURITY: imported.
# Exit status 77 (skipped) without crashmail, unless CI=true.
set -u
corvane=$1
if ! command -v crashmail >/dev/null 2>&1; then
  if [ "${CI:-}" = true ]; then
    echo "crashmail is not installed (apt-get install crashmail)" >&2
    exit 1
  fi
  echo "crashmail is not installed; recipe check skipped" >&2
  exit 77
fi

w=$(mktemp -d "${TMPDIR:-/tmp}/corvane-recipe.XXXXXX") || exit 1
trap 'rm -rf "$w"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# crashmail.prefs: the system 2:450/100 with its uplink 2:450/1, then the
# recipe's lines (the node for the posts and the area's EXPORT line).
setup() {
  rm -rf "$w/sys"
  mkdir -p "$w/sys/inb" "$w/sys/out" "$w/sys/tmp" "$w/sys/pkt" "$w/sys/local" \
    "$w/sys/msg/bad" "$w/sys/msg/netmail" "$w/sys/msg/users"
  cat >"$w/sys/crashmail.prefs" <<EOF
SYSOP "Sysop"
LOGFILE "$w/sys/crashmail.log"
LOGLEVEL 6
DUPEFILE "$w/sys/dupes" 1000
INBOUND "$w/sys/inb"
OUTBOUND "$w/sys/out"
TEMPDIR "$w/sys/tmp"
CREATEPKTDIR "$w/sys/tmp"
PACKETDIR "$w/sys/pkt"
DEFAULTZONE 2
AKA 2:450/100
DOMAIN "fidonet"
NODE 2:450/1 "" "uplinkpw"
NODE 2:450/100.1 "" "postpw"
NETMAIL "NETMAIL" 2:450/100 MSG "$w/sys/msg/netmail"
AREA "BAD" 2:450/100 MSG "$w/sys/msg/bad"
AREA "USERS" 2:450/100 JAM "$w/sys/msg/users/users"
EXPORT 2:450/1 2:450/100.1
EOF
}

post() { # DIRECTORY OPTION...
  dir=$1
  shift
  printf 'Be nice.\n' | "$corvane" "$@" -AUSERS -SRules "$dir" 2>"$w/corvane.err" ||
    fail "corvane $*: $(tail -n 1 "$w/corvane.err")"
}

toss() { # crashmail ARGUMENTS...
  (cd "$w/sys" && TZ=UTC crashmail SETTINGS "$w/sys/crashmail.prefs" "$@") >"$w/crashmail.out" 2>&1 ||
    fail "crashmail $* exited with $?"
}

imported() { grep -q 'Imported messages: *1 ' "$w/sys/crashmail.log"; }
in_bad() { [ -n "$(ls "$w/sys/msg/bad")" ]; }

# 1. The trap.
setup
post "$w/sys/inb" -D2:450/100 -P2:450/100
toss TOSS
in_bad || fail "own node as origin: the echomail did not go to BAD"
grep -q "doesn't receive USERS" "$w/sys/crashmail.log" ||
  fail "own node as origin: no \"doesn't receive USERS\" in the log"

# 2. A secure inbound.
setup
post "$w/sys/inb" -D2:450/100 -P2:450/100.1 -Wpostpw
toss TOSS
imported || fail "secure inbound: not imported: $(cat "$w/sys/crashmail.log")"
in_bad && fail "secure inbound: a message went to BAD"
[ -f "$w/sys/msg/users/users.jhr" ] || fail "secure inbound: no JAM base for USERS"
[ -f "$w/sys/out/01c20001.flo" ] || fail "secure inbound: nothing sent on to the uplink 2:450/1"
setup
post "$w/sys/inb" -D2:450/100 -P2:450/100.1 -Wwrong
toss TOSS
grep -q 'Wrong password' "$w/sys/crashmail.log" || fail "secure inbound: a wrong -W was not refused"
ls "$w/sys/inb" | grep -q '\.bad$' || fail "secure inbound: a wrong -W left no .bad packet"

# 3. A local directory without security checks.
setup
post "$w/sys/local" -D2:450/100 -P2:450/100
toss TOSSDIR "$w/sys/local" NOSECURITY
imported || fail "local directory: not imported: $(cat "$w/sys/crashmail.log")"
in_bad && fail "local directory: a message went to BAD"

[ "$failures" -eq 0 ] || exit 1
echo "own tosser recipes: trap, secure inbound and local directory as the manual says"
