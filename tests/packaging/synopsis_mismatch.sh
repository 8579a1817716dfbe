#!/usr/bin/env bash
# synopsis_mismatch.sh CHECK PROGRAM PAGE
# Shows that the synopsis check fails on pages that differ from the usage text: an option
# made optional or required, one dropped, two swapped, a value renamed, the default removed.
set -u
check=$1
program=$2
page=$3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

mutations=(
    's/^\.Op Fl p Ar port$/.Fl p Ar port/'
    's/^\.Fl k Ar shmkey$/.Op Fl k Ar shmkey/'
    '/^\.Op Fl p Ar port$/d'
    's/^\.Fl k Ar shmkey$/.Fl p Ar port/; t; s/^\.Op Fl p Ar port$/.Op Fl k Ar shmkey/'
    's/^\.Fl k Ar shmkey$/.Fl k Ar key/'
    's/5001/5002/g'
)
status=0
"$check" "$program" "$page" >/dev/null || { echo "the check fails on the page itself"; exit 1; }
for m in "${mutations[@]}"; do
    sed "$m" "$page" >"$tmp/page.8"
    if cmp -s "$page" "$tmp/page.8"; then
        echo "mutation changed nothing: $m"
        status=1
    elif "$check" "$program" "$tmp/page.8" >/dev/null; then
        echo "not detected: $m"
        status=1
    else
        echo "detected: $m"
    fi
done
exit $status
