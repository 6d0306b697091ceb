// The vbucket distribution: every key hashes to one of a power-of-two number
// of vbuckets, and a table names each vbucket's master and replicas.

#include "util/alloc.h"
#include "vbucket/authority_index.h"
#include "vbucket/errmsg.h"
#include "vbucket/parse.h"

namespace tvk {
namespace {

// Turns the parsed JSON of a cluster map into the server list and vbucket tables of one
// vbucket_config_t, which the parsing functions here fill in step by step. The replica count comes
// first, then the servers, then the optional per-node details, then the main table and the
// optional forward table. That order matters: details are matched against indexed authorities, and
// table rows are checked against the replica and server counts. The first step that fails records
// a message and stops the rest, leaving what was already allocated attached to the config.
constexpr int kMaxVbuckets = 65536;

// A server's position in serverList becomes its id, the number that the vBucketMap rows refer to,
// so the list must keep its order here.
bool parse_server_list(vbucket_config_t *vb, const cJSON *server_map) {
    const cJSON *list = allocate_servers(vb, server_map, "serverList", "servers in serverList");
    if (list == nullptr) {
        return false;
    }
    int i = 0;
    const cJSON *item = nullptr;
    cJSON_ArrayForEach(item, list) {
        if (!cJSON_IsString(item)) {
            set_map_error(vb, "Expected array of strings for serverList");
            return false;
        }
        vb->servers[i].authority = mem_strdup(item->valuestring);
        if (vb->servers[i].authority == nullptr) {
            set_map_error(vb, "Failed to allocate storage for server string");
            return false;
        }
        ++i;
    }
    // Indexing waits until each authority is set, and must precede parse_node_details, which looks
    // servers up with find_authority.
    index_authorities(vb);
    return true;
}

// Attaches the REST address, view base and config-node flag of each "nodes"
// entry to the server it describes. Entries that describe no server, or whose
// address cannot be built, are skipped: the map stays usable without them.
bool parse_node_details(vbucket_config_t *vb, const cJSON *root) {
    // Looked up in the root, not in the server map, even when the two are different objects. The
    // member is optional.
    const cJSON *nodes = cJSON_GetObjectItem(root, "nodes");
    if (nodes == nullptr) {
        return true;
    }
    if (!cJSON_IsArray(nodes)) {
        set_map_error(vb, "Expected array for nodes");
        return false;
    }
    const cJSON *node = nullptr;
    cJSON_ArrayForEach(node, nodes) {
        if (!cJSON_IsObject(node)) {
            set_map_error(vb, "Expected json object for nodes array item");
            return false;
        }
        AuthorityText authority;
        if (!build_node_authority(vb, node, authority)) {
            continue;
        }
        const int id = find_authority(vb, authority);
        // A server that already has its entry keeps it, so that the first
        // entry counts as with duplicate members.
        if (id < 0 || vb->servers[id].rest_api_server != nullptr) {
            continue;
        }
        vbucket_server_t *server = &vb->servers[id];
        // From here on the entry belongs to a known server, so a bad value fails the whole parse
        // instead of skipping the entry.
        if (!read_node_tls_port(vb, node, server->tls_port)) {
            return false;
        }
        const cJSON *view_base = cJSON_GetObjectItem(node, "quorvApiBase");
        if (view_base != nullptr) {
            if (!cJSON_IsString(view_base)) {
                set_map_error(vb, "Expected string for quorvApiBase");
                return false;
            }
            server->quorv_api_base = mem_strdup(view_base->valuestring);
            if (server->quorv_api_base == nullptr) {
                set_map_error(vb, "Failed to allocate storage for quorvApiBase string");
                return false;
            }
        }
        // Setting this field also marks the server as described, which makes the check above skip
        // later entries for it. The hostname is read unchecked, relying on build_node_authority
        // having accepted this node.
        server->rest_api_server = mem_strdup(cJSON_GetObjectItem(node, "hostname")->valuestring);
        if (server->rest_api_server == nullptr) {
            set_map_error(vb, "Failed to allocate storage for hostname string");
            return false;
        }
        // Only a JSON true sets the flag; a missing member or a value such as 1 leaves it alone.
        if (cJSON_IsTrue(cJSON_GetObjectItem(node, "thisNode"))) {
            server->config_node = 1;
        }
    }
    return true;
}

// Fills `rows` (num_vbuckets of them) from the first num_vbuckets elements of
// `table`; a shorter table fails, further elements are ignored.
bool fill_rows(vbucket_config_t *vb, const cJSON *table, vbucket_entry_t *rows) {
    const cJSON *row = table->child;
    for (int v = 0; v < vb->num_vbuckets; ++v, row = row->next) {
        // The null test comes first because it catches a table that ran out of rows, including an
        // empty one. The exact size keeps slot within num_replicas: with numReplicas 1, [0, 2]
        // passes and [0] fails.
        if (row == nullptr || !cJSON_IsArray(row) ||
            cJSON_GetArraySize(row) != vb->num_replicas + 1) {
            set_map_error(vb,
                          "Expected array of arrays each with numReplicas + 1 ints for "
                          "vBucketMap");
            return false;
        }
        int slot = 0;
        const cJSON *id = nullptr;
        cJSON_ArrayForEach(id, row) {
            // With 3 servers the accepted ids are -1 to 2. The value -1 refers to no entry of the
            // server list, so users of a row must test for it before indexing.
            if (!cJSON_IsNumber(id) || id->valueint < -1 || id->valueint >= vb->num_servers) {
                set_map_error(vb, "Server ID must be >= -1 and < num_servers");
                return false;
            }
            rows[v].servers[slot++] = id->valueint;
        }
    }
    return true;
}

// Requires vBucketMap, since a missing member fails the array test, and takes the number of
// vbuckets from its length.
bool parse_vbucket_table(vbucket_config_t *vb, const cJSON *server_map) {
    const cJSON *table = cJSON_GetObjectItem(server_map, "vBucketMap");
    if (!cJSON_IsArray(table)) {
        set_map_error(vb, "Expected array for vBucketMap");
        return false;
    }
    const int count = cJSON_GetArraySize(table);
    // A power of two shares no bits with the number below it: 8 & 7 is 0, while 6 & 5 is 4 and is
    // rejected.
    if (count <= 0 || count > kMaxVbuckets || (count & (count - 1)) != 0) {
        set_map_error(vb, "Number of vBuckets must be a power of two > 0 and <= 65536");
        return false;
    }
    vb->vbuckets = static_cast<vbucket_entry_t *>(mem_calloc(count, sizeof(vbucket_entry_t)));
    if (vb->vbuckets == nullptr) {
        set_map_error(vb, "Failed to allocate storage for vbucket map");
        return false;
    }
    // Must be set before fill_rows, which loops up to it.
    vb->num_vbuckets = count;
    // For 1024 vbuckets the mask is 1023, so ANDing a hash with it gives the hash modulo 1024.
    vb->mask = count - 1;
    return fill_rows(vb, table, vb->vbuckets);
}

// Runs after parse_vbucket_table because it sizes the forward table by num_vbuckets. Without the
// member, fvbuckets is left untouched and parsing succeeds.
bool parse_forward_table(vbucket_config_t *vb, const cJSON *server_map) {
    const cJSON *table = cJSON_GetObjectItem(server_map, "vBucketMapForward");
    if (table == nullptr) {
        return true;
    }
    if (!cJSON_IsArray(table)) {
        set_map_error(vb, "Expected array for vBucketMapForward");
        return false;
    }
    vb->fvbuckets =
        static_cast<vbucket_entry_t *>(mem_calloc(vb->num_vbuckets, sizeof(vbucket_entry_t)));
    if (vb->fvbuckets == nullptr) {
        set_map_error(vb, "Failed to allocate storage for forward vbucket map");
        return false;
    }
    return fill_rows(vb, table, vb->fvbuckets);
}

}  // namespace

bool parse_vbucket_map(vbucket_config_t *vb, const cJSON *root) noexcept {
    const cJSON *server_map = cJSON_GetObjectItem(root, "vBucketServerMap");
    if (!cJSON_IsObject(server_map)) {
        // Accepts the map's members directly in the root when there is no nested object.
        server_map = root;
    }
    const cJSON *replicas = cJSON_GetObjectItem(server_map, "numReplicas");
    // A missing numReplicas fails here as well, since cJSON_IsNumber is false for null.
    if (!cJSON_IsNumber(replicas) || replicas->valueint > VBUCKET_MAX_REPLICAS) {
        set_map_error(vb, "Expected number <= 4 for numReplicas");
        return false;
    }
    if (replicas->valueint < 0) {
        set_map_error(vb, "Expected number >= 0 for numReplicas");
        return false;
    }
    vb->num_replicas = replicas->valueint;
    return parse_server_list(vb, server_map) && parse_node_details(vb, root) &&
           parse_vbucket_table(vb, server_map) && parse_forward_table(vb, server_map);
}

}  // namespace tvk
