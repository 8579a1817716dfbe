#!/usr/bin/env bash
# Installs the build tools that are missing (Debian packages), when run as root; with
# --package also what making and checking the Debian packages needs; with --test that and the
# tools that the tests run; with --bench what the benchmarks compare against.
#   Usage: scripts/deps.sh [--package|--test|--bench]
# Installing starts and enables no service: a policy-rc.d forbids every start while apt runs,
# and the units that the daemons below enable on install are disabled again afterwards.
set -euo pipefail

# Packages that ship a daemon the tests run by hand, if at all: installed, never enabled.
daemons=(prometheus prometheus-node-exporter)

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
# stat_exporter's gzip.
[ -f /usr/include/zlib.h ] || need+=(zlib1g-dev)
# stat_exporter's TLS (the library the HTTP library's HTTPS is built on), its web
# configuration file (YAML) and its bcrypt checks.
[ -f /usr/include/gnutls/gnutls.h ] || need+=(libgnutls28-dev)
[ -f /usr/include/yaml.h ] || need+=(libyaml-dev)
[ -f /usr/include/crypt.h ] || need+=(libcrypt-dev)
if [ "${1:-}" = "--package" ] || [ "${1:-}" = "--test" ]; then
    # cpack -G DEB: its dependency scan (dpkg-shlibdeps, which needs file); lintian.
    command -v dpkg-shlibdeps >/dev/null || need+=(dpkg-dev)
    command -v file >/dev/null || need+=(file)
    command -v lintian >/dev/null || need+=(lintian)
fi
if [ "${1:-}" = "--bench" ] || [ "${1:-}" = "--test" ]; then
    # The node exporter: bench_scrape measures stat_exporter against it, and a test gives both
    # the same web configuration files.
    command -v prometheus-node-exporter >/dev/null || need+=(prometheus-node-exporter)
fi
if [ "${1:-}" = "--test" ]; then
    # The fuzz targets (clang's libFuzzer).
    command -v clang++ >/dev/null || need+=(clang)
    ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1 ||
        need+=(libclang-rt-dev)
    # The exporter's tests: the Prometheus server and promtool.
    { command -v prometheus && command -v promtool; } >/dev/null || need+=(prometheus)
    # The status board's browser test.
    command -v chromium >/dev/null || need+=(chromium)
    # The packaging tests: page lint, the pages' netcat reporter, the unit check
    # (systemd-analyze), the throw-away root in which the maintainer scripts run.
    command -v mandoc >/dev/null || need+=(mandoc)
    command -v nc >/dev/null || need+=(netcat-openbsd)
    command -v systemd-analyze >/dev/null || need+=(systemd)
    command -v debootstrap >/dev/null || need+=(debootstrap)
    # What a person reads of the printer and the log: the terminal emulator of the tests
    # (tests/common/screen.py), for Debian's own python3.
    [ -x /usr/bin/python3 ] && /usr/bin/python3 -c 'import pyte' 2>/dev/null || need+=(python3-pyte)
    # The exporter's TLS tests: certificates made by openssl, scrapes by curl.
    command -v openssl >/dev/null || need+=(openssl)
    command -v curl >/dev/null || need+=(curl)
    # The network-namespace pair of the tests (tests/support/netns.h).
    command -v ip >/dev/null || [ -x /usr/sbin/ip ] || need+=(iproute2)
fi
[ ${#need[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages: ${need[*]} (install them, e.g. sudo apt-get install ${need[*]})" >&2
    exit 1
fi
echo "installing: ${need[*]}"
export DEBIAN_FRONTEND=noninteractive

# invoke-rc.d and deb-systemd-invoke ask policy-rc.d before starting anything; 101 is "no".
# A policy that was there before (a container's) is put back as it was.
policy=/usr/sbin/policy-rc.d
saved=
if [ -e "$policy" ]; then
    saved=$(mktemp)
    cp -p "$policy" "$saved"
fi
restore_policy() {
    if [ -n "$saved" ]; then mv -f "$saved" "$policy"; else rm -f "$policy"; fi
}
trap restore_policy EXIT
printf '#!/bin/sh\n# scripts/deps.sh is installing packages: no service starts.\nexit 101\n' >"$policy"
chmod 755 "$policy"

apt-get update -qq
apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null

# Disable what the daemons' maintainer scripts enabled: systemctl works on the links without
# a running systemd too, and the SysV links go with them; their upgrades keep the choice.
# Without systemctl the links are deb-systemd-helper's, and it is asked as dpkg would.
for pkg in "${need[@]}"; do
    for daemon in "${daemons[@]}"; do
        [ "$pkg" = "$daemon" ] || continue
        dpkg -L "$pkg" | grep -E '^(/usr)?/lib/systemd/system/[^/@]+\.(service|socket|timer|path)$' |
            while read -r unit; do
                if command -v systemctl >/dev/null; then
                    systemctl disable --quiet "${unit##*/}" >/dev/null 2>&1 || true
                else
                    DPKG_MAINTSCRIPT_PACKAGE=$pkg deb-systemd-helper disable "${unit##*/}" >/dev/null 2>&1 || true
                fi
            done
    done
done
