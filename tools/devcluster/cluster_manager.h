// The cluster manager's REST interface. Every node has its own REST port (the
// "hostname" of its map entry) and all of them serve the same cluster:
//   GET /pools, /pools/                        a small pools document
//   GET /pools/default                         the cluster's nodes (cluster access)
//   GET /pools/default/buckets                 every bucket's map (cluster access)
//   GET /pools/default/buckets/<b>             one bucket's map
//   GET /pools/default/bucketsStreaming/<b>    200, chunked; the map followed by
//       "\n\n\n\n", and again whenever the topology changes; the connection
//       stays open
// Unknown buckets answer 404, refused credentials 401 (see access.h); the
// connection stays open after either.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "access.h"
#include "cluster.h"
#include "event_loop.h"

namespace devcluster {

class ClusterManager {
  public:
    ClusterManager(EventLoop &loop, const Cluster &cluster, AdminCredentials admin);
    ~ClusterManager();

    // Serves the REST port of `node`.
    bool listen(int node, uint16_t port, std::string &error);
    uint16_t port(int node) const;

    // Sends every open stream the current map of its bucket.
    void topology_changed();
    // Closes every streaming connection; returns how many there were.
    size_t drop_streams();
    // A stalled manager accepts connections and never answers.
    void set_paused(bool paused);

    struct Counts {
        uint64_t requests = 0;
        uint64_t streams_opened = 0;
        size_t open_streams = 0;
    };
    Counts counts() const;
    void reset_counts();

  private:
    class RestServer;
    class RestConnection;

    EventLoop &loop_;
    const Cluster &cluster_;
    AdminCredentials admin_;
    std::map<int, std::unique_ptr<RestServer>> servers_;
    bool paused_ = false;
    uint64_t requests_ = 0;
    uint64_t streams_opened_ = 0;
};

}  // namespace devcluster
