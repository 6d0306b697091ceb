// The command line of tvk-devcluster.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace devcluster {

struct Options {
    int nodes = 3;
    uint32_t vbuckets = 64;
    int replicas = 1;
    std::string bucket = "default";
    std::string password;
    std::string memcached_bucket;  // empty: none
    std::string memcached_password;
    std::string admin_user;
    std::string admin_password;
    uint16_t port = 0;
    // The IPv4 address every listener of the devcluster binds and its maps
    // name for the REST and view ports.
    std::string host = "127.0.0.1";
    // Memcached backend: node i's memcached listens on node_hosts[i] (nodes
    // past the list, host), so each data node can live on its own host.
    std::vector<std::string> node_hosts;
    bool memcached_backend = false;
    std::string memcached_binary = "memcached";
    size_t max_item_size = 1024 * 1024;
    // Non-empty: the manager and the data nodes serve TLS only, with
    // <dir>/cert.pem (the chain) and <dir>/key.pem.
    std::string tls_dir;
    bool help = false;
};

// Fills `options` from the arguments; false with `error` set on a bad one.
bool parse_options(int argc, char **argv, Options &options, std::string &error);
const char *usage_text();

}  // namespace devcluster
