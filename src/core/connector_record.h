// The record of a connector (conn/connector.h), apart from its steps: the
// instance record is one, for its configuration connection, and lies below
// the connection layer that walks it.
#pragma once

#include <tarvik/io.h>
#include <tarvik/types.h>

struct addrinfo;

namespace tvk {

struct lookup_t;

// The record is zero-filled by its owner, which then sets `sock` to
// TVK_INVALID_SOCKET, and creates and destroys `event` itself: the event goes
// on watching the socket once it is connected.
struct connector_t {
    // TVK_INVALID_SOCKET while no socket is open; otherwise a socket for
    // `addrinfo_current`.
    tvk_socket_t sock;
    // Result of the address lookup, null when it failed (owned), and the
    // entry being tried or in use, null once every entry has been used up.
    struct addrinfo *addrinfo_root;
    struct addrinfo *addrinfo_current;
    // The lookup of the connector's name while it runs on a resolver thread;
    // null at every other time.
    lookup_t *lookup;
    // The owner's I/O event for `sock`.
    void *event;
    // The table that `sock` and `event` go through (core/transport.h); null
    // until the owner opens one.
    tvk_io_opt_t *transport;
};

}  // namespace tvk
