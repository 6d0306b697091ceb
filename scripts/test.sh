#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test: the regular build,
# the same suite under AddressSanitizer and UndefinedBehaviorSanitizer, the
# threads test under ThreadSanitizer, and bounded runs of the fuzz targets.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
ensure_packages "${TARVIK_PACKAGES[@]}"
jobs=$(nproc)

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure --no-tests=error -j"$jobs" --timeout 600
# The end-to-end programs once more under memcheck, on the same build.
TARVIK_VALGRIND_BUILD=build bash scripts/valgrind.sh

cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DTARVIK_SANITIZE=ON -DTARVIK_BUILD_BENCH=OFF
cmake --build build-asan -j"$jobs"
ctest --test-dir build-asan --output-on-failure --no-tests=error -j"$jobs" --timeout 900

# The threads test once more under ThreadSanitizer, which needs clang; only
# its program is built, which keeps the stage to about a minute of CPU.
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
    -DCMAKE_CXX_COMPILER=clang++ -DTARVIK_SANITIZE_THREAD=ON -DTARVIK_BUILD_BENCH=OFF
cmake --build build-tsan -j"$jobs" --target threads_test
TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build-tsan --output-on-failure --no-tests=error \
    -R '^Threads\.' --timeout 600

cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
    -DCMAKE_CXX_COMPILER=clang++ -DTARVIK_FUZZ=ON -DTARVIK_BUILD_BENCH=OFF
cmake --build build-fuzz -j"$jobs" --target fuzz_targets
ctest --test-dir build-fuzz --output-on-failure -L fuzz --timeout 600
