#!/usr/bin/env bash
# Installs the build into a scratch prefix, then builds and runs an
# application against it twice: through find_package and through pkg-config;
# then one application per event-loop adapter.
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

# Each event-loop adapter: its library installed beside the library, and an
# application of it built through the CMake package.
for adapter in libuv libevent libev; do
    [ -f "$libdir/libtarvik_$adapter.so" ] || fail "no libtarvik_$adapter.so in $libdir"
    LD_LIBRARY_PATH=$libdir "$scratch/cmake/consumer_$adapter" || fail "consumer_$adapter failed"
done
echo "the libuv, libevent and libev adapters installed and usable"

# The reference pages: one man(3) page per exported function, naming it, the
# overview tarvik(3), and a tvk(1) that describes every subcommand.
mandir=$prefix/share/man
[ -f "$mandir/man3/tarvik.3" ] || fail "no tarvik(3) under $mandir"
functions=0
for name in $(nm -D --defined-only "$libdir/libtarvik.so" | awk '$2 == "T" { print $3 }'); do
    page=$mandir/man3/$name.3
    [ -f "$page" ] || fail "no man page for $name"
    grep -q "^$name "'\\- .' "$page" || fail "$page does not name $name"
    grep -q "$name(" "$page" || fail "$page shows no declaration of $name"
    grep -q "^\.BR $name (3)" "$mandir/man3/tarvik.3" || fail "tarvik(3) does not list $name"
    functions=$((functions + 1))
done
[ "$functions" -ge 90 ] || fail "only $functions exported functions found"
tvk_page=$mandir/man1/tvk.1
[ -f "$tvk_page" ] || fail "no tvk(1) under $mandir"
# The subcommands tvk lists, against the terms of the page's list.
terms=$(awk 'previous == ".TP" { print } { previous = $0 }' "$tvk_page" | sed 's/\\-/-/g')
subcommands=$(env -u LD_LIBRARY_PATH "$prefix/bin/tvk" --help |
    awk '/^Subcommands:/ { on = 1; next } on && NF == 0 { on = 0 } on { print $1 }')
[ -n "$subcommands" ] || fail "tvk --help lists no subcommands"
for subcommand in $subcommands; do
    grep -qE "(^|[ \"])$subcommand([ \"]|$)" <<< "$terms" || fail "tvk(1) does not describe $subcommand"
done
echo "man pages for $functions functions and tvk(1) installed"

# Every installed program runs from the prefix alone: no library path, no
# source or build tree (the scratch copy of bin/ leaves nothing beside it to
# fall back on but the prefix), one run each.
run_tool() {
    local name=$1
    shift
    env -u LD_LIBRARY_PATH -u TVK_DEVCLUSTER -u TVK_HOST PATH=/usr/bin:/bin \
        "$prefix/bin/$name" "$@"
}
check_tool() {
    local name=$1 output
    case $name in
    tvk)
        output=$(run_tool tvk --version)
        [ "$output" = "$(printf 'tvk %s\nlibtarvik %s' "$version" "$version")" ] ||
            fail "tvk --version: $output"
        ;;
    tvk-map)
        output=$(run_tool tvk-map --sample abc)
        [[ $output == '"abc": vbucket 36, master 192.0.2.3:11210, replicas 192.0.2.4:11210' ]] ||
            fail "tvk-map --sample: $output"
        ;;
    tvk-devcluster)
        # Started by the installed tvk, which looks beside itself first.
        output=$(run_tool tvk version 2> "$scratch/notice")
        grep -q "$prefix/bin/tvk-devcluster" "$scratch/notice" ||
            fail "tvk did not run the installed tvk-devcluster: $(cat "$scratch/notice")"
        [ "$(printf '%s\n' "$output" | wc -l)" = 3 ] || fail "tvk version: $output"
        ;;
    *)
        fail "installed program $name has no check here"
        ;;
    esac
}
tools=0
for program in "$prefix/bin"/*; do
    check_tool "$(basename "$program")"
    tools=$((tools + 1))
done
[ "$tools" -ge 3 ] || fail "only $tools programs installed"
echo "$tools installed programs run from the prefix"
