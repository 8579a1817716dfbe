#!/usr/bin/env bash
# deb_build.sh BUILD-DIR OUT-DIR VERSION
# Builds the Debian package of the build with cpack into OUT-DIR (emptied first), checks its
# control fields, maintainer scripts and contents, and unpacks it into OUT-DIR/root, where
# the package's programs are then run by the next test.
set -euo pipefail
build=$1
out=$2
version=$3
fail() { echo "FAIL: $*"; exit 1; }

rm -rf "$out"
mkdir -p "$out"
(cd "$out" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$out") >"$out/cpack.log" 2>&1 ||
    { cat "$out/cpack.log"; fail "cpack"; }
deb=$out/brellix_${version}_$(dpkg --print-architecture).deb
[ -f "$deb" ] || { ls "$out"; fail "no package $deb"; }

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = brellix ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version)"
depends=$(field Depends)
# dpkg-shlibdeps lists the libraries the programs link (the C library); the maintainer
# scripts need adduser.
grep -q 'libc6 (>= ' <<<"$depends" || fail "Depends lacks a versioned libc6: $depends"
grep -qw adduser <<<"$depends" || fail "Depends lacks adduser: $depends"
echo "Depends: $depends"

# Maintainer scripts: postinst and postrm, for the system user alone.
dpkg-deb -e "$deb" "$out/control"
for script in postinst postrm; do
    [ -x "$out/control/$script" ] || fail "no executable $script"
    sh -n "$out/control/$script" || fail "$script does not parse"
done
for script in preinst prerm config; do
    [ ! -e "$out/control/$script" ] || fail "unexpected maintainer script $script"
done
grep -q 'adduser --system' "$out/control/postinst" || fail "postinst adds no system user"
grep -q 'purge' "$out/control/postrm" || fail "postrm does not act on purge"

dpkg-deb -c "$deb" >"$out/contents"
expected=(
    ./usr/sbin/Brellix ./usr/bin/Morventil ./usr/libexec/brellix/client
    ./usr/share/man/man8/Brellix.8 ./usr/share/man/man1/Morventil.1 ./usr/share/man/man1/client.1
    ./usr/share/man/man5/stat_table.5 ./usr/share/man/man3/dovik_update.3
    ./usr/share/man/man3/strprim.3 ./usr/lib/libstrprim.a ./usr/lib/libdovik_update.a
    ./usr/include/strprim.h ./usr/include/dovik/dovik.h ./usr/include/dovik/update.h
    ./usr/lib/cmake/brellix/brellix-config.cmake ./usr/lib/pkgconfig/strprim.pc
    ./usr/lib/pkgconfig/dovik_update.pc ./usr/lib/systemd/system/brellix.service
)
for path in "${expected[@]}"; do
    grep -q " $path\$" "$out/contents" || fail "not in the package: $path"
done
for path in ./usr/sbin/Brellix ./usr/bin/Morventil ./usr/libexec/brellix/client; do
    grep -q "^-rwxr-xr-x root/root .* $path\$" "$out/contents" || fail "$path is not root's and executable"
done
! grep -Eq ' \./usr/(bin|sbin)/client$|test|bench|engine|harness' "$out/contents" ||
    fail "the package holds what it must not: $(grep -E ' \./usr/(bin|sbin)/client$|test|bench|engine|harness' "$out/contents")"

dpkg-deb -x "$deb" "$out/root"
# The unit starts the server where the package put it and names pages that it ships.
unit=$out/root/usr/lib/systemd/system/brellix.service
exec_start=$(sed -n 's/^ExecStart=\([^ ]*\).*/\1/p' "$unit")
[ -x "$out/root$exec_start" ] || fail "the unit starts $exec_start, not in the package"
for ref in $(sed -n 's/^Documentation=//p' "$unit"); do
    page=$(sed 's/^man:\(.*\)(\(.*\))$/man\2\/\1.\2/' <<<"$ref")
    [ -f "$out/root/usr/share/man/$page" ] || fail "the unit names $ref, not in the package"
done
echo "package $deb built, checked and unpacked"
