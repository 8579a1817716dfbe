#!/usr/bin/env bash
# lifecycle.sh OUT-DIR VERSION CACHE-DIR
# The maintainer scripts of the packages that deb_build.sh made in OUT-DIR, run by dpkg in a
# throw-away Debian root: install, upgrade to the next revision (OUT-DIR/next), remove,
# purge. The root is a minimal debootstrap of the host's release from the mirror that apt's
# sources name, made once and kept as a tarball in CACHE-DIR; each run unpacks a fresh copy
# and deletes it. No systemd runs there, so nothing is started or stopped; what is checked is
# what the scripts leave: the system user, the units' enable links and the state that
# deb-systemd-helper keeps, the conffiles, and after purge nothing but what policy keeps (the
# user, dpkg's own records and logs).
# Exits 77 (skipped) where it cannot run: not root, no debootstrap, no pid namespace, no
# mirror; under CI=true each of those is a failure instead.
set -euo pipefail
out=$1
version=$2
cache=$3
arch=$(dpkg --print-architecture)

skip() {
    if [ "${CI:-}" = true ]; then echo "FAIL (CI): $*"; exit 1; fi
    echo "skipped: $*"
    exit 77
}
[ "$(id -u)" -eq 0 ] || skip "not root (dpkg and chroot need root)"
command -v debootstrap >/dev/null || skip "debootstrap not found (scripts/deps.sh --test installs it)"
command -v unshare >/dev/null || skip "unshare not found"
unshare --pid --fork true 2>/dev/null || skip "cannot make a pid namespace (unshare --pid --fork)"

# The release and the mirror of this host: the first apt source of its release.
# shellcheck source=scripts/host_mirror.sh
. "$(dirname "$0")/../../scripts/host_mirror.sh"
host_mirror
[ -n "$mirror" ] || skip "no apt source of $suite in /etc/apt/sources.list(.d)"

# The root: essential packages, apt, and what the packages depend on, so that dpkg alone
# installs them.
include=adduser,init-system-helpers,libmicrohttpd12,libyaml-0-2
tarball=$cache/$suite-minbase-${include//,/-}.tar
mkdir -p "$cache"
if [ ! -f "$tarball" ]; then
    echo "debootstrap of $suite from $mirror into the cache (once per build tree)"
    rm -rf "$cache/root.tmp"
    if ! timeout 1200 debootstrap --variant=minbase --include="$include" "$suite" "$cache/root.tmp" "$mirror" \
        >"$cache/debootstrap.log" 2>&1; then
        tail -n 20 "$cache/debootstrap.log"
        rm -rf "$cache/root.tmp"
        skip "debootstrap from $mirror failed (no mirror reachable?)"
    fi
    tar -C "$cache/root.tmp" -cf "$tarball.tmp" .
    mv "$tarball.tmp" "$tarball"
    rm -rf "$cache/root.tmp"
fi

root=$(mktemp -d /var/tmp/brellix-lifecycle.XXXXXX)
trap 'rm -rf "$root"' EXIT
tar -C "$root" -xf "$tarball"
mkdir -p "$root/tmp/debs"
cp "$out"/*.deb "$out"/next/*.deb "$root/tmp/debs/"
# Belt and braces: nothing starts in the root, whatever a script tries.
printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
chmod 755 "$root/usr/sbin/policy-rc.d"

# inroot COMMAND...: runs in the root, in a pid namespace of its own, so that no process it
# starts outlives it. Nothing is mounted (the root has no /proc: dpkg and the maintainer
# scripts need none), so the host's mounts and their propagation stay as they are, also
# where / is not a mount point (a plain chroot), where a mount namespace could not be
# made private.
inroot() {
    unshare --pid --fork chroot "$root" \
        /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive "$@"
}
dpkg_do() {  # dpkg_do ARGS...: dpkg in the root, its output kept for a failure
    inroot dpkg "$@" >"$root/tmp/dpkg.log" 2>&1 || { cat "$root/tmp/dpkg.log"; fail "dpkg $*"; }
}
status=0
fail() { echo "FAIL: $*"; status=1; }
step() { echo "--- $*"; }
snapshot() { (cd "$root" && find . -xdev -mindepth 1 -not -path './tmp/*' -not -path './proc/*' | sort); }
# shellcheck disable=SC2016 # dpkg-query's format
pkg_status() { inroot dpkg-query -W -f '${Status} ${Version}' "$1" 2>/dev/null || echo "not known"; }

wants=$root/etc/systemd/system
links_ok() {  # links_ok: brellix.socket and brellix.service enabled, their links resolving
    local link
    for link in sockets.target.wants/brellix.socket multi-user.target.wants/brellix.service; do
        [ -L "$wants/$link" ] || { fail "no enable link $link"; continue; }
        [ -f "$root$(readlink "$wants/$link")" ] || fail "$link points at $(readlink "$wants/$link"), not a unit"
    done
}
user_ok() {  # user_ok: one system user and group brellix, without a home
    local entry uid
    entry=$(inroot getent passwd brellix) || { fail "no user brellix"; return; }
    uid=$(cut -d: -f3 <<<"$entry")
    [ "$uid" -lt 1000 ] || fail "brellix is not a system user: $entry"
    [ "$(cut -d: -f6 <<<"$entry")" = /nonexistent ] || fail "brellix has a home: $entry"
    [ "$(grep -c '^brellix:' "$root/etc/passwd")" -eq 1 ] || fail "brellix is in /etc/passwd more than once"
    inroot getent group brellix >/dev/null || fail "no group brellix"
}

before=$(snapshot)
deb1=/tmp/debs/brellix_${version}-1_$arch.deb
deb2=/tmp/debs/brellix_${version}-2_$arch.deb
dev1=/tmp/debs/brellix-dev_${version}-1_$arch.deb
dev2=/tmp/debs/brellix-dev_${version}-2_$arch.deb

step "install $deb1 and brellix-dev"
dpkg_do -i "$deb1" "$dev1"
[ "$(pkg_status brellix)" = "install ok installed $version-1" ] || fail "brellix: $(pkg_status brellix)"
[ -x "$root/usr/sbin/Brellix" ] || fail "no /usr/sbin/Brellix"
user_ok
links_ok
for unit in brellix.socket brellix.service; do
    [ -f "$root/var/lib/systemd/deb-systemd-helper-enabled/$unit.dsh-also" ] ||
        fail "deb-systemd-helper recorded no state for $unit"
done
# The template is not enabled: an instance is the admin's to enable.
! ls "$wants"/*/brellix-report@* >/dev/null 2>&1 || fail "a reporter instance is enabled"

step "the admin disables brellix.service and edits /etc/default/brellix; upgrade to $deb2"
rm "$wants/multi-user.target.wants/brellix.service"
echo BRELLIX_KEY=4711 >>"$root/etc/default/brellix"
dpkg_do -i "$deb2" "$dev2"
[ "$(pkg_status brellix)" = "install ok installed $version-2" ] || fail "after upgrade: $(pkg_status brellix)"
[ ! -e "$wants/multi-user.target.wants/brellix.service" ] || fail "the upgrade enabled brellix.service again"
[ -L "$wants/sockets.target.wants/brellix.socket" ] || fail "the upgrade dropped brellix.socket's link"
grep -qx BRELLIX_KEY=4711 "$root/etc/default/brellix" || fail "the upgrade replaced the admin's /etc/default/brellix"
user_ok

step "the admin enables brellix.service again; upgrade once more (same revision, reinstalled)"
dpkg_do -i "$deb2"
ln -s /usr/lib/systemd/system/brellix.service "$wants/multi-user.target.wants/brellix.service"
dpkg_do -i "$deb2"
links_ok

step "the admin enables a reporter instance (as systemctl enable does); remove"
mkdir -p "$wants/multi-user.target.wants"
ln -s /usr/lib/systemd/system/brellix-report@.service "$wants/multi-user.target.wants/brellix-report@cpu.service"
dpkg_do -r brellix brellix-dev
[ "$(pkg_status brellix)" = "deinstall ok config-files $version-2" ] || fail "after remove: $(pkg_status brellix)"
[ "$(pkg_status brellix-dev)" = "not known" ] || fail "brellix-dev after remove: $(pkg_status brellix-dev)"
for f in usr/sbin/Brellix usr/bin/Morventil usr/libexec/brellix usr/lib/systemd/system/brellix.service \
    usr/include/strprim.h; do
    [ ! -e "$root/$f" ] || fail "remove left /$f"
done
# What remove keeps: conffiles, the user, the enable state (a new install takes it up again).
[ -f "$root/etc/default/brellix" ] || fail "remove took /etc/default/brellix"
user_ok
[ -f "$root/var/lib/systemd/deb-systemd-helper-enabled/brellix.socket.dsh-also" ] || fail "remove forgot the enable state"

step "purge"
dpkg_do -P brellix
[ ! -L "$wants/multi-user.target.wants/brellix-report@cpu.service" ] || fail "purge left the reporter instance's link"
[ "$(pkg_status brellix)" = "not known" ] || fail "after purge: $(pkg_status brellix)"
user_ok   # kept, as policy prefers
after=$(snapshot)
# Left: dpkg's records and logs, the user's entries (and the backups that adduser writes of
# those files), adduser's lock directory under /run (memory on a running system), and
# directories that deb-systemd-helper made and leaves, if they are empty.
left=$(comm -13 <(echo "$before") <(echo "$after") |
    { grep -Ev '^\./(var/lib/dpkg|var/log|var/cache/debconf)/|^\./etc/(passwd|group|shadow|gshadow|subuid|subgid)-?$|^\./run/adduser$' || true; } |
    while read -r path; do
        if [ -d "$root/$path" ] && [ -z "$(find "$root/$path" ! -type d)" ] &&
            [[ $path =~ ^\./(etc/systemd/system|var/lib/systemd) ]]; then
            continue
        fi
        echo "$path"
    done)
[ -z "$left" ] || fail "purge left: $left"
gone=$(comm -23 <(echo "$before") <(echo "$after"))
[ -z "$gone" ] || fail "the packages' scripts removed what was there before: $gone"

# The same steps where systemd runs: /run/systemd/system exists and systemctl is a stand-in
# that logs what it is asked and answers that every unit is enabled and active. What the
# scripts ask of it (through deb-systemd-invoke), queries left out, step by step:
step "where systemd runs: install, upgrade, remove, purge, with systemctl logged"
mkdir -p "$root/run/systemd/system"
rm "$root/usr/sbin/policy-rc.d"
printf '%s\n' '#!/bin/sh' 'echo "$*" >>/tmp/systemctl.log' \
    'case " $* " in *" is-enabled "*) echo enabled ;; esac' 'exit 0' >"$root/usr/bin/systemctl"
chmod 755 "$root/usr/bin/systemctl"
asked() {  # asked: the systemctl actions logged since the last call, options left out
    local log=$root/tmp/systemctl.log
    [ -f "$log" ] || return 0
    awk '{ out = ""; for (i = 1; i <= NF; i++) if ($i !~ /^--/) out = out (out == "" ? "" : " ") $i }
        out !~ /^is-(enabled|active) / { print out }' "$log"
    rm -f "$log"
}
expect_asked() {  # expect_asked STEP LINE...: the actions of STEP, in this order
    local what=$1 got want
    shift
    got=$(asked)
    want=$(if [ $# -gt 0 ]; then printf '%s\n' "$@"; fi)
    [ "$got" = "$want" ] || fail "$what asked systemctl for:"$'\n'"${got:-nothing}"$'\n'"instead of:"$'\n'"${want:-nothing}"
}
dpkg_do -i "$deb1"
# (deb-systemd-helper asks for the presets of units it enables the first time)
expect_asked install "preset brellix.socket" "preset brellix.service" "daemon-reload" "start brellix.socket brellix.service"
dpkg_do -i "$deb2"
expect_asked upgrade "daemon-reload" "start brellix.socket" "restart brellix.service" "try-restart brellix-report@*.service"
dpkg_do -r brellix
expect_asked remove "stop brellix-report@*.service" "kill brellix.service" "stop brellix.socket brellix.service" "daemon-reload"
dpkg_do -P brellix
expect_asked purge

if [ $status -eq 0 ]; then echo "lifecycle passed: install, upgrade, remove, purge"; fi
exit $status
