#!/usr/bin/env bash
# lintian_clean.sh OUT-DIR VERSION
# Runs lintian on every package that deb_build.sh made (OUT-DIR/*.deb and *.ddeb, the packages
# of the next revision aside): it must report no error and no warning (an override in the
# package needs a reason written beside it, which is checked here too). Exits 77 (skipped)
# where lintian is missing; under CI=true that is a failure.
set -uo pipefail
out=$1
version=$2
if ! command -v lintian >/dev/null; then
    [ "${CI:-}" = true ] && { echo "FAIL (CI): lintian not found"; exit 1; }
    echo "skipped: lintian not found (scripts/deps.sh --test installs it)"
    exit 77
fi
arch=$(dpkg --print-architecture)
status=0
shopt -s nullglob
packages=("$out"/*_"${version}"-1_"$arch".deb "$out"/*_"${version}"-1_"$arch".ddeb)
[ ${#packages[@]} -ge 2 ] || { echo "FAIL: fewer than two packages in $out"; exit 1; }
for deb in "${packages[@]}"; do
    pkg=${deb##*/}
    pkg=${pkg%%_*}
    report=$(lintian --fail-on error,warning --tag-display-limit 0 "$deb" 2>&1)
    rc=$?
    if [ "$rc" -ne 0 ] || grep -q '^[EW]: ' <<<"$report"; then
        echo "$pkg: lintian status $rc"
        echo "$report"
        status=1
    else
        echo "clean: $pkg"
    fi
    # Every override line follows a comment that gives its reason.
    overrides=$(dpkg-deb --fsys-tarfile "$deb" | tar -xOf - "./usr/share/lintian/overrides/$pkg" 2>/dev/null) ||
        overrides=
    awk -v pkg="$pkg" '/^#/ { reason = 1; next } /^$/ { reason = 0; next }
        !reason { print pkg ": override without a reason: " $0; bad = 1 } END { exit bad }' <<<"$overrides" ||
        status=1
done
exit $status
