/* Compatibility mode: an instance for a plain cluster of memcached servers,
 * without a cluster manager. The library builds the cluster map itself from
 * a list of servers and spreads keys over them on a ketama ring. */
#ifndef TARVIK_COMPAT_H
#define TARVIK_COMPAT_H

#include <tarvik/error.h>
#include <tarvik/io.h>
#include <tarvik/tls.h>
#include <tarvik/types.h>
#include <tarvik/visibility.h>

TVK_BEGIN_DECLS

/* Kinds of cluster tvk_create_compat can serve. */
typedef enum {
    /* Plain memcached servers; the specific record is a
     * tvk_memcached_options_t. */
    TVK_MEMCACHED_CLUSTER = 0x00,
    /* The same servers, with TLS settings; the specific record is a
     * tvk_memcached_options_v1_t. */
    TVK_MEMCACHED_CLUSTER_V1 = 0x01
} tvk_cluster_t;

/* The servers of a TVK_MEMCACHED_CLUSTER. Texts are NUL-terminated and only
 * read during the call.
 * - server_list: "host[:port]" entries separated by ';' (port 11211 when
 *   omitted); the port must be decimal digits; an IPv6 address goes in
 *   brackets, "[::1]:11211". Servers are looked up at their first connect,
 *   so the address family set after this call (tvk_behavior_set_ipv6)
 *   applies to them.
 * - username: bucket user for SASL authentication on the servers, or null.
 * - password: its password, used only with a username; null for none. */
typedef struct {
    const char *server_list;
    const char *username;
    const char *password;
} tvk_memcached_options_t;

/* The servers and how to reach them: `tls` as for tvk_create (null: no TLS;
 * its `manager` part applies to HTTP requests, there being no configuration
 * connection). */
typedef struct {
    tvk_memcached_options_t servers;
    const tvk_tls_options_t *tls;
} tvk_memcached_options_v1_t;

/* Creates an instance for the cluster of kind `type` described by `specific`
 * and installs its cluster map at once: the instance is ready for commands
 * when the call returns, with no tvk_connect and no configuration stream, and
 * the configuration callback is never called for it. Each server is connected
 * when the first command is queued on it. `io` is the I/O table to use (it
 * stays the application's), or null for the default one.
 * Results: TVK_SUCCESS with the handle in *instance; otherwise *instance is
 * null and nothing stays allocated: TVK_INVALID_ARGUMENTS for a null
 * `specific`, `instance` or server list; TVK_NOT_SUPPORTED for another
 * `type`; TVK_CLIENT_OUT_OF_MEMORY, also when one server's entry is too long
 * (its host and port take at most about 200 characters); TVK_INTERNAL_ERROR
 * when the list does not make a valid map (no server, a port that is not
 * a number, or an IPv6 address whose brackets are not closed or are followed
 * by anything but ":port"); TVK_INVALID_ARGUMENTS when the password has 252 characters or
 * more; or the code of tvk_create. */
TVK_API tvk_error_t tvk_create_compat(tvk_cluster_t type, const void *specific, tvk_t *instance,
                                      tvk_io_opt_t *io) TVK_NOEXCEPT;

TVK_END_DECLS

#endif
