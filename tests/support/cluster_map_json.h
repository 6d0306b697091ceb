// Cluster-map documents for tests, in the format the configuration stream
// carries, and a loopback port that stands in for a data node that never
// answers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tvk::test {

// One node of a map: its memcached port on 127.0.0.1 and the "hostname" of
// its REST interface.
struct MapNode {
    std::uint16_t port;
    std::string rest;
};

// Nodes on the given ports whose REST endpoints are 127.0.0.1:9000,
// 127.0.0.1:9001 and so on.
std::vector<MapNode> nodes_on(const std::vector<std::uint16_t> &ports);

struct VbucketMap {
    std::vector<MapNode> nodes;
    // The master of each vbucket (-1 for none), one entry per vbucket.
    std::vector<int> masters;
    // Masters of the forward map; empty for none.
    std::vector<int> forward = {};
    std::string name = "default";
    // Written as "saslPassword" when not null.
    const char *password = nullptr;
};

// A vbucket map without replicas.
std::string map_json(const VbucketMap &map);

// A ketama map (a memcached bucket) over the nodes.
std::string ketama_map_json(const std::vector<MapNode> &nodes);

// A loopback port that takes connections into its backlog and never serves
// them, so a connect to it succeeds and nothing is ever answered.
class SilentNode {
  public:
    SilentNode();
    ~SilentNode();
    SilentNode(const SilentNode &) = delete;
    SilentNode &operator=(const SilentNode &) = delete;
    std::uint16_t port() const { return port_; }

  private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

}  // namespace tvk::test
