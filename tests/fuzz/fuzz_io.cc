/*
 * Replaces the network, the timers and the event loop of the library with a single-threaded
 * imitation that takes the same path for the same input. InputReader cuts the input into knobs and
 * streams; IoTable fills the function table and checks the handles passed to it; FuzzIo adds
 * sockets that read from the stream of their port, and a loop that calls handlers without ever
 * waiting. Ledger counts callbacks against what was promised when a command was queued. A run
 * routes its streams, queues commands and ends with finish, whose order of steps matters. Any
 * broken rule aborts, which the fuzzer reports as a crash.
 */
#include "fuzz_io.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include <tarvik/tarvik.h>

#include "conn/resolver.h"

namespace tvk::fuzz {

namespace {

// A run that needs more passes than this is spinning: with inputs of a few
// kilobytes every connection runs dry long before.
constexpr unsigned kMaxPasses = 200000;
// Rounds of timers fired with no socket watched before the loop returns as
// a real one would with nothing left to watch.
constexpr int kIdleTimerRounds = 4;

[[noreturn]] void fail() {
    std::abort();
}

}  // namespace

// Past the end it returns 0 and stays put, so callers need no length check and a short input acts
// as if padded with zeros.
std::uint8_t InputReader::byte() {
    return pos_ < size_ ? data_[pos_++] : 0;
}

// The length is cut to what is left: a length of 300 with 40 bytes remaining gives those 40. With
// nothing left the result is empty.
std::string InputReader::stream() {
    const std::size_t length = (std::size_t{byte()} << 8) | byte();
    const std::size_t n = std::min(length, size_ - pos_);
    std::string bytes(reinterpret_cast<const char *>(data_ + pos_), n);
    pos_ += n;
    return bytes;
}

std::string InputReader::rest() {
    std::string bytes(reinterpret_cast<const char *>(data_ + pos_), size_ - pos_);
    pos_ = size_;
    return bytes;
}

// Bits 0 to 2 pick the receive size and each higher bit switches one thing. A knob of 0x59 gives
// reads of 1 byte, sends of 5, no blocking between reads, no interrupts, connects that succeed at
// once and timers that are not eager.
IoBehaviour IoBehaviour::from_knob(std::uint8_t knob) {
    static constexpr std::size_t kPieces[] = {65536, 1, 2, 3, 7, 24, 100, 4096};
    IoBehaviour b;
    b.recv_piece = kPieces[knob & 7];
    b.send_piece = (knob & 0x08) != 0 ? 5 : 65536;
    // The sense is inverted: a zero knob, which an empty input also yields, blocks after every
    // read.
    b.block_after_recv = (knob & 0x10) == 0;
    b.interrupt = (knob & 0x20) != 0;
    b.connect_at_once = (knob & 0x40) != 0;
    b.eager_timers = (knob & 0x80) != 0;
    return b;
}

// The table holds plain function pointers, so the lambdas capture nothing and get back to their
// object through the table they are handed.
IoTable::IoTable() {
    table_.version = 0;
    table_.cookie = this;
    // The table belongs to this object and not to the instance; it has to outlive tvk_destroy, so
    // that what was given back can be checked afterwards.
    table_.destroy_with_instance = 0;
    table_.destructor = [](tvk_io_opt_t *) {};
    table_.recv = [](tvk_io_opt_t *iops, tvk_socket_t sock, void *buffer, size_t len,
                     int) -> tvk_ssize_t {
        // A single buffer becomes a vector of two with an empty second half, so both forms of the
        // call share one implementation.
        tvk_iovec_t iov[2] = {{static_cast<char *>(buffer), len}, {nullptr, 0}};
        return of(iops).receive(sock, iov, 2);
    };
    table_.send = [](tvk_io_opt_t *iops, tvk_socket_t sock, const void *msg, size_t len,
                     int) -> tvk_ssize_t {
        tvk_iovec_t iov[2] = {{static_cast<char *>(const_cast<void *>(msg)), len}, {nullptr, 0}};
        return of(iops).transmit(sock, iov, 2);
    };
    table_.recvv = [](tvk_io_opt_t *iops, tvk_socket_t sock, tvk_iovec_t *iov,
                      size_t niov) -> tvk_ssize_t { return of(iops).receive(sock, iov, niov); };
    table_.sendv = [](tvk_io_opt_t *iops, tvk_socket_t sock, tvk_iovec_t *iov,
                      size_t niov) -> tvk_ssize_t { return of(iops).transmit(sock, iov, niov); };
    table_.close = [](tvk_io_opt_t *iops, tvk_socket_t sock) {
        if (!of(iops).close_socket(sock)) {
            of(iops).misuse("closing a socket twice, or one never made");
        }
    };
    table_.create_timer = [](tvk_io_opt_t *iops) -> void * {
        IoTable &io = of(iops);
        return io.make(io.timers_);
    };
    table_.destroy_timer = [](tvk_io_opt_t *iops, void *timer) {
        IoTable &io = of(iops);
        io.destroy(io.timers_, timer);
    };
    // Disarms only. The timer stays alive, can be armed again and still has to be destroyed.
    table_.delete_timer = [](tvk_io_opt_t *iops, void *timer) {
        if (!of(iops).alive(timer)) {
            of(iops).misuse("the I/O table was used out of its contract");
        }
        static_cast<Timer *>(timer)->armed = false;
    };
    // Arming again replaces delay, data and handler. Firing does not disarm, so a timer comes up
    // in every matching round until its handler or someone else deletes it.
    table_.update_timer = [](tvk_io_opt_t *iops, void *timer, uint32_t usec, void *data,
                             tvk_event_handler_t handler) -> int {
        if (!of(iops).alive(timer) || handler == nullptr) {
            of(iops).misuse("the I/O table was used out of its contract");
        }
        *static_cast<Timer *>(timer) = Timer{true, usec, data, handler};
        return 0;
    };
    table_.create_event = [](tvk_io_opt_t *iops) -> void * {
        IoTable &io = of(iops);
        return io.make(io.events_);
    };
    table_.destroy_event = [](tvk_io_opt_t *iops, void *event) {
        IoTable &io = of(iops);
        io.destroy(io.events_, event);
    };
    table_.update_event = [](tvk_io_opt_t *iops, tvk_socket_t sock, void *event, short flags,
                             void *data, tvk_event_handler_t handler) -> int {
        IoTable &io = of(iops);
        // The socket must still be open as well: watching one that was already closed counts as
        // misuse.
        if (!io.alive(event) || handler == nullptr || !io.has_socket(sock)) {
            io.misuse("the I/O table was used out of its contract");
        }
        auto *e = static_cast<Event *>(event);
        // Registering the same socket and flags again does not count as a change, even with
        // another handler or other data.
        if (e->flags != flags || e->sock != sock) {
            io.event_changed();
        }
        *e = Event{sock, flags, data, handler};
        return 0;
    };
    table_.delete_event = [](tvk_io_opt_t *iops, tvk_socket_t, void *event) {
        if (!of(iops).alive(event)) {
            of(iops).misuse("the I/O table was used out of its contract");
        }
        // Zero flags mean unwatched, and the loop passes over such events. The object itself lives
        // on until destroy_event.
        static_cast<Event *>(event)->flags = 0;
    };
}

IoTable::~IoTable() {
    for (Event *event : events_) {
        delete event;
    }
    for (Timer *timer : timers_) {
        delete timer;
    }
}

// Returns the port in host byte order, or nothing with the error already set, so the caller just
// returns -1. Only the port picks the stream: the host part of the address is not looked at.
std::optional<std::uint16_t> IoTable::connect_port(bool connected, const struct sockaddr *name,
                                                   unsigned int namelen) {
    if (connected) {
        table_.error = TVK_IO_EISCONN;
        return std::nullopt;
    }
    if (name == nullptr || namelen < sizeof(sockaddr_in) || name->sa_family != AF_INET) {
        table_.error = TVK_IO_ECONNREFUSED;
        return std::nullopt;
    }
    return ntohs(reinterpret_cast<const sockaddr_in *>(name)->sin_port);
}

// Each item is recorded twice: the vector keeps the order of creation, which makes the loop
// independent of heap addresses, and live_ answers whether a handle is still valid.
template <class Item>
void *IoTable::make(std::vector<Item *> &made) {
    auto *item = new Item;
    made.push_back(item);
    live_.insert(item);
    return item;
}

template <class Item>
void IoTable::destroy(std::vector<Item *> &made, void *item) {
    // Looks the pointer up without following it, so a second destroy is caught before freed memory
    // is read.
    if (live_.erase(item) != 1) {
        misuse("the I/O table was used out of its contract");
    }
    made.erase(std::find(made.begin(), made.end(), item));
    delete static_cast<Item *>(item);
}

FuzzIo::FuzzIo(IoBehaviour behaviour) : behaviour_(behaviour) {
    // A name the input makes up ("063.0.0.1") would be looked up on a
    // thread, which ends at a time of its own: the same input must take the
    // same path on every run.
    tvk::set_inline_lookups(true);
    table_.socket = [](tvk_io_opt_t *iops, int, int, int) -> tvk_socket_t {
        FuzzIo &io = of(iops);
        // Numbers are not handed out again within a run, so a stale one cannot pass for a newer
        // socket.
        const tvk_socket_t sock = io.next_socket_++;
        io.sockets_[sock] = Socket{};
        return sock;
    };
    table_.connect = [](tvk_io_opt_t *iops, tvk_socket_t sock, const struct sockaddr *name,
                        unsigned int namelen) -> int {
        FuzzIo &io = of(iops);
        Socket *s = io.socket_of(sock);
        const std::optional<std::uint16_t> port = io.connect_port(s->connected, name, namelen);
        if (!port) {
            return -1;
        }
        // Comes before any state changes, so the repeated call behaves like a first attempt.
        if (io.interrupted()) {
            iops->error = TVK_IO_EINTR;
            return -1;
        }
        s->port = *port;
        // The first connect to a port without a stream takes the next one in the queue, or an
        // empty one when the queue has run out. Streams belong to ports and not to sockets, so a
        // reconnect reads on where the last connection stopped.
        if (io.streams_.count(s->port) == 0) {
            std::string bytes;
            if (!io.unrouted_.empty()) {
                bytes = std::move(io.unrouted_.front());
                io.unrouted_.erase(io.unrouted_.begin());
            }
            io.route(s->port, std::move(bytes));
        }
        if (io.behaviour_.connect_at_once) {
            s->connected = true;
            return 0;
        }
        // Plays a non-blocking connect in two steps: the first call reports EINPROGRESS, the next
        // one EISCONN, which means that the connection is made.
        if (!s->connecting) {
            s->connecting = true;
            iops->error = TVK_IO_EINPROGRESS;
            return -1;
        }
        s->connected = true;
        iops->error = TVK_IO_EISCONN;
        return -1;
    };
    // Only sets a flag; the loop looks at it between handlers, so the handler that asked for the
    // stop still runs to its end.
    table_.stop_event_loop = [](tvk_io_opt_t *iops) { of(iops).stopped_ = true; };
    table_.run_event_loop = [](tvk_io_opt_t *iops) { of(iops).run(); };
}

void FuzzIo::misuse(const char *) const {
    fail();
}

// Replaces any stream the port already had and starts reading at its first byte.
void FuzzIo::route(std::uint16_t port, std::string bytes) {
    streams_[port] = {std::move(bytes), 0};
}

void FuzzIo::route_next(std::string bytes) {
    unrouted_.push_back(std::move(bytes));
}

// Meant for after tvk_destroy: until then the instance may rightly hold sockets, events and
// timers.
void FuzzIo::check_released() const {
    if (!all_released() || !sockets_.empty()) {
        fail();
    }
}

// Fails one call in three, counted over connects, reads and writes together. A retry right after
// an interrupt therefore gets through, and a caller that loops on EINTR cannot hang. The counter
// stands still while the behaviour is off.
bool FuzzIo::interrupted() {
    return behaviour_.interrupt && ++calls_ % 3 == 0;
}

FuzzIo::Socket *FuzzIo::socket_of(tvk_socket_t sock) {
    auto it = sockets_.find(sock);
    return it == sockets_.end() ? nullptr : &it->second;
}

// Shared entry check of reads and writes. A null result means that the error is set and the caller
// returns -1; an unknown socket or a vector count other than 1 or 2 aborts instead.
FuzzIo::Socket *FuzzIo::transfer_socket(tvk_socket_t sock, std::size_t niov) {
    Socket *s = socket_of(sock);
    if (s == nullptr || niov < 1 || niov > 2) {
        fail();
    }
    if (!s->connected) {
        table_.error = TVK_IO_ENOTCONN;
        return nullptr;
    }
    if (interrupted()) {
        table_.error = TVK_IO_EINTR;
        return nullptr;
    }
    return s;
}

tvk_ssize_t FuzzIo::receive(tvk_socket_t sock, tvk_iovec_t *iov, std::size_t niov) {
    Socket *s = transfer_socket(sock, niov);
    if (s == nullptr) {
        return -1;
    }
    // Holds for one call only: the flag set by the last successful read is used up here, and the
    // read after this one gets bytes again.
    if (s->block_next) {
        s->block_next = false;
        table_.error = TVK_IO_EWOULDBLOCK;
        return -1;
    }
    Stream &stream = streams_[s->port];
    // With a piece of 7 and 10 bytes left, reads give 7, then 3, then 0. Buffers of 4 and 20 bytes
    // share the first 7 as 4 and 3.
    std::size_t budget = std::min(behaviour_.recv_piece, stream.bytes.size() - stream.pos);
    // The piece size is at least 1, so zero here can only mean that the stream is used up.
    if (budget == 0) {
        return 0;  // the peer closed the connection
    }
    std::size_t given = 0;
    for (std::size_t i = 0; i < niov && budget > 0; ++i) {
        const std::size_t n = std::min(budget, iov[i].iov_len);
        if (n > 0) {
            std::memcpy(iov[i].iov_base, stream.bytes.data() + stream.pos, n);
        }
        stream.pos += n;
        given += n;
        budget -= n;
    }
    if (given == 0) {
        fail();  // the library offered no room to receive into
    }
    s->block_next = behaviour_.block_after_recv;
    return static_cast<tvk_ssize_t>(given);
}

// Takes at most one piece for each call, so a message of 12 bytes with a piece of 5 needs three
// calls: 5, 5 and 2. The bytes are logged by port but have no effect on what the peer answers.
tvk_ssize_t FuzzIo::transmit(tvk_socket_t sock, const tvk_iovec_t *iov, std::size_t niov) {
    Socket *s = transfer_socket(sock, niov);
    if (s == nullptr) {
        return -1;
    }
    std::size_t budget = behaviour_.send_piece;
    std::size_t taken = 0;
    std::string &log = sent_[s->port];
    for (std::size_t i = 0; i < niov && budget > 0; ++i) {
        const std::size_t n = std::min(budget, iov[i].iov_len);
        // Reads the bytes even when the log is full, so a bad buffer is still noticed in long
        // runs.
        touch(iov[i].iov_base, n);
        // Tested before the append, so the log can pass 1 MiB by up to one piece, but stops
        // growing there.
        if (log.size() < (1u << 20)) {
            log.append(iov[i].iov_base, n);
        }
        taken += n;
        budget -= n;
    }
    // The piece size is never zero, so this is reached only when the vectors hold no bytes at all.
    if (taken == 0) {
        table_.error = TVK_IO_EWOULDBLOCK;
        return -1;
    }
    return static_cast<tvk_ssize_t>(taken);
}

// Delays are not measured: a timer is either due or not, and those due fire in order of creation.
// With zero_only just the timers with a delay of 0 count. The due ones are collected first because
// handlers may add or remove timers. The result says whether any were due, not whether their
// handlers ran.
bool FuzzIo::fire_timers(bool zero_only) {
    std::vector<Timer *> due;
    for (Timer *timer : timers_) {
        if (timer->armed && (!zero_only || timer->usec == 0)) {
            due.push_back(timer);
        }
    }
    for (Timer *timer : due) {
        if (stopped_) {
            break;
        }
        // A handler may destroy any timer, so each is looked up again.
        if (alive(timer) && timer->armed) {
            timer->handler(TVK_INVALID_SOCKET, 0, timer->data);
        }
    }
    return !due.empty();
}

void FuzzIo::run() {
    if (depth_ > 0) {
        fail();  // waits do not nest
    }
    ++depth_;
    // Clears a stop left over from an earlier wait, which would otherwise end this one before its
    // first pass.
    stopped_ = false;
    int idle_rounds = 0;
    for (unsigned pass = 0; !stopped_; ++pass) {
        if (pass == kMaxPasses) {
            fail();  // the library keeps the loop busy without progress
        }
        // A snapshot, since handlers create and destroy events while the pass is under way.
        std::vector<Event *> ready;
        for (Event *event : events_) {
            if (event->flags != 0) {
                ready.push_back(event);
            }
        }
        if (ready.empty()) {
            // With no socket watched, all armed timers fire whatever their delay. The count runs
            // through 0, 1, 2 and 3 and ends the loop at 4, so timers that keep themselves armed
            // cannot hold it for ever.
            if (idle_rounds++ == kIdleTimerRounds || !fire_timers(false)) {
                break;  // nothing is watched any more
            }
            continue;
        }
        idle_rounds = 0;
        // Eager timers fire with any delay on passes 4, 9, 14 and so on, which brings timeouts
        // into the middle of traffic. On other passes, and in runs that are not eager, only those
        // with a delay of 0 fire.
        fire_timers(!behaviour_.eager_timers || pass % 5 != 4);
        for (Event *event : ready) {
            if (stopped_) {
                break;
            }
            // A timer or an earlier handler of this pass may have destroyed or unwatched the event
            // since the snapshot.
            if (alive(event) && event->flags != 0) {
                // Every connected socket is writable and readable: a read
                // either gets bytes, would block, or finds the end.
                Event copy = *event;
                // Called through the copy because the handler may destroy or re-register its own
                // event while it runs.
                copy.handler(copy.sock, copy.flags & TVK_RW_EVENT, copy.data);
            }
        }
    }
    --depth_;
}

// Counts add up for a cookie that is used again, while the kind is that of the latest call. Has to
// run before the command is queued.
void Ledger::expect(const void *cookie, Kind kind, int count) {
    Entry &entry = entries_[cookie];
    entry.kind = kind;
    entry.expected += count;
}

// Drops the whole entry, including the counts of earlier commands under the same cookie.
void Ledger::forget(const void *cookie) {
    entries_.erase(cookie);
}

// Checks what can be judged at once, so that the abort happens inside the faulty callback.
// Callbacks that are missing show only in complete.
void Ledger::record(const void *cookie, bool closing) {
    auto it = entries_.find(cookie);
    if (closed_ || it == entries_.end()) {
        fail();  // a callback after destroy, or for a cookie nobody queued
    }
    Entry &entry = it->second;
    if ((entry.kind == Kind::kNodeWide || entry.kind == Kind::kObserve) && entry.closings > 0) {
        fail();  // a callback after the closing call
    }
    ++entry.calls;
    entry.closings += closing ? 1 : 0;
    entry.last_closing = closing;
    // The call is already counted, so the fourth callback of a batch of three fails here.
    if ((entry.kind == Kind::kSingle && entry.calls > entry.expected) ||
        (entry.kind == Kind::kAtMostOnce && entry.calls > 1)) {
        fail();  // more callbacks than commands
    }
}

// Also true for an empty ledger, in which case finish does not wait at all. Single commands need
// their exact number of callbacks, node-wide ones and observes their closing call as the last.
// Commands of the kind kAtMostOnce hold nothing up.
bool Ledger::complete() const {
    for (const auto &[cookie, entry] : entries_) {
        switch (entry.kind) {
            case Kind::kSingle:
                if (entry.calls != entry.expected) {
                    return false;
                }
                break;
            case Kind::kNodeWide:
            case Kind::kObserve:
                if (entry.closings != entry.expected || !entry.last_closing) {
                    return false;
                }
                break;
            case Kind::kAtMostOnce:
                break;
        }
    }
    return true;
}

void Ledger::check_complete() const {
    if (!complete()) {
        fail();  // a command lost its callback
    }
}

namespace {
// Read back by nobody; being volatile, the sums must still be computed.
volatile unsigned char touched;
}  // namespace

// Reads all n bytes so that a sanitizer can judge each of them. With n of 0 the pointer is not
// followed and may be null.
void touch(const void *bytes, std::size_t n) {
    const auto *p = static_cast<const unsigned char *>(bytes);
    unsigned char sum = 0;
    for (std::size_t i = 0; i < n; ++i) {
        sum = static_cast<unsigned char>(sum + p[i]);
    }
    touched = static_cast<unsigned char>(touched + sum);
}

// Does nothing unless the environment variable names a directory. Writes one file for each port,
// replacing an older one, and skips a file that cannot be opened.
void dump_sent(const FuzzIo &io) {
    const char *dir = std::getenv("TVK_FUZZ_DUMP_SENT");
    if (dir == nullptr) {
        return;
    }
    for (const auto &[port, bytes] : io.sent()) {
        const std::string path = std::string(dir) + "/sent-" + std::to_string(port);
        if (FILE *file = std::fopen(path.c_str(), "wb")) {
            std::fwrite(bytes.data(), 1, bytes.size(), file);
            std::fclose(file);
        }
    }
}

// Creates the instance without connecting it, so the address given here is not contacted by this
// function. The caller owns the result and has to end it with finish.
tvk_t offline_instance(FuzzIo &io) {
    tvk_t instance = nullptr;
    tvk_create_options_t options{};
    options.version = 0;
    options.v.v0.host = "127.0.0.1:1";
    options.v.v0.io = io.table();
    if (tvk_create(&instance, &options) != TVK_SUCCESS) {
        fail();
    }
    return instance;
}

void finish(tvk_t instance, Ledger &ledger, FuzzIo &io) {
    // One wait may not be enough, as it can return with commands still open; a ledger that is
    // incomplete after three is a failure.
    for (int i = 0; i < 3 && !ledger.complete(); ++i) {
        tvk_wait(instance);
    }
    ledger.check_complete();
    // Before the destroy, so that a callback made while the instance is torn down aborts in
    // record.
    ledger.close();
    tvk_destroy(instance);
    // Only after the destroy, when the instance has had its chance to give everything back.
    io.check_released();
    dump_sent(io);
}

// Builds a map in which the copies of a vbucket sit on successive nodes. Ports 5001 and 5002 with
// 8 vbuckets and 1 replica give [0, 1], [1, 0], [0, 1] and so on. The list of ports must not be
// empty when there are vbuckets, because of the modulo, and with replicas below the number of
// nodes no node appears twice in a row of the map.
std::string map_json(const std::vector<std::uint16_t> &ports, int vbuckets, int replicas) {
    const int n = static_cast<int>(ports.size());
    std::ostringstream json;
    json << R"({"name": "default", "nodeLocator": "vbucket", "nodes": [)";
    for (int i = 0; i < n; ++i) {
        const auto port = ports[static_cast<std::size_t>(i)];
        json << (i ? ", " : "") << R"({"hostname": "127.0.0.1:)" << port
             << R"(", "quorvApiBase": "http://127.0.0.1:)" << port << R"(/default")"
             << R"(, "ports": {"direct": )" << port << "}}";
    }
    json << R"(], "vBucketServerMap": {"hashAlgorithm": "CRC", "numReplicas": )" << replicas
         << R"(, "serverList": [)";
    // Same order as the nodes above: the numbers in the vbucket map are indexes into this list.
    for (int i = 0; i < n; ++i) {
        json << (i ? ", " : "") << "\"127.0.0.1:" << ports[static_cast<std::size_t>(i)] << '"';
    }
    json << R"(], "vBucketMap": [)";
    for (int v = 0; v < vbuckets; ++v) {
        json << (v ? ", " : "") << "[";
        // Runs to replicas inclusive, since the first entry is the master and the replicas follow
        // it.
        for (int r = 0; r <= replicas; ++r) {
            json << (r ? ", " : "") << (v + r) % n;
        }
        json << "]";
    }
    json << "]}}";
    return json.str();
}

}  // namespace tvk::fuzz
