#!/usr/bin/env bash
# Builds everything and runs every test: the normal build with warnings as errors, the
# AddressSanitizer/UndefinedBehaviorSanitizer build, and (where clang is present) the bounded
# fuzz run of the string primitives.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh --test

jobs=$(nproc)
# Twice the CPUs, at least 4 and at most 32. Most tests wait on the reporter's 10-second pace
# or on timeouts, so more run than there are CPUs; those that flood take one lock and run one
# at a time. Each of the rest starts a server, a printer or an exporter and its workers, and
# more of them than twice the CPUs (four times gave 60 on 15 CPUs) leave each too small a
# share for its bounds: the suite is then its own load. Past 32 the suite gains nothing: its
# longest tests (a minute and a half each) and the floods one after another bound its time.
test_jobs=$((jobs * 2))
test_jobs=$((test_jobs < 4 ? 4 : test_jobs > 32 ? 32 : test_jobs))

run() {  # run DIR CMAKE-OPTIONS...
    local dir=$1
    shift
    echo "=== build $dir ($*)"
    cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWARNINGS_AS_ERRORS=ON "$@" >/dev/null
    cmake --build "$dir" -j "$jobs" ${BUILD_TARGETS:+--target $BUILD_TARGETS}
    echo "=== test $dir"
    ctest --test-dir "$dir" -j "$test_jobs" --output-on-failure --timeout 300 ${CTEST_ARGS:-}
}

run build
run build-san -DSANITIZE=ON -DBUILD_BENCHMARKS=OFF
if command -v clang++ >/dev/null; then
    BUILD_TARGETS="fuzz_strings strings_tests fuzz_exposition" \
        CTEST_ARGS="-R ^(strings\.|exporter\.fuzz)" run build-fuzz -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
        -DBUILD_FUZZERS=ON -DBUILD_BENCHMARKS=OFF
fi
echo "=== all tests passed"
