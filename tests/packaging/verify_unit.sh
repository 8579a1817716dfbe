#!/usr/bin/env bash
# verify_unit.sh BUILD-DIR
# Installs the build's runtime component into a temporary prefix and verifies the units as
# installed there with `systemd-analyze verify`: brellix.socket, brellix.service and an
# instance of brellix-report@.service with the shipped example settings. Each must pass and
# say nothing (a directive it cannot parse is only a message, with status 0); a unit with an
# unknown directive must not. The units must name the programs and files of that prefix, and
# keep the settings that the service's safety and the table's life depend on. Exits 77
# (skipped) where systemd-analyze is missing.
set -u
build=$1
command -v systemd-analyze >/dev/null || { echo "systemd-analyze not found: skipped"; exit 77; }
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
for f in "$socket" "$service" "$report" "$prefix/etc/default/brellix" "$prefix/etc/brellix/report/example.conf"; do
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

# The paths are those of the prefix installed to, with no placeholder left.
grep -n '@[A-Z]*@' "$units"/* && fail "a placeholder is left"
grep -qxF "ExecStart=$prefix/sbin/Brellix -k \${BRELLIX_KEY}" "$service" || fail "ExecStart of brellix.service"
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
has "$socket" ListenStream=0.0.0.0:5001 IPAddressDeny=any IPAddressAllow=localhost WantedBy=sockets.target
has "$service" IPAddressDeny=any IPAddressAllow=localhost Requires=brellix.socket Also=brellix.socket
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
# The one line that opens the socket to a network is where an admin looks for it.
for f in "$socket" "$prefix/etc/default/brellix"; do
    grep -q '^#   IPAddressAllow=192\.0\.2\.0/24$' "$f" || fail "${f##*/} does not show the IPAddressAllow= line"
done
[ $status -eq 0 ] && echo "units verify"
exit $status
