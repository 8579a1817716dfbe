#!/usr/bin/env bash
# verify_unit.sh UNIT BRELLIX
# Verifies the service unit with `systemd-analyze verify`: it must pass and say nothing (a
# directive it cannot parse is only a message, with status 0). The unit names the server
# where the package installs it; the copy verified here names the built one instead, and
# differs from the unit in that path alone. The settings that the table's life depends on
# are checked as well. Exits 77 (skipped) where systemd-analyze is missing.
set -u
unit=$1
brellix=$2
command -v systemd-analyze >/dev/null || { echo "systemd-analyze not found: skipped"; exit 77; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
status=0
fail() { echo "FAIL: $*"; status=1; }

grep -q '^ExecStart=/usr/sbin/Brellix -k ${BRELLIX_KEY} -p ${BRELLIX_PORT}$' "$unit" ||
    fail "ExecStart does not pass BRELLIX_KEY and BRELLIX_PORT to /usr/sbin/Brellix"
sed 's|^ExecStart=/usr/sbin/Brellix |ExecStart='"$brellix"' |' "$unit" >"$tmp/brellix.service"
[ "$(diff "$unit" "$tmp/brellix.service" | grep -c '^[<>]')" -eq 2 ] || fail "the copy differs in more than ExecStart"
out=$(cd "$tmp" && systemd-analyze verify --man=no "$tmp/brellix.service" 2>&1)
rc=$?
[ $rc -eq 0 ] && [ -z "$out" ] || fail "systemd-analyze verify (status $rc): $out"

# Stop reaches the main process alone; the segment outlives the service and is shared.
for want in User=brellix KillMode=process Restart=on-failure StandardError=journal RemoveIPC=no; do
    grep -qx "$want" "$unit" || fail "no $want"
done
for banned in PrivateIPC DynamicUser; do
    ! grep -q "^$banned=" "$unit" || fail "$banned= is set"
done
grep -q '^#IPAddressAllow=' "$unit" && grep -q '^#IPAddressDeny=' "$unit" ||
    fail "no commented IPAddressAllow=/IPAddressDeny= example"
[ $status -eq 0 ] && echo "unit verifies"
exit $status
