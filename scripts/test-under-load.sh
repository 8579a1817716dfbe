#!/usr/bin/env bash
# Runs the test suite several times in a row on a machine kept busy on purpose, so that a test
# whose verdict hangs on how fast it is scheduled shows itself. CPU burners (plain shell loops,
# BURNERS per core) run beside ctest for the whole time and are ended on every way out.
#
#   scripts/test-under-load.sh [BUILD_DIR [RUNS [JOBS]]]     defaults: build 10, twice the cores
#
#   BURNERS=4          burners per core used
#   CPUS=0-1           pin ctest and the burners to these cores (taskset), so that the load
#                      stays off the rest of a shared machine; default: all cores, unpinned
#   CTEST_ARGS="-R ^printer\."   more ctest arguments
#
# Prints each run's verdict and its failed tests; exits 0 only when every run passed.
set -uo pipefail
cd "$(dirname "$0")/.."

dir=${1:-build}
runs=${2:-10}
jobs=${3:-}
per_core=${BURNERS:-4}
cpus=${CPUS:-}

if [[ ! -d $dir ]]; then
    echo "no build directory $dir" >&2
    exit 2
fi

pin=()
if [[ -n $cpus ]]; then
    pin=(taskset -c "$cpus")
    cores=$(taskset -c "$cpus" nproc)
else
    cores=$(nproc)
fi
# As the test command runs them: twice the cores the tests have.
jobs=${jobs:-$((cores * 2))}

burners=()
logs=$(mktemp -d)
stop_burners() {
    for pid in "${burners[@]}"; do kill "$pid" 2>/dev/null; done
    for pid in "${burners[@]}"; do wait "$pid" 2>/dev/null; done
    burners=()
    rm -rf "$logs"
}
trap stop_burners EXIT
trap 'exit 130' INT TERM HUP

for ((i = 0; i < cores * per_core; i++)); do
    "${pin[@]}" sh -c 'while :; do :; done' &
    burners+=($!)
done
echo "=== $((cores * per_core)) CPU burners on ${cpus:-all $cores} cores; $runs runs of ctest -j $jobs on $dir"

failed=0
for ((run = 1; run <= runs; run++)); do
    log=$logs/run-$run.log
    start=$SECONDS
    # shellcheck disable=SC2086
    if "${pin[@]}" ctest --test-dir "$dir" -j "$jobs" --timeout 300 --output-on-failure \
        ${CTEST_ARGS:-} >"$log" 2>&1; then
        echo "run $run: passed ($(grep -Eo '[0-9]+ tests failed out of [0-9]+' "$log" | sed 's/.* out of /out of /'), $((SECONDS - start)) s)"
    else
        failed=$((failed + 1))
        echo "run $run: FAILED ($((SECONDS - start)) s)"
        sed -n '/The following tests FAILED/,$p' "$log" | sed 's/^/    /'
        # Keep the failing run's whole output for a look afterwards.
        cp "$log" "$dir/load-run-$run.log"
        echo "    full output: $dir/load-run-$run.log"
    fi
done
echo "=== under load: $((runs - failed)) of $runs runs passed"
((failed == 0))
