// The epoll-based I/O table: the kernel keeps the watched sockets, a pass
// visits only the ready ones, and the armed timers wait in a min-heap on the
// nanosecond clock, so a pass costs what is ready and due, not what is
// watched. Sockets, the loop contract and the timer semantics are those of
// the select loop.
#include <sys/epoll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>

#include <tarvik/diagnostics.h>
#include <tarvik/io.h>

#include "plugins/io/common/record_list.h"
#include "util/alloc.h"
#include "util/gethrtime.h"

namespace {

// Ready sockets taken from the kernel per pass; more wait for the next pass.
constexpr int kReadyPerPass = 256;
constexpr std::size_t kNotInHeap = SIZE_MAX;
// Descriptors for which the table has room from the start, at most.
constexpr rlim_t kPreparedDescriptors = rlim_t{1} << 16;

struct epoll_watch_t {
    tvk_socket_t sock;  // the socket it is linked under, or TVK_INVALID_SOCKET
    short flags;        // TVK_READ_EVENT / TVK_WRITE_EVENT; 0 = watching nothing
    void *cb_data;
    tvk_event_handler_t handler;
    // The events of one socket, newest first.
    epoll_watch_t *next;
    epoll_watch_t *prev;
    // Every event, for the destructor.
    epoll_watch_t *all_next;
    epoll_watch_t *all_prev;
};

struct epoll_timer_t {
    int active;  // 1 while armed
    std::uint64_t expiry;
    void *cb_data;
    tvk_event_handler_t handler;
    // Its place in the heap, which holds exactly the armed timers that have
    // not fired for their expiry yet.
    std::size_t heap_index;
    epoll_timer_t *all_next;
    epoll_timer_t *all_prev;
};

// What the kernel is asked to watch for one descriptor: the union of the
// flags of its events.
struct fd_slot_t {
    epoll_watch_t *events;
    std::uint32_t registered;  // EPOLLIN / EPOLLOUT given to the kernel; 0: none
};

struct epoll_loop_state_t {
    int epfd;
    fd_slot_t *fds;  // indexed by descriptor
    std::size_t nfds;
    epoll_timer_t **heap;  // room for every timer that exists
    std::size_t heap_len;
    std::size_t heap_capacity;
    std::size_t ntimers;
    unsigned int watching;  // events with flags != 0
    epoll_watch_t *all_events;
    epoll_timer_t *all_timers;
    int running;
    // The event that the pass in progress visits next on the current socket;
    // unlinking that event moves it on first, so a handler may destroy any
    // event, its own included.
    epoll_watch_t *next_event;
    epoll_event ready[kReadyPerPass];
};

epoll_loop_state_t *state_of(tvk_io_opt_t *iops) {
    return static_cast<epoll_loop_state_t *>(iops->cookie);
}

// Heap of timers ordered by expiry.
bool earlier(const epoll_timer_t *a, const epoll_timer_t *b) {
    return a->expiry < b->expiry;
}

void heap_place(epoll_loop_state_t *state, std::size_t at, epoll_timer_t *timer) {
    state->heap[at] = timer;
    timer->heap_index = at;
}

void sift_up(epoll_loop_state_t *state, std::size_t at) {
    epoll_timer_t *timer = state->heap[at];
    while (at > 0) {
        const std::size_t parent = (at - 1) / 2;
        if (!earlier(timer, state->heap[parent])) {
            break;
        }
        heap_place(state, at, state->heap[parent]);
        at = parent;
    }
    heap_place(state, at, timer);
}

void sift_down(epoll_loop_state_t *state, std::size_t at) {
    epoll_timer_t *timer = state->heap[at];
    for (;;) {
        std::size_t child = 2 * at + 1;
        if (child >= state->heap_len) {
            break;
        }
        if (child + 1 < state->heap_len && earlier(state->heap[child + 1], state->heap[child])) {
            ++child;
        }
        if (!earlier(state->heap[child], timer)) {
            break;
        }
        heap_place(state, at, state->heap[child]);
        at = child;
    }
    heap_place(state, at, timer);
}

void heap_remove(epoll_loop_state_t *state, epoll_timer_t *timer) {
    const std::size_t at = timer->heap_index;
    if (at == kNotInHeap) {
        return;
    }
    timer->heap_index = kNotInHeap;
    epoll_timer_t *last = state->heap[--state->heap_len];
    if (last == timer) {
        return;
    }
    heap_place(state, at, last);
    sift_up(state, at);
    sift_down(state, last->heap_index);
}

// The heap has room for every timer, so a push never allocates.
void heap_push(epoll_loop_state_t *state, epoll_timer_t *timer) {
    heap_place(state, state->heap_len++, timer);
    sift_up(state, timer->heap_index);
}

template <class Record>
void all_link(Record **head, Record *record) {
    tvk::record_list::link_front<Record, &Record::all_next, &Record::all_prev>(head, record);
}

template <class Record>
void all_unlink(Record **head, Record *record) {
    tvk::record_list::unlink<Record, &Record::all_next, &Record::all_prev>(head, nullptr, record);
}

void *io_create_timer(tvk_io_opt_t *iops) {
    epoll_loop_state_t *state = state_of(iops);
    if (state->ntimers == state->heap_capacity) {
        const std::size_t capacity = state->heap_capacity == 0 ? 64 : 2 * state->heap_capacity;
        if (capacity > SIZE_MAX / sizeof(epoll_timer_t *)) {
            return nullptr;
        }
        void *grown = tvk::mem_realloc(state->heap, capacity * sizeof(epoll_timer_t *));
        if (grown == nullptr) {
            return nullptr;
        }
        state->heap = static_cast<epoll_timer_t **>(grown);
        state->heap_capacity = capacity;
    }
    auto *timer = static_cast<epoll_timer_t *>(tvk::mem_calloc(1, sizeof(epoll_timer_t)));
    if (timer == nullptr) {
        return nullptr;
    }
    timer->heap_index = kNotInHeap;
    all_link(&state->all_timers, timer);
    ++state->ntimers;
    return timer;
}

void io_destroy_timer(tvk_io_opt_t *iops, void *handle) {
    epoll_loop_state_t *state = state_of(iops);
    auto *timer = static_cast<epoll_timer_t *>(handle);
    if (timer == nullptr) {
        return;
    }
    heap_remove(state, timer);
    all_unlink(&state->all_timers, timer);
    --state->ntimers;
    tvk::mem_free(timer);
}

void io_delete_timer(tvk_io_opt_t *iops, void *handle) {
    auto *timer = static_cast<epoll_timer_t *>(handle);
    if (timer != nullptr) {
        timer->active = 0;
        heap_remove(state_of(iops), timer);
    }
}

int io_update_timer(tvk_io_opt_t *iops, void *handle, uint32_t usec, void *cb_data,
                    tvk_event_handler_t handler) {
    epoll_loop_state_t *state = state_of(iops);
    auto *timer = static_cast<epoll_timer_t *>(handle);
    heap_remove(state, timer);
    timer->expiry = gethrtime() + static_cast<std::uint64_t>(usec) * 1000;
    timer->cb_data = cb_data;
    timer->handler = handler;
    timer->active = 1;
    heap_push(state, timer);
    return 0;
}

std::uint32_t kernel_mask(short flags) {
    return ((flags & TVK_READ_EVENT) ? EPOLLIN : 0u) | ((flags & TVK_WRITE_EVENT) ? EPOLLOUT : 0u);
}

// Tells the kernel what the events of `fd` now watch. A registration may
// have vanished with a closed descriptor whose number came back, or be
// present when this table thought it gone, hence the second try with the
// other operation.
void resync(epoll_loop_state_t *state, int fd) {
    fd_slot_t *slot = &state->fds[fd];
    std::uint32_t mask = 0;
    for (const epoll_watch_t *event = slot->events; event != nullptr; event = event->next) {
        mask |= kernel_mask(event->flags);
    }
    if (mask == slot->registered) {
        return;
    }
    if (mask == 0) {
        // Fails only when the descriptor is already closed, which removed it.
        epoll_ctl(state->epfd, EPOLL_CTL_DEL, fd, nullptr);
        slot->registered = 0;
        return;
    }
    epoll_event wanted{};
    wanted.events = mask;
    wanted.data.fd = fd;
    const int first = slot->registered != 0 ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
    if (epoll_ctl(state->epfd, first, fd, &wanted) != 0) {
        const int second = first == EPOLL_CTL_MOD ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
        if ((errno != ENOENT && errno != EEXIST) ||
            epoll_ctl(state->epfd, second, fd, &wanted) != 0) {
            slot->registered = 0;
            return;
        }
    }
    slot->registered = mask;
}

void unlink_event(epoll_loop_state_t *state, epoll_watch_t *event) {
    if (event->sock == TVK_INVALID_SOCKET) {
        return;
    }
    const int fd = static_cast<int>(event->sock);
    tvk::record_list::unlink(&state->fds[fd].events, &state->next_event, event);
    event->sock = TVK_INVALID_SOCKET;
    resync(state, fd);
}

// Room in the descriptor table for `fd`: false when memory is exhausted.
bool reserve_fd(epoll_loop_state_t *state, int fd) {
    if (static_cast<std::size_t>(fd) < state->nfds) {
        return true;
    }
    std::size_t size = state->nfds == 0 ? 64 : state->nfds;
    while (size <= static_cast<std::size_t>(fd)) {
        size *= 2;
    }
    void *grown = tvk::mem_realloc(state->fds, size * sizeof(fd_slot_t));
    if (grown == nullptr) {
        return false;
    }
    state->fds = static_cast<fd_slot_t *>(grown);
    for (std::size_t ii = state->nfds; ii < size; ++ii) {
        state->fds[ii] = fd_slot_t{};
    }
    state->nfds = size;
    return true;
}

void *io_create_event(tvk_io_opt_t *iops) {
    auto *event = static_cast<epoll_watch_t *>(tvk::mem_calloc(1, sizeof(epoll_watch_t)));
    if (event == nullptr) {
        return nullptr;
    }
    event->sock = TVK_INVALID_SOCKET;
    all_link(&state_of(iops)->all_events, event);
    return event;
}

void set_flags(epoll_loop_state_t *state, epoll_watch_t *event, short flags) {
    state->watching -= event->flags != 0 ? 1 : 0;
    event->flags = flags;
    state->watching += flags != 0 ? 1 : 0;
}

void io_destroy_event(tvk_io_opt_t *iops, void *handle) {
    epoll_loop_state_t *state = state_of(iops);
    auto *event = static_cast<epoll_watch_t *>(handle);
    if (event == nullptr) {
        return;
    }
    set_flags(state, event, 0);
    unlink_event(state, event);
    all_unlink(&state->all_events, event);
    tvk::mem_free(event);
}

int io_update_event(tvk_io_opt_t *iops, tvk_socket_t sock, void *handle, short flags, void *cb_data,
                    tvk_event_handler_t handler) {
    epoll_loop_state_t *state = state_of(iops);
    auto *event = static_cast<epoll_watch_t *>(handle);
    if (sock > static_cast<tvk_socket_t>(INT_MAX)) {
        // No descriptor (TVK_INVALID_SOCKET among them): nothing to watch,
        // also for an event already without one.
        unlink_event(state, event);
        set_flags(state, event, 0);
        return -1;
    }
    if (event->sock != sock) {
        unlink_event(state, event);
        if (!reserve_fd(state, static_cast<int>(sock))) {
            set_flags(state, event, 0);
            return -1;
        }
        tvk::record_list::link_front(&state->fds[sock].events, event);
        event->sock = sock;
    }
    set_flags(state, event, flags);
    event->cb_data = cb_data;
    event->handler = handler;
    resync(state, static_cast<int>(sock));
    return 0;
}

void io_delete_event(tvk_io_opt_t *iops, tvk_socket_t, void *handle) {
    epoll_loop_state_t *state = state_of(iops);
    auto *event = static_cast<epoll_watch_t *>(handle);
    if (event == nullptr) {
        return;
    }
    set_flags(state, event, 0);
    event->cb_data = nullptr;
    event->handler = nullptr;
    if (event->sock != TVK_INVALID_SOCKET) {
        resync(state, static_cast<int>(event->sock));
    }
}

void io_stop_event_loop(tvk_io_opt_t *iops) {
    state_of(iops)->running = 0;
}

// Milliseconds to wait for sockets: -1 (no limit) when no timer waits to
// fire, rounded up so that the due timer is strictly past when the wait ends
// and a pass does not spin on it.
int next_wait_ms(const epoll_loop_state_t *state) {
    if (state->heap_len == 0) {
        return -1;
    }
    const hrtime_t now = gethrtime();
    const hrtime_t expiry = state->heap[0]->expiry;
    if (expiry < now) {
        return 0;
    }
    const hrtime_t ms = (expiry - now) / 1000000 + 1;
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

// Errors and hang-ups count as readiness in every direction watched, as
// select() counts them, so the owner's next call meets the failure.
short ready_flags(std::uint32_t revents) {
    short which = 0;
    if (revents & (EPOLLIN | EPOLLERR | EPOLLHUP)) {
        which |= TVK_READ_EVENT;
    }
    if (revents & (EPOLLOUT | EPOLLERR | EPOLLHUP)) {
        which |= TVK_WRITE_EVENT;
    }
    return which;
}

void dispatch_events(epoll_loop_state_t *state, int ready) {
    for (int ii = 0; ii < ready; ++ii) {
        const int fd = state->ready[ii].data.fd;
        const short which = ready_flags(state->ready[ii].events);
        // The table may grow inside a handler, so the slot is looked up anew.
        for (epoll_watch_t *event = state->fds[fd].events; event != nullptr;
             event = state->next_event) {
            state->next_event = event->next;
            const short mine = static_cast<short>(which & event->flags);
            if (mine != 0) {
                event->handler(event->sock, mine, event->cb_data);
            }
        }
        state->next_event = nullptr;
    }
}

// Fires every armed timer whose expiry is strictly past, once per expiry;
// one re-armed by its handler is due no earlier than now, so a pass ends.
void fire_timers(epoll_loop_state_t *state) {
    const hrtime_t now = gethrtime();
    while (state->heap_len != 0 && state->heap[0]->expiry < now) {
        epoll_timer_t *timer = state->heap[0];
        heap_remove(state, timer);
        timer->handler(TVK_INVALID_SOCKET, 0, timer->cb_data);
    }
}

void io_run_event_loop(tvk_io_opt_t *iops) {
    epoll_loop_state_t *state = state_of(iops);
    state->running = 1;
    for (;;) {
        // Nothing left that could call a handler: no event watches a socket
        // and no armed timer waits to fire.
        if (state->watching == 0 && state->heap_len == 0) {
            state->running = 0;
            return;
        }
        const int ready = epoll_wait(state->epfd, state->ready, kReadyPerPass, next_wait_ms(state));
        if (ready < 0 && errno != EINTR) {
            tvk_io_log(iops, TVK_LOG_ERROR, "epoll_wait() failed; the event loop stops");
            state->running = 0;
            return;
        }
        if (ready > 0) {
            dispatch_events(state, ready);
        }
        fire_timers(state);
        if (!state->running) {
            return;
        }
    }
}

// Releases the state and the table, with the records that their owners did
// not destroy.
void io_destructor(tvk_io_opt_t *iops) {
    epoll_loop_state_t *state = state_of(iops);
    if (state != nullptr) {
        while (state->all_events != nullptr) {
            epoll_watch_t *next = state->all_events->all_next;
            tvk::mem_free(state->all_events);
            state->all_events = next;
        }
        while (state->all_timers != nullptr) {
            epoll_timer_t *next = state->all_timers->all_next;
            tvk::mem_free(state->all_timers);
            state->all_timers = next;
        }
        if (state->epfd >= 0) {
            close(state->epfd);
        }
        tvk::mem_free(state->fds);
        tvk::mem_free(state->heap);
        tvk::mem_free(state);
    }
    tvk::mem_free(iops);
}

}  // namespace

extern "C" TVK_API tvk_io_opt_t *tvk_create_epoll_io_opts(void) noexcept {
    auto *iops = static_cast<tvk_io_opt_t *>(tvk::mem_calloc(1, sizeof(tvk_io_opt_t)));
    if (iops == nullptr) {
        return nullptr;
    }
    iops->version = 1;
    iops->destroy_with_instance = 0;
    iops->destructor = io_destructor;
    tvk_io_use_posix_sockets(iops);
    iops->create_timer = io_create_timer;
    iops->destroy_timer = io_destroy_timer;
    iops->delete_timer = io_delete_timer;
    iops->update_timer = io_update_timer;
    iops->create_event = io_create_event;
    iops->destroy_event = io_destroy_event;
    iops->update_event = io_update_event;
    iops->delete_event = io_delete_event;
    iops->stop_event_loop = io_stop_event_loop;
    iops->run_event_loop = io_run_event_loop;
    auto *state = static_cast<epoll_loop_state_t *>(tvk::mem_calloc(1, sizeof(epoll_loop_state_t)));
    if (state == nullptr) {
        tvk::mem_free(iops);
        return nullptr;
    }
    iops->cookie = state;
    state->epfd = epoll_create1(EPOLL_CLOEXEC);
    // The table covers every descriptor the process may open now, so that
    // update_event, whose failure the library cannot act on, never
    // allocates; untouched pages of a large table cost no memory.
    rlimit files{};
    const rlim_t limit = getrlimit(RLIMIT_NOFILE, &files) == 0 ? files.rlim_cur : 1024;
    const int highest = static_cast<int>(std::min<rlim_t>(limit, kPreparedDescriptors)) - 1;
    if (state->epfd < 0 || !reserve_fd(state, std::max(highest, 0))) {
        io_destructor(iops);
        return nullptr;
    }
    return iops;
}
