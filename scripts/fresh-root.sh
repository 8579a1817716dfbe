#!/usr/bin/env bash
# fresh-root.sh [--ci] [--keep] [WORK-DIR]
# Checks that the README's test command passes in a fresh Linux root, as a new user or a
# packager meets one: a Debian root of this host's release made with
# `debootstrap --variant=minbase` in WORK-DIR/root (default: a new directory under /var/tmp),
# the repository copied in (the files git knows, as they are in the working tree), and
# `bash scripts/test.sh` run there as root through chroot. The root is not bind-mounted onto
# itself, so / is not a mount point inside it, as in a plain chroot; it gets /proc, /sys,
# /dev, /dev/pts and /dev/shm as a chroot's set-up gives them, mounted in a mount namespace
# of this script, so that they go away with it. With --ci the command runs as CI runs it
# (CI=true: a test that cannot run fails instead of skipping). The log is WORK-DIR/test.log;
# the last lines say the time taken and the tests skipped, each with its reason. The root
# is deleted afterwards, unless --keep.
#
# An operator's check, not a test of the suite: it takes 10 minutes and more (the build
# tools and test tools are installed from the mirror, then three builds and every test).
# Needs root, debootstrap, and the mirror that apt's sources name.
set -euo pipefail
ci=false
keep=false
while [ $# -gt 0 ]; do
    case $1 in
    --ci) ci=true ;;
    --keep) keep=true ;;
    -*)
        echo "usage: scripts/fresh-root.sh [--ci] [--keep] [WORK-DIR]" >&2
        exit 2
        ;;
    *) break ;;
    esac
    shift
done
src=$(cd "$(dirname "$0")/.." && pwd)
cannot() {
    echo "fresh-root.sh cannot run: $*" >&2
    exit 77
}
[ "$(id -u)" -eq 0 ] || cannot "not root (debootstrap and chroot need root)"
command -v debootstrap >/dev/null || cannot "debootstrap not found (apt-get install debootstrap)"
command -v git >/dev/null || cannot "git not found (the repository's files are those git knows)"
unshare --mount --propagation private true 2>/dev/null ||
    cannot "cannot make a private mount namespace for the root's /proc, /sys and /dev (is / a mount point?)"

# The release and the mirror of this host: the first apt source of its release.
# shellcheck source=scripts/host_mirror.sh
. "$(dirname "$0")/host_mirror.sh"
host_mirror
[ -n "$mirror" ] || cannot "no apt source of $suite in /etc/apt/sources.list(.d)"

work=${1:-$(mktemp -d /var/tmp/brellix-fresh-root.XXXXXX)}
mkdir -p "$work"
work=$(cd "$work" && pwd)
root=$work/root
log=$work/test.log
[ ! -e "$root" ] || cannot "$root exists already"
# shellcheck disable=SC2317 # called by the trap
cleanup() { if [ "$keep" = false ]; then rm -rf --one-file-system "$root"; fi; }
trap cleanup EXIT

start=$(date +%s)
echo "debootstrap --variant=minbase $suite from $mirror into $root"
debootstrap --variant=minbase "$suite" "$root" "$mirror" >"$work/debootstrap.log" 2>&1 ||
    { tail -n 20 "$work/debootstrap.log"; cannot "debootstrap failed (see $work/debootstrap.log)"; }
made=$(date +%s)
# Name look-ups for apt, as a chroot's set-up copies them.
cp /etc/resolv.conf "$root/etc/resolv.conf"
[ -s "$root/etc/hosts" ] || printf '127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost ip6-loopback\n' >"$root/etc/hosts"
mkdir -p "$root/src/brellix"
# shellcheck disable=SC2016 # the inner shell's variable
git -C "$src" ls-files -z --cached --others --exclude-standard |
    (cd "$src" && xargs -0 sh -c 'for f; do [ -e "$f" ] && printf "%s\0" "$f"; done' sh) |
    tar -C "$src" --null -T - -cf - | tar -C "$root/src/brellix" -xf -
echo "the repository copied to $root/src/brellix; running scripts/test.sh there (CI=$ci; log: $log)"

# skipped_with_reasons TREE LOG: each test that ctest skipped in a build of TREE (from the
# lists at the end of each ctest run in LOG), with the line of its output that gives the
# reason (gtest's first line after "Skipped" but the word itself, which CANNOT_RUN repeats;
# a script's "skipped: ...").
skipped_with_reasons() {
    local tree=$1 any=1 dir name reason
    while read -r dir name; do
        any=0
        reason=$(awk -v name="$name" '
            /^[0-9]+\/[0-9]+ Test: / { mine = ($3 == name); after = 0; next }
            !mine { next }
            after && $0 != "Skipped" { print; exit }
            /: Skipped$/ { after = 1; next }
            /^skipped: |skipped$/ { print; exit }' "$tree/$dir/Testing/Temporary/LastTest.log" 2>/dev/null)
        echo "$dir $name: ${reason:-(no reason found in its output)}"
    done < <(awk '/^=== test / { dir = $3 } / - [^ ]+ \(Skipped\)$/ { print dir, $(NF - 1) }' "$2")
    return $any
}

status=0
# The mounts live in this namespace only; the root itself is no mount point.
# shellcheck disable=SC2016 # the inner shell's variables
unshare --mount --propagation private -- /bin/sh -c '
    root=$1 ci=$2
    mount -t proc proc "$root/proc" &&
        mount -t sysfs sysfs "$root/sys" &&
        mount --rbind /dev "$root/dev" &&
        mount -t tmpfs -o mode=1777 tmpfs "$root/dev/shm" || exit 125
    exec chroot "$root" /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
        HOME=/root TERM=dumb LANG=C.UTF-8 CI="$ci" \
        /bin/bash -c "cd /src/brellix && bash scripts/test.sh"' sh "$root" "$ci" >"$log" 2>&1 || status=$?
end=$(date +%s)

{
    echo "--- fresh root: debootstrap $((made - start)) s, scripts/test.sh $((end - made)) s (status $status), $(date -u '+%Y-%m-%d %H:%M UTC')"
    grep -E '^ *[0-9]+% tests passed|^Total Test time' "$log" || true
    echo "--- skipped, with the reason each gave:"
    skipped_with_reasons "$root/src/brellix" "$log" || echo "none"
} | tee -a "$log"
[ "$status" -eq 0 ] && echo "the test command passed in the fresh root" || echo "FAIL: scripts/test.sh ended with $status (see $log)"
exit "$status"
