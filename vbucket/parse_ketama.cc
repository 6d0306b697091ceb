// The ketama distribution of memcached buckets: the servers come from
// "nodes", and keys hash onto a ring of points.
#include <algorithm>
#include <cstring>

#include "util/alloc.h"
#include "vbucket/authority_index.h"
#include "vbucket/errmsg.h"
#include "vbucket/ketama.h"
#include "vbucket/parse.h"

namespace tvk {
namespace {

// Server ids are positions in authority order, so every client that reads
// the same nodes, in any order, builds the same ring. Equal authorities are
// ordered by their REST address to keep the order total.
bool server_before(const vbucket_server_t &a, const vbucket_server_t &b) {
    const int by_authority = std::strcmp(a.authority, b.authority);
    if (by_authority != 0) {
        return by_authority < 0;
    }
    return std::strcmp(a.rest_api_server, b.rest_api_server) < 0;
}

}  // namespace

bool parse_ketama_map(vbucket_config_t *vb, const cJSON *root) noexcept {
    const cJSON *nodes = allocate_servers(vb, root, "nodes", "nodes");
    if (nodes == nullptr) {
        return false;
    }
    int i = 0;
    const cJSON *node = nullptr;
    cJSON_ArrayForEach(node, nodes) {
        if (!cJSON_IsObject(node)) {
            set_map_error(vb, "Expected object for nodes array item");
            return false;
        }
        AuthorityText authority;
        if (!build_node_authority(vb, node, authority)) {
            return false;
        }
        vbucket_server_t &server = vb->servers[i++];
        if (!read_node_tls_port(vb, node, server.tls_port)) {
            return false;
        }
        server.authority = mem_strdup(authority);
        if (server.authority == nullptr) {
            set_map_error(vb, "Failed to allocate storage for node authority");
            return false;
        }
        server.rest_api_server = mem_strdup(cJSON_GetObjectItem(node, "hostname")->valuestring);
        if (server.rest_api_server == nullptr) {
            set_map_error(vb, "Failed to allocate storage for hostname string");
            return false;
        }
    }
    std::sort(vb->servers, vb->servers + vb->num_servers, server_before);
    index_authorities(vb);
    if (!build_ketama_continuum(vb)) {
        set_map_error(vb, "Failed to allocate storage for ketama continuum");
        return false;
    }
    return true;
}

}  // namespace tvk
