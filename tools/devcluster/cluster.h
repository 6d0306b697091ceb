// The cluster's topology: which nodes exist, which of them the maps list, and
// for every vbucket bucket which node holds each vbucket's master and replica
// copies. Failover and rebalance change it here; nothing in this file touches
// a socket, the servers read the topology and are told when it changes.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace devcluster {

enum class BucketType { kVbucket, kMemcached };

struct BucketSettings {
    std::string name;
    std::string password;  // empty: no password
    BucketType type = BucketType::kVbucket;
};

// How a node stands in the cluster.
enum class NodeState {
    kActive,   // listed in the maps and serving its vbuckets
    kJoining,  // being added by a rebalance: listed, owns nothing until it ends
    kLeaving,  // being removed by a rebalance: listed, serving until it ends
    kSpare,    // listed and reachable, owns nothing and no rebalance gives it any
    kOut,      // failed over or removed: not listed, owns nothing
};

struct NodeInfo {
    int id = 0;
    uint16_t data_port = 0;
    uint16_t view_port = 0;  // 0: no view interface (memcached backend)
    uint16_t rest_port = 0;
    NodeState state = NodeState::kActive;
};

struct Bucket {
    BucketSettings settings;
    // Vbucket buckets only: one row per vbucket, the master's node id and then
    // one node id per replica, -1 for none.
    std::vector<std::vector<int>> map;
    std::vector<std::vector<int>> forward;  // the target map while a rebalance runs
};

enum class Rebalance { kNone, kAdding, kRemoving };

class Cluster {
  public:
    Cluster(uint32_t num_vbuckets, int num_replicas, std::vector<BucketSettings> buckets);

    // Adds an active node with the given ports; used while the cluster is
    // built, before the first map.
    int add_initial_node(uint16_t data_port, uint16_t view_port, uint16_t rest_port);
    // Computes the first maps once every initial node is there.
    void build_maps();

    // The operations of the control port. Each returns an empty text on
    // success, else the reason it was refused; a success raises the revision
    // and calls the change listener.
    std::string failover(int node);
    std::string start_rebalance_add(uint16_t data_port, uint16_t view_port, uint16_t rest_port,
                                    int &new_node);
    std::string start_rebalance_remove(int node);
    std::string finish_rebalance();
    // A spare joins or leaves the maps without moving a vbucket: the maps
    // change only in their server list.
    int add_spare(uint16_t data_port, uint16_t view_port, uint16_t rest_port);
    std::string remove_spare(int node);

    const std::vector<NodeInfo> &nodes() const { return nodes_; }
    const std::vector<Bucket> &buckets() const { return buckets_; }
    const Bucket *find_bucket(const std::string &name) const;
    // The node ids the maps list, in id order: the index of a node in this
    // list is its index in "serverList".
    std::vector<int> listed_nodes() const;
    // The node ids a memcached bucket spreads its keys over.
    std::vector<int> ketama_nodes() const;
    uint32_t num_vbuckets() const { return num_vbuckets_; }
    int num_replicas() const { return num_replicas_; }
    uint64_t revision() const { return revision_; }

    // The address the maps give for REST and view ports, and the data
    // addresses by node id (nodes past the list: `host`).
    void set_hosts(std::string host, std::vector<std::string> data_hosts) {
        host_ = std::move(host);
        data_hosts_ = std::move(data_hosts);
    }
    const std::string &host() const { return host_; }
    const std::string &data_host(int node) const {
        return static_cast<size_t>(node) < data_hosts_.size() ? data_hosts_[node] : host_;
    }
    Rebalance rebalance() const { return rebalance_; }
    bool valid_node(int node) const { return node >= 0 && node < static_cast<int>(nodes_.size()); }

    // Whether `node` holds the master, or a replica, of `vbucket` in the
    // current map of a vbucket bucket.
    bool is_master(const Bucket &bucket, int node, uint32_t vbucket) const;
    bool is_replica(const Bucket &bucket, int node, uint32_t vbucket) const;

    void set_change_listener(std::function<void()> listener) { on_change_ = std::move(listener); }

  private:
    // Masters round-robin over `members`; replica j of vbucket v on the member
    // j + 1 places further on, or none when there are too few members.
    std::vector<std::vector<int>> balanced_map(const std::vector<int> &members) const;
    std::vector<int> members_except(int excluded) const;
    // Why an active node cannot be taken out now, or "" when it can.
    std::string active_node_refusal(int node) const;
    // Starts moving every vbucket bucket towards the `target` map.
    void start_rebalance(Rebalance kind, const std::vector<std::vector<int>> &target);
    void changed();

    uint32_t num_vbuckets_;
    int num_replicas_;
    std::vector<NodeInfo> nodes_;
    std::vector<Bucket> buckets_;
    Rebalance rebalance_ = Rebalance::kNone;
    uint64_t revision_ = 1;
    std::string host_ = "127.0.0.1";
    std::vector<std::string> data_hosts_;
    std::function<void()> on_change_;
};

}  // namespace devcluster
