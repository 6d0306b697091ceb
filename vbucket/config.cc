// Life of a map record and its read-only accessors.
#include "vbucket/config.h"

#include <cstring>

#include "util/alloc.h"

// The zeroed record counts as fresh for parse_into, and its null pointers let
// vbucket_config_destroy run after a parse that stopped early. Null when memory runs out.
extern "C" TVK_API vbucket_config_t *vbucket_config_create(void) noexcept {
    return static_cast<vbucket_config_t *>(tvk::mem_calloc(1, sizeof(vbucket_config_t)));
}

// A null record is accepted and ignored. authority_index and continuum_index are not released
// here: they point into the blocks of servers and continuum and go with them.
extern "C" TVK_API void vbucket_config_destroy(vbucket_config_t *vb) noexcept {
    if (vb == nullptr) {
        return;
    }
    if (vb->servers != nullptr) {
        // A parse that failed midway leaves later entries zeroed, so their strings reach mem_free
        // as null pointers.
        for (int i = 0; i < vb->num_servers; ++i) {
            tvk::mem_free(vb->servers[i].authority);
            tvk::mem_free(vb->servers[i].rest_api_server);
            tvk::mem_free(vb->servers[i].quorv_api_base);
        }
        tvk::mem_free(vb->servers);
    }
    tvk::mem_free(vb->user);
    // strlen needs a real string, hence the test.
    if (vb->password != nullptr) {
        tvk::mem_free_secret(vb->password, std::strlen(vb->password));
    }
    tvk::mem_free(vb->fvbuckets);
    tvk::mem_free(vb->vbuckets);
    tvk::mem_free(vb->continuum);
    tvk::mem_free(vb->errmsg);
    // A use after destruction then meets all-ones ids and pointers instead
    // of plausible data.
    std::memset(vb, 0xff, sizeof *vb);
    tvk::mem_free(vb);
}

extern "C" TVK_API long long vbucket_config_get_revision(const vbucket_config_t *vb) noexcept {
    // Reads 0 on a record that was never parsed; -1 appears only once a parse has found no usable
    // "rev".
    return vb->revision;
}

extern "C" TVK_API int vbucket_config_get_num_replicas(const vbucket_config_t *vb) noexcept {
    return vb->num_replicas;
}

extern "C" TVK_API int vbucket_config_get_num_vbuckets(const vbucket_config_t *vb) noexcept {
    return vb->num_vbuckets;
}

extern "C" TVK_API int vbucket_config_get_num_servers(const vbucket_config_t *vb) noexcept {
    return vb->num_servers;
}

extern "C" TVK_API const char *vbucket_config_get_server(const vbucket_config_t *vb,
                                                         int i) noexcept {
    // The index is not checked, here or in the other per-server accessors: i must lie in
    // 0..num_servers - 1. The string stays owned by the record.
    return vb->servers[i].authority;
}

extern "C" TVK_API int vbucket_config_get_tls_port(const vbucket_config_t *vb, int i) noexcept {
    return vb->servers[i].tls_port;
}

extern "C" TVK_API const char *vbucket_config_get_rest_api_server(const vbucket_config_t *vb,
                                                                  int i) noexcept {
    return vb->servers[i].rest_api_server;
}

extern "C" TVK_API const char *vbucket_config_get_quorv_api_base(const vbucket_config_t *vb,
                                                                 int i) noexcept {
    return vb->servers[i].quorv_api_base;
}

extern "C" TVK_API int vbucket_config_is_config_node(const vbucket_config_t *vb, int i) noexcept {
    return vb->servers[i].config_node;
}

extern "C" TVK_API vbucket_distribution_t
vbucket_config_get_distribution_type(const vbucket_config_t *vb) noexcept {
    // A map with an unknown locator also reports the vbucket distribution, because parse_text sets
    // that before it looks at the locator.
    return vb->distribution;
}

extern "C" TVK_API const char *vbucket_config_get_user(const vbucket_config_t *vb) noexcept {
    return vb->user;
}

extern "C" TVK_API const char *vbucket_config_get_password(const vbucket_config_t *vb) noexcept {
    return vb->password;
}
