// The socket slots of an I/O table over the POSIX socket layer: shared by the
// built-in loops and by the adapters to other event loops, which bring only
// their events, timers and loop.
#include <netinet/in.h>

#include <cstdio>

#include <tarvik/diagnostics.h>
#include <tarvik/io.h>

#include "plugins/io/win32/socket_layer.h"

namespace sl = tvk::socket_layer;

namespace {

// The socket layer's code of a table error: the same Winsock number, which
// for the two codes that the table keeps at their errno value is 10000 above.
constexpr int socket_layer_code(int number) {
    return number < 10000 ? number + 10000 : number;
}
static_assert(socket_layer_code(TVK_IO_EINTR) == sl::kInterrupted);
static_assert(socket_layer_code(TVK_IO_EINVAL) == sl::kInvalidArgument);

// Stores the table's number for a code of the socket layer.
void set_error(tvk_io_opt_t *iops, int code) {
    switch (code) {
#define TVK_IO_ERROR_CASE_(name, number, text) \
    case socket_layer_code(name):              \
        iops->error = name;                    \
        return;
        TVK_IO_ERROR_MAP(TVK_IO_ERROR_CASE_)
        TVK_IO_UNREACHABLE_MAP(TVK_IO_ERROR_CASE_)
#undef TVK_IO_ERROR_CASE_
        default: {
            char text[96];
            std::snprintf(text, sizeof(text), "socket error code %u taken for \"%s\"",
                          static_cast<unsigned>(code), "Invalid argument");
            tvk_io_log(iops, TVK_LOG_WARN, text);
            iops->error = TVK_IO_EINVAL;
            return;
        }
    }
}

void set_last_error(tvk_io_opt_t *iops) {
    set_error(iops, sl::last_error());
}

tvk_socket_t io_socket(tvk_io_opt_t *iops, int domain, int type, int protocol) {
    const tvk_socket_t sock = sl::open_socket(domain, type, protocol);
    if (sock == TVK_INVALID_SOCKET) {
        set_last_error(iops);
        return TVK_INVALID_SOCKET;
    }
    if (sl::set_nonblocking(sock) != 0) {
        set_last_error(iops);
        sl::close_socket(sock);
        return TVK_INVALID_SOCKET;
    }
    // Requests and responses are small packets exchanged in turn: waiting to
    // coalesce them (Nagle) would add a delayed-ACK round to every command.
    // A socket that refuses the option still works, only slower.
    if (type == SOCK_STREAM && (domain == AF_INET || domain == AF_INET6)) {
        sl::set_no_delay(sock);
    }
    return sock;
}

int io_connect(tvk_io_opt_t *iops, tvk_socket_t sock, const sockaddr *name, unsigned int namelen) {
    if (sl::connect_socket(sock, name, static_cast<socklen_t>(namelen)) != 0) {
        set_last_error(iops);
        return -1;
    }
    return 0;
}

// The receive of both recv slots: a reset counts as the end of the stream,
// with the reset left in `error`.
tvk_ssize_t receive(tvk_io_opt_t *iops, tvk_socket_t sock, const tvk_iovec_t *bufs,
                    std::size_t nbufs) {
    std::size_t received = 0;
    if (sl::receive(sock, bufs, nbufs, &received) != 0) {
        const int code = sl::last_error();
        set_error(iops, code);
        return code == sl::kConnectionReset ? 0 : -1;
    }
    return static_cast<tvk_ssize_t>(received);
}

tvk_ssize_t transmit(tvk_io_opt_t *iops, tvk_socket_t sock, const tvk_iovec_t *bufs,
                     std::size_t nbufs) {
    std::size_t sent = 0;
    if (sl::send(sock, bufs, nbufs, &sent) != 0) {
        set_last_error(iops);
        return -1;
    }
    return static_cast<tvk_ssize_t>(sent);
}

tvk_ssize_t io_recv(tvk_io_opt_t *iops, tvk_socket_t sock, void *buffer, size_t len, int) {
    const tvk_iovec_t one{static_cast<char *>(buffer), len};
    return receive(iops, sock, &one, 1);
}

tvk_ssize_t io_send(tvk_io_opt_t *iops, tvk_socket_t sock, const void *msg, size_t len, int) {
    const tvk_iovec_t one{const_cast<char *>(static_cast<const char *>(msg)), len};
    return transmit(iops, sock, &one, 1);
}

// The two-segment slots take exactly two segments; the second is used only
// when it is not empty.
bool check_pair(tvk_io_opt_t *iops, const tvk_iovec_t *iov, size_t niov) {
    if (iov == nullptr || niov != 2) {
        iops->error = TVK_IO_EINVAL;
        return false;
    }
    return true;
}

tvk_ssize_t io_recvv(tvk_io_opt_t *iops, tvk_socket_t sock, tvk_iovec_t *iov, size_t niov) {
    if (!check_pair(iops, iov, niov)) {
        return -1;
    }
    return receive(iops, sock, iov, iov[1].iov_len != 0 ? 2 : 1);
}

tvk_ssize_t io_sendv(tvk_io_opt_t *iops, tvk_socket_t sock, tvk_iovec_t *iov, size_t niov) {
    if (!check_pair(iops, iov, niov)) {
        return -1;
    }
    return transmit(iops, sock, iov, iov[1].iov_len != 0 ? 2 : 1);
}

void io_close(tvk_io_opt_t *, tvk_socket_t sock) {
    sl::close_socket(sock);
}

}  // namespace

extern "C" TVK_API void tvk_io_use_posix_sockets(tvk_io_opt_t *iops) noexcept {
    if (iops == nullptr) {
        return;
    }
    iops->socket = io_socket;
    iops->connect = io_connect;
    iops->recv = io_recv;
    iops->send = io_send;
    iops->recvv = io_recvv;
    iops->sendv = io_sendv;
    iops->close = io_close;
}
