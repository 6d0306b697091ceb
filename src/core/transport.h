// The I/O table each connection goes through: the instance's own, or a TLS
// connection over it (tls/transport.h) when the instance was made with TLS
// for that kind of peer. Connection records, the configuration connection
// and HTTP requests take their table from here and use it for their socket
// and its event alone; what they read and write is the same either way.
#pragma once

#include <cstddef>

#include <tarvik/error.h>
#include <tarvik/io.h>
#include <tarvik/types.h>

namespace tvk {

enum class peer_kind_t {
    node,     // a data node
    manager,  // the cluster manager: configuration stream and HTTP
};

// The table for connections to `host` (a DNS name or an IP address, which a
// TLS server certificate must name), or null when memory is exhausted.
tvk_io_opt_t *transport_open(tvk_t instance, peer_kind_t kind, const char *host) noexcept;

// Releases a table of transport_open (the instance's own stays); null is
// accepted.
void transport_close(tvk_io_opt_t *transport) noexcept;

// Whether connections through `transport` are TLS.
bool transport_is_secure(const tvk_io_opt_t *transport) noexcept;

// For a connect through `transport` that failed with `error` (the table's
// code): TVK_SSL_ERROR or TVK_SSL_CANTVERIFY with the reason in `buffer`
// (truncated at `size`) when its TLS handshake failed, else TVK_SUCCESS with
// `buffer` untouched.
tvk_error_t transport_failure(const tvk_io_opt_t *transport, int error, char *buffer,
                              std::size_t size) noexcept;

}  // namespace tvk
