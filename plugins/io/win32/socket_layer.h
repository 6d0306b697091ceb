// The socket interface that the select-based loop is written against, shaped
// like Windows Sockets (start-up, non-blocking sockets, scatter/gather
// receive and send, a last-error code in Winsock numbering, counted socket
// sets and select()) and implemented here over POSIX sockets.
//
// Differences from Winsock that callers may rely on:
//   - a socket set holds as many sockets as it has been reserved for, so no
//     watched socket is ever left out of a select() for lack of room;
//   - select() is built on poll(), so descriptors of any value are safe;
//   - send never raises SIGPIPE on a connection the peer has closed.
#pragma once

#include <sys/socket.h>
#include <sys/time.h>

#include <cstddef>

#include <tarvik/io.h>
#include <tarvik/types.h>

struct pollfd;

namespace tvk::socket_layer {

// Error codes in Winsock numbering, as last_error() reports them; those that
// the I/O table names too take its number. Failures with no Winsock
// counterpart keep their errno value, which is always below 10000 and
// therefore never mistaken for one of these.
enum : int {
    kInterrupted = 10004,
    kBadHandle = 10009,
    kAccessDenied = 10013,
    kBadAddress = 10014,
    kInvalidArgument = 10022,
    kTooManySockets = 10024,
    kWouldBlock = TVK_IO_EWOULDBLOCK,
    kInProgress = TVK_IO_EINPROGRESS,
    kAlreadyInProgress = TVK_IO_EALREADY,
    kNotSocket = 10038,
    kMessageTooLong = 10040,
    kWrongProtocolType = 10041,
    kProtocolNotSupported = 10043,
    kOperationNotSupported = 10045,
    kAddressFamilyNotSupported = TVK_IO_EAFNOSUPPORT,
    kAddressInUse = 10048,
    kAddressNotAvailable = 10049,
    kNetworkDown = TVK_IO_ENETDOWN,
    kNetworkUnreachable = TVK_IO_ENETUNREACH,
    kConnectionAborted = TVK_IO_ECONNABORTED,
    kConnectionReset = TVK_IO_ECONNRESET,
    kNoBufferSpace = 10055,
    kAlreadyConnected = TVK_IO_EISCONN,
    kNotConnected = TVK_IO_ENOTCONN,
    kTimedOut = TVK_IO_ETIMEDOUT,
    kConnectionRefused = TVK_IO_ECONNREFUSED,
    kHostUnreachable = TVK_IO_EHOSTUNREACH,
    kVersionNotSupported = 10092,
};

// The code of the last failed call of this layer on the calling thread.
int last_error() noexcept;

// Makes the layer usable; asks for interface version major.minor. 0 on
// success, otherwise an error code (kVersionNotSupported above 2.2).
int startup(int major, int minor) noexcept;

// A new blocking socket, or TVK_INVALID_SOCKET. The descriptor is not
// inherited by programs the application executes.
tvk_socket_t open_socket(int domain, int type, int protocol) noexcept;

// 0, or -1 with the last error set.
int set_nonblocking(tvk_socket_t sock) noexcept;
int set_no_delay(tvk_socket_t sock) noexcept;

// 0 when connected, or -1 with the last error set (kInProgress while a
// non-blocking connect proceeds, then kAlreadyInProgress, kAlreadyConnected,
// or the reason it failed).
int connect_socket(tvk_socket_t sock, const sockaddr *name, socklen_t namelen) noexcept;

// Scatter receive into `nbufs` segments (1 or 2): 0 with the byte count in
// *received (0 bytes: the peer closed the connection), or -1 with the last
// error set.
int receive(tvk_socket_t sock, const tvk_iovec_t *bufs, std::size_t nbufs,
            std::size_t *received) noexcept;

// Gather send of `nbufs` segments (1 or 2): 0 with the byte count in *sent,
// or -1 with the last error set.
int send(tvk_socket_t sock, const tvk_iovec_t *bufs, std::size_t nbufs, std::size_t *sent) noexcept;

// 0, or -1 with the last error set.
int close_socket(tvk_socket_t sock) noexcept;

// One slot of a set's membership index; it holds a member only while its
// generation is the set's current one, so emptying the set is one increment.
struct socket_set_slot_t {
    tvk_socket_t sock;
    unsigned int generation;
};

// A counted set of sockets. The array is reserved ahead (reserve_set) so that
// filling the set never allocates. The index (open addressing, at least twice
// the capacity) answers membership in constant time: a loop pass asks once
// per event, which a search of the array would make quadratic in the number
// of watched sockets.
struct socket_set_t {
    unsigned int count;     // sockets in use, array[0 .. count)
    unsigned int capacity;  // room reserved in array
    tvk_socket_t *array;    // each socket at most once
    socket_set_slot_t *index;
    unsigned int index_mask;  // index size - 1 (a power of two), when index is set
    unsigned int generation;  // generation of the current members, never 0
};

// Makes room for `capacity` sockets, keeping those already entered: 0, or -1
// when memory is exhausted (the set is then unchanged).
int reserve_set(socket_set_t *set, unsigned int capacity) noexcept;
void release_set(socket_set_t *set) noexcept;

void zero_set(socket_set_t *set) noexcept;
bool set_contains(const socket_set_t *set, tvk_socket_t sock) noexcept;
// Enters `sock` unless it is already there; false when the set is full.
bool add_to_set(socket_set_t *set, tvk_socket_t sock) noexcept;

// The poll() entries that select() builds: reserved ahead for the total
// capacity of the sets passed to it, so that select() never allocates.
struct select_scratch_t {
    std::size_t capacity;
    pollfd *entries;
};
int reserve_scratch(select_scratch_t *scratch, std::size_t capacity) noexcept;
void release_scratch(select_scratch_t *scratch) noexcept;

// Waits until a socket of `readfds` is readable (or closed, or in error), a
// socket of `writefds` writable (or in error), a socket of `exceptfds` has
// urgent data, or `timeout` has passed (null: no limit). Any set may be null.
// On return each set holds only its ready sockets, in their order. The result
// is the number of ready entries, 0 when the time ran out, or -1 with the last
// error set (kNotSocket for a socket that is not an open descriptor,
// kInvalidArgument when `scratch` is too small). A signal that interrupts the
// wait does not end it early.
int select(socket_set_t *readfds, socket_set_t *writefds, socket_set_t *exceptfds,
           const timeval *timeout, select_scratch_t *scratch) noexcept;

}  // namespace tvk::socket_layer
