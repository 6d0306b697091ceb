/* The table of I/O operations through which libtarvik drives every socket,
 * event and timer. */
#ifndef TARVIK_IO_H
#define TARVIK_IO_H

#include <tarvik/error.h>
#include <tarvik/types.h>
#include <tarvik/visibility.h>

TVK_BEGIN_DECLS

struct sockaddr;

/* Event flags. */
#define TVK_READ_EVENT 0x02
#define TVK_WRITE_EVENT 0x04
#define TVK_RW_EVENT 0x06

/* Values left in `error` by a failed socket operation: X(name, number, text).
 * The library tells these apart; a plug-in maps its platform's codes onto
 * them and uses TVK_IO_EINVAL for every other failure. The numbers are those
 * of Windows Sockets, except the two that keep their errno value (Winsock
 * numbers them 10000 higher). */
#define TVK_IO_ERROR_MAP(X)                                             \
    X(TVK_IO_EINTR, 4, "Interrupted system call")                       \
    X(TVK_IO_EINVAL, 22, "Invalid argument")                            \
    X(TVK_IO_EWOULDBLOCK, 10035, "Resource temporarily unavailable")    \
    X(TVK_IO_EINPROGRESS, 10036, "Operation now in progress")           \
    X(TVK_IO_EALREADY, 10037, "Operation already in progress")          \
    X(TVK_IO_ECONNRESET, 10054, "Connection reset by peer")             \
    X(TVK_IO_EISCONN, 10056, "Transport endpoint is already connected") \
    X(TVK_IO_ENOTCONN, 10057, "Transport endpoint is not connected")    \
    X(TVK_IO_ECONNREFUSED, 10061, "Connection refused")

/* Further Winsock codes that a plug-in may leave in `error` as they are:
 * X(name, number, text). Each says that the address being connected to
 * cannot be reached, so a connect moves on to the next address. */
#define TVK_IO_UNREACHABLE_MAP(X)                                             \
    X(TVK_IO_EAFNOSUPPORT, 10047, "Address family not supported by protocol") \
    X(TVK_IO_ENETDOWN, 10050, "Network is down")                              \
    X(TVK_IO_ENETUNREACH, 10051, "Network is unreachable")                    \
    X(TVK_IO_ENETRESET, 10052, "Network dropped connection on reset")         \
    X(TVK_IO_ECONNABORTED, 10053, "Software caused connection abort")         \
    X(TVK_IO_ETIMEDOUT, 10060, "Connection timed out")                        \
    X(TVK_IO_EHOSTDOWN, 10064, "Host is down")                                \
    X(TVK_IO_EHOSTUNREACH, 10065, "No route to host")

enum {
#define TVK_IO_ERROR_ENUM_(name, number, text) name = number,
    TVK_IO_ERROR_MAP(TVK_IO_ERROR_ENUM_) TVK_IO_UNREACHABLE_MAP(TVK_IO_ERROR_ENUM_)
#undef TVK_IO_ERROR_ENUM_
};

/* Handler of events and timers: for an event `which` holds the ready flags;
 * for a timer `sock` is TVK_INVALID_SOCKET and `which` is 0. */
typedef void (*tvk_event_handler_t)(tvk_socket_t sock, short which, void *cb_data);

/* Every slot takes the table itself first and is required. Socket operations
 * never raise: they return the failure value given and leave the cause in
 * `error`. Event and timer handles are opaque, owned by the plug-in between
 * their create and destroy calls. All of it is used from one thread. */
typedef struct tvk_io_opt_st {
    /* Layout version of the table: 0, or 1 with the log slot at the end. */
    int version;
    /* Handle of a plug-in loaded from a separate module; null when built in. */
    void *plugin_handle;
    /* Releases the plug-in's own state and the table. */
    void (*destructor)(struct tvk_io_opt_st *iops);
    /* The plug-in's private state. */
    void *cookie;
    /* Code of the last failed socket operation (TVK_IO_E*). */
    int error;
    /* 1 when the instance created the table and destroys it with itself. */
    int destroy_with_instance;

    /* A non-blocking socket, or TVK_INVALID_SOCKET with `error` set. */
    tvk_socket_t (*socket)(struct tvk_io_opt_st *iops, int domain, int type, int protocol);
    /* 0 when connected at once; otherwise -1 with `error` set. The caller
     * repeats the call on write readiness: TVK_IO_EWOULDBLOCK and
     * TVK_IO_EINPROGRESS mean in progress, TVK_IO_EALREADY still in
     * progress, TVK_IO_EISCONN connected. */
    int (*connect)(struct tvk_io_opt_st *iops, tvk_socket_t sock, const struct sockaddr *name,
                   unsigned int namelen);
    /* Bytes received (> 0); 0 when the peer closed the connection, or reset it
     * (then `error` is TVK_IO_ECONNRESET); -1 with `error` set. */
    tvk_ssize_t (*recv)(struct tvk_io_opt_st *iops, tvk_socket_t sock, void *buffer, size_t len,
                        int flags);
    /* Bytes sent; -1 with `error` set. */
    tvk_ssize_t (*send)(struct tvk_io_opt_st *iops, tvk_socket_t sock, const void *msg, size_t len,
                        int flags);
    /* As recv, filling iov[0] and then iov[1] (used only when its length is
     * not 0). The library always passes two segments. */
    tvk_ssize_t (*recvv)(struct tvk_io_opt_st *iops, tvk_socket_t sock, tvk_iovec_t *iov,
                         size_t niov);
    /* As send, sending iov[0] and then iov[1]. */
    tvk_ssize_t (*sendv)(struct tvk_io_opt_st *iops, tvk_socket_t sock, tvk_iovec_t *iov,
                         size_t niov);
    void (*close)(struct tvk_io_opt_st *iops, tvk_socket_t sock);

    /* A new, disarmed timer, or null when memory is exhausted. */
    void *(*create_timer)(struct tvk_io_opt_st *iops);
    /* Releases a timer, armed or not. */
    void (*destroy_timer)(struct tvk_io_opt_st *iops, void *timer);
    /* Disarms a timer; the handle stays usable. */
    void (*delete_timer)(struct tvk_io_opt_st *iops, void *timer);
    /* Arms `timer` to call handler(TVK_INVALID_SOCKET, 0, cb_data) once `usec`
     * microseconds have passed, replacing any previous arming; returns 0. A
     * timer stays armed after it fires until it is updated or deleted. */
    int (*update_timer)(struct tvk_io_opt_st *iops, void *timer, uint32_t usec, void *cb_data,
                        tvk_event_handler_t handler);

    /* A new event watching nothing, or null. */
    void *(*create_event)(struct tvk_io_opt_st *iops);
    void (*destroy_event)(struct tvk_io_opt_st *iops, void *event);
    /* The event now watches `sock` for `flags` and calls handler(sock, ready
     * flags, cb_data); replaces the previous settings; returns 0. A socket
     * is closed only once its events are deleted or destroyed: a loop that
     * keeps its watches in the kernel cannot tell a closed descriptor from
     * a new socket that got its number. */
    int (*update_event)(struct tvk_io_opt_st *iops, tvk_socket_t sock, void *event, short flags,
                        void *cb_data, tvk_event_handler_t handler);
    /* The event watches nothing until its next update_event. */
    void (*delete_event)(struct tvk_io_opt_st *iops, tvk_socket_t sock, void *event);

    /* The running loop returns after the pass in progress. */
    void (*stop_event_loop)(struct tvk_io_opt_st *iops);
    /* Runs until stop_event_loop is called from a handler or nothing is
     * watched any more: no event watches a socket and no armed timer waits
     * to fire (an armed timer alone keeps the loop running). Handlers may
     * create, update, delete and destroy any event or timer, their own
     * included. */
    void (*run_event_loop)(struct tvk_io_opt_st *iops);

    /* Version 1. Where the plug-in reports what no return value carries (a
     * platform code it cannot map, a failed wait for events): an instance
     * that uses the table fills in both before its first call and clears
     * them when it is destroyed. `level` is a tvk_log_level_t
     * (diagnostics.h); `message` is one line. Plug-ins call tvk_io_log. */
    void (*log)(struct tvk_io_opt_st *iops, int level, const char *message);
    void *log_context;
} tvk_io_opt_t;

/* Reports `message` through the table's log slot, when it has one. */
static inline void tvk_io_log(tvk_io_opt_t *iops, int level, const char *message) {
    if (iops->version >= 1 && iops->log != 0) {
        iops->log(iops, level, message);
    }
}

/* The built-in tables: DEFAULT is the epoll loop on Linux and the select loop
 * elsewhere; WINSOCK always the select loop, EPOLL the epoll loop (Linux
 * only). */
typedef enum {
    TVK_IO_OPS_DEFAULT = 0x01,
    TVK_IO_OPS_WINSOCK = 0x03,
    TVK_IO_OPS_EPOLL = 0x05
} tvk_io_ops_type_t;

/* Options of the factory; only version 0 exists. */
typedef struct {
    int version;
    union {
        struct {
            int type; /* a tvk_io_ops_type_t */
        } v0;
    } v;
} tvk_create_io_ops_t;

/* Makes the built-in table of the requested type: TVK_INVALID_ARGUMENTS for
 * options of another version, TVK_NOT_SUPPORTED for an unknown type (the out
 * argument is left untouched on both), TVK_CLIENT_OUT_OF_MEMORY with a null
 * table when making it failed. Null options mean TVK_IO_OPS_DEFAULT. */
TVK_API tvk_error_t tvk_create_io_ops(tvk_io_opt_t **op,
                                      const tvk_create_io_ops_t *options) TVK_NOEXCEPT;

/* Calls the table's destructor when both are set; always TVK_SUCCESS. */
TVK_API tvk_error_t tvk_destroy_io_ops(tvk_io_opt_t *op) TVK_NOEXCEPT;

/* The select-based loop: a new table (version 1, destroy_with_instance 0) or
 * null when memory is exhausted. A pass costs in proportion to the events
 * and timers that exist. */
TVK_API tvk_io_opt_t *tvk_create_winsock_io_opts(void) TVK_NOEXCEPT;

/* The epoll-based loop (Linux): as the select loop, but a pass costs in
 * proportion to the sockets that are ready and the timers that are due, not
 * to those that are watched. Null when memory or the epoll instance cannot be
 * had. */
TVK_API tvk_io_opt_t *tvk_create_epoll_io_opts(void) TVK_NOEXCEPT;

/* Fills the socket, connect, recv, send, recvv, sendv and close slots of
 * `iops` with the library's own non-blocking POSIX sockets: no SIGPIPE, no
 * Nagle delay on TCP, close-on-exec, and the platform's errno values mapped
 * onto TVK_IO_E* in `error`. An adapter to another event loop calls it and
 * supplies only the event, timer and loop slots. The other slots and the
 * cookie are left alone; the filled slots keep no state of their own. */
TVK_API void tvk_io_use_posix_sockets(tvk_io_opt_t *iops) TVK_NOEXCEPT;

TVK_END_DECLS

#endif
