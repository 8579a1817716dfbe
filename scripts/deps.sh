#!/usr/bin/env bash
# Installs the build tools that are missing (Debian packages), when run as root; with --test
# also the tools that the tests run.   Usage: scripts/deps.sh [--test]
set -euo pipefail

need=()
command -v cmake >/dev/null || need+=(cmake)
command -v ninja >/dev/null || need+=(ninja-build)
command -v g++ >/dev/null || need+=(g++)
command -v pkg-config >/dev/null || need+=(pkgconf)
[ -f /usr/include/gtest/gtest.h ] || need+=(libgtest-dev)
[ -f /usr/include/gmock/gmock.h ] || need+=(libgmock-dev)
[ -f /usr/include/benchmark/benchmark.h ] || need+=(libbenchmark-dev)
# stat_exporter's HTTP library.
[ -f /usr/include/microhttpd.h ] || need+=(libmicrohttpd-dev)
# stat_exporter's gzip, and the node exporter that its benchmark measures it against.
[ -f /usr/include/zlib.h ] || need+=(zlib1g-dev)
command -v prometheus-node-exporter >/dev/null || need+=(prometheus-node-exporter)
if [ "${1:-}" = "--test" ]; then
    # The fuzz targets (clang's libFuzzer).
    command -v clang++ >/dev/null || need+=(clang)
    ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1 ||
        need+=(libclang-rt-dev)
    # The exporter's tests: the Prometheus server and promtool.
    { command -v prometheus && command -v promtool; } >/dev/null || need+=(prometheus)
    # The status board's browser test.
    command -v chromium >/dev/null || need+=(chromium)
    # The packaging tests: page lint, the pages' netcat reporter, cpack -G DEB with its
    # dependency scan (dpkg-shlibdeps, file), the unit check (systemd-analyze).
    command -v mandoc >/dev/null || need+=(mandoc)
    command -v nc >/dev/null || need+=(netcat-openbsd)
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
