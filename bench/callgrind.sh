#!/usr/bin/env bash
# Client instructions per operation, counted by callgrind on the client
# process only: kv_bench --count starts its own memcached (which callgrind
# does not follow, since it is exec'd) and collects only around the measured
# operations, so start-up, connection set-up and warm-up are left out.
#
#   bench/callgrind.sh path/to/kv_bench [client...]
#
# Prints one line per client and workload:
#   instructions <client> <workload> <instructions per operation>
# Workloads: get and set (one at a time), mget and mset (batches of 100),
# mget4 (batches of 100 over 4 servers, ketama); mget16, mset16 and msetq16
# (batches of 100, 16 in flight, plain and quiet sets) for the clients that
# keep batches in flight.
set -euo pipefail

bench=${1:?usage: callgrind.sh path/to/kv_bench [client...]}
shift
clients=("$@")
if [ ${#clients[@]} -eq 0 ]; then
    clients=(tarvik libmemcached raw)
fi
command -v valgrind >/dev/null || { echo "callgrind.sh: valgrind is not installed" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

for client in "${clients[@]}"; do
    for workload in get set mget mset mget4 mget16 mset16 msetq16; do
        if [ "$client" = libmemcached ] && [[ $workload == *16 ]]; then
            continue
        fi
        out="$work/$client.$workload"
        if ! timeout 300 valgrind --tool=callgrind --collect-atstart=no \
            --callgrind-out-file="$out.%p" "$bench" --count "$client" "$workload" \
            >"$out.log" 2>"$out.err"; then
            echo "callgrind.sh: $client $workload failed:" >&2
            tail -5 "$out.err" >&2
            continue
        fi
        ops=$(awk '/^ops /{print $2}' "$out.log")
        # The bench's own process is the one that wrote an "ops" line; its
        # profile carries a "totals:" (or "summary:") line with the count.
        total=0
        for profile in "$out".[0-9]*; do
            count=$(awk '/^(totals|summary):/{print $2; exit}' "$profile")
            total=$((total + ${count:-0}))
        done
        awk -v c="$client" -v w="$workload" -v t="$total" -v n="$ops" \
            'BEGIN { printf "instructions %s %s %.1f\n", c, w, t / n }'
    done
done
