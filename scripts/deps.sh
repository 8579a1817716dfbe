#!/usr/bin/env bash
# Installs the build and test tools that are missing (Debian packages), when run as root.
set -euo pipefail

need=()
command -v cmake >/dev/null || need+=(cmake)
command -v ninja >/dev/null || need+=(ninja-build)
command -v g++ >/dev/null || need+=(g++)
[ -f /usr/include/gtest/gtest.h ] || need+=(libgtest-dev)
[ -f /usr/include/gmock/gmock.h ] || need+=(libgmock-dev)
[ -f /usr/include/benchmark/benchmark.h ] || need+=(libbenchmark-dev)
# stat_exporter: its HTTP library (found through pkg-config), the Prometheus server and
# promtool that its tests run, and mandoc for the check of its manual page.
command -v pkg-config >/dev/null || need+=(pkgconf)
[ -f /usr/include/microhttpd.h ] || need+=(libmicrohttpd-dev)
command -v prometheus >/dev/null && command -v promtool >/dev/null || need+=(prometheus)
command -v mandoc >/dev/null || need+=(mandoc)
if [ "${1:-}" = "--with-fuzzer" ]; then
    command -v clang++ >/dev/null || need+=(clang)
    ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1 ||
        need+=(libclang-rt-dev)
fi
if [ "${1:-}" = "--with-fuzzer" ]; then
    # The packaging tests: page lint, the pages' netcat reporter, pkg-config consumer, cpack
    # -G DEB with its dependency scan (dpkg-shlibdeps, file), the unit check (systemd-analyze).
    command -v mandoc >/dev/null || need+=(mandoc)
    command -v nc >/dev/null || need+=(netcat-openbsd)
    command -v pkg-config >/dev/null || need+=(pkgconf)
    command -v dpkg-shlibdeps >/dev/null || need+=(dpkg-dev)
    command -v file >/dev/null || need+=(file)
    command -v systemd-analyze >/dev/null || need+=(systemd)
fi
[ ${#need[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages: ${need[*]} (install them, e.g. sudo apt-get install ${need[*]})" >&2
    exit 1
fi
echo "installing: ${need[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
