// One pass of the select-based loop and of the epoll loop with many idle
// watched sockets and one active one: for select the cost of building the
// sets, waiting and dispatching, which every event of every connection pays;
// for epoll only the ready socket's. The active socket is watched for
// writing and is always writable; its handler ends the run after the pass.
// Allocations inside the passes are counted: there must be none.
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

#include <tarvik/io.h>

#include "util/alloc.h"

namespace {

void idle_handler(tvk_socket_t, short, void *) {
    std::abort();  // nothing is ever sent to an idle socket
}

void stop_handler(tvk_socket_t, short, void *cb_data) {
    auto *io = static_cast<tvk_io_opt_t *>(cb_data);
    io->stop_event_loop(io);
}

// Room for 10,000 socket pairs and more.
void raise_descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

void loop_pass(benchmark::State &state, tvk_io_opt_t *(*make_table)()) {
    raise_descriptor_limit();
    const int idle = static_cast<int>(state.range(0));
    tvk_io_opt_t *io = make_table();
    if (io == nullptr) {
        state.SkipWithError("no I/O table");
        return;
    }
    std::vector<int> fds;
    std::vector<void *> events;
    // An idle socket is an unbound datagram socket, which nothing can reach:
    // one descriptor each, so that 10,000 fit under the usual limit. The
    // active one is a connected pair, always writable.
    auto watch = [&](int fd, short flags, tvk_event_handler_t handler, void *cb_data) {
        fds.push_back(fd);
        void *event = io->create_event(io);
        if (event == nullptr) {
            return false;
        }
        events.push_back(event);
        io->update_event(io, static_cast<tvk_socket_t>(fd), event, flags, cb_data, handler);
        return true;
    };
    auto watch_idle = [&] {
        const int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
        return fd >= 0 && watch(fd, TVK_READ_EVENT, idle_handler, nullptr);
    };
    auto watch_active = [&] {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) {
            return false;
        }
        fds.push_back(pair[1]);
        return watch(pair[0], TVK_WRITE_EVENT, stop_handler, io);
    };
    bool ready = true;
    for (int i = 0; i < idle && ready; ++i) {
        ready = watch_idle();
    }
    ready = ready && watch_active();
    if (!ready) {
        state.SkipWithError("cannot make the sockets");
    } else {
        io->run_event_loop(io);  // the first pass may size the sets
        const std::uint64_t before = tvk::mem_allocation_count();
        for (auto _ : state) {
            io->run_event_loop(io);
        }
        const std::uint64_t allocations = tvk::mem_allocation_count() - before;
        state.counters["allocs_per_pass"] =
            static_cast<double>(allocations) / static_cast<double>(state.iterations());
        state.counters["watched"] = idle + 1;
        state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    }
    for (void *event : events) {
        io->destroy_event(io, event);
    }
    for (int fd : fds) {
        ::close(fd);
    }
    tvk_destroy_io_ops(io);
}

void BM_SelectLoopPass(benchmark::State &state) {
    loop_pass(state, tvk_create_winsock_io_opts);
}
void BM_EpollLoopPass(benchmark::State &state) {
    loop_pass(state, tvk_create_epoll_io_opts);
}
BENCHMARK(BM_SelectLoopPass)->Arg(1)->Arg(64)->Arg(512)->Arg(10000);
BENCHMARK(BM_EpollLoopPass)->Arg(1)->Arg(64)->Arg(512)->Arg(10000);

}  // namespace

// Creating and then destroying `n` events and `n` timers, destroyed in the
// order they were made, as an instance destroys the records of its nodes:
// the cost of installing and tearing down a map of `n` nodes in the loop.
// Each record must cost O(1), so the time per record stays flat as `n` grows.
void BM_CreateDestroyRecords(benchmark::State &state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    tvk_io_opt_t *io = tvk_create_winsock_io_opts();
    if (io == nullptr) {
        state.SkipWithError("no I/O table");
        return;
    }
    std::vector<void *> events(n);
    std::vector<void *> timers(n);
    for (auto _ : state) {
        for (std::size_t i = 0; i < n; ++i) {
            events[i] = io->create_event(io);
            timers[i] = io->create_timer(io);
            if (events[i] == nullptr || timers[i] == nullptr) {
                state.SkipWithError("no memory for the records");
                break;
            }
        }
        for (std::size_t i = 0; i < n; ++i) {
            io->destroy_event(io, events[i]);
            io->destroy_timer(io, timers[i]);
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n * 2));
    tvk_destroy_io_ops(io);
}
BENCHMARK(BM_CreateDestroyRecords)
    ->Arg(1000)
    ->Arg(30000)
    ->Arg(65535)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
