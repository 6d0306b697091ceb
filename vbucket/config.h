// The cluster map record behind the opaque vbucket_config_t, for the library's
// own code. Every string and array it points to is owned by the record and
// released by vbucket_config_destroy.
#pragma once

#include <tarvik/vbucket.h>

#include <cstdint>

// One data node of the map; a server id is an index into the server array.
struct vbucket_server_t {
    // host:port of the data node's memcached port (at most 99 characters when
    // built from a "nodes" entry); identifies the server everywhere.
    char *authority;
    // "hostname" of the matching "nodes" entry: the REST interface, or null.
    char *rest_api_server;
    // "quorvApiBase" of the matching "nodes" entry, or null.
    char *quorv_api_base;
    // 1 for the node that served this map ("thisNode"), else 0.
    int config_node;
    // "sslDirect" port of the matching "nodes" entry, 0 when none.
    int tls_port;
};

// One vbucket row: slot 0 the master, slots 1..num_replicas the replicas, -1
// for no server. Slots past num_replicas stay 0 and are never read.
struct vbucket_entry_t {
    int servers[VBUCKET_MAX_REPLICAS + 1];
};

// One slot of a map's authority index: an open-addressing table over the
// server array, so that finding a server by its authority costs O(1)
// expected rather than a walk of the whole list.
struct authority_slot_t {
    std::uint32_t hash;  // of the authority text
    int server;          // server id, or -1 for an empty slot
};

// One point of the ketama ring.
struct continuum_item_t {
    int index;            // server id
    std::uint32_t point;  // position on the ring
};

struct vbucket_config_st {
    char *errmsg;                         // message of the last failed step, or null
    vbucket_distribution_t distribution;  // how keys are spread
    int num_vbuckets;                     // power of two; 0 with ketama
    int mask;                             // num_vbuckets - 1
    int num_servers;                      // entries of `servers`
    int num_replicas;                     // 0..VBUCKET_MAX_REPLICAS; 0 with ketama
    long long revision;                   // the document's "rev", -1 without one
    char *user;                           // bucket name, null for "default" or none
    char *password;                       // SASL password, or null
    int num_continuum;                    // points of `continuum`
    continuum_item_t *continuum;          // ascending by point (ketama only)
    // Where the lookup of a hash starts: entry h >> continuum_shift is the
    // first point at or above h with its low bits cleared, and the entry after
    // it the first beyond that range; one entry more than there are ranges,
    // in the block of `continuum` (not owned apart from it).
    const std::uint32_t *continuum_index;
    int continuum_shift;
    vbucket_server_t *servers;   // num_servers entries
    vbucket_entry_t *fvbuckets;  // forward map, num_vbuckets rows, or null
    vbucket_entry_t *vbuckets;   // current map, num_vbuckets rows (vbucket only)
    // Slots that follow the server array in its block, filled once every
    // authority is set; null before then and with no servers.
    authority_slot_t *authority_index;
};

namespace tvk {

// A map holds at most this many servers: the library indexes its connection
// records with 16-bit counters.
constexpr int kMaxServers = 65535;
// Longest authority text, without its NUL.
constexpr int kMaxAuthority = 99;

}  // namespace tvk
