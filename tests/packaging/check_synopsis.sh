#!/usr/bin/env bash
# check_synopsis.sh PROGRAM PAGE
# Runs PROGRAM with no arguments and compares the command line of its usage text with the
# SYNOPSIS of PAGE as mandoc renders it. Both are reduced to words alone: the usage line
# loses "Usage:", the directory of the program name and any parenthesised note; a default
# that the usage text states (a number in such a note, or on a line of its own) must appear
# in the page's DESCRIPTION. The program must end with status 254.
set -u
program=$1
page=$2

usage=$("$program" </dev/null 2>&1)
rc=$?
[ $rc -eq 254 ] || { echo "$program with no arguments: status $rc, not 254"; exit 1; }
first=$(printf '%s\n' "$usage" | head -n 1)
case $first in
Usage:*) ;;
*) echo "no usage line: $first"; exit 1 ;;
esac
words() { tr -s ' \t\n' '   ' | sed 's/^ //; s/ $//'; }
from_usage=$(printf '%s\n' "$first" | sed 's/^Usage: *//; s/([^)]*)//g; s/ *\]/]/g' | words)
name=${from_usage%% *}
from_usage="${name##*/}${from_usage#"$name"}"

rendered=$(mandoc -T ascii "$page" 2>/dev/null | sed 's/.\x08//g') || { echo "mandoc failed on $page"; exit 1; }
section() { printf '%s\n' "$rendered" | awk -v want="$1" '/^[A-Z]/ { on = ($0 == want); next } on'; }
from_page=$(section SYNOPSIS | words)

status=0
if [ "$from_usage" != "$from_page" ]; then
    echo "usage:    $from_usage"
    echo "SYNOPSIS: $from_page"
    status=1
fi
# The defaults that the usage text states, each a number: "(5001 default)", "port - 5001 default".
for number in $(printf '%s\n' "$usage" | grep -o '[0-9][0-9]* default' | cut -d' ' -f1); do
    section DESCRIPTION | grep -qw "$number" || { echo "default $number not in the DESCRIPTION"; status=1; }
done
[ $status -eq 0 ] && echo "matches: $from_page"
exit $status
