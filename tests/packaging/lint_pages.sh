#!/usr/bin/env bash
# lint_pages.sh SOURCE-DIR PAGE...
# Lints every manual page of the tree (every *.[1-8] file outside .git and build trees) with
# `mandoc -T lint -W warning`: a page passes only when mandoc says nothing at all. The pages
# named on the command line must be among them, so that the glob can never pass on nothing.
set -u
src=$1
shift
# A build tree is any directory with a CMakeCache.txt; a package build there holds copies.
mapfile -t pages < <(cd "$src" && find . -name .git -prune -o -type d -exec test -e '{}/CMakeCache.txt' ';' -prune \
    -o -type f -name '*.[1-8]' -print | sed 's|^\./||' | sort)
status=0
for want in "$@"; do
    printf '%s\n' "${pages[@]}" | grep -qxF "$want" || { echo "missing page: $want"; status=1; }
done
for page in "${pages[@]}"; do
    out=$(mandoc -T lint -W warning "$src/$page" 2>&1)
    rc=$?
    if [ -n "$out" ] || [ $rc -ne 0 ]; then
        echo "$page (mandoc status $rc):"
        echo "$out"
        status=1
    else
        echo "clean: $page"
    fi
done
exit $status
