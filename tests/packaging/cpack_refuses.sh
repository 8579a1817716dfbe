#!/usr/bin/env bash
# cpack_refuses.sh PACKAGE-TREE OTHER-TREE
# cpack must fail, and say why, rather than make a wrong package quietly: run where
# dpkg-shlibdeps is missing (PACKAGE-TREE, configured for /usr, with a PATH that holds every
# other tool it uses), and on a tree configured for another prefix (OTHER-TREE).
set -uo pipefail
package_tree=$1
other_tree=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cpack=$(command -v cpack)
mkdir "$tmp/bin"
for tool in sh file objcopy readelf strip dpkg gzip xz; do
    path=$(command -v "$tool") && ln -s "$path" "$tmp/bin/$tool"
done

status=0
expect_refusal() {  # expect_refusal WHAT MESSAGE-PATTERN COMMAND...
    local what=$1 pattern=$2
    shift 2
    out=$("$@" 2>&1)
    rc=$?
    if [ $rc -eq 0 ]; then
        echo "FAIL: cpack $what: status 0"
        status=1
    elif ! grep -q "$pattern" <<<"$out"; then
        echo "FAIL: cpack $what: status $rc without saying why:"
        echo "$out"
        status=1
    else
        echo "refused, $what: $(grep -m1 "$pattern" <<<"$out")"
    fi
    ls "$tmp"/out/*.deb >/dev/null 2>&1 && { echo "FAIL: cpack $what left a package"; status=1; }
    rm -rf "$tmp/out"
}
expect_refusal "without dpkg-shlibdeps" "dpkg-shlibdeps not found" \
    env PATH="$tmp/bin" "$cpack" --config "$package_tree/CPackConfig.cmake" -B "$tmp/out"
expect_refusal "on a tree for another prefix" "configured with -DCMAKE_INSTALL_PREFIX=/usr" \
    "$cpack" --config "$other_tree/CPackConfig.cmake" -B "$tmp/out"
exit $status
