#!/usr/bin/env bash
# Builds everything and runs every test: the normal build with warnings as errors, the
# AddressSanitizer/UndefinedBehaviorSanitizer build, and (where clang is present) the bounded
# fuzz run of the string primitives.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh --test

jobs=$(nproc)
# Most tests wait on the reporter's pace or on timeouts, so run many at once.
test_jobs=$((jobs * 4 > 16 ? jobs * 4 : 16))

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
