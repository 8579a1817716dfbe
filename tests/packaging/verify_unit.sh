#!/usr/bin/env bash
# verify_unit.sh BUILD-DIR SOURCE-DIR
# Installs the build's runtime component into a temporary prefix and verifies the units as
# installed there with `systemd-analyze verify`: brellix.socket, brellix.service and an
# instance of brellix-report@.service with the shipped example settings. Each must pass and
# say nothing (a directive it cannot parse is only a message, with status 0); a unit with an
# unknown directive must not. The units must name the programs and files of that prefix, and
# keep the settings that the service's safety and the table's life depend on; the server's
# start passes the rights file only where it exists and leaves the server the main process.
# Every file of the source tree named *.service or *.socket verifies as it stands (templates
# are named *.in). Exits 77 (skipped) where systemd-analyze is missing or cannot run; under
# CI=true that is a failure instead.
set -u
build=$1
src=$(cd "$2" && pwd)
skip() {
    if [ "${CI:-}" = true ]; then echo "FAIL (CI): $*"; exit 1; fi
    echo "skipped: $*"
    exit 77
}
command -v systemd-analyze >/dev/null || skip "systemd-analyze not found (scripts/deps.sh --test installs it)"
# Tried, not guessed: a root without /proc or a machine id may have the program and no use of it.
probe=$(mktemp -d)
printf '[Service]\nExecStart=/bin/true\n' >"$probe/probe.service"
probe_out=$(systemd-analyze verify --man=no "$probe/probe.service" 2>&1) ||
    { rm -rf "$probe"; skip "systemd-analyze verify cannot run here: $(head -n 1 <<<"$probe_out")"; }
rm -rf "$probe"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
prefix=$tmp/prefix
status=0
fail() { echo "FAIL: $*"; status=1; }

cmake --install "$build" --prefix "$prefix" --component runtime >"$tmp/install.log" 2>&1 ||
    { cat "$tmp/install.log"; echo "FAIL: install"; exit 1; }
units=$prefix/lib/systemd/system
socket=$units/brellix.socket
service=$units/brellix.service
report=$units/brellix-report@.service
for f in "$socket" "$service" "$report" "$prefix/etc/default/brellix" "$prefix/etc/brellix/report/example.conf" \
    "$prefix/etc/brellix/allow.example"; do
    [ -f "$f" ] || { echo "FAIL: not installed: ${f#"$prefix"/}"; exit 1; }
done

verify() {  # verify UNIT...: status 0 and no message
    local out rc
    out=$(cd "$units" && systemd-analyze verify --man=no "$@" 2>&1)
    rc=$?
    if [ $rc -eq 0 ] && [ -z "$out" ]; then return 0; fi
    echo "systemd-analyze verify $* (status $rc): $out"
    return 1
}
verify "$socket" "$service" || fail "brellix.socket, brellix.service"
verify "$units/brellix-report@example.service" || fail "brellix-report@example.service"
cp "$service" "$tmp/brellix.service"
sed -i 's/^TasksMax=.*/&\nTasksMaximum=4160/' "$tmp/brellix.service"
verify "$tmp/brellix.service" >/dev/null && fail "a unit with an unknown directive verifies"

# Every unit file of the source tree as it stands, outside build trees.
while IFS= read -r -d '' f; do
    verify "$f" || fail "${f#"$src"/} does not verify as it stands (a template is named .in)"
done < <(find "$src" \( -name .git -o -name 'build*' -o -name _CPack_Packages \) -prune -o \
    -type f \( -name '*.service' -o -name '*.socket' \) -print0)

# The paths are those of the prefix installed to, with no placeholder left.
grep -n '@[A-Z]*@' "$units"/* && fail "a placeholder is left"
allow=$prefix/etc/brellix/allow
# shellcheck disable=SC2016 # the unit's text, dollars and all
grep -qxF 'ExecStart=/bin/sh -c '\''if [ -e '"$allow"' ]; then set -- -a '"$allow"'; fi; exec '"$prefix"'/sbin/Brellix -k "$$BRELLIX_KEY" "$$@"'\'' Brellix' "$service" ||
    fail "ExecStart of brellix.service"
# shellcheck disable=SC2016
grep -qxF 'ExecReload=/bin/sh -c '\''kill -HUP "$$MAINPID"'\' "$service" || fail "brellix.service: reload is not SIGHUP"

# The start as systemd runs it ($$ is a dollar), with a stand-in server that says its pid
# and arguments: -a FILE only while the file exists, the key as one word, and the shell's
# own pid kept (exec), which socket activation's LISTEN_PID names.
script=$(sed -n "s/^ExecStart=\/bin\/sh -c '\(.*\)' Brellix$/\1/p" "$service" | sed 's/\$\$/$/g')
printf '#!/bin/sh\necho "$$ $*"\n' >"$prefix/sbin/Brellix"
chmod 755 "$prefix/sbin/Brellix"
started() {  # started: what the stand-in says, and the pid the shell had
    local said pid
    said=$(BRELLIX_KEY='21 332' /bin/sh -c "$script" Brellix & pid=$!; wait $pid; echo "pid $pid")
    echo "$said"
}
said=$(started)
[ "$(head -n 1 <<<"$said" | cut -d' ' -f2-)" = "-k 21 332" ] || fail "without $allow the server gets: $said"
[ "$(head -n 1 <<<"$said" | cut -d' ' -f1)" = "$(sed -n 's/^pid //p' <<<"$said")" ] || fail "the shell does not exec the server: $said"
: >"$allow"
said=$(started)
[ "$(head -n 1 <<<"$said" | cut -d' ' -f2-)" = "-k 21 332 -a $allow" ] || fail "with $allow the server gets: $said"
rm -f "$allow"
grep -qxF "EnvironmentFile=-$prefix/etc/default/brellix" "$service" || fail "EnvironmentFile of brellix.service"
grep -qxF "EnvironmentFile=$prefix/etc/brellix/report/%i.conf" "$report" || fail "EnvironmentFile of brellix-report@"
grep -q "^ExecStart=$prefix/libexec/brellix/client -h \${BRELLIX_REPORT_HOST} -p \${BRELLIX_REPORT_PORT} -n \${BRELLIX_REPORT_NAME} -v \${BRELLIX_REPORT_VALUES}$" "$report" ||
    fail "ExecStart of brellix-report@ does not pass host, port, name and values as one word each"

has() {  # has UNIT LINE...: each LINE is a line of UNIT
    local unit=$1 line
    shift
    for line in "$@"; do grep -qxF "$line" "$unit" || fail "${unit##*/}: no $line"; done
}
# Loopback only, on both: the socket's list governs the socket handed over, the service's
# any socket the server makes itself.
has "$socket" ListenStream=5001 BindIPv6Only=both IPAddressDeny=any IPAddressAllow=localhost WantedBy=sockets.target
has "$service" IPAddressDeny=any IPAddressAllow=localhost Requires=brellix.socket Also=brellix.socket
# Both families, to the server and to the reporter's server; the server also asks the
# kernel's socket diagnostics for the local user behind a loopback reporter.
has "$service" 'RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX AF_NETLINK'
has "$report" 'RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX'
# Stop reaches the main process alone; the segment outlives the service and is shared; room
# for the server's 4096 workers and itself.
has "$service" User=brellix KillMode=process Restart=on-failure StandardError=journal RemoveIPC=no TasksMax=4160
for banned in PrivateIPC DynamicUser ExecStop; do
    ! grep -q "^$banned=" "$service" || fail "brellix.service sets $banned="
done
# A reporter comes back, however long the server is away.
has "$report" Restart=always StartLimitIntervalSec=0
delay=$(sed -n 's/^RestartSec=\([0-9]*\)s$/\1/p' "$report")
if [ -z "$delay" ] || [ "$delay" -gt 5 ]; then fail "brellix-report@: RestartSec is not a short delay in seconds"; fi
# The reporter's default port is the socket's.
grep -q 'BRELLIX_REPORT_PORT=5001' "$report" || fail "brellix-report@'s default port is not 5001"
# The line that opens the socket to a network, IPv4 and IPv6, is where an admin looks for it.
for f in "$socket" "$prefix/etc/default/brellix"; do
    grep -q '^#   IPAddressAllow=192\.0\.2\.0/24$' "$f" || fail "${f##*/} does not show the IPv4 IPAddressAllow= line"
    grep -q '^#   IPAddressAllow=2001:db8:1::/64$' "$f" || fail "${f##*/} does not show the IPv6 IPAddressAllow= line"
done
[ $status -eq 0 ] && echo "units verify"
exit $status
