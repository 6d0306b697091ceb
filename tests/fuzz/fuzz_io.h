// Support for the fuzz targets that drive a whole instance: an I/O table that
// plays the fuzzer's bytes as what the peers of the instance's sockets send,
// and a ledger that checks the callback contract of every command queued.
//
// The table runs no real socket. Each peer is named by the port the library
// connects to; a test routes ports to byte streams cut from the fuzz input,
// and every connection to that port reads the rest of its stream. A stream
// that runs out reads as the peer closing the connection, which makes every
// run end: the library fails what is still queued and the loop stops.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <tarvik/io.h>
#include <tarvik/types.h>

namespace tvk::fuzz {

// Cuts an input into fixed-size knobs and length-prefixed streams.
class InputReader {
  public:
    InputReader(const std::uint8_t *data, std::size_t size) : data_(data), size_(size) {}
    // The next byte, or 0 when none is left.
    std::uint8_t byte();
    // A stream of at most 65535 bytes: a big-endian 16-bit length, then that
    // many bytes (fewer when the input ends first).
    std::string stream();
    // Everything left.
    std::string rest();
    // True once every byte was read.
    bool done() const { return pos_ >= size_; }

  private:
    const std::uint8_t *data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

// How the table behaves, taken from one knob byte.
struct IoBehaviour {
    // Largest number of bytes a receive hands out (1 to 65536).
    std::size_t recv_piece = 65536;
    // Largest number of bytes a send takes.
    std::size_t send_piece = 65536;
    // Every receive that handed out bytes is followed by one that would block.
    bool block_after_recv = true;
    // Every third socket call is interrupted first.
    bool interrupt = false;
    // Connects complete at once instead of going through "in progress".
    bool connect_at_once = false;
    // Timers fire every few passes, not only when no socket is watched: the
    // operation timeouts then race the answers.
    bool eager_timers = false;

    static IoBehaviour from_knob(std::uint8_t knob);
};

// What every scripted I/O table of the fuzz targets does alike: the byte
// calls reach receive and transmit, and events and timers are records kept in
// creation order (the order of handler calls) and in the set of live objects,
// which catches a use or destroy of one the table never made or made and
// destroyed already. A table names each broken rule through misuse().
class IoTable {
  public:
    IoTable(const IoTable &) = delete;
    IoTable &operator=(const IoTable &) = delete;

    tvk_io_opt_t *table() { return &table_; }

  protected:
    struct Event {
        tvk_socket_t sock = TVK_INVALID_SOCKET;
        short flags = 0;
        void *data = nullptr;
        tvk_event_handler_t handler = nullptr;
    };
    struct Timer {
        bool armed = false;
        std::uint32_t usec = 0;
        void *data = nullptr;
        tvk_event_handler_t handler = nullptr;
    };

    // Fills every slot but socket, connect and the event loop's, which each
    // table sets itself.
    IoTable();
    ~IoTable();

    // The port a connect names; none, with the error set, when the socket
    // is connected already or the address is no IPv4 one.
    std::optional<std::uint16_t> connect_port(bool connected, const struct sockaddr *name,
                                              unsigned int namelen);
    bool alive(const void *item) const { return live_.count(const_cast<void *>(item)) == 1; }
    bool all_released() const { return live_.empty(); }

    tvk_io_opt_t table_{};
    // Creation order decides the order of handler calls in a pass.
    std::vector<Event *> events_;
    std::vector<Timer *> timers_;

  private:
    static IoTable &of(tvk_io_opt_t *iops) { return *static_cast<IoTable *>(iops->cookie); }

    [[noreturn]] virtual void misuse(const char *why) const = 0;
    virtual tvk_ssize_t receive(tvk_socket_t sock, tvk_iovec_t *iov, std::size_t niov) = 0;
    virtual tvk_ssize_t transmit(tvk_socket_t sock, const tvk_iovec_t *iov, std::size_t niov) = 0;
    // False when the table never made `sock` or closed it already.
    virtual bool close_socket(tvk_socket_t sock) = 0;
    virtual bool has_socket(tvk_socket_t sock) = 0;
    // An event starts watching another socket or other readiness.
    virtual void event_changed() {}

    template <class Item>
    void *make(std::vector<Item *> &made);
    template <class Item>
    void destroy(std::vector<Item *> &made, void *item);

    std::set<void *> live_;
};

class FuzzIo : public IoTable {
  public:
    explicit FuzzIo(IoBehaviour behaviour);

    // What a connection to `port` reads.
    void route(std::uint16_t port, std::string bytes);
    // What the next port without a route reads, in the order the library
    // first connects to such ports (ports a test cannot know in advance,
    // such as those a cluster map from the input names).
    void route_next(std::string bytes);
    // Aborts when a socket, event or timer made through the table is still
    // alive: after tvk_destroy everything must have been given back.
    void check_released() const;

    // Bytes the library sent to each port, for writing seed requests.
    const std::map<std::uint16_t, std::string> &sent() const { return sent_; }

  private:
    struct Socket {
        std::uint16_t port = 0;
        bool connected = false;
        bool connecting = false;
        bool block_next = false;
    };
    struct Stream {
        std::string bytes;
        std::size_t pos = 0;
    };

    static FuzzIo &of(tvk_io_opt_t *iops) {
        return static_cast<FuzzIo &>(*static_cast<IoTable *>(iops->cookie));
    }
    [[noreturn]] void misuse(const char *why) const override;
    bool interrupted();
    Socket *socket_of(tvk_socket_t sock);
    // What a receive and a send check first: aborts on a socket the table
    // never made or an iovec count the library never passes; sets the error
    // and returns null when the socket cannot move bytes now.
    Socket *transfer_socket(tvk_socket_t sock, std::size_t niov);
    tvk_ssize_t receive(tvk_socket_t sock, tvk_iovec_t *iov, std::size_t niov) override;
    tvk_ssize_t transmit(tvk_socket_t sock, const tvk_iovec_t *iov, std::size_t niov) override;
    bool close_socket(tvk_socket_t sock) override { return sockets_.erase(sock) == 1; }
    bool has_socket(tvk_socket_t sock) override { return socket_of(sock) != nullptr; }
    void run();
    bool fire_timers(bool zero_only);

    IoBehaviour behaviour_;
    std::map<tvk_socket_t, Socket> sockets_;
    tvk_socket_t next_socket_ = 100;
    std::map<std::uint16_t, Stream> streams_;
    std::vector<std::string> unrouted_;
    std::map<std::uint16_t, std::string> sent_;
    bool stopped_ = false;
    int depth_ = 0;
    unsigned calls_ = 0;
};

// What the callbacks of an instance received, checked against what was
// queued. Callbacks must reach the ledger through the instance cookie.
class Ledger {
  public:
    enum class Kind {
        kSingle,      // exactly `count` callbacks
        kNodeWide,    // per-node calls, then exactly one closing call, last
        kObserve,     // per-copy calls, then exactly one call without key, last
        kAtMostOnce,  // 0 or 1 callbacks (a cancelled HTTP request)
    };

    // Registers a cookie and what it must receive.
    void expect(const void *cookie, Kind kind, int count = 1);
    // Drops an expectation when the call that would have queued it failed.
    void forget(const void *cookie);
    // One callback: `closing` for a call without key (observe) or endpoint
    // (node-wide commands).
    void record(const void *cookie, bool closing);
    // True when every expectation is met (no abort).
    bool complete() const;
    // Aborts unless every expectation is met.
    void check_complete() const;

    // After this, any callback aborts: nothing may call back once the
    // instance is gone.
    void close() { closed_ = true; }

  private:
    struct Entry {
        Kind kind = Kind::kSingle;
        int expected = 0;
        int calls = 0;
        int closings = 0;
        bool last_closing = false;
    };
    std::map<const void *, Entry> entries_;
    bool closed_ = false;
};

// When TVK_FUZZ_DUMP_SENT names a directory, writes what the library sent to
// each port there as sent-<port>: the requests a seed input must answer
// (README.md shows how seeds are captured from them).
void dump_sent(const FuzzIo &io);

// An instance on `io` whose host is never contacted (the map is handed over
// with tvk_config_received); aborts if it cannot be made.
tvk_t offline_instance(FuzzIo &io);

// Ends one input: waits until every queued call has called back (every
// stream ends, so a few rounds are enough; a wait may return early only when
// the error callback stops it), aborts unless the ledger is complete,
// destroys the instance with the ledger closed, and checks that every socket,
// timer and event was given back.
void finish(tvk_t instance, Ledger &ledger, FuzzIo &io);

// Reads every byte of a range, so that a pointer or length the library got
// wrong shows up under AddressSanitizer.
void touch(const void *bytes, std::size_t n);

// The cluster map text for `nodes` data nodes "127.0.0.1:<port>" with the
// given ports, `vbuckets` vbuckets and `replicas` replicas, each node with a
// view base on the same port.
std::string map_json(const std::vector<std::uint16_t> &ports, int vbuckets, int replicas);

}  // namespace tvk::fuzz
