#!/usr/bin/env bash
# Installs the build into a scratch prefix, then builds and runs an
# application against it twice: through find_package and through pkg-config;
# then one application per event-loop adapter.
set -euo pipefail
build_dir=$1
source_dir=$(cd "$(dirname "$0")" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cmake --install "$build_dir" --prefix "$scratch/prefix" > /dev/null
cmake -S "$source_dir" -B "$scratch/cmake" -DCMAKE_PREFIX_PATH="$scratch/prefix" > /dev/null
cmake --build "$scratch/cmake" > /dev/null
libdir=$(dirname "$(find "$scratch/prefix" -name 'libtarvik.so' | head -1)")
LD_LIBRARY_PATH=$libdir "$scratch/cmake/consumer"
for adapter in libuv libevent libev; do
    test -f "$libdir/libtarvik_$adapter.so"
    LD_LIBRARY_PATH=$libdir "$scratch/cmake/consumer_$adapter"
done
flags=$(PKG_CONFIG_PATH=$libdir/pkgconfig pkg-config --cflags --libs tarvik)
# shellcheck disable=SC2086
cc -std=c11 -Wall -Werror "$source_dir/consumer.c" $flags -o "$scratch/pc-consumer"
LD_LIBRARY_PATH=$libdir "$scratch/pc-consumer"
echo "installed library usable through find_package and pkg-config, and each adapter"
