#!/usr/bin/env bash
# Builds the Release configuration and runs every benchmark: the two library benchmarks
# (bench_isam, bench_strings) and the service driver, whose markdown table comes last and
# pastes straight into docs/performance.md. Arguments go to the driver (for instance
# --rounds 9, or --brellix PATH to measure another server); an exporter built in the same
# tree is measured when no --exporter is given.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh --bench

dir=build-bench
jobs=$(nproc)
jobs=$((jobs > 6 ? 6 : jobs))
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTS=OFF -DBUILD_BENCHMARKS=ON >/dev/null
cmake --build "$dir" -j "$jobs"

echo "=== bench_isam"
"$dir/bench/isam/bench_isam"
echo "=== bench_strings"
"$dir/bench/strings/bench_strings"
echo "=== bench_scrape"
"$dir/bench/exporter/bench_scrape" --exporter "$dir/exporter/stat_exporter"

args=("$@")
exporter="$dir/exporter/stat_exporter"
if [[ " $* " != *" --exporter "* && -x "$exporter" ]]; then
    args+=(--exporter "$exporter")
fi
echo "=== bench_service"
"$dir/bench/service/bench_service" "${args[@]}"
