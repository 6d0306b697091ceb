/* The cluster map: parsing the JSON document that says which data node holds
 * which vbucket, mapping keys to vbuckets and servers, and comparing two maps.
 * These functions work on their own, without an instance. */
#ifndef TARVIK_VBUCKET_H
#define TARVIK_VBUCKET_H

#include <stddef.h>

#include <tarvik/visibility.h>

TVK_BEGIN_DECLS

/* A vbucket row holds the master and at most this many replicas. */
#define VBUCKET_MAX_REPLICAS 4

/* How keys are spread over the servers of a map. */
typedef enum {
    /* Keys hash with CRC-32 to a vbucket; a table names its servers. */
    VBUCKET_DISTRIBUTION_VBUCKET = 0,
    /* Keys hash with MD5 onto a ring of 160 points per server. */
    VBUCKET_DISTRIBUTION_KETAMA = 1
} vbucket_distribution_t;

/* What the data argument of vbucket_config_parse is. Any value other than
 * VBUCKET_SOURCE_FILE counts as text. */
typedef enum { VBUCKET_SOURCE_FILE = 0, VBUCKET_SOURCE_STRING = 1 } vbucket_source_t;

/* A parsed cluster map. Applications reach it only through the functions
 * below; once parsed it is read-only, except for
 * vbucket_found_incorrect_master. */
typedef struct vbucket_config_st vbucket_config_t;

/* What changed between two maps; owned by the caller until
 * vbucket_free_diff. */
typedef struct {
    /* Authorities (host:port) of the servers that only the new map has, in
     * its order; the array ends with a null entry. */
    char **added;
    /* Authorities of the servers that only the old map has, in its order;
     * null-terminated. */
    char **removed;
    /* Number of vbuckets whose master differs; -1 when the two maps have
     * different vbucket counts. */
    int vb_changes;
    /* 1 when the server lists differ in length, content or order, or when
     * the bucket user or password differ; else 0. */
    int list_changed;
} vbucket_config_diff_t;

/* A new, empty map, or null when memory is exhausted. */
TVK_API vbucket_config_t *vbucket_config_create(void) TVK_NOEXCEPT;

/* Releases `vb` and everything it owns; null is ignored. Every string that an
 * accessor returned for `vb` dies with it. */
TVK_API void vbucket_config_destroy(vbucket_config_t *vb) TVK_NOEXCEPT;

/* Parses the JSON text (`source` other than VBUCKET_SOURCE_FILE) or the file
 * named by `data` into `vb`, which must come fresh from
 * vbucket_config_create. Returns 0 on success, -1 on failure with the reason
 * in vbucket_get_error_message(vb); a failed map is only fit for
 * vbucket_config_destroy. A successful parse may still carry a message about
 * a "nodes" entry that was skipped. */
TVK_API int vbucket_config_parse(vbucket_config_t *vb, vbucket_source_t source,
                                 const char *data) TVK_NOEXCEPT;

/* Creates a map and parses `text` into it: the new map, or null with the
 * reason in vbucket_get_error. */
TVK_API vbucket_config_t *vbucket_config_parse_string(const char *text) TVK_NOEXCEPT;

/* As vbucket_config_parse_string, from the file `filename`. */
TVK_API vbucket_config_t *vbucket_config_parse_file(const char *filename) TVK_NOEXCEPT;

/* The message of the last failure of vbucket_config_parse_string or
 * vbucket_config_parse_file on the calling thread, or null if none failed
 * there yet. Each failure replaces it; it stays valid until the thread's next
 * failure or its end. */
TVK_API const char *vbucket_get_error(void) TVK_NOEXCEPT;

/* The message of the last failed step of `vb`, owned by `vb`, or null. */
TVK_API const char *vbucket_get_error_message(const vbucket_config_t *vb) TVK_NOEXCEPT;

/* Accessors of a parsed map. They check nothing: the caller passes
 * 0 <= i < vbucket_config_get_num_servers(vb). Strings belong to `vb`. */
TVK_API int vbucket_config_get_num_replicas(const vbucket_config_t *vb) TVK_NOEXCEPT;
/* The map document's revision ("rev"), or -1 when it has none. */
TVK_API long long vbucket_config_get_revision(const vbucket_config_t *vb) TVK_NOEXCEPT;
TVK_API int vbucket_config_get_num_vbuckets(const vbucket_config_t *vb) TVK_NOEXCEPT;
TVK_API int vbucket_config_get_num_servers(const vbucket_config_t *vb) TVK_NOEXCEPT;
/* The server's host:port, the text that identifies it everywhere. */
TVK_API const char *vbucket_config_get_server(const vbucket_config_t *vb, int i) TVK_NOEXCEPT;
/* The node's TLS data port ("sslDirect" of its "nodes" entry), 0 when the
 * map names none. */
TVK_API int vbucket_config_get_tls_port(const vbucket_config_t *vb, int i) TVK_NOEXCEPT;
/* Host (and port) of the node's REST interface, or null. */
TVK_API const char *vbucket_config_get_rest_api_server(const vbucket_config_t *vb,
                                                       int i) TVK_NOEXCEPT;
/* Base URL of the node's view interface, or null. */
TVK_API const char *vbucket_config_get_quorv_api_base(const vbucket_config_t *vb,
                                                      int i) TVK_NOEXCEPT;
/* 1 for the node that served this map, else 0. */
TVK_API int vbucket_config_is_config_node(const vbucket_config_t *vb, int i) TVK_NOEXCEPT;
TVK_API vbucket_distribution_t vbucket_config_get_distribution_type(const vbucket_config_t *vb)
    TVK_NOEXCEPT;
/* The bucket's SASL user name; null for the bucket named "default". */
TVK_API const char *vbucket_config_get_user(const vbucket_config_t *vb) TVK_NOEXCEPT;
/* The bucket's SASL password, or null. */
TVK_API const char *vbucket_config_get_password(const vbucket_config_t *vb) TVK_NOEXCEPT;

/* The vbucket of the `nkey` bytes at `key` (vbucket distribution). */
TVK_API int vbucket_get_vbucket_by_key(const vbucket_config_t *vb, const void *key,
                                       size_t nkey) TVK_NOEXCEPT;

/* Server id of the master of `vbucket`, -1 for none. The caller passes
 * 0 <= vbucket < vbucket_config_get_num_vbuckets(vb). */
TVK_API int vbucket_get_master(const vbucket_config_t *vb, int vbucket) TVK_NOEXCEPT;

/* Server id of replica `i` of `vbucket` (0 is the first replica; -1 gives the
 * master), -1 for none. The caller passes -1 <= i < the replica count. */
TVK_API int vbucket_get_replica(const vbucket_config_t *vb, int vbucket, int i) TVK_NOEXCEPT;

/* Maps a key: stores its vbucket (0 with ketama) through `vbucket_id` and
 * the id of the server that owns it through `server_idx`; either may be
 * null. The server id is -1 when no server holds the key, which callers
 * treat as a failure of the request. Always returns 0. Never allocates. */
TVK_API int vbucket_map(const vbucket_config_t *vb, const void *key, size_t nkey, int *vbucket_id,
                        int *server_idx) TVK_NOEXCEPT;

/* Called when server `wrongserver` answered that it does not own
 * `vbucket`: moves the vbucket to the master of the forward map when there
 * is one, otherwise to the server after `wrongserver` (wrapping), and
 * returns the new master. When the current master is no longer
 * `wrongserver` it is returned unchanged. */
TVK_API int vbucket_found_incorrect_master(vbucket_config_t *vb, int vbucket,
                                           int wrongserver) TVK_NOEXCEPT;

/* Compares two maps; a new diff, or null when memory is exhausted (or a map
 * is null). */
TVK_API vbucket_config_diff_t *vbucket_compare(const vbucket_config_t *from,
                                               const vbucket_config_t *to) TVK_NOEXCEPT;

/* Releases a diff of vbucket_compare with all its strings; null is
 * ignored. */
TVK_API void vbucket_free_diff(vbucket_config_diff_t *diff) TVK_NOEXCEPT;

TVK_END_DECLS

#endif
