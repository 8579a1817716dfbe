#!/usr/bin/env bash
# demo_test.sh SOURCE-DIR BUILD-DIR
# The demo never touches a table it did not make: given a key that has a segment it refuses
# and leaves the segment; run on a key and port of its own choosing it shows its reporters
# and removes its own segment, while another segment stays as it was.
set -uo pipefail
src=$1
build=$2
tmp=$(mktemp -d)
foreign=
# shellcheck disable=SC2317 # run by the trap
cleanup() {
    [ -n "$foreign" ] && ipcrm -m "$foreign" 2>/dev/null
    rm -rf "$tmp"
}
trap cleanup EXIT
status=0
fail() { echo "FAIL: $*"; status=1; }
key_of() { ipcs -m | awk -v id="$1" '$2 == id { print $1 }'; }
exists() { ipcs -m | awk -v id="$1" '$2 == id { found = 1 } END { exit !found }'; }

# Another program's segment, with a key of its own.
foreign=$(ipcmk -M 4096 | grep -o '[0-9]*$')
[ -n "$foreign" ] || { echo "FAIL: ipcmk made no segment"; exit 1; }
foreign_key=$(key_of "$foreign")

DEMO_BUILD_DIR=$build bash "$src/scripts/demo.sh" "$((foreign_key))" >"$tmp/refused.log" 2>&1 &&
    fail "the demo ran on key $((foreign_key)), which has a segment"
grep -q 'has a segment already' "$tmp/refused.log" || fail "the refusal does not say why: $(cat "$tmp/refused.log")"
exists "$foreign" || fail "the refused demo removed segment $foreign"

DEMO_BUILD_DIR=$build timeout 120 bash "$src/scripts/demo.sh" >"$tmp/demo.log" 2>&1 ||
    { cat "$tmp/demo.log"; fail "the demo failed"; }
key=$(sed -n 's/^--- server: Brellix -k \([0-9]*\) -p [0-9]*.*/\1/p' "$tmp/demo.log")
[ -n "$key" ] || fail "the demo named no key"
for stat in cpu mem disk; do
    grep -q "^$stat " "$tmp/demo.log" || fail "the printer never showed $stat"
done
ipcs -m | awk -v k="$(printf '0x%08x' "${key:-0}")" 'tolower($1) == k { found = 1 } END { exit !found }' &&
    fail "the demo left its segment of key $key"
exists "$foreign" || fail "the demo removed segment $foreign, which it did not make"
[ $status -eq 0 ] && echo "the demo kept to its own key $key and removed its segment"
exit $status
