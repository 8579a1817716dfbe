#!/usr/bin/env bash
# Builds the programs and runs the service on loopback for about half a minute: a server, a
# printer and three reporters on one key; shows the live table, then stops everything and
# removes the segment it made.   Usage: scripts/demo.sh [shmkey] [port]
# Without arguments it picks a key that has no segment and a port that no socket uses,
# so that it never touches the table of a service running on this host; a key given that
# has a segment, or a port given that is in use, is refused.
set -euo pipefail
cd "$(dirname "$0")/.."
interval=2

has_segment() { ipcs -m | awk -v k="$(printf '0x%08x' "$1")" 'tolower($1) == k { found = 1 } END { exit !found }'; }
# A TCP socket on the port, on any IPv4 or IPv6 address: listening (state 0A in /proc/net),
# or, with "any", in any state, as a connection waiting out its close keeps a port from a
# server that binds without address reuse.
listened() {
    awk -v p="$(printf '%04X' "$1")" -v any="${2:-}" \
        '($4 == "0A" || any != "") && toupper(substr($2, length($2) - 3)) == p { found = 1 }
        END { exit !found }' /proc/net/tcp /proc/net/tcp6 2>/dev/null
}
if [ $# -ge 1 ]; then
    key=$1
    ! has_segment "$key" || { echo "key $key has a segment already: pick another (ipcs -m)" >&2; exit 1; }
else
    key=$((30000 + RANDOM))
    while has_segment "$key"; do key=$((30000 + RANDOM)); done
fi
if [ $# -ge 2 ]; then
    port=$2
    ! listened "$port" || { echo "port $port is in use: pick another" >&2; exit 1; }
else
    port=$((20000 + RANDOM % 10000))
    while listened "$port" any; do port=$((20000 + RANDOM % 10000)); done
fi

# DEMO_BUILD_DIR: a build tree whose programs are built already (the tests' own); then
# nothing is installed or built.
if [ -n "${DEMO_BUILD_DIR:-}" ]; then
    bin=$DEMO_BUILD_DIR
else
    bash scripts/deps.sh
    cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build build --target Brellix client Morventil >/dev/null
    bin=build
fi

log=$bin/demo-server.log
pids=()
reporters=()
made=()
cleanup() {
    for pid in "${reporters[@]}" "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    # The segment of the key, if one of the demo's programs created it (ipcs -p: creator pid).
    local id
    id=$(ipcs -m | awk -v k="$(printf '0x%08x' "$key")" 'tolower($1) == k { print $2 }')
    [ -n "$id" ] || return 0
    cpid=$(ipcs -m -p | awk -v id="$id" '$1 == id { print $3 }')
    for pid in "${made[@]}"; do
        [ "$cpid" = "$pid" ] && ipcrm -m "$id" 2>/dev/null && return 0
    done
    echo "segment $id of key $key was made by pid $cpid, not by the demo: left alone" >&2
}
trap cleanup EXIT

echo "--- server: Brellix -k $key -p $port (its log lines start with Brellix-)"
: >"$log"
tail -n +1 -f "$log" >&2 &
pids+=($!)
"$bin/server/Brellix" -k "$key" -p "$port" 2>>"$log" &
server=$!
pids+=("$server")
made+=("$server")
for _ in $(seq 100); do
    grep -q 'READY' "$log" && break
    sleep 0.1
done
grep -q 'READY' "$log" || { echo "the server did not start (is port $port free?)" >&2; exit 1; }

echo "--- printer: Morventil $key $interval"
"$bin/printer/Morventil" "$key" "$interval" &
pids+=($!)
made+=($!)

for stat in "cpu:load 0.42 0.37 0.30" "mem:free 812M of 2048M" "disk:/ 61% used"; do
    "$bin/client/client" -h 127.0.0.1 -p "$port" -n "${stat%%:*}" -v "${stat#*:}" &
    reporters+=($!)
done
echo "--- three reporters started; their first values arrive after 10 seconds"
sleep 15

echo "--- stopping the reporters; the table empties"
kill "${reporters[@]}" 2>/dev/null || true
sleep $((interval + 2))

echo "--- stopping the server and the printer; removing segment $key"
kill -TERM "$server"
sleep 0.2
