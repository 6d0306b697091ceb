// The command line of tvk-devcluster.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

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
