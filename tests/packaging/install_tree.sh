#!/usr/bin/env bash
# install_tree.sh BUILD-DIR SOURCE-DIR VERSION
# Installs the build into a temporary prefix, checks that every piece is there and nothing of
# the tests, benchmarks or in-memory engine, then builds and runs the consumer program twice
# against that prefix: as an out-of-tree CMake project (find_package) and with pkg-config.
set -euo pipefail
build=$1
src=$2
version=$3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
prefix=$tmp/prefix
fail() { echo "FAIL: $*"; exit 1; }

cmake --install "$build" --prefix "$prefix" >"$tmp/install.log" || { cat "$tmp/install.log"; fail "install"; }

executables=(sbin/Brellix bin/Morventil bin/stat_exporter libexec/brellix/client)
files=(
    share/man/man8/Brellix.8.gz share/man/man1/Morventil.1.gz share/man/man1/client.1.gz
    share/man/man1/stat_exporter.1.gz share/man/man5/stat_table.5.gz
    share/man/man3/dovik_update.3.gz share/man/man3/strprim.3.gz
    lib/libstrprim.a lib/libdovik_update.a
    include/strprim.h include/dovik/dovik.h include/dovik/update.h
    lib/cmake/brellix/brellix-config.cmake lib/cmake/brellix/brellix-config-version.cmake
    lib/cmake/brellix/brellix-targets.cmake
    lib/pkgconfig/strprim.pc lib/pkgconfig/dovik_update.pc
    lib/systemd/system/brellix.socket lib/systemd/system/brellix.service
    lib/systemd/system/brellix-report@.service etc/default/brellix etc/brellix/report/example.conf
)
for f in "${executables[@]}"; do [ -x "$prefix/$f" ] || fail "not installed or not executable: $f"; done
for f in "${files[@]}"; do [ -f "$prefix/$f" ] || fail "not installed: $f"; done
# The reporter's generic name stays off the default PATH.
for dir in bin sbin; do [ ! -e "$prefix/$dir/client" ] || fail "client installed in $dir"; done
# The pages are their sources, compressed.
for pair in man8/Brellix.8:server/Brellix.8 man1/Morventil.1:printer/Morventil.1 \
    man1/client.1:client/client.1 man1/stat_exporter.1:exporter/stat_exporter.1 \
    man5/stat_table.5:common/stat_table.5 man3/dovik_update.3:isam/dovik_update.3 \
    man3/strprim.3:strings/strprim.3; do
    cmp -s <(gzip -dc "$prefix/share/man/${pair%%:*}.gz") "$src/${pair#*:}" ||
        fail "${pair%%:*}.gz differs from ${pair#*:}"
done
# Neither tests, benchmarks, the engine nor the harness.
stray=$(cd "$prefix" && find . -type f \( -name '*test*' -o -name 'bench*' -o -name '*engine*' \
    -o -name 'memory_*' -o -name '*harness*' -o -name 'libstat_table*' -o -name '*.o' \) -print)
[ -z "$stray" ] || fail "installed, but not to be: $stray"

# The archives: the nine primitives' objects in one, the update alone in the other.
[ "$(ar t "$prefix/lib/libstrprim.a" | wc -l)" -eq 9 ] || fail "libstrprim.a does not hold nine objects"
[ "$(ar t "$prefix/lib/libdovik_update.a" | wc -l)" -eq 1 ] || fail "libdovik_update.a does not hold one object"
defined=$(nm --defined-only --extern-only --format=posix "$prefix/lib/libdovik_update.a" | awk 'NF > 1 { print $1 }')
[ "$defined" = dovik_update ] || fail "libdovik_update.a defines: $defined"
primitives=$(nm --defined-only --extern-only --format=posix "$prefix/lib/libstrprim.a")
for fn in strmov strend strxmov strmake strnmov strappend bmove_upp strinstr _ZN7strprim6strstrEPKcS1_; do
    grep -q "^$fn T" <<<"$primitives" || fail "libstrprim.a lacks $fn"
done

# pkg-config finds both at the temporary prefix, with the project's version.
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
for pc in strprim dovik_update; do
    [ "$(pkg-config --modversion $pc)" = "$version" ] || fail "$pc version $(pkg-config --modversion $pc)"
done
c++ -std=c++17 -Wall -Wextra -Werror -o "$tmp/consumer-pc" "$src/tests/packaging/consumer/consumer.cpp" \
    $(pkg-config --cflags --libs dovik_update strprim) || fail "pkg-config consumer does not build"
"$tmp/consumer-pc" || fail "pkg-config consumer"

# An out-of-tree CMake project finds the package under the prefix alone.
cmake -S "$src/tests/packaging/consumer" -B "$tmp/consumer-build" -DCMAKE_PREFIX_PATH="$prefix" \
    -DEXPECTED_VERSION="$version" -DCMAKE_CXX_FLAGS="-Wall -Wextra -Werror" >"$tmp/consumer.log" 2>&1 ||
    { cat "$tmp/consumer.log"; fail "find_package consumer does not configure"; }
cmake --build "$tmp/consumer-build" >>"$tmp/consumer.log" 2>&1 ||
    { cat "$tmp/consumer.log"; fail "find_package consumer does not build"; }
"$tmp/consumer-build/consumer" || fail "find_package consumer"
echo "install tree complete; both consumers ran"
