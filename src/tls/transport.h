// A TLS connection as an I/O table: it fills the socket slots with TLS over
// the socket slots of another table, and hands events and timers on to that
// table. A connection record that is given such a table connects, reads and
// writes as over a plain socket and never learns it speaks TLS.
//
// The handshake runs inside `connect`: each call drives it as far as the
// socket allows and answers TVK_IO_EINPROGRESS until it is done (0), so the
// connect step's write watch keeps calling. While the handshake waits for
// the peer, that watch is turned into the read watch the handshake needs.
// After it, bytes OpenSSL already decrypted but the caller had no room for
// are handed over through a zero-delay timer, since no socket readiness
// will announce them.
//
// One table serves one connection at a time: one socket from `socket` until
// `close`, and one event watching it.
#pragma once

#include <cstddef>

#include <tarvik/error.h>
#include <tarvik/io.h>

#include "tls/context.h"

namespace tvk {

// Left in the table's `error` by a connect whose handshake failed; the
// reason is with tls_transport_failure. Far from every TVK_IO_* number.
constexpr int kTlsIoHandshakeFailed = 0x7f54;

// A table over `inner` for connections checked against `peer_name` (a DNS
// name or an IP address, copied), or null when memory is exhausted.
tvk_io_opt_t *tls_transport_new(tls_context_t *context, tvk_io_opt_t *inner,
                                const char *peer_name) noexcept;

// Releases a table made by tls_transport_new, closing its socket if one is
// still open; null is accepted. From inside one of the table's handlers the
// memory goes once that handler has returned.
void tls_transport_free(tvk_io_opt_t *table) noexcept;

// Whether `table` was made by tls_transport_new.
bool tls_transport_is(const tvk_io_opt_t *table) noexcept;

// The failure of the last handshake: TVK_SSL_CANTVERIFY for a certificate
// that does not chain to a trusted authority or does not name the peer,
// TVK_SSL_ERROR for every other; the reason goes to `buffer` (truncated at
// `size`).
tvk_error_t tls_transport_failure(const tvk_io_opt_t *table, char *buffer,
                                  std::size_t size) noexcept;

}  // namespace tvk
