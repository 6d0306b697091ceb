#include "conn/connector.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>

#include <tarvik/instance.h>

#include "conn/resolver.h"
#include "core/error.h"
#include "core/instance.h"
#include "core/transport.h"
#include "util/host_port.h"

namespace tvk {
namespace {

// How a connect that returned -1 goes on, by the code it left.
enum class connect_error_t {
    in_progress,  // the first call of a non-blocking connect
    already,      // a repeated call while it is still under way
    connected,    // a repeated call once it is done
    interrupted,  // call again at once
    unreachable,  // this address cannot take it: try the next one
    fatal,        // give up
};

connect_error_t classify(int error) {
    switch (error) {
        case TVK_IO_EWOULDBLOCK:
        case TVK_IO_EINPROGRESS:
            return connect_error_t::in_progress;
        case TVK_IO_EALREADY:
            return connect_error_t::already;
        case TVK_IO_EISCONN:
            return connect_error_t::connected;
        case TVK_IO_EINTR:
            return connect_error_t::interrupted;
        case TVK_IO_EINVAL:
        case TVK_IO_ECONNREFUSED:
#define TVK_IO_UNREACHABLE_CASE_(name, number, text) case name:
            TVK_IO_UNREACHABLE_MAP(TVK_IO_UNREACHABLE_CASE_)
#undef TVK_IO_UNREACHABLE_CASE_
            return connect_error_t::unreachable;
        default:
            return connect_error_t::fatal;
    }
}

// Opens a socket for the first entry from the current one on for which the
// I/O table makes one, leaving the cursor on it; or leaves the cursor at null
// and returns the code of the last socket that could not be made (0 when
// there was none to make).
int open_socket(connector_t *connector, tvk_io_opt_t *io) {
    int error = 0;
    while (connector->addrinfo_current != nullptr) {
        const struct addrinfo *entry = connector->addrinfo_current;
        connector->sock = io->socket(io, entry->ai_family, entry->ai_socktype, entry->ai_protocol);
        if (connector->sock != TVK_INVALID_SOCKET) {
            return 0;
        }
        error = io->error;
        connector->addrinfo_current = entry->ai_next;
    }
    return error;
}

// Stream sockets, passive flag, the family of the instance's `ipv6`
// behaviour.
struct addrinfo lookup_hints(tvk_t instance) {
    struct addrinfo hints;
    std::memset(&hints, 0, sizeof(hints));
    hints.ai_flags = AI_PASSIVE;
    hints.ai_socktype = SOCK_STREAM;
    switch (instance->ipv6) {
        case TVK_IPV6_DISABLE:
            hints.ai_family = AF_INET;
            break;
        case TVK_IPV6_ONLY:
            hints.ai_family = AF_INET6;
            break;
        default:
            hints.ai_family = AF_UNSPEC;
            break;
    }
    return hints;
}

// Makes `list` (a lookup's result, null when the name did not resolve; owned
// from now on) the address list, rewound to its first entry.
void take_addresses(connector_t *connector, struct addrinfo *list) {
    connector->addrinfo_root = list;
    connector->addrinfo_current = list;
}

}  // namespace

bool connector_resolve(connector_t *connector, tvk_t instance, const char *host,
                       const char *port) noexcept {
    if (connector->lookup == nullptr) {
        connector_release_addresses(connector);
        const struct addrinfo hints = lookup_hints(instance);
        // Room for the longest IPv6 text with a zone, as in "fe80::1%eth0".
        char address[INET6_ADDRSTRLEN + IF_NAMESIZE + 1];
        const char *name = host_address(host, address, sizeof(address));
        unsigned char numeric[sizeof(struct in6_addr)];
        if (inet_pton(AF_INET, name, numeric) != 1 && inet_pton(AF_INET6, name, numeric) != 1) {
            connector->lookup = lookup_start(name, port, hints);
        }
        if (connector->lookup == nullptr) {
            struct addrinfo *result = nullptr;
            if (lookup_function()(name, port, &hints, &result) != 0) {
                result = nullptr;
            }
            take_addresses(connector, result);
            return true;
        }
    }
    struct addrinfo *list = nullptr;
    if (!lookup_take(connector->lookup, &list)) {
        return false;
    }
    connector->lookup = nullptr;
    take_addresses(connector, list);
    return true;
}

void connector_release_addresses(connector_t *connector) noexcept {
    if (connector->lookup != nullptr) {
        lookup_cancel(connector->lookup);
        connector->lookup = nullptr;
    }
    if (connector->addrinfo_root != nullptr) {
        freeaddrinfo(connector->addrinfo_root);
    }
    connector->addrinfo_root = nullptr;
    connector->addrinfo_current = nullptr;
}

void connector_close(connector_t *connector, tvk_io_opt_t *io) noexcept {
    if (connector->sock != TVK_INVALID_SOCKET) {
        io->delete_event(io, connector->sock, connector->event);
        io->close(io, connector->sock);
        connector->sock = TVK_INVALID_SOCKET;
    }
}

connect_result_t connector_step(connector_t *connector, tvk_io_opt_t *io,
                                tvk_event_handler_t on_writable, void *cb_data) noexcept {
    for (;;) {
        if (connector->sock == TVK_INVALID_SOCKET) {
            const int error = open_socket(connector, io);
            if (connector->addrinfo_current == nullptr) {
                return {connect_status_t::failed, error};
            }
        }
        const struct addrinfo *address = connector->addrinfo_current;
        if (io->connect(io, connector->sock, address->ai_addr,
                        static_cast<unsigned int>(address->ai_addrlen)) == 0) {
            return {connect_status_t::connected, 0};
        }
        const int error = io->error;
        switch (classify(error)) {
            case connect_error_t::in_progress:
                io->update_event(io, connector->sock, connector->event, TVK_WRITE_EVENT, cb_data,
                                 on_writable);
                return {connect_status_t::in_progress, 0};
            case connect_error_t::already:
                // The write watch armed earlier calls the step again.
                return {connect_status_t::in_progress, 0};
            case connect_error_t::connected:
                return {connect_status_t::connected, 0};
            case connect_error_t::interrupted:
                continue;
            case connect_error_t::unreachable:
                if (address->ai_next != nullptr) {
                    connector_close(connector, io);
                    connector->addrinfo_current = address->ai_next;
                    continue;
                }
                return {connect_status_t::failed, error};
            case connect_error_t::fatal:
                return {connect_status_t::failed, error};
        }
    }
}

tvk_error_t connector_describe_failure(const connector_t *connector, const connect_result_t &result,
                                       const char *host, const char *port, char *buffer,
                                       std::size_t size) noexcept {
    char tls_reason[256];
    const tvk_error_t secure =
        transport_failure(connector->transport, result.error, tls_reason, sizeof(tls_reason));
    if (secure != TVK_SUCCESS) {
        std::snprintf(buffer, size, "TLS to \"%s:%s\": %s", host, port, tls_reason);
        return secure;
    }
    if (connector->sock != TVK_INVALID_SOCKET) {
        std::snprintf(buffer, size, "Connection failed: %s", io_error_text(result.error));
        return TVK_CONNECTION_FAILURE;
    }
    const char *reason = "Lookup failed";
    tvk_error_t code = TVK_UNKNOWN_HOST;
    if (result.error != 0) {
        reason = io_error_text(result.error);
        code = TVK_CONNECTION_FAILURE;
    } else if (connector->addrinfo_root != nullptr) {
        reason = "Network error(s)";
        code = TVK_CONNECTION_FAILURE;
    }
    std::snprintf(buffer, size, "Failed to connect to \"%s:%s\": %s", host, port, reason);
    return code;
}

}  // namespace tvk
