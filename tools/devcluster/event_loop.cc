/*
 * Drives non-blocking sockets from one thread: each pass of run() asks the registered objects
 * which events they want, polls, dispatches what is ready, then runs due timers and deferred
 * tasks. A listener hands accepted descriptors to Server::adopt(), which wraps them in a
 * connection, turns TLS on where configured and keeps them until reap(). Incoming bytes pass from
 * receive() through the input buffer to on_input(); answers gathered in the output buffer leave
 * through transmit(). close() gives up the descriptor at once, but the object is destroyed in a
 * deferred task, so calls still running on it stay valid.
 */
#include "event_loop.h"

#include <openssl/err.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace devcluster {

namespace {

constexpr size_t kReadChunk = 64 * 1024;
// A peer that sends requests faster than it reads the answers is not read
// from until it has taken most of them: memory stays bounded per connection.
constexpr size_t kOutputHighWater = 4 * 1024 * 1024;

}  // namespace

// The loop only stores the pointer here and calls no virtual method on it, which matters because
// the derived part is not constructed yet.
Pollable::Pollable(EventLoop &loop, int fd) : loop_(loop), fd_(fd) {
    registration_ = loop_.add(this);
}

Pollable::~Pollable() {
    release_fd();
}

// May run twice, from Connection::close() and again from the destructor. Registration 0 and
// descriptor -1 mark what is already gone: ids start at 1, and a second ::close() could hit a
// number the kernel has since given to another socket.
void Pollable::release_fd() {
    if (registration_ != 0) {
        loop_.remove(registration_);
        registration_ = 0;
    }
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

uint64_t EventLoop::add(Pollable *pollable) {
    const uint64_t id = next_id_++;
    pollables_.emplace(id, pollable);
    return id;
}

void EventLoop::remove(uint64_t registration) {
    pollables_.erase(registration);
}

uint64_t EventLoop::add_timer(std::chrono::milliseconds delay, std::function<void()> task) {
    const uint64_t id = next_id_++;
    timers_.emplace(Clock::now() + delay, Timer{id, std::move(task)});
    return id;
}

bool EventLoop::cancel_timer(uint64_t id) {
    // The map is ordered by due time, not by id, so this searches linearly. A timer whose task is
    // running has already left the map, and cancelling it returns false.
    for (auto it = timers_.begin(); it != timers_.end(); ++it) {
        if (it->second.id == id) {
            timers_.erase(it);
            return true;
        }
    }
    return false;
}

int EventLoop::next_timeout_ms() const {
    // Deferred work must not wait for a socket, so poll() only checks readiness and returns.
    if (!deferred_.empty()) {
        return 0;
    }
    if (timers_.empty()) {
        return 1000;
    }
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(timers_.begin()->first -
                                                                            Clock::now());
    if (wait.count() <= 0) {
        return 0;
    }
    // The cast drops fractions of a millisecond, so one is added to avoid waking just before the
    // timer is due: 5.7 ms left becomes 5, then a wait of 6. Waits above 1000 are cut short, and
    // the next round computes the rest.
    return wait.count() > 1000 ? 1000 : static_cast<int>(wait.count()) + 1;
}

void EventLoop::run_due_timers() {
    const auto now = Clock::now();
    while (!timers_.empty() && timers_.begin()->first <= now) {
        // The task is moved out and its entry erased before the call, because the task may itself
        // add or cancel timers.
        auto task = std::move(timers_.begin()->second.task);
        timers_.erase(timers_.begin());
        task();
    }
}

void EventLoop::run_deferred() {
    while (!deferred_.empty()) {
        // A task may defer further tasks; walking a moved-out batch keeps that from reallocating
        // the vector in use. The outer loop then picks up the additions in the same call.
        auto tasks = std::move(deferred_);
        deferred_.clear();
        for (auto &task : tasks) {
            task();
        }
    }
}

bool EventLoop::run() {
    running_ = true;
    std::vector<pollfd> fds;
    std::vector<uint64_t> ids;
    while (running_) {
        // Rebuilt each round, since handlers add and drop objects and change the events they want.
        // ids runs parallel to fds, and an object added during dispatch is first polled in the
        // next round.
        fds.clear();
        ids.clear();
        for (const auto &[id, pollable] : pollables_) {
            fds.push_back(pollfd{pollable->fd(), pollable->wanted_events(), 0});
            ids.push_back(id);
        }
        const int ready = ::poll(fds.data(), fds.size(), next_timeout_ms());
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        for (size_t i = 0; i < fds.size() && running_; ++i) {
            if (fds[i].revents == 0) {
                continue;
            }
            // The object may have gone, or its descriptor been reused, while
            // an earlier one of this round was handled.
            auto it = pollables_.find(ids[i]);
            if (it == pollables_.end() || it->second->fd() != fds[i].fd) {
                continue;
            }
            it->second->on_events(fds[i].revents);
        }
        run_due_timers();
        run_deferred();
    }
    run_deferred();
    return true;
}

int listen_tcp(const std::string &host, uint16_t port, std::string &error) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = std::string("socket: ") + std::strerror(errno);
        return -1;
    }
    // Lets the port be bound again while earlier connections on it linger in TIME_WAIT.
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        ::listen(fd, 128) != 0) {
        error = host + ":" + std::to_string(port) + ": " + std::strerror(errno);
        ::close(fd);
        return -1;
    }
    return fd;
}

// Asks the kernel, because a socket bound to port 0 has a number known only afterwards. Returns 0
// when the query fails.
uint16_t local_port(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        return 0;
    }
    return ntohs(address.sin_port);
}

Listener::Listener(EventLoop &loop, int fd, AcceptHandler on_accept)
    : Pollable(loop, fd), on_accept_(std::move(on_accept)), port_(local_port(fd)) {}

void Listener::on_events(short) {
    // Take everything that queued up; the loop comes back for more later.
    for (int i = 0; i < 64; ++i) {
        // An accepted socket does not inherit O_NONBLOCK from the listener on Linux, so the flags
        // are given here. An error, usually EAGAIN for an empty queue, ends the batch; otherwise
        // the handler takes over the descriptor.
        const int client = ::accept4(fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (client < 0) {
            return;
        }
        const int on = 1;
        ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        on_accept_(client);
    }
}

SignalWatcher::SignalWatcher(EventLoop &loop, const std::vector<int> &signals,
                             std::function<void(int)> on_signal)
    : Pollable(loop, open_signalfd(signals)), on_signal_(std::move(on_signal)) {}

// Static because it runs while the base class is being initialised, before this class has members.
// The signals must be blocked, or they would take their normal action instead of waiting to be
// read from the descriptor.
int SignalWatcher::open_signalfd(const std::vector<int> &signals) {
    sigset_t set;
    sigemptyset(&set);
    for (int signo : signals) {
        sigaddset(&set, signo);
    }
    ::sigprocmask(SIG_BLOCK, &set, nullptr);
    return ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
}

void SignalWatcher::on_events(short) {
    signalfd_siginfo info;
    while (::read(fd(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        on_signal_(static_cast<int>(info.ssi_signo));
    }
}

Connection::Connection(EventLoop &loop, int fd) : Pollable(loop, fd) {}

void Connection::close() {
    if (closed_) {
        return;
    }
    // Set first, so that a close() made from on_closed() or the hook returns at once. By the time
    // those two run, the TLS state is freed and fd() is -1.
    closed_ = true;
    if (ssl_ != nullptr) {
        SSL_free(ssl_);
        ssl_ = nullptr;
    }
    release_fd();
    on_closed();
    if (close_hook_) {
        close_hook_();
    }
}

void Connection::close_after_flush() {
    closing_ = true;
    if (pending_output() == 0) {
        close();
    }
}

void Connection::set_paused(bool paused) {
    if (paused_ == paused) {
        return;
    }
    paused_ = paused;
    if (!paused_ && !closed_) {
        reprocess_input();
    }
}

void Connection::send(std::string_view bytes) {
    output_.append(bytes);
}

// Moves an offset instead of shifting the buffer for each small request; read_some() reclaims the
// space later. `bytes` must not exceed input().size().
void Connection::consume(size_t bytes) {
    input_start_ += bytes;
    if (input_start_ == input_.size()) {
        input_.clear();
        input_start_ = 0;
    }
}

void Connection::reprocess_input() {
    if (!closed_ && !closing_ && input_start_ < input_.size()) {
        on_input();
    }
}

short Connection::wanted_events() const {
    // poll() reports hang-ups and errors even when no events are asked for, which is how a paused
    // connection still learns of them.
    if (closed_ || paused_) {
        return 0;
    }
    if (handshaking_) {
        return handshake_wants_;
    }
    short events = 0;
    if (!closing_ && pending_output() < kOutputHighWater) {
        events |= POLLIN;
    }
    if (pending_output() > 0) {
        events |= POLLOUT;
    }
    return events;
}

void Connection::on_events(short revents) {
    if (paused_) {
        // A stalled server still notices a peer that has gone away.
        if (revents & (POLLHUP | POLLERR | POLLNVAL)) {
            close();
        }
        return;
    }
    if (revents & POLLNVAL) {
        close();
        return;
    }
    if (handshaking_) {
        continue_handshake();
        return;
    }
    // Hang-ups and errors go through a read as well: data that arrived before them is still
    // handled, and the read then reports the end or the errno that closes the connection.
    if (revents & (POLLIN | POLLHUP | POLLERR)) {
        read_some();
    }
    if (!closed_ && (revents & POLLOUT)) {
        write_some();
    }
}

void Connection::read_some() {
    if (closing_) {
        // Bytes after a fatal error are not looked at; a hang-up still ends it.
        char discard[4096];
        const ssize_t n = receive(discard, sizeof discard);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
            close();
        }
        return;
    }
    // Consumed bytes are erased only once they make up half the buffer, so no more is moved than
    // is freed: 60 of 100 used shifts 40, while 40 of 100 waits.
    if (input_start_ > 0 && input_start_ * 2 >= input_.size()) {
        input_.erase(0, input_start_);
        input_start_ = 0;
    }
    const size_t used = input_.size();
    // Makes room for a full chunk and trims to what arrived. The buffer may move, so a view from
    // input() must not be kept across reads.
    input_.resize(used + kReadChunk);
    const ssize_t n = receive(input_.data() + used, kReadChunk);
    if (n <= 0) {
        input_.resize(used);
        if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            close();
        }
        return;
    }
    input_.resize(used + static_cast<size_t>(n));
    // Bytes TLS has decrypted already bring no readiness of their own.
    while (ssl_ != nullptr && SSL_pending(ssl_) > 0) {
        const size_t have = input_.size();
        input_.resize(have + kReadChunk);
        const ssize_t more = receive(input_.data() + have, kReadChunk);
        input_.resize(have + static_cast<size_t>(more > 0 ? more : 0));
        if (more <= 0) {
            break;
        }
    }
    on_input();
    // An answer produced now is sent at once rather than after another poll.
    if (!closed_ && pending_output() > 0) {
        write_some();
    }
}

void Connection::write_some() {
    while (pending_output() > 0) {
        const ssize_t n = transmit(output_.data() + output_start_, pending_output());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno != EAGAIN) {
                close();
            } else if (output_start_ > kReadChunk && output_start_ * 2 >= output_.size()) {
                // The same bargain for output, with a 64 KiB minimum: when the socket fills after
                // 3 MiB of 4 MiB, the remaining 1 MiB moves to the front.
                output_.erase(0, output_start_);
                output_start_ = 0;
            }
            return;
        }
        output_start_ += static_cast<size_t>(n);
    }
    compact_output();
    if (closing_) {
        close();
    }
}

// Exchanges nothing yet. The client speaks first, so handshake_wants_ starts as POLLIN and
// continue_handshake() takes over from on_events() until the handshake is done.
void Connection::start_tls(SSL_CTX *ctx) {
    ssl_ = SSL_new(ctx);
    if (ssl_ == nullptr || SSL_set_fd(ssl_, fd()) != 1) {
        close();
        return;
    }
    SSL_set_accept_state(ssl_);
    handshaking_ = true;
}

void Connection::continue_handshake() {
    ERR_clear_error();
    const int done = SSL_do_handshake(ssl_);
    if (done == 1) {
        handshaking_ = false;
        // The client's first request may have come with its last flight.
        if (SSL_pending(ssl_) > 0 || !input_.empty()) {
            read_some();
        }
        return;
    }
    const int error = SSL_get_error(ssl_, done);
    ERR_clear_error();
    if (error == SSL_ERROR_WANT_READ) {
        handshake_wants_ = POLLIN;
    } else if (error == SSL_ERROR_WANT_WRITE) {
        handshake_wants_ = POLLOUT;
    } else {
        close();
    }
}

ssize_t Connection::receive(char *buffer, size_t len) {
    if (ssl_ == nullptr) {
        return ::recv(fd(), buffer, len, 0);
    }
    // SSL_get_error() also looks at the thread's error queue, so an entry left by another
    // connection could turn a plain retry into a fatal error.
    ERR_clear_error();
    size_t got = 0;
    const int result = SSL_read_ex(ssl_, buffer, len, &got);
    if (result == 1) {
        return static_cast<ssize_t>(got);
    }
    const int error = SSL_get_error(ssl_, result);
    ERR_clear_error();
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
        // TLS results are mapped to what recv() would give, so read_some() needs no case of its
        // own: retry becomes EAGAIN, an orderly TLS shutdown 0, and the rest ECONNRESET.
        errno = EAGAIN;
        return -1;
    }
    if (error == SSL_ERROR_ZERO_RETURN) {
        return 0;
    }
    errno = ECONNRESET;
    return -1;
}

ssize_t Connection::transmit(const char *data, size_t len) {
    if (ssl_ == nullptr) {
        // Without the flag, writing to a peer that has gone would raise SIGPIPE, whose default
        // action ends the process; this way it is an ordinary error.
        return ::send(fd(), data, len, MSG_NOSIGNAL);
    }
    ERR_clear_error();
    size_t sent = 0;
    const int result = SSL_write_ex(ssl_, data, len, &sent);
    if (result == 1) {
        return static_cast<ssize_t>(sent);
    }
    const int error = SSL_get_error(ssl_, result);
    ERR_clear_error();
    errno = error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE ? EAGAIN : ECONNRESET;
    return -1;
}

void Connection::compact_output() {
    output_.clear();
    output_start_ = 0;
}

bool Server::listen(uint16_t port, std::string &error) {
    const int fd = listen_tcp(loop_.listen_host(), port, error);
    if (fd < 0) {
        return false;
    }
    listener_ = std::make_unique<Listener>(loop_, fd, [this](int client) { adopt(client); });
    port_ = listener_->port();
    return true;
}

namespace {
// Shared by the servers of the whole process; null means clear text. adopt() checks it per
// connection, so those accepted earlier stay as they are.
SSL_CTX *tls_context = nullptr;
}  // namespace

bool Server::serve_tls(const std::string &dir, std::string &error) {
    SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
    const std::string cert = dir + "/cert.pem";
    const std::string key = dir + "/key.pem";
    if (ctx == nullptr || SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1) {
        error = "cannot load " + cert + " and " + key;
        SSL_CTX_free(ctx);
        return false;
    }
    // The output buffer may move between the tries of one write.
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    tls_context = ctx;
    return true;
}

void Server::adopt(int fd) {
    ++accepted_;
    auto connection = make_connection(fd);
    if (tls_context != nullptr && speaks_tls()) {
        connection->start_tls(tls_context);
    }
    // The hook runs inside the connection's own close(), so destroying it there would free an
    // object still in use. The flag lets several closes share one reap().
    connection->set_close_hook([this] {
        if (!reap_scheduled_) {
            reap_scheduled_ = true;
            loop_.defer([this] { reap(); });
        }
    });
    connection->set_paused(paused_);
    connections_.push_back(std::move(connection));
}

void Server::reap() {
    reap_scheduled_ = false;
    std::erase_if(connections_, [](const auto &connection) { return connection->closed(); });
}

// Closing does not change connections_, since the hook only schedules reap(), so the walk stays
// valid. Connections closed but not yet reaped are not counted.
size_t Server::close_all() {
    size_t count = 0;
    for (auto &connection : connections_) {
        if (!connection->closed()) {
            connection->close();
            ++count;
        }
    }
    return count;
}

// Resuming runs on_input() from within this call for connections that hold unhandled input.
void Server::set_paused(bool paused) {
    paused_ = paused;
    for (auto &connection : connections_) {
        connection->set_paused(paused);
    }
}

size_t Server::connection_count() const {
    size_t count = 0;
    for (const auto &connection : connections_) {
        count += connection->closed() ? 0 : 1;
    }
    return count;
}

}  // namespace devcluster
