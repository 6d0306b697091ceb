#include "plugins/io/win32/socket_layer.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>

#include "util/alloc.h"

namespace tvk::socket_layer {
namespace {

thread_local int last_code = 0;

struct errno_code {
    int errno_value;
    int code;
};

// errno values with a Winsock counterpart. EPIPE is the POSIX report of a
// write to a connection that the peer has reset, where Winsock reports a
// reset; mapping it so keeps the caller's handling of a dead peer in one
// place.
constexpr errno_code kCodes[] = {
    {EINTR, kInterrupted},
    {EBADF, kBadHandle},
    {EACCES, kAccessDenied},
    {EFAULT, kBadAddress},
    {EINVAL, kInvalidArgument},
    {EMFILE, kTooManySockets},
    {EWOULDBLOCK, kWouldBlock},
    {EAGAIN, kWouldBlock},
    {EINPROGRESS, kInProgress},
    {EALREADY, kAlreadyInProgress},
    {ENOTSOCK, kNotSocket},
    {EMSGSIZE, kMessageTooLong},
    {EPROTOTYPE, kWrongProtocolType},
    {EPROTONOSUPPORT, kProtocolNotSupported},
    {EOPNOTSUPP, kOperationNotSupported},
    {EAFNOSUPPORT, kAddressFamilyNotSupported},
    {EADDRINUSE, kAddressInUse},
    {EADDRNOTAVAIL, kAddressNotAvailable},
    {ENETDOWN, kNetworkDown},
    {ENETUNREACH, kNetworkUnreachable},
    {ECONNABORTED, kConnectionAborted},
    {ECONNRESET, kConnectionReset},
    {EPIPE, kConnectionReset},
    {ENOBUFS, kNoBufferSpace},
    {EISCONN, kAlreadyConnected},
    {ENOTCONN, kNotConnected},
    {ETIMEDOUT, kTimedOut},
    {ECONNREFUSED, kConnectionRefused},
    {EHOSTUNREACH, kHostUnreachable},
};

int fail(int code) noexcept {
    last_code = code;
    return -1;
}

int fail_errno() noexcept {
    const int value = errno;
    for (const errno_code &entry : kCodes) {
        if (entry.errno_value == value) {
            return fail(entry.code);
        }
    }
    return fail(value);
}

// The descriptor behind a handle, or -1 for a handle that cannot be one.
int descriptor(tvk_socket_t sock) noexcept {
    return sock <= static_cast<tvk_socket_t>(INT_MAX) ? static_cast<int>(sock) : -1;
}

// Fills a msghdr with at most two segments. False for any other count.
bool describe(const tvk_iovec_t *bufs, std::size_t nbufs, iovec (&vec)[2], msghdr *msg) noexcept {
    if (bufs == nullptr || nbufs == 0 || nbufs > 2) {
        return false;
    }
    for (std::size_t ii = 0; ii < nbufs; ++ii) {
        vec[ii].iov_base = bufs[ii].iov_base;
        vec[ii].iov_len = bufs[ii].iov_len;
    }
    *msg = msghdr{};
    msg->msg_iov = vec;
    msg->msg_iovlen = nbufs;
    return true;
}

#ifdef MSG_NOSIGNAL
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;
#endif

// Rewrites `set` to hold only the sockets whose poll entries in
// [first, first + set->count) report an event.
// The index slot that holds `sock`, or the empty slot where it would go.
socket_set_slot_t *find_slot(const socket_set_t *set, tvk_socket_t sock) noexcept {
    // Fibonacci hashing spreads the small, dense descriptor numbers.
    std::size_t at = static_cast<std::size_t>(sock * 0x9E3779B97F4A7C15ull >> 32) & set->index_mask;
    for (;;) {
        socket_set_slot_t *slot = &set->index[at];
        if (slot->generation != set->generation || slot->sock == sock) {
            return slot;
        }
        at = (at + 1) & set->index_mask;
    }
}

void index_member(socket_set_t *set, tvk_socket_t sock) noexcept {
    socket_set_slot_t *slot = find_slot(set, sock);
    slot->sock = sock;
    slot->generation = set->generation;
}

// Forgets every member in the index, leaving the array alone.
void clear_index(socket_set_t *set) noexcept {
    if (set->index == nullptr) {
        return;
    }
    if (++set->generation == 0) {
        // After a wrap an old slot could pass for a current one.
        std::memset(set->index, 0, sizeof(socket_set_slot_t) * (set->index_mask + 1u));
        set->generation = 1;
    }
}

void keep_ready(socket_set_t *set, const pollfd *first) noexcept {
    if (set == nullptr) {
        return;
    }
    clear_index(set);
    unsigned int kept = 0;
    for (unsigned int ii = 0; ii < set->count; ++ii) {
        if (first[ii].revents != 0) {
            set->array[kept++] = set->array[ii];
            if (set->index != nullptr) {
                index_member(set, set->array[kept - 1]);
            }
        }
    }
    set->count = kept;
}

// Appends one poll entry per socket of `set`; false for a socket that cannot
// be a descriptor.
bool add_entries(const socket_set_t *set, short events, pollfd *entries,
                 std::size_t *used) noexcept {
    if (set == nullptr) {
        return true;
    }
    for (unsigned int ii = 0; ii < set->count; ++ii) {
        const int fd = descriptor(set->array[ii]);
        if (fd < 0) {
            return false;
        }
        entries[*used] = pollfd{fd, events, 0};
        ++*used;
    }
    return true;
}

unsigned int count_of(const socket_set_t *set) noexcept {
    return set == nullptr ? 0 : set->count;
}

}  // namespace

int last_error() noexcept {
    return last_code;
}

int startup(int major, int minor) noexcept {
    if (major < 0 || minor < 0 || major > 2 || (major == 2 && minor > 2)) {
        last_code = kVersionNotSupported;
        return kVersionNotSupported;
    }
    return 0;
}

tvk_socket_t open_socket(int domain, int type, int protocol) noexcept {
    const int fd = ::socket(domain, type | SOCK_CLOEXEC, protocol);
    if (fd < 0) {
        fail_errno();
        return TVK_INVALID_SOCKET;
    }
#if !defined(MSG_NOSIGNAL) && defined(SO_NOSIGPIPE)
    // Without a per-call flag the socket itself must refuse to raise SIGPIPE.
    const int on = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on) != 0) {
        fail_errno();
        ::close(fd);
        return TVK_INVALID_SOCKET;
    }
#endif
    return static_cast<tvk_socket_t>(fd);
}

int set_nonblocking(tvk_socket_t sock) noexcept {
    const int fd = descriptor(sock);
    if (fd < 0) {
        return fail(kNotSocket);
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        return fail_errno();
    }
    return 0;
}

int set_no_delay(tvk_socket_t sock) noexcept {
    const int fd = descriptor(sock);
    if (fd < 0) {
        return fail(kNotSocket);
    }
    const int on = 1;
    if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) {
        return fail_errno();
    }
    return 0;
}

int connect_socket(tvk_socket_t sock, const sockaddr *name, socklen_t namelen) noexcept {
    const int fd = descriptor(sock);
    if (fd < 0) {
        return fail(kNotSocket);
    }
    if (::connect(fd, name, namelen) != 0) {
        return fail_errno();
    }
    return 0;
}

int receive(tvk_socket_t sock, const tvk_iovec_t *bufs, std::size_t nbufs,
            std::size_t *received) noexcept {
    const int fd = descriptor(sock);
    if (fd < 0) {
        return fail(kNotSocket);
    }
    iovec vec[2];
    msghdr msg;
    if (!describe(bufs, nbufs, vec, &msg)) {
        return fail(kInvalidArgument);
    }
    const ssize_t got = ::recvmsg(fd, &msg, 0);
    if (got < 0) {
        return fail_errno();
    }
    *received = static_cast<std::size_t>(got);
    return 0;
}

int send(tvk_socket_t sock, const tvk_iovec_t *bufs, std::size_t nbufs,
         std::size_t *sent) noexcept {
    const int fd = descriptor(sock);
    if (fd < 0) {
        return fail(kNotSocket);
    }
    iovec vec[2];
    msghdr msg;
    if (!describe(bufs, nbufs, vec, &msg)) {
        return fail(kInvalidArgument);
    }
    // sendmsg rather than writev: only a send call takes the flag that keeps a
    // closed peer from raising SIGPIPE in the application.
    const ssize_t put = ::sendmsg(fd, &msg, kSendFlags);
    if (put < 0) {
        return fail_errno();
    }
    *sent = static_cast<std::size_t>(put);
    return 0;
}

int close_socket(tvk_socket_t sock) noexcept {
    const int fd = descriptor(sock);
    if (fd < 0) {
        return fail(kNotSocket);
    }
    // The descriptor is released even when close reports EINTR, so it is
    // never retried: a retry could close a descriptor reused meanwhile.
    if (::close(fd) != 0 && errno != EINTR) {
        return fail_errno();
    }
    return 0;
}

int reserve_set(socket_set_t *set, unsigned int capacity) noexcept {
    if (capacity <= set->capacity) {
        return 0;
    }
    std::size_t slots = 16;
    while (slots < std::size_t{2} * capacity) {
        slots *= 2;
    }
    if (slots > UINT_MAX || std::size_t{capacity} > SIZE_MAX / sizeof(tvk_socket_t)) {
        return -1;
    }
    auto *index = static_cast<socket_set_slot_t *>(mem_calloc(slots, sizeof(socket_set_slot_t)));
    if (index == nullptr) {
        return -1;
    }
    void *grown = mem_realloc(set->array, sizeof(tvk_socket_t) * capacity);
    if (grown == nullptr) {
        mem_free(index);
        return -1;
    }
    mem_free(set->index);
    set->array = static_cast<tvk_socket_t *>(grown);
    set->capacity = capacity;
    set->index = index;
    set->index_mask = static_cast<unsigned int>(slots - 1);
    set->generation = 1;
    for (unsigned int ii = 0; ii < set->count; ++ii) {
        index_member(set, set->array[ii]);
    }
    return 0;
}

void release_set(socket_set_t *set) noexcept {
    mem_free(set->array);
    mem_free(set->index);
    *set = socket_set_t{};
}

void zero_set(socket_set_t *set) noexcept {
    set->count = 0;
    clear_index(set);
}

bool set_contains(const socket_set_t *set, tvk_socket_t sock) noexcept {
    return set->count != 0 && find_slot(set, sock)->generation == set->generation;
}

bool add_to_set(socket_set_t *set, tvk_socket_t sock) noexcept {
    if (set->count == set->capacity) {
        return set_contains(set, sock);
    }
    socket_set_slot_t *slot = find_slot(set, sock);
    if (slot->generation == set->generation) {
        return true;
    }
    slot->sock = sock;
    slot->generation = set->generation;
    set->array[set->count++] = sock;
    return true;
}

int reserve_scratch(select_scratch_t *scratch, std::size_t capacity) noexcept {
    if (capacity <= scratch->capacity) {
        return 0;
    }
    if (capacity > SIZE_MAX / sizeof(pollfd)) {
        return -1;
    }
    void *grown = mem_realloc(scratch->entries, sizeof(pollfd) * capacity);
    if (grown == nullptr) {
        return -1;
    }
    scratch->entries = static_cast<pollfd *>(grown);
    scratch->capacity = capacity;
    return 0;
}

void release_scratch(select_scratch_t *scratch) noexcept {
    mem_free(scratch->entries);
    *scratch = select_scratch_t{};
}

int select(socket_set_t *readfds, socket_set_t *writefds, socket_set_t *exceptfds,
           const timeval *timeout, select_scratch_t *scratch) noexcept {
    const std::size_t nread = count_of(readfds);
    const std::size_t nwrite = count_of(writefds);
    const std::size_t total = nread + nwrite + count_of(exceptfds);
    if (total > scratch->capacity ||
        (timeout != nullptr && (timeout->tv_sec < 0 || timeout->tv_usec < 0))) {
        return fail(kInvalidArgument);
    }
    pollfd *entries = scratch->entries;
    std::size_t used = 0;
    if (!add_entries(readfds, POLLIN, entries, &used) ||
        !add_entries(writefds, POLLOUT, entries, &used) ||
        !add_entries(exceptfds, POLLPRI, entries, &used)) {
        return fail(kNotSocket);
    }

    // The deadline is kept on the monotonic clock so that a wait interrupted
    // by a signal resumes for the rest of its time only.
    timespec deadline{};
    timespec remaining{};
    if (timeout != nullptr) {
        clock_gettime(CLOCK_MONOTONIC, &deadline);
        const long long usec = static_cast<long long>(timeout->tv_usec);
        deadline.tv_sec += timeout->tv_sec + usec / 1000000;
        deadline.tv_nsec += (usec % 1000000) * 1000;
        if (deadline.tv_nsec >= 1000000000) {
            deadline.tv_sec += 1;
            deadline.tv_nsec -= 1000000000;
        }
        remaining.tv_sec = timeout->tv_sec + usec / 1000000;
        remaining.tv_nsec = (usec % 1000000) * 1000;
    }
    int ready;
    for (;;) {
        ready = ::ppoll(entries, used, timeout == nullptr ? nullptr : &remaining, nullptr);
        if (ready >= 0) {
            break;
        }
        if (errno != EINTR) {
            return fail_errno();
        }
        if (timeout != nullptr) {
            timespec now{};
            clock_gettime(CLOCK_MONOTONIC, &now);
            long long left = (static_cast<long long>(deadline.tv_sec) - now.tv_sec) * 1000000000LL +
                             (deadline.tv_nsec - now.tv_nsec);
            if (left < 0) {
                left = 0;
            }
            remaining.tv_sec = static_cast<time_t>(left / 1000000000LL);
            remaining.tv_nsec = static_cast<long>(left % 1000000000LL);
        }
    }
    for (std::size_t ii = 0; ii < used; ++ii) {
        if (entries[ii].revents & POLLNVAL) {
            // Winsock refuses a set naming something that is not a socket,
            // and so does this layer, rather than report it ready forever.
            return fail(kNotSocket);
        }
    }
    // Errors and hang-ups are reported by poll() whatever was asked for; they
    // count as readiness in the entry's direction, as select() counts them,
    // so the owner's next call meets the failure instead of the loop spinning.
    keep_ready(readfds, entries);
    keep_ready(writefds, entries + nread);
    keep_ready(exceptfds, entries + nread + nwrite);
    return static_cast<int>(count_of(readfds) + count_of(writefds) + count_of(exceptfds));
}

}  // namespace tvk::socket_layer
