#!/usr/bin/env bash
# Installs what is missing, builds the library and everything built on it, and
# shows the library at work: a load run of `tvk bench`, then the cluster map
# and the statistics of every node. With no --host, each tvk command starts a
# development cluster on free loopback ports for its own duration, so nothing
# else needs to run on the machine.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
ensure_packages "${TARVIK_PACKAGES[@]}"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)"
tvk=./build/tools/tvk/tvk
echo "== tvk bench"
"$tvk" bench --ops 100000 --keys 10000 --set-ratio 0.2
echo "== tvk map"
"$tvk" map
echo "== tvk stats"
"$tvk" stats
