// The single-threaded poll() loop that drives every socket of the development
// cluster, with the two socket kinds built on it: a listener and a buffered,
// non-blocking connection. No socket operation ever blocks, so one slow or
// silent peer never holds up the others.
#pragma once

#include <openssl/ssl.h>
#include <poll.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace devcluster {

class EventLoop;

// Anything the loop polls. Registration lasts from construction to
// destruction; an object destroyed while the loop dispatches is never called
// again in that round.
class Pollable {
  public:
    Pollable(EventLoop &loop, int fd);
    virtual ~Pollable();
    Pollable(const Pollable &) = delete;
    Pollable &operator=(const Pollable &) = delete;

    int fd() const { return fd_; }
    EventLoop &loop() const { return loop_; }
    // The poll events wanted now (POLLIN, POLLOUT or none).
    virtual short wanted_events() const = 0;
    virtual void on_events(short revents) = 0;

  protected:
    // Closes the descriptor and leaves the loop; the object stays valid.
    void release_fd();

  private:
    EventLoop &loop_;
    int fd_;
    uint64_t registration_;
};

class EventLoop {
  public:
    using Clock = std::chrono::steady_clock;

    // Runs until stop(); returns false if poll() failed for good.
    bool run();
    void stop() { running_ = false; }

    // Runs `task` once the current round of dispatch is over: the safe place
    // to destroy objects that the round may still reach.
    void defer(std::function<void()> task) { deferred_.push_back(std::move(task)); }

    // One-shot timers; cancel returns whether the timer was still pending.
    uint64_t add_timer(std::chrono::milliseconds delay, std::function<void()> task);
    bool cancel_timer(uint64_t id);

    // The IPv4 address the servers of this loop listen on.
    void set_listen_host(std::string host) { listen_host_ = std::move(host); }
    const std::string &listen_host() const { return listen_host_; }

  private:
    friend class Pollable;
    uint64_t add(Pollable *pollable);
    void remove(uint64_t registration);
    int next_timeout_ms() const;
    void run_due_timers();
    void run_deferred();

    bool running_ = false;
    uint64_t next_id_ = 1;
    std::unordered_map<uint64_t, Pollable *> pollables_;
    std::vector<std::function<void()>> deferred_;
    struct Timer {
        uint64_t id;
        std::function<void()> task;
    };
    std::multimap<Clock::time_point, Timer> timers_;
    std::string listen_host_ = "127.0.0.1";
};

// Binds a listening TCP socket to host:port, host an IPv4 address (port 0
// picks a free one). Returns the descriptor, or -1 with `error` set.
int listen_tcp(const std::string &host, uint16_t port, std::string &error);
// The local port of a bound socket.
uint16_t local_port(int fd);

class Listener : public Pollable {
  public:
    using AcceptHandler = std::function<void(int fd)>;
    Listener(EventLoop &loop, int fd, AcceptHandler on_accept);
    ~Listener() override = default;
    uint16_t port() const { return port_; }

    short wanted_events() const override { return POLLIN; }
    void on_events(short revents) override;

  private:
    AcceptHandler on_accept_;
    uint16_t port_;
};

// Turns signals into loop events: the signals are blocked for the process and
// read from a signalfd, so a handler never runs at an arbitrary point.
class SignalWatcher : public Pollable {
  public:
    SignalWatcher(EventLoop &loop, const std::vector<int> &signals,
                  std::function<void(int signo)> on_signal);

    short wanted_events() const override { return POLLIN; }
    void on_events(short revents) override;

  private:
    static int open_signalfd(const std::vector<int> &signals);
    std::function<void(int)> on_signal_;
};

// A connection with an input and an output buffer. Subclasses see the input in
// on_input() and consume what they have framed; they append their answers to
// the output, which is written as the socket accepts it.
class Connection : public Pollable {
  public:
    Connection(EventLoop &loop, int fd);
    ~Connection() override = default;

    bool closed() const { return closed_; }
    // Closed, or closing once the output is written: no more input is handled.
    bool closing() const { return closed_ || closing_; }
    // Closes at once, dropping unsent output. Calls on_closed() once.
    void close();
    // Stops reading and closes once the output has been written.
    void close_after_flush();
    // A paused connection neither reads nor writes: a stalled server that
    // accepted the connection and never answers.
    void set_paused(bool paused);
    bool paused() const { return paused_; }

    void send(std::string_view bytes);
    size_t pending_output() const { return output_.size() - output_start_; }
    // From now on the connection speaks TLS as the server side: the
    // handshake first, then every byte in and out through `ctx`.
    void start_tls(SSL_CTX *ctx);
    // Called once, after on_closed(), by whoever owns the connection.
    void set_close_hook(std::function<void()> hook) { close_hook_ = std::move(hook); }

    short wanted_events() const override;
    void on_events(short revents) override;

  protected:
    // New bytes arrived; consume() what has been handled.
    virtual void on_input() = 0;
    // The connection is closing (by either side); called once.
    virtual void on_closed() {}

    std::string_view input() const { return std::string_view(input_).substr(input_start_); }
    void consume(size_t bytes);
    // The output, for appending in place; the loop writes whatever is there.
    std::string &output_buffer() { return output_; }
    // Re-runs on_input() over the bytes already buffered, e.g. after a pause.
    void reprocess_input();

  private:
    void read_some();
    void write_some();
    void compact_output();
    // recv and send, through TLS once it is on: bytes moved, 0 for a peer
    // that closed, -1 with errno (EAGAIN: try again on readiness).
    ssize_t receive(char *buffer, size_t len);
    ssize_t transmit(const char *data, size_t len);
    void continue_handshake();

    std::string input_;
    size_t input_start_ = 0;
    std::string output_;
    size_t output_start_ = 0;
    bool closed_ = false;
    bool closing_ = false;  // close_after_flush() was called
    bool paused_ = false;
    std::function<void()> close_hook_;
    SSL *ssl_ = nullptr;
    bool handshaking_ = false;
    short handshake_wants_ = POLLIN;
};

// A listening port and the connections it accepted. Closed connections are
// destroyed after the loop's round, never while one of their calls runs.
class Server {
  public:
    explicit Server(EventLoop &loop) : loop_(loop) {}
    virtual ~Server() = default;
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    // Listens on `port` (0 picks one); the port is kept across stop_listening()
    // so the same server can listen on it again.
    bool listen(uint16_t port, std::string &error);
    void stop_listening() { listener_.reset(); }
    bool listening() const { return listener_ != nullptr; }
    uint16_t port() const { return port_; }

    // Closes every connection; returns how many there were.
    size_t close_all();
    // Pauses every connection, present and future (a stalled server).
    void set_paused(bool paused);
    bool paused() const { return paused_; }
    size_t connection_count() const;
    uint64_t accepted() const { return accepted_; }

    // Makes every server that speaks_tls() serve TLS on the connections it
    // accepts from now on, with <dir>/cert.pem and <dir>/key.pem; false with
    // `error` set when they do not load.
    static bool serve_tls(const std::string &dir, std::string &error);

  protected:
    virtual std::unique_ptr<Connection> make_connection(int fd) = 0;
    // False for the control port, which stays clear text under --tls-dir.
    virtual bool speaks_tls() const { return true; }
    EventLoop &event_loop() const { return loop_; }
    template <class Visit>
    void for_each_connection(Visit visit) {
        for (auto &connection : connections_) {
            if (!connection->closed()) {
                visit(*connection);
            }
        }
    }

  private:
    void adopt(int fd);
    void reap();

    EventLoop &loop_;
    std::unique_ptr<Listener> listener_;
    uint16_t port_ = 0;
    bool paused_ = false;
    bool reap_scheduled_ = false;
    uint64_t accepted_ = 0;
    std::vector<std::unique_ptr<Connection>> connections_;
};

}  // namespace devcluster
