#!/usr/bin/env bash
# A small network of hosts made of network namespaces, for the fault
# scenarios of net_driver:
#
#   <run>-c (client, 10.231.0.1)   <run>-m (manager, 10.231.0.2)
#   <run>-n0 .. <run>-n5 (data nodes, 10.231.0.10 .. 15; n4 and n5 are left for nodes
#   that join later)
#
# each joined by a veth pair to bridge br0 in <run>-h, a namespace of its own,
# so nothing of this lab touches the namespace it was started from. The
# manager is tvk-devcluster with its memcached backend: every data node is a
# real memcached started inside its node's namespace.
#
#   netlab.sh run DRIVER DEVCLUSTER [SCENARIO...]
#       builds the lab, runs the driver in the client namespace once per
#       scenario (all when none is named) and tears the lab down, also when
#       anything fails or the run is interrupted. Exits non-zero when the lab
#       cannot be built (no namespaces, no nft, no vde2): that is a failure,
#       not a skip.
#   netlab.sh fault RUN ACTION [ARGS]    (what the driver calls)
#       partition NODE | heal NODE       every packet of node NODE's host is
#                                        dropped in its namespace (no reset)
#       syns NODE                        prints how many connection attempts
#                                        (SYNs) the partition of NODE dropped
#       partition-manager PORT | heal-manager
#                                        the client's packets to and from the
#                                        manager are dropped, except those of
#                                        the control port PORT
#       loss PERMILLE | noloss           the client drops that share of its
#                                        TCP packets, both ways, at random
#       dropped                          prints how many packets loss dropped
#       delay MS JITTER | nodelay        the client's link goes through a
#                                        vde_switch and a wirefilter that
#                                        delays each direction by MS +- JITTER
set -euo pipefail

readonly SUBNET=10.231.0
readonly CLIENT_ADDRESS=$SUBNET.1
readonly MANAGER_ADDRESS=$SUBNET.2
readonly NODE_COUNT=4
readonly HOST_COUNT=6
readonly BASE_PORT=11000
readonly CONTROL_PORT=$((BASE_PORT + 3 * NODE_COUNT))
readonly FAULT_TABLE=tvk_fault

die() {
    echo "netlab: $*" >&2
    exit 1
}

in_ns() {
    local ns=$1
    shift
    ip netns exec "$ns" "$@"
}

node_address() { echo "$SUBNET.$((10 + $1))"; }

# One table per namespace holds every fault of that namespace, so a heal is
# one delete and the lab never leaves a rule behind in a namespace it keeps.
fault_table() {
    local ns=$1 rules=$2
    in_ns "$ns" nft delete table inet $FAULT_TABLE 2>/dev/null || true
    in_ns "$ns" nft -f - <<EOF
table inet $FAULT_TABLE {
    chain input { type filter hook input priority 0; policy accept; $rules }
    chain output { type filter hook output priority 0; policy accept; $rules }
}
EOF
}

clear_faults() {
    in_ns "$1" nft delete table inet $FAULT_TABLE 2>/dev/null || true
}

fault() {
    local run=$1 action=$2
    shift 2
    case $action in
    partition)
        fault_table "$run-n$1" 'iifname "eth0" tcp flags & (syn | ack) == syn counter drop; iifname "eth0" drop; oifname "eth0" drop;'
        ;;
    syns)
        in_ns "$run-n$1" nft list chain inet $FAULT_TABLE input 2>/dev/null |
            awk '/counter packets/ { for (i = 1; i < NF; ++i) if ($i == "packets") sum += $(i + 1) }
                 END { print sum + 0 }'
        ;;
    heal)
        clear_faults "$run-n$1"
        ;;
    partition-manager)
        fault_table "$run-c" "ip daddr $MANAGER_ADDRESS tcp dport != $1 drop; ip saddr $MANAGER_ADDRESS tcp sport != $1 drop;"
        ;;
    dropped)
        in_ns "$run-c" nft list table inet $FAULT_TABLE 2>/dev/null |
            awk '/counter packets/ { for (i = 1; i < NF; ++i) if ($i == "packets") sum += $(i + 1) }
                 END { print sum + 0 }'
        ;;
    heal-manager | noloss)
        clear_faults "$run-c"
        ;;
    loss)
        fault_table "$run-c" "iifname \"eth0\" meta l4proto tcp numgen random mod 1000 < $1 counter drop; oifname \"eth0\" meta l4proto tcp numgen random mod 1000 < $1 counter drop;"
        ;;
    delay)
        start_delay "$run" "$1" "$2"
        in_ns "$run-h" ip link set v-c master br1
        ;;
    nodelay)
        in_ns "$run-h" ip link set v-c master br0
        ;;
    *)
        die "unknown fault action: $action"
        ;;
    esac
}

# The client's veth end moves between br0 (direct) and br1, whose only other
# port is tap ta of a vde hub; the wirefilter joins that hub to tap tb on br0.
start_delay() {
    local run=$1 ms=$2 jitter=$3 dir=/tmp/$1
    [ -e "$dir/wirefilter.pid" ] && return 0
    in_ns "$run-h" ip tuntap add ta mode tap
    in_ns "$run-h" ip tuntap add tb mode tap
    in_ns "$run-h" ip link add br1 type bridge
    in_ns "$run-h" ip link set ta master br1
    in_ns "$run-h" ip link set tb master br0
    local link
    for link in ta tb br1; do
        in_ns "$run-h" ip link set "$link" up
    done
    in_ns "$run-h" vde_switch --daemon --hub --tap ta --sock "$dir/vde" \
        --pidfile "$dir/vde_switch.pid" </dev/null >"$dir/vde_switch.log" 2>&1
    # wirefilter needs a standard input that stays open; setsid makes the
    # shell a process group of its own, which the teardown ends by its id.
    in_ns "$run-h" setsid -f sh -c "echo \$\$ >'$dir/wirefilter.pid'; sleep infinity | wirefilter -v '$dir/vde:tap://tb' -d $ms+$jitter" \
        </dev/null >"$dir/wirefilter.log" 2>&1
    local i
    for i in $(seq 1 50); do
        [ -s "$dir/wirefilter.pid" ] && return 0
        sleep 0.1
    done
    die "wirefilter did not start (see $dir/wirefilter.log)"
}

namespaces() {
    local run=$1 i
    echo "$run-c" "$run-m"
    for i in $(seq 0 $((HOST_COUNT - 1))); do echo "$run-n$i"; done
    echo "$run-h"
}

teardown() {
    local run=$1 dir=/tmp/$1 ns pid
    [ -s "$dir/devcluster.pid" ] && kill "$(cat "$dir/devcluster.pid")" 2>/dev/null || true
    [ -s "$dir/wirefilter.pid" ] && kill -- "-$(cat "$dir/wirefilter.pid")" 2>/dev/null || true
    [ -s "$dir/vde_switch.pid" ] && kill "$(cat "$dir/vde_switch.pid")" 2>/dev/null || true
    sleep 0.2
    # Whatever still runs in a namespace of this run (a memcached whose
    # devcluster died first) ends with it.
    for ns in $(namespaces "$run"); do
        for pid in $(ip netns pids "$ns" 2>/dev/null); do
            kill -9 "$pid" 2>/dev/null || true
        done
        ip netns delete "$ns" 2>/dev/null || true
    done
    rm -rf "$dir"
}

add_host() {
    local run=$1 name=$2 address=$3
    ip netns add "$run-$name"
    in_ns "$run-h" ip link add "v-$name" type veth peer name eth0 netns "$run-$name"
    in_ns "$run-h" ip link set "v-$name" master br0 up
    in_ns "$run-$name" ip link set lo up
    in_ns "$run-$name" ip addr add "$address/24" dev eth0
    in_ns "$run-$name" ip link set eth0 up
}

build_lab() {
    local run=$1 dir=/tmp/$1 i
    for tool in ip nft vde_switch wirefilter memcached; do
        command -v "$tool" >/dev/null || die "$tool is missing (scripts/deps.sh installs it)"
    done
    ip netns add "$run-h" || die "cannot make network namespaces here"
    in_ns "$run-h" ip link set lo up
    in_ns "$run-h" ip link add br0 type bridge
    in_ns "$run-h" ip link set br0 up
    add_host "$run" c $CLIENT_ADDRESS
    add_host "$run" m $MANAGER_ADDRESS
    for i in $(seq 0 $((HOST_COUNT - 1))); do
        add_host "$run" "n$i" "$(node_address "$i")"
    done
    in_ns "$run-c" nft list tables >/dev/null || die "nftables does not work in a namespace here"

    # tvk-devcluster starts each memcached through this, which enters the
    # namespace of the address memcached is told to listen on; ip netns exec
    # execs, so the devcluster's pid of the node stays the memcached's.
    local nodes_case=""
    for i in $(seq 0 $((HOST_COUNT - 1))); do
        nodes_case+="$(node_address "$i")) ns=$run-n$i ;; "
    done
    cat >"$dir/memcached" <<EOF
#!/bin/sh
[ "\$1" = -l ] || exit 2
case \$2 in $nodes_case *) exit 2 ;; esac
exec ip netns exec \$ns memcached "\$@"
EOF
    chmod +x "$dir/memcached"
}

start_manager() {
    local run=$1 devcluster=$2 dir=/tmp/$1 hosts="" i
    for i in $(seq 0 $((HOST_COUNT - 1))); do
        hosts+="${hosts:+,}$(node_address "$i")"
    done
    in_ns "$run-m" "$devcluster" --backend memcached --memcached "$dir/memcached" \
        --nodes $NODE_COUNT --vbuckets 64 --replicas 1 --port $BASE_PORT \
        --host $MANAGER_ADDRESS --node-hosts "$hosts" \
        </dev/null >"$dir/devcluster.out" 2>"$dir/devcluster.err" &
    echo $! >"$dir/devcluster.pid"
    for i in $(seq 1 100); do
        grep -q '"control"' "$dir/devcluster.out" 2>/dev/null && return 0
        kill -0 "$(cat "$dir/devcluster.pid")" 2>/dev/null ||
            die "tvk-devcluster exited: $(cat "$dir/devcluster.err")"
        sleep 0.1
    done
    die "tvk-devcluster did not start within 10 s"
}

run_lab() {
    local driver=$1 devcluster=$2
    shift 2
    [ "$(id -u)" = 0 ] || die "network namespaces need root"
    local run=tvk$$
    local dir=/tmp/$run
    # A run killed outright leaves its lab behind; a later one with the same
    # pid starts from nothing all the same.
    teardown "$run" 2>/dev/null
    mkdir -p "$dir"
    trap "teardown $run" EXIT
    trap 'exit 130' INT TERM
    build_lab "$run"
    start_manager "$run" "$devcluster"
    local scenarios=("$@")
    # failover last: it changes the cluster for good.
    [ ${#scenarios[@]} -gt 0 ] || scenarios=(partition partition-delay manager delay loss failover)
    local failed=() scenario
    for scenario in "${scenarios[@]}"; do
        echo "== $scenario"
        if ! timeout 120 ip netns exec "$run-c" "$driver" --scenario "$scenario" --run "$run" \
            --lab "$(readlink -f "$0")" --manager "$MANAGER_ADDRESS:$BASE_PORT" \
            --control "$MANAGER_ADDRESS:$CONTROL_PORT"; then
            failed+=("$scenario")
        fi
        # Every scenario starts on a healed network.
        clear_faults "$run-c"
        for i in $(seq 0 $((HOST_COUNT - 1))); do clear_faults "$run-n$i"; done
        in_ns "$run-h" ip link set v-c master br0
    done
    if [ ${#failed[@]} -gt 0 ]; then
        echo "netlab: failed: ${failed[*]}" >&2
        exit 1
    fi
}

case ${1:-} in
run)
    shift
    [ $# -ge 2 ] || die "usage: netlab.sh run DRIVER DEVCLUSTER [SCENARIO...]"
    run_lab "$@"
    ;;
fault)
    shift
    [ $# -ge 2 ] || die "usage: netlab.sh fault RUN ACTION [ARGS]"
    fault "$@"
    ;;
*)
    die "usage: netlab.sh run DRIVER DEVCLUSTER [SCENARIO...] | fault RUN ACTION [ARGS]"
    ;;
esac
