# Sourced by the scripts that make a Debian root of this host's release with debootstrap.
# host_mirror: sets suite (the host's release code name) and mirror (the first apt source of
# that release, from sources.list or a deb822 .sources file; empty when there is none).
# shellcheck shell=bash
host_mirror() {
    # shellcheck disable=SC1091
    . /etc/os-release
    suite=${VERSION_CODENAME:?}
    # shellcheck disable=SC2034 # set for the caller
    mirror=$(
        {
            awk -v s="$suite" '$1 == "deb" && $3 == s { print $2; exit }' /etc/apt/sources.list 2>/dev/null || true
            for f in /etc/apt/sources.list.d/*.sources; do
                [ -f "$f" ] || continue
                awk -v s="$suite" '
                    /^URIs:/ { uri = $2 } /^Suites:/ { for (i = 2; i <= NF; i++) if ($i == s) ok = 1 }
                    /^$/ { if (ok && uri) { print uri; exit } uri = ""; ok = 0 }
                    END { if (ok && uri) print uri }' "$f"
            done
        } | head -n 1
    ) || true # head may end the listing early
}
