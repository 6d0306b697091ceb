// The one non-blocking connect of the library: a socket walked over the
// addresses of a lookup until one takes the connection. Data-node records,
// the configuration connection and HTTP requests each are a connector and
// keep only what is their own: what to do once connected, how to report a
// failure, their timer.
#pragma once

#include <cstddef>

#include <tarvik/error.h>
#include <tarvik/io.h>
#include <tarvik/types.h>

#include "core/connector_record.h"

namespace tvk {

// What a connect step came to.
enum class connect_status_t {
    connected,    // the TCP connection is up on `sock`
    in_progress,  // the event watches for writing and calls the step's handler
    failed,       // no address is left to try
};

struct connect_result_t {
    connect_status_t status;
    // For a failure: the I/O table's code of the connect that failed last
    // (`sock` then stays open for its address), or of the last socket that
    // could not be made (`sock` then is TVK_INVALID_SOCKET; 0 when there was
    // no address to make one for).
    int error;
};

// Fills the address list, in place of any the connector held, with the
// addresses of `host` (an IPv6 literal with or without its brackets) and
// `port` (stream sockets, the family of the instance's `ipv6` behaviour): a
// numeric address at once, a name on a resolver thread, so that a slow
// resolver never holds the loop thread (the calling thread looks up itself
// only when no resolver thread can be had). True once the list holds the
// result (null when the name did not resolve); false while the lookup goes
// on, and the owner calls again, through the loop, to take its result. A
// lookup under way is given up with the list.
bool connector_resolve(connector_t *connector, tvk_t instance, const char *host,
                       const char *port) noexcept;

// Releases the address list, and gives up a lookup under way.
void connector_release_addresses(connector_t *connector) noexcept;

// Stops the event watching the socket and closes it; harmless without one.
void connector_close(connector_t *connector, tvk_io_opt_t *io) noexcept;

// Runs the connect from where it stands: opens a socket when none is open,
// repeats an interrupted connect, and moves to the next address after each
// one that cannot be reached. In progress, the event is armed for writing
// with `on_writable(sock, which, cb_data)`, which calls this again. A failed
// socket is left to the caller, who closes it with the rest of its record.
connect_result_t connector_step(connector_t *connector, tvk_io_opt_t *io,
                                tvk_event_handler_t on_writable, void *cb_data) noexcept;

// Writes the text of a failed step for the endpoint `host`:`port` into
// `buffer` (truncated at `size`) and returns its code: "TLS to
// \"host:port\": reason" for a TLS handshake that failed (TVK_SSL_ERROR,
// TVK_SSL_CANTVERIFY); "Connection failed:
// reason" for a connect that failed (TVK_CONNECTION_FAILURE); "Failed to
// connect to \"host:port\": " and the reason a socket could not be made
// (TVK_CONNECTION_FAILURE), "Network error(s)" when every address was used up
// without one (TVK_CONNECTION_FAILURE) or "Lookup failed" when there were
// none (TVK_UNKNOWN_HOST).
tvk_error_t connector_describe_failure(const connector_t *connector, const connect_result_t &result,
                                       const char *host, const char *port, char *buffer,
                                       std::size_t size) noexcept;

}  // namespace tvk
