/*
 * Keeps the node list and each bucket's rows of node ids, and rewrites both when a node fails,
 * joins or leaves. Initial nodes come first, then build_maps(); after that, failover, spares and
 * rebalances change the topology. A rebalance has two steps: starting one writes the target into
 * `forward` while `map` stays in force, and finish_rebalance() swaps it in. Changes made after the
 * first maps end in changed(), which must come last because its listener may read the topology at
 * once.
 */
#include "cluster.h"

#include <algorithm>

namespace devcluster {

Cluster::Cluster(uint32_t num_vbuckets, int num_replicas, std::vector<BucketSettings> buckets)
    : num_vbuckets_(num_vbuckets), num_replicas_(num_replicas) {
    for (auto &settings : buckets) {
        Bucket bucket;
        bucket.settings = std::move(settings);
        buckets_.push_back(std::move(bucket));
    }
}

int Cluster::add_initial_node(uint16_t data_port, uint16_t view_port, uint16_t rest_port) {
    NodeInfo node;
    // The id doubles as the index into nodes_. Entries are never erased, only marked kOut, so ids
    // stay valid and are not reused.
    node.id = static_cast<int>(nodes_.size());
    node.data_port = data_port;
    node.view_port = view_port;
    node.rest_port = rest_port;
    nodes_.push_back(node);
    return node.id;
}

void Cluster::build_maps() {
    // No node has id -1, so nobody is excluded here.
    const auto map = balanced_map(members_except(-1));
    for (auto &bucket : buckets_) {
        // Memcached buckets keep an empty map, for which is_master() and is_replica() answer
        // false.
        if (bucket.settings.type == BucketType::kVbucket) {
            bucket.map = map;
        }
    }
}

// With members {0, 1, 2} and two replicas, vbucket 4 starts at 4 % 3 = 1 and gets the row {1, 2,
// 0}. With members {0, 1} it gets {0, 1, -1}.
std::vector<std::vector<int>> Cluster::balanced_map(const std::vector<int> &members) const {
    std::vector<std::vector<int>> map(num_vbuckets_, std::vector<int>(num_replicas_ + 1, -1));
    const size_t n = members.size();
    if (n == 0) {
        return map;
    }
    for (uint32_t vb = 0; vb < num_vbuckets_; ++vb) {
        map[vb][0] = members[vb % n];
        // Stopping at n - 1 replicas keeps the index from wrapping back onto the master, so no
        // node holds two copies of a vbucket.
        for (int j = 0; j < num_replicas_ && static_cast<size_t>(j) + 1 < n; ++j) {
            map[vb][j + 1] = members[(vb + j + 1) % n];
        }
    }
    return map;
}

std::vector<int> Cluster::members_except(int excluded) const {
    std::vector<int> members;
    for (const auto &node : nodes_) {
        // A leaving node still counts because the current map names it until the rebalance ends;
        // joining nodes and spares do not.
        if ((node.state == NodeState::kActive || node.state == NodeState::kLeaving) &&
            node.id != excluded) {
            members.push_back(node.id);
        }
    }
    return members;
}

std::vector<int> Cluster::listed_nodes() const {
    std::vector<int> listed;
    for (const auto &node : nodes_) {
        // Positions shift once a node is out: with node 1 out of {0, 1, 2}, node 2 sits at index
        // 1.
        if (node.state != NodeState::kOut) {
            listed.push_back(node.id);
        }
    }
    return listed;
}

// Memcached buckets have no forward map, so their node set switches when finish_rebalance()
// changes the node states.
std::vector<int> Cluster::ketama_nodes() const {
    return members_except(-1);
}

const Bucket *Cluster::find_bucket(const std::string &name) const {
    for (const auto &bucket : buckets_) {
        if (bucket.settings.name == name) {
            return &bucket;
        }
    }
    return nullptr;
}

bool Cluster::is_master(const Bucket &bucket, int node, uint32_t vbucket) const {
    return vbucket < bucket.map.size() && bucket.map[vbucket][0] == node;
}

bool Cluster::is_replica(const Bucket &bucket, int node, uint32_t vbucket) const {
    if (vbucket >= bucket.map.size()) {
        return false;
    }
    const auto &row = bucket.map[vbucket];
    return std::find(row.begin() + 1, row.end(), node) != row.end();
}

// A running rebalance refuses this, so only `map` needs editing and no target can still name the
// lost node. Failing node 1 turns {1, 2, 0} into {2, 0, -1}.
std::string Cluster::failover(int node) {
    if (std::string refusal = active_node_refusal(node); !refusal.empty()) {
        return refusal;
    }
    nodes_[node].state = NodeState::kOut;
    for (auto &bucket : buckets_) {
        for (auto &row : bucket.map) {
            // Drop the node's copy and close the gap: the first replica left
            // in the row becomes the master when the master was lost.
            auto end = std::remove(row.begin(), row.end(), node);
            // std::remove leaves leftover values behind `end`, which must be overwritten. A row
            // whose only copy was on this node becomes all -1.
            std::fill(end, row.end(), -1);
            if (row[0] == -1) {
                auto next = std::find_if(row.begin(), row.end(), [](int id) { return id != -1; });
                if (next != row.end()) {
                    std::rotate(row.begin(), next, row.end());
                }
            }
        }
    }
    changed();
    return {};
}

std::string Cluster::start_rebalance_add(uint16_t data_port, uint16_t view_port, uint16_t rest_port,
                                         int &new_node) {
    if (rebalance_ != Rebalance::kNone) {
        return "a rebalance is running";
    }
    NodeInfo node;
    node.id = static_cast<int>(nodes_.size());
    node.data_port = data_port;
    node.view_port = view_port;
    node.rest_port = rest_port;
    node.state = NodeState::kJoining;
    nodes_.push_back(node);
    new_node = node.id;
    auto members = members_except(-1);
    // members_except() skips joining nodes, so the new id is added by hand. Going from {0, 1} to
    // {0, 1, 2} moves the master of vbucket 2 from node 0 to node 2.
    members.push_back(node.id);
    std::sort(members.begin(), members.end());
    start_rebalance(Rebalance::kAdding, balanced_map(members));
    return {};
}

std::string Cluster::start_rebalance_remove(int node) {
    if (std::string refusal = active_node_refusal(node); !refusal.empty()) {
        return refusal;
    }
    const auto remaining = members_except(node);
    // Checked before any state changes, so a refusal leaves the topology as it was. Spares do not
    // count as remaining nodes.
    if (remaining.empty()) {
        return "the last node cannot be removed";
    }
    nodes_[node].state = NodeState::kLeaving;
    start_rebalance(Rebalance::kRemoving, balanced_map(remaining));
    return {};
}

int Cluster::add_spare(uint16_t data_port, uint16_t view_port, uint16_t rest_port) {
    const int id = add_initial_node(data_port, view_port, rest_port);
    // The node is created active, so its state must be corrected before changed() lets the
    // listener see it.
    nodes_[id].state = NodeState::kSpare;
    changed();
    return id;
}

std::string Cluster::remove_spare(int node) {
    if (!valid_node(node) || nodes_[node].state != NodeState::kSpare) {
        return "the node is not a spare";
    }
    nodes_[node].state = NodeState::kOut;
    changed();
    return {};
}

std::string Cluster::active_node_refusal(int node) const {
    // The range check comes first because the state check below indexes nodes_ with `node`.
    if (!valid_node(node)) {
        return "no such node";
    }
    if (rebalance_ != Rebalance::kNone) {
        return "a rebalance is running";
    }
    if (nodes_[node].state != NodeState::kActive) {
        return "the node is not active";
    }
    return {};
}

void Cluster::start_rebalance(Rebalance kind, const std::vector<std::vector<int>> &target) {
    for (auto &bucket : buckets_) {
        if (bucket.settings.type == BucketType::kVbucket) {
            bucket.forward = target;
        }
    }
    rebalance_ = kind;
    changed();
}

std::string Cluster::finish_rebalance() {
    if (rebalance_ == Rebalance::kNone) {
        return "no rebalance is running";
    }
    // Only joining and leaving nodes change, so a spare added during the rebalance stays a spare.
    for (auto &node : nodes_) {
        if (node.state == NodeState::kJoining) {
            node.state = NodeState::kActive;
        } else if (node.state == NodeState::kLeaving) {
            node.state = NodeState::kOut;
        }
    }
    for (auto &bucket : buckets_) {
        if (bucket.settings.type == BucketType::kVbucket) {
            bucket.map = std::move(bucket.forward);
            // A moved-from vector has no guaranteed content; clearing it leaves no target behind.
            bucket.forward.clear();
        }
    }
    rebalance_ = Rebalance::kNone;
    changed();
    return {};
}

void Cluster::changed() {
    // Raised before the call, so the listener already reads the new revision.
    ++revision_;
    if (on_change_) {
        on_change_();
    }
}

}  // namespace devcluster
