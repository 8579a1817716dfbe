#!/usr/bin/env bash
# Builds the programs and runs the service on loopback for about half a minute: a server, a
# printer and three reporters on one key; shows the live table, then stops everything and
# removes the segment.   Usage: scripts/demo.sh [shmkey] [port]
set -euo pipefail
cd "$(dirname "$0")/.."
key=${1:-21332}
port=${2:-5001}
interval=2

bash scripts/deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target Brellix client Morventil >/dev/null
bin=build

log=$bin/demo-server.log
pids=()
reporters=()
cleanup() {
    for pid in "${reporters[@]}" "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    ipcrm -M "$key" 2>/dev/null || true
}
trap cleanup EXIT

echo "--- server: Brellix -k $key -p $port (its log lines start with Brellix-)"
: >"$log"
tail -n +1 -f "$log" >&2 &
pids+=($!)
"$bin/server/Brellix" -k "$key" -p "$port" 2>>"$log" &
server=$!
pids+=("$server")
for _ in $(seq 100); do
    grep -q 'READY' "$log" && break
    sleep 0.1
done
grep -q 'READY' "$log" || { echo "the server did not start (is port $port free?)" >&2; exit 1; }

echo "--- printer: Morventil $key $interval"
"$bin/printer/Morventil" "$key" "$interval" &
pids+=($!)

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
