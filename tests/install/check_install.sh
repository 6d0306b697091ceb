#!/usr/bin/env bash
# Installs the build into a scratch prefix, then builds and runs an
# application against it twice: through find_package and through pkg-config.
set -euo pipefail
build_dir=$1
source_dir=$(cd "$(dirname "$0")" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() {
    echo "install: $*" >&2
    exit 1
}
cmake --install "$build_dir" --prefix "$scratch/prefix" > /dev/null
prefix=$scratch/prefix
libdir=$(dirname "$(find "$prefix" -name 'libtarvik.so' | head -1)")
export PKG_CONFIG_PATH=$libdir/pkgconfig

# One version: pkg-config, the CMake package (asked for its major.minor),
# the generated header and tvk_get_version.
version=$(pkg-config --modversion tarvik)
cmake -S "$source_dir" -B "$scratch/cmake" -DCMAKE_PREFIX_PATH="$prefix" \
    -DWANTED_VERSION="${version%.*}" > /dev/null
cmake --build "$scratch/cmake" > /dev/null
reported=$(LD_LIBRARY_PATH=$libdir "$scratch/cmake/consumer")
[ "$reported" = "$version" ] || fail "tvk_get_version says $reported, pkg-config $version"
flags=$(pkg-config --cflags --libs tarvik)
# shellcheck disable=SC2086
cc -std=c11 -Wall -Werror "$source_dir/consumer.c" $flags -o "$scratch/pc-consumer"
LD_LIBRARY_PATH=$libdir "$scratch/pc-consumer" > /dev/null
echo "installed library $version usable through find_package and pkg-config"
