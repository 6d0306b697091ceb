/*
 * Picks the plain or TLS table when a connection opens; the later calls recognise the kind from
 * the table itself, so callers keep no flag.
 */
#include "core/transport.h"

#include "core/instance.h"
#include "tls/transport.h"

namespace tvk {

tvk_io_opt_t *transport_open(tvk_t instance, peer_kind_t kind, const char *host) noexcept {
    // The two switches are independent: one instance may use TLS to the manager and plain
    // connections to nodes.
    const bool secure = kind == peer_kind_t::node ? instance->tls_nodes : instance->tls_manager;
    if (!secure) {
        return instance->io;
    }
    return tls_transport_new(instance->tls, instance->io, host);
}

void transport_close(tvk_io_opt_t *transport) noexcept {
    if (tls_transport_is(transport)) {
        tls_transport_free(transport);
    }
}

bool transport_is_secure(const tvk_io_opt_t *transport) noexcept {
    return tls_transport_is(transport);
}

tvk_error_t transport_failure(const tvk_io_opt_t *transport, int error, char *buffer,
                              std::size_t size) noexcept {
    // The code counts only on a TLS table; a plain one has no handshake reason to fetch.
    if (error != kTlsIoHandshakeFailed || !tls_transport_is(transport)) {
        return TVK_SUCCESS;
    }
    return tls_transport_failure(transport, buffer, size);
}

}  // namespace tvk
