// How many of 10,000 keys land on the same server under this library's
// ketama ring (compatibility mode) as under libmemcached's ketama
// distributions, for the same three servers. Only the key-to-server mapping
// is compared: no connection is made, so the servers need not run.
//
// Usage: ketama_agreement [port1 port2 port3]   (default 22122 22123 22124)
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <libmemcached/memcached.h>

#include <tarvik/tarvik.h>

// The map builder of compatibility mode itself (the instance record cannot
// be included here: libmemcached's SASL macros clash with its names).
#include "api/compat.h"

namespace {

constexpr int kKeys = 10000;

std::string key_of(int i) {
    return "key:" + std::to_string(i);
}

// The port of the server each key goes to under this library's map.
bool our_ports(const std::vector<int> &ports, std::vector<int> &out) {
    std::string list;
    for (int port : ports) {
        list.append(list.empty() ? "" : ";").append("127.0.0.1:").append(std::to_string(port));
    }
    const tvk_memcached_options_t options{list.c_str(), nullptr, nullptr};
    vbucket_config_t *map = vbucket_config_create();
    if (map == nullptr || tvk_build_memcached_config(&options, map) != TVK_SUCCESS) {
        vbucket_config_destroy(map);
        return false;
    }
    for (int i = 0; i < kKeys; ++i) {
        const std::string key = key_of(i);
        int vbucket = 0;
        int index = -1;
        vbucket_map(map, key.data(), key.size(), &vbucket, &index);
        const std::string authority = vbucket_config_get_server(map, index);
        out.push_back(std::atoi(authority.substr(authority.rfind(':') + 1).c_str()));
    }
    vbucket_config_destroy(map);
    return true;
}

// The same under libmemcached with `behavior` switched on.
bool their_ports(const std::vector<int> &ports, memcached_behavior_t behavior,
                 std::vector<int> &out) {
    memcached_st *memc = memcached_create(nullptr);
    if (memc == nullptr) {
        return false;
    }
    bool ok = memcached_behavior_set(memc, behavior, 1) == MEMCACHED_SUCCESS;
    for (int port : ports) {
        ok = ok && memcached_server_add(memc, "127.0.0.1", in_port_t(port)) == MEMCACHED_SUCCESS;
    }
    for (int i = 0; ok && i < kKeys; ++i) {
        const std::string key = key_of(i);
        const uint32_t index = memcached_generate_hash(memc, key.data(), key.size());
        const memcached_instance_st *server = memcached_server_instance_by_position(memc, index);
        ok = server != nullptr;
        if (ok) {
            out.push_back(int(memcached_server_port(server)));
        }
    }
    memcached_free(memc);
    return ok;
}

void report(const char *name, const std::vector<int> &ports, const std::vector<int> &ours,
            const std::vector<int> &theirs) {
    int same = 0;
    for (int i = 0; i < kKeys; ++i) {
        same += ours[std::size_t(i)] == theirs[std::size_t(i)] ? 1 : 0;
    }
    std::printf("%-36s %5d of %d keys on the same server (%.2f%%)\n", name, same, kKeys,
                100.0 * same / kKeys);
    for (int port : ports) {
        int a = 0;
        int b = 0;
        for (int i = 0; i < kKeys; ++i) {
            a += ours[std::size_t(i)] == port ? 1 : 0;
            b += theirs[std::size_t(i)] == port ? 1 : 0;
        }
        std::printf("    port %d: %5d keys here, %5d there\n", port, a, b);
    }
}

}  // namespace

int main(int argc, char **argv) {
    std::vector<int> ports = {22122, 22123, 22124};
    if (argc == 4) {
        for (int i = 0; i < 3; ++i) {
            ports[std::size_t(i)] = std::atoi(argv[i + 1]);
        }
    } else if (argc != 1) {
        std::fprintf(stderr, "usage: %s [port1 port2 port3]\n", argv[0]);
        return 2;
    }
    std::vector<int> ours;
    if (!our_ports(ports, ours)) {
        std::fprintf(stderr, "the compatibility-mode map could not be built\n");
        return 1;
    }
    struct Mode {
        const char *name;
        memcached_behavior_t behavior;
    };
    const Mode modes[] = {
        {"libmemcached KETAMA_WEIGHTED (MD5)", MEMCACHED_BEHAVIOR_KETAMA_WEIGHTED},
        {"libmemcached KETAMA", MEMCACHED_BEHAVIOR_KETAMA},
    };
    for (const Mode &mode : modes) {
        std::vector<int> theirs;
        if (!their_ports(ports, mode.behavior, theirs)) {
            std::fprintf(stderr, "libmemcached setup failed for %s\n", mode.name);
            return 1;
        }
        report(mode.name, ports, ours, theirs);
    }
    return 0;
}
