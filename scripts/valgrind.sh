#!/usr/bin/env bash
# Runs the end-to-end test programs (those that drive whole instances over
# real sockets: scripted nodes, Debian's memcached, the development cluster)
# under valgrind's memcheck, and fails unless every program passes with zero
# memcheck errors and zero leaked bytes (definite, indirect or possible).
#
#   bash scripts/valgrind.sh                 # the default list below
#   bash scripts/valgrind.sh soak_test ...   # only these programs
#
# Environment: TARVIK_VALGRIND_BUILD, the build directory to use (default
# build-valgrind, configured here as a plain Debug build when it does not
# exist yet: the sanitizers and memcheck do not mix); TVK_SOAK_SECONDS, the soak's length under memcheck
# (default 10). Logs go to <build>/valgrind/<program>.log. The suppressions in
# valgrind.supp cover test code only (each says why); none names the library.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${TARVIK_VALGRIND_BUILD:-build-valgrind}
case "$build" in /*) ;; *) build="$root/$build" ;; esac

if ! command -v valgrind >/dev/null; then
    . scripts/deps.sh
    ensure_packages valgrind
fi

# An existing build directory keeps its configuration (the regular `build` of
# scripts/test.sh serves as it is); a sanitized one cannot run under memcheck.
if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug -DTARVIK_BUILD_BENCH=OFF >/dev/null
elif grep -q '^TARVIK_SANITIZE:BOOL=ON' "$build/CMakeCache.txt"; then
    echo "$build is a sanitizer build; memcheck needs a plain one" >&2
    exit 2
fi
cmake --build "$build" -j"$(nproc)" >/dev/null

default_programs=(
    alloc_failure_test
    bootstrap_test
    compat_test
    config_connection_test
    datapath_failure_test
    datapath_framing_test
    datapath_handlers_test
    datapath_live_test
    datapath_retry_test
    datapath_send_test
    destroy_in_callback_test
    devcluster_test
    http_test
    operations_cluster_test
    operations_memcached_test
    resolver_test
    sasl_exchange_test
    soak_test
    tls_devcluster_test
    tls_memcached_test
    tls_transport_test
    tvk_cli_test
)
if [ "$#" -gt 0 ]; then
    programs=("$@")
else
    programs=("${default_programs[@]}")
fi

# Tests whose assertion depends on the timing that memcheck's slowdown
# changes. The steady-state allocation count expects the receive buffer to
# reach its working size during the warm-up; a client slowed down twentyfold
# lets more answers pile up in the socket and grows it once more later.
declare -A filters=(
    [datapath_live_test]=-DatapathLive.SteadyStateGetsAllocateNothing
)

logs="$build/valgrind"
mkdir -p "$logs"
failed=0
printf '%-28s %8s %8s %12s %s\n' program seconds errors leaked result
for program in "${programs[@]}"; do
    binary="$build/tests/$program"
    if [ ! -x "$binary" ]; then
        printf '%-28s %8s %8s %12s %s\n' "$program" - - - "missing"
        failed=1
        continue
    fi
    log="$logs/$program.log"
    start=$(date +%s)
    status=0
    TARVIK_SOURCE_DIR="$root" TARVIK_BINARY_DIR="$build" \
        TVK_SOAK_SECONDS="${TVK_SOAK_SECONDS:-10}" \
        timeout 1800 valgrind --tool=memcheck --leak-check=full \
        --show-leak-kinds=definite,indirect,possible \
        --errors-for-leak-kinds=definite,indirect,possible \
        --track-origins=yes --num-callers=40 --error-exitcode=99 \
        --suppressions="$root/scripts/valgrind.supp" \
        --log-file="$log" "$binary" --gtest_filter="${filters[$program]:-*}" \
        >"$log.out" 2>&1 || status=$?
    seconds=$(($(date +%s) - start))
    errors=$(sed -n 's/.*ERROR SUMMARY: \([0-9,]*\) errors.*/\1/p' "$log" | tail -1)
    leaked=$(awk '/definitely lost:|indirectly lost:|possibly lost:/ {gsub(",", "", $4); sum += $4}
                  END {print sum + 0}' "$log")
    result=ok
    if [ "$status" -ne 0 ] || [ "${errors:-x}" != 0 ] || [ "$leaked" != 0 ]; then
        result="FAILED (exit $status, see $log)"
        failed=1
    fi
    printf '%-28s %8s %8s %12s %s\n' "$program" "$seconds" "${errors:-?}" "$leaked" "$result"
done
exit "$failed"
