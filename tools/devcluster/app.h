// The whole development cluster in one process: the topology, the items, one
// data node, view interface and REST port per node (or one memcached process
// per node with the memcached backend), and the control port that changes
// them while it runs.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "access.h"
#include "cluster.h"
#include "cluster_manager.h"
#include "control.h"
#include "data_node.h"
#include "event_loop.h"
#include "memcached_process.h"
#include "options.h"
#include "store.h"
#include "views.h"

namespace devcluster {

class App {
  public:
    explicit App(const Options &options);
    ~App();

    // Opens every port (and starts the memcached processes); false with
    // `error` set when something cannot be started.
    bool start(std::string &error);
    // The ports as one JSON line: {"manager":P,"rest":[P..],"nodes":[P..],
    // "views":[P..],"control":P,"pid":PID,"backend":"internal|memcached"}.
    std::string ports_json() const;
    // Serves until SIGTERM, SIGINT or "shutdown"; false if the loop failed.
    bool run();

  private:
    // One node's servers; `data` and `views` exist with the internal backend,
    // `memcached` with the memcached backend.
    struct NodeServers {
        std::unique_ptr<DataNode> data;
        std::unique_ptr<ViewServer> views;
        std::unique_ptr<MemcachedProcess> memcached;
    };

    // Opens the servers of the next node; the ports of a fixed base layout
    // when `base` is not 0.
    bool open_node(int id, uint16_t rest_port, uint16_t data_port, uint16_t view_port,
                   std::string &error);
    // The ports node `id` serves on; `view` is 0 with the memcached backend.
    struct NodePorts {
        uint16_t data = 0;
        uint16_t view = 0;
        uint16_t rest = 0;
    };
    NodePorts ports_of(int id) const;
    // Opens a node joining a running cluster on ports the system picks.
    bool open_joining_node(NodePorts &ports, std::string &error);
    MemcachedOptions memcached_options(int id, uint16_t port) const;

    std::string control(const std::vector<std::string> &words);
    std::string node_command(const std::string &command, int node);
    std::string rebalance_command(const std::vector<std::string> &words);
    std::string spare_command(const std::vector<std::string> &words);
    std::string nmvb_command(const std::vector<std::string> &words);
    std::string locate_command(const std::vector<std::string> &words);
    std::string counts_json() const;
    // Ends a rebalance after `delay_text` milliseconds, when given.
    std::string schedule_finish(const std::string *delay_text);
    const Bucket *bucket_argument(const std::vector<std::string> &words, size_t index,
                                  std::string &error) const;

    Options options_;
    EventLoop loop_;
    Clock clock_;
    Store store_;
    Cluster cluster_;
    AdminCredentials admin_;
    ClusterManager manager_;
    std::vector<NodeServers> nodes_;
    std::unique_ptr<ControlServer> control_;
    std::unique_ptr<SignalWatcher> signals_;
    uint64_t finish_timer_ = 0;
};

}  // namespace devcluster
