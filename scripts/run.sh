#!/usr/bin/env bash
# Installs what is missing, builds the library and its tools, and shows the
# cluster map at work: where a few keys live in the sample cluster map.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
ensure_packages "${TARVIK_PACKAGES[@]}"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target tvk-map
./build/tools/map/tvk-map --sample user:1000 user:1001 session:42 "hello world"
