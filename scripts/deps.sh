# Sourced by the project's scripts: installs the Debian packages that are
# missing, running 'apt-get update' at most once.
ensure_packages() {
    local missing=()
    local pkg
    for pkg in "$@"; do
        if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
            missing+=("$pkg")
        fi
    done
    if [ ${#missing[@]} -gt 0 ]; then
        echo "installing: ${missing[*]}" >&2
        export DEBIAN_FRONTEND=noninteractive
        apt-get update
        apt-get install -y --no-install-recommends "${missing[@]}"
    fi
}

# Everything a build, its tests and its benchmarks need.
TARVIK_PACKAGES=(build-essential cmake pkg-config libcjson-dev libhttp-parser-dev libssl-dev openssl
    libgtest-dev libgmock-dev libbenchmark-dev memcached sasl2-bin libsasl2-modules
    libmemcached-dev clang libclang-rt-14-dev valgrind libuv1-dev libevent-dev libev-dev
    abigail-tools strace iproute2 nftables vde2)
