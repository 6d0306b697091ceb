// Internal steps of parsing a cluster-map document. Each returns false after
// storing its failure message in the map; the map then holds a partial result
// and is only fit for vbucket_config_destroy.
#pragma once

#include <cjson/cJSON.h>

#include <cstddef>

#include "vbucket/config.h"

namespace tvk {

// Room for an authority and its NUL.
using AuthorityText = char[kMaxAuthority + 1];

// Builds the memcached authority of a "nodes" entry from its "hostname" and
// its "ports"."direct" port into `authority`.
bool build_node_authority(vbucket_config_t *vb, const cJSON *node,
                          AuthorityText &authority) noexcept;

// The TLS port of a "nodes" entry, its "ports"."sslDirect", into `port`: 0
// when the entry names none; false (map error set) for one that is not a
// port number.
bool read_node_tls_port(vbucket_config_t *vb, const cJSON *node, int &port) noexcept;

// The array `name` of `object`, once the map has one zeroed server per
// element of it; `what` names the elements in the message about too many.
// Null when it is not an array of 1 to kMaxServers elements or memory runs
// out.
const cJSON *allocate_servers(vbucket_config_t *vb, const cJSON *object, const char *name,
                              const char *what) noexcept;

// The vbucket distribution: server list, "nodes" details, vbucket tables.
bool parse_vbucket_map(vbucket_config_t *vb, const cJSON *root) noexcept;

// The ketama distribution: servers from "nodes", sorted, and the ring.
bool parse_ketama_map(vbucket_config_t *vb, const cJSON *root) noexcept;

// Reads the whole file into a new NUL-terminated buffer (release it with
// mem_free) and stores its length through `size`, or returns null with the
// message stored in the map.
char *read_map_file(vbucket_config_t *vb, const char *filename, std::size_t *size) noexcept;

}  // namespace tvk
