#!/usr/bin/env bash
# deb_build.sh SOURCE-DIR OUT-DIR VERSION
# Makes the Debian packages as the README does: a tree configured with the prefix /usr in
# OUT-DIR/tree, built, then cpack into OUT-DIR (emptied first). Checks their control fields,
# maintainer scripts, conffiles and contents, and unpacks both into OUT-DIR/root, where the
# next tests run the programs. Also makes OUT-DIR/next: the same packages with the Debian
# revision bumped, which the lifecycle test upgrades to.
set -euo pipefail
src=$1
out=$2
version=$3
fail() { echo "FAIL: $*"; exit 1; }

rm -rf "$out"
mkdir -p "$out"
tree=$out/tree
{
    cmake -S "$src" -B "$tree" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
        -DBUILD_TESTS=OFF -DBUILD_BENCHMARKS=OFF &&
        cmake --build "$tree"
} >"$out/build.log" 2>&1 || { tail -n 50 "$out/build.log"; fail "the package tree does not build"; }
cpack --config "$tree/CPackConfig.cmake" -B "$out" >"$out/cpack.log" 2>&1 ||
    { cat "$out/cpack.log"; fail "cpack"; }
cpack --config "$tree/CPackConfig.cmake" -B "$out/next" -D CPACK_DEBIAN_PACKAGE_RELEASE=2 \
    >"$out/cpack-next.log" 2>&1 || { cat "$out/cpack-next.log"; fail "cpack of the next revision"; }

arch=$(dpkg --print-architecture)
deb=$out/brellix_${version}-1_$arch.deb
dev=$out/brellix-dev_${version}-1_$arch.deb
for f in "$deb" "$dev" \
    "$out/next/brellix_${version}-2_$arch.deb" "$out/next/brellix-dev_${version}-2_$arch.deb"; do
    [ -f "$f" ] || { ls -R "$out"; fail "no package $f"; }
done
# Only those: what cpack makes by default is what lintian_clean.sh checks.
made=$(find "$out" -maxdepth 1 -name '*.*deb' -printf '%f\n' | sort | tr '\n' ' ')
[ "$made" = "${dev##*/} ${deb##*/} " ] || fail "cpack made other packages: $made"

field() { dpkg-deb -f "$1" "$2"; }
for pair in "$deb:brellix" "$dev:brellix-dev"; do
    [ "$(field "${pair%%:*}" Package)" = "${pair#*:}" ] || fail "Package: $(field "${pair%%:*}" Package)"
    [ "$(field "${pair%%:*}" Version)" = "$version-1" ] || fail "Version: $(field "${pair%%:*}" Version)"
    maintainer=$(field "${pair%%:*}" Maintainer)
    if ! grep -Eq '^[^<]+ <[^@ ]+@[^@ ]+\.[a-z]+>$' <<<"$maintainer" || grep -q localhost <<<"$maintainer"; then
        fail "Maintainer: $maintainer"
    fi
done
depends=$(field "$deb" Depends)
# dpkg-shlibdeps lists the libraries the programs link (the C library, libmicrohttpd and
# libyaml for the exporter); the maintainer scripts need adduser and Debian's systemd helpers.
for want in 'libc6 (>= ' libmicrohttpd12 libyaml-0-2 adduser init-system-helpers; do
    grep -qF "$want" <<<"$depends" || fail "Depends lacks $want: $depends"
done
echo "Depends: $depends"

# Maintainer scripts of brellix: postinst, prerm, postrm; brellix-dev has none.
dpkg-deb -e "$deb" "$out/control"
for script in postinst prerm postrm; do
    [ -x "$out/control/$script" ] || fail "no executable $script"
    sh -n "$out/control/$script" || fail "$script does not parse"
done
[ ! -e "$out/control/preinst" ] || fail "unexpected preinst"
[ "$(sort "$out/control/conffiles")" = "$(printf '/etc/brellix/allow.example\n/etc/brellix/report/example.conf\n/etc/default/brellix')" ] ||
    fail "conffiles: $(cat "$out/control/conffiles")"
dpkg-deb -e "$dev" "$out/control-dev"
for file in "$out/control-dev"/*; do
    case ${file##*/} in control | md5sums) ;; *) fail "brellix-dev has ${file##*/}" ;; esac
done

dpkg-deb -c "$deb" | awk '{ print $6 }' | sed 's|^\./|/|' >"$out/contents"
dpkg-deb -c "$dev" | awk '{ print $6 }' | sed 's|^\./|/|' >"$out/contents-dev"
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
runtime=(
    /usr/sbin/Brellix /usr/bin/Morventil /usr/bin/stat_exporter /usr/libexec/brellix/client
    /usr/share/man/man8/Brellix.8.gz /usr/share/man/man1/Morventil.1.gz /usr/share/man/man1/client.1.gz
    /usr/share/man/man1/stat_exporter.1.gz /usr/share/man/man5/stat_table.5.gz
    /usr/lib/systemd/system/brellix.socket /usr/lib/systemd/system/brellix.service
    /usr/lib/systemd/system/brellix-report@.service
    /etc/default/brellix /etc/brellix/report/example.conf
    /usr/share/doc/brellix/copyright /usr/share/doc/brellix/changelog.Debian.gz
)
development=(
    "/usr/lib/$multiarch/libstrprim.a" "/usr/lib/$multiarch/libdovik_update.a"
    /usr/include/strprim.h /usr/include/dovik/dovik.h /usr/include/dovik/update.h
    "/usr/lib/$multiarch/cmake/brellix/brellix-config.cmake"
    "/usr/lib/$multiarch/pkgconfig/strprim.pc" "/usr/lib/$multiarch/pkgconfig/dovik_update.pc"
    /usr/share/man/man3/dovik_update.3.gz /usr/share/man/man3/strprim.3.gz
    /usr/share/doc/brellix-dev/copyright /usr/share/doc/brellix-dev/changelog.Debian.gz
)
for path in "${runtime[@]}"; do grep -qxF "$path" "$out/contents" || fail "not in brellix: $path"; done
for path in "${development[@]}"; do grep -qxF "$path" "$out/contents-dev" || fail "not in brellix-dev: $path"; done
# Each file in one package only: no headers or archives in brellix, no programs in -dev.
! grep -Eq '\.(a|h|pc|cmake|3\.gz)$' "$out/contents" || fail "brellix holds development files"
! grep -Eq '/(s?bin|libexec|systemd)/' "$out/contents-dev" || fail "brellix-dev holds programs or units"
! grep -Eq '/(bin|sbin)/client$|test|bench|engine|harness|/man/.*[0-9]$' "$out/contents" "$out/contents-dev" ||
    fail "a package holds what it must not: $(grep -E '/(bin|sbin)/client$|test|bench|engine|harness|/man/.*[0-9]$' "$out/contents" "$out/contents-dev")"
dpkg-deb -c "$deb" | grep -E ' \./usr/(s?bin|libexec/brellix)/[^/]+$' | grep -v '^-rwxr-xr-x root/root ' &&
    fail "a program is not root's and executable"

rm -rf "$out/root"
dpkg-deb -x "$deb" "$out/root"
dpkg-deb -x "$dev" "$out/root"
# The programs are stripped.
for program in /usr/sbin/Brellix /usr/bin/Morventil /usr/bin/stat_exporter /usr/libexec/brellix/client; do
    description=$(file -b "$out/root$program")
    grep -q ', stripped' <<<"$description" || fail "$program is not stripped: $description"
done
# The units start what the package holds, read the files it ships, and name its pages.
units=$out/root/usr/lib/systemd/system
for unit in "$units"/*; do
    # The program: the first word, or what a /bin/sh -c '...' script ends with exec of.
    # shellcheck disable=SC2013 # one word per line
    for program in $(sed -n -e "s/^ExecStart=\/bin\/sh -c '.*exec \([^ ]*\) .*/\1/p;t" \
        -e 's/^ExecStart=\([^ ]*\).*/\1/p' "$unit"); do
        [ -x "$out/root$program" ] || fail "${unit##*/} starts $program, not in the package"
    done
    # shellcheck disable=SC2013 # Documentation= lists words
    for ref in $(sed -n 's/^Documentation=//p' "$unit"); do
        page=$(sed 's/^man:\(.*\)(\(.*\))$/man\2\/\1.\2.gz/' <<<"$ref")
        [ -f "$out/root/usr/share/man/$page" ] || fail "${unit##*/} names $ref, not in the package"
    done
done
grep -qx 'EnvironmentFile=-/etc/default/brellix' "$units/brellix.service" || fail "brellix.service reads no /etc/default/brellix"
grep -qx 'EnvironmentFile=/etc/brellix/report/%i.conf' "$units/brellix-report@.service" ||
    fail "brellix-report@.service reads no /etc/brellix/report/%i.conf"
# The pages are their sources, compressed without a name or time stamp.
for pair in man8/Brellix.8:server/Brellix.8 man1/client.1:client/client.1 \
    man1/stat_exporter.1:exporter/stat_exporter.1 man3/strprim.3:strings/strprim.3; do
    cmp -s <(gzip -dc "$out/root/usr/share/man/${pair%%:*}.gz") "$src/${pair#*:}" ||
        fail "${pair%%:*}.gz differs from ${pair#*:}"
    [ "$(od -An -tu4 -j4 -N4 "$out/root/usr/share/man/${pair%%:*}.gz" | tr -d ' ')" = 0 ] ||
        fail "${pair%%:*}.gz has a time stamp"
done
# The Debian changelog's latest entry is the package's version.
top=$(gzip -dc "$out/root/usr/share/doc/brellix/changelog.Debian.gz" | head -n 1)
[ "$top" = "brellix ($version-1) unstable; urgency=medium" ] || fail "changelog's latest entry: $top"
echo "packages $deb and $dev built, checked and unpacked"
