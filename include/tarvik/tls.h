/* TLS to the data nodes and to the cluster manager. */
#ifndef TARVIK_TLS_H
#define TARVIK_TLS_H

#include <tarvik/types.h>
#include <tarvik/visibility.h>

TVK_BEGIN_DECLS

/* TLS settings of an instance (tvk_create_options_t version 2, the compat
 * options of TVK_MEMCACHED_CLUSTER_V1). Texts are NUL-terminated, read only
 * during the creating call; an empty text counts as absent. A null record,
 * like one of all zeros, leaves TLS off and credentials allowed in clear.
 * - nodes: 1 makes every data-node connection TLS (SASL included);
 * - manager: 1 makes the configuration connection and every HTTP request
 *   TLS (Basic credentials included);
 * - ca_file, ca_dir: the certificate authorities that server certificates
 *   must chain to (a PEM file, a hashed directory as made by `openssl
 *   rehash`); with neither, the system's store;
 * - cert_file, key_file: the client certificate (PEM, with its chain) and
 *   its private key, for servers that ask for one; both or neither;
 * - insecure_skip_verification: 1 accepts any server certificate, from
 *   anybody, under any name. Traffic is then encrypted but not
 *   authenticated, so any machine on the path can read it: for development
 *   clusters with throwaway certificates only;
 * - node_port: TLS port of data nodes whose map entry names none; 0 means
 *   the port of the entry itself (a node that serves TLS on its one port,
 *   as memcached -Z does);
 * - refuse_clear_credentials: 1 never sends a password over a connection
 *   without TLS. tvk_create then refuses Basic credentials while `manager`
 *   is 0 (TVK_INVALID_ARGUMENTS), and a data-node connection that would
 *   authenticate in clear fails its commands with TVK_AUTH_ERROR instead.
 * Servers are always checked (unless insecure_skip_verification): the
 * certificate must chain to a trusted authority and name the host as the
 * host list or the map gives it (a DNS name or an IP address). TLS 1.2 is
 * the lowest version accepted; renegotiation is refused. */
typedef struct tvk_tls_options_st {
    int version; /* 0 */
    union {
        struct {
            int nodes;
            int manager;
            const char *ca_file;
            const char *ca_dir;
            const char *cert_file;
            const char *key_file;
            int insecure_skip_verification;
            uint16_t node_port;
            int refuse_clear_credentials;
        } v0;
    } v;
} tvk_tls_options_t;

TVK_END_DECLS

#endif
