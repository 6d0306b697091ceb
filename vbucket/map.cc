// Key-to-server mapping: the hot path of every key operation, so nothing here
// allocates or formats.
#include "vbucket/config.h"
#include "vbucket/crc32.h"
#include "vbucket/ketama.h"

extern "C" TVK_API int vbucket_get_vbucket_by_key(const vbucket_config_t *vb, const void *key,
                                                  size_t nkey) noexcept {
    // Only bits 16 to 30 of the CRC select the vbucket.
    const std::uint32_t digest = (tvk::crc32(key, nkey) >> 16) & 0x7fffu;
    return static_cast<int>(digest & static_cast<std::uint32_t>(vb->mask));
}

extern "C" TVK_API int vbucket_get_master(const vbucket_config_t *vb, int vbucket) noexcept {
    return vb->vbuckets[vbucket].servers[0];
}

extern "C" TVK_API int vbucket_get_replica(const vbucket_config_t *vb, int vbucket,
                                           int i) noexcept {
    return vb->vbuckets[vbucket].servers[i + 1];
}

extern "C" TVK_API int vbucket_map(const vbucket_config_t *vb, const void *key, size_t nkey,
                                   int *vbucket_id, int *server_idx) noexcept {
    int vbucket = 0;
    int server = -1;
    if (vb->distribution == VBUCKET_DISTRIBUTION_KETAMA) {
        if (vb->num_servers == 1 && vb->num_continuum > 0) {
            // Every point of a one-server ring is that server: the digest of
            // the key would change nothing, and it is most of the cost.
            server = 0;
        } else if (vb->num_continuum > 0) {
            server = tvk::ketama_server(vb, tvk::ketama_hash(key, nkey));
        }
    } else if (vb->vbuckets != nullptr) {
        // A map of an unknown locator parses without a vbucket table; its keys
        // have no server rather than an out-of-bounds one.
        vbucket = vbucket_get_vbucket_by_key(vb, key, nkey);
        server = vb->vbuckets[vbucket].servers[0];
    }
    if (vbucket_id != nullptr) {
        *vbucket_id = vbucket;
    }
    if (server_idx != nullptr) {
        *server_idx = server;
    }
    return 0;
}

extern "C" TVK_API int vbucket_found_incorrect_master(vbucket_config_t *vb, int vbucket,
                                                      int wrongserver) noexcept {
    vbucket_entry_t &row = vb->vbuckets[vbucket];
    if (vb->fvbuckets != nullptr) {
        // The forward map says where the vbucket is going; take it whole.
        const vbucket_entry_t &forward = vb->fvbuckets[vbucket];
        for (int slot = 0; slot <= vb->num_replicas; ++slot) {
            row.servers[slot] = forward.servers[slot];
        }
        return row.servers[0];
    }
    if (row.servers[0] == wrongserver) {
        // Try the servers one after another until one accepts the vbucket.
        row.servers[0] = (wrongserver + 1) % vb->num_servers;
    }
    return row.servers[0];
}
