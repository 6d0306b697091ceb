// Plays the fuzzer's bytes as a script that drives one instance over time:
// commands are queued, cluster maps are installed (the same nodes, a spare
// added, a node removed, vbuckets moved, nodes listed in another order, a
// document that does not parse), and the data nodes answer what they were
// sent, in whole or in two parts, with NOT_MY_VBUCKET or another status, with
// a header that claims a body above what the value limit allows, with raw
// bytes, or not at all until the timers fire; or they close the connection.
//
// The nodes are scripted on the requests the library actually wrote, so the
// oracle sees every packet: after every step, no command was written twice
// unless its node answered NOT_MY_VBUCKET (and then no more often than the
// re-route limit allows), no callback came from inside the call that queued
// its command, and a connection whose answer announced a body above the
// value limit plus the largest extras and key was failed. At the end, once timers fire, every
// command has had exactly the endings it was promised (node-wide: at most one per node, then one
// closing call), and after destroy every socket, event, timer and block of
// memory is given back.
//
// Input: one knob byte for the I/O table, one for the instance's limits,
// then steps until the input ends. The limits are small, and an answer's
// value can be padded to a length in KiB, so that small inputs reach them.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <arpa/inet.h>
#include <sys/socket.h>

#include <tarvik/tarvik.h>

#include "config/install_config.h"
#include "fuzz_io.h"
#include "proto/protocol.h"
#include "util/alloc.h"

namespace {

using tvk::fuzz::InputReader;
using tvk::fuzz::Ledger;

// Names the broken promise on standard error, so that a crash file's run
// says what it found, then aborts.
[[noreturn]] void fail(const char *why) {
    std::fprintf(stderr, "cluster_script_fuzzer: %s\n", why);
    std::abort();
}

constexpr std::uint16_t kFirstPort = 6001;
constexpr int kNodes = 4;  // three in the first map, one spare
constexpr int kVbuckets = 8;
// Passes of one step's loop in a row that move no byte, after which the
// library counts as spinning. Passes that move bytes are bounded by the
// bytes the script holds.
constexpr unsigned kMaxIdlePasses = 10000;
// Rounds of timers at the end before a command without its ending counts as
// lost.
constexpr int kDrainRounds = 16;

std::uint16_t port_of(int node) {
    return static_cast<std::uint16_t>(kFirstPort + node);
}

// ---- the maps ---------------------------------------------------------------

// A map of `nodes` (indices into the node ports, in list order) where
// vbucket v has its copies on the nodes `owner(v, copy)` (node indices).
template <class Owner>
std::string map_of(const std::vector<int> &nodes, Owner owner) {
    std::string json = R"({"name": "default", "nodeLocator": "vbucket", "nodes": [)";
    std::string servers;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        const std::string port = std::to_string(port_of(nodes[i]));
        json += (i ? ", " : "") + std::string(R"({"hostname": "127.0.0.1:)") + port +
                R"(", "ports": {"direct": )" + port + "}}";
        servers += (i ? ", " : "") + std::string("\"127.0.0.1:") + port + '"';
    }
    json += R"(], "vBucketServerMap": {"hashAlgorithm": "CRC", "numReplicas": 1, "serverList": [)" +
            servers + R"(], "vBucketMap": [)";
    for (int v = 0; v < kVbuckets; ++v) {
        json += v ? ", [" : "[";
        for (int copy = 0; copy < 2; ++copy) {
            const int node = owner(v, copy);
            int index = -1;
            for (std::size_t i = 0; i < nodes.size(); ++i) {
                if (nodes[i] == node) {
                    index = static_cast<int>(i);
                }
            }
            json += (copy ? ", " : "") + std::to_string(index);
        }
        json += "]";
    }
    return json + "]}}";
}

std::vector<std::string> make_maps() {
    const auto three = [](int v, int copy) { return (v + copy) % 3; };
    return {
        map_of({0, 1, 2}, three),
        // A spare joins: nothing moves.
        map_of({0, 1, 2, 3}, three),
        // The same owners, listed in another order with the spare first.
        map_of({3, 2, 0, 1}, three),
        // Node 2 leaves; its vbuckets move.
        map_of({0, 1}, [](int v, int copy) { return (v + copy) % 2; }),
        // The same nodes, every vbucket moved on by one.
        map_of({0, 1, 2}, [](int v, int copy) { return (v + copy + 1) % 3; }),
        // Four owners, the spare among them.
        map_of({0, 1, 2, 3}, [](int v, int copy) { return (v + copy) % 4; }),
        // Masters only, replicas gone.
        map_of({0, 1, 2}, [](int v, int copy) { return copy == 0 ? v % 3 : -1; }),
        "{\"name\": \"default\", \"nodeLocator\": \"vbucket\"",
    };
}

// ---- the requests -------------------------------------------------------------

bool quiet(std::uint8_t opcode) {
    return opcode == PROTOCOL_BINARY_CMD_GETQ || opcode == PROTOCOL_BINARY_CMD_GATQ ||
           opcode == 0x0d;  // GETKQ
}

// Commands that go to one node or to several at once: their copies on
// different nodes are no repeats.
bool addressed_per_node(std::uint8_t opcode) {
    return opcode == PROTOCOL_BINARY_CMD_STAT || opcode == PROTOCOL_BINARY_CMD_VERSION ||
           opcode == PROTOCOL_BINARY_CMD_FLUSH || opcode == PROTOCOL_BINARY_CMD_VERBOSITY ||
           opcode == PROTOCOL_BINARY_CMD_OBSERVE || opcode == PROTOCOL_BINARY_CMD_GET_REPLICA;
}

// A request as written to a node.
struct Request {
    std::uint8_t opcode = 0;
    std::uint32_t opaque = 0;  // as sent
    std::string key;
    std::string body;  // extras, key and value
};

// What names one command on the wire: every key command carries a key used
// by no other command; node-wide commands are told apart by their opaque,
// and observe by the keys in its body. Copies for different nodes count
// apart.
using Identity = std::tuple<std::uint8_t, std::string, std::uint32_t, std::uint16_t>;

Identity identity_of(const Request &r, std::uint16_t port) {
    const bool per_node = addressed_per_node(r.opcode);
    const bool keyed = !r.key.empty();
    return {r.opcode, r.opcode == PROTOCOL_BINARY_CMD_OBSERVE ? r.body : r.key,
            keyed || r.opcode == PROTOCOL_BINARY_CMD_OBSERVE ? 0 : r.opaque, per_node ? port : 0};
}

std::uint32_t load32(const char *p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return ntohl(v);
}

std::uint16_t load16(const char *p) {
    std::uint16_t v;
    std::memcpy(&v, p, 2);
    return ntohs(v);
}

void put16(std::string &out, std::uint16_t v) {
    out.push_back(static_cast<char>(v >> 8));
    out.push_back(static_cast<char>(v));
}

void put32(std::string &out, std::uint32_t v) {
    put16(out, static_cast<std::uint16_t>(v >> 16));
    put16(out, static_cast<std::uint16_t>(v));
}

// A response header for `r`; the body length as claimed.
std::string response_header(const Request &r, std::uint16_t status, std::size_t extlen,
                            std::size_t keylen, std::uint32_t bodylen) {
    std::string out;
    out.push_back(static_cast<char>(PROTOCOL_BINARY_RES));
    out.push_back(static_cast<char>(r.opcode));
    put16(out, static_cast<std::uint16_t>(keylen));
    out.push_back(static_cast<char>(extlen));
    out.push_back(0);
    put16(out, status);
    put32(out, bodylen);
    put32(out, r.opaque);
    put32(out, 0);
    put32(out, 7);  // CAS
    return out;
}

std::string response(const Request &r, std::uint16_t status, const std::string &extras,
                     const std::string &key, const std::string &value) {
    return response_header(r, status, extras.size(), key.size(),
                           static_cast<std::uint32_t>(extras.size() + key.size() + value.size())) +
           extras + key + value;
}

// The answer a node sends to `r` with `status`; `value` is the data of a
// read (or the text of a failure).
std::string answer_to(const Request &r, std::uint16_t status, const std::string &value) {
    if (status != PROTOCOL_BINARY_RESPONSE_SUCCESS) {
        return response(r, status, "", "", value);
    }
    switch (r.opcode) {
        case PROTOCOL_BINARY_CMD_GET:
        case PROTOCOL_BINARY_CMD_GETQ:
        case PROTOCOL_BINARY_CMD_GAT:
        case PROTOCOL_BINARY_CMD_GATQ:
        case PROTOCOL_BINARY_CMD_GET_LOCKED:
        case PROTOCOL_BINARY_CMD_GET_REPLICA:
            return response(r, status, std::string(4, '\0'), "", value);
        case 0x0c:  // GETK
        case 0x0d:  // GETKQ
            return response(r, status, std::string(4, '\0'), r.key, value);
        case PROTOCOL_BINARY_CMD_INCREMENT:
        case PROTOCOL_BINARY_CMD_DECREMENT:
            return response(r, status, "", "", std::string(7, '\0') + '\x05');
        case PROTOCOL_BINARY_CMD_STAT:
            return response(r, status, "", "pid", "1") + response(r, status, "", "", "");
        case PROTOCOL_BINARY_CMD_VERSION:
            return response(r, status, "", "", "1.6.21");
        case PROTOCOL_BINARY_CMD_OBSERVE: {
            // Each key of the request, found and persisted.
            std::string body;
            for (std::size_t at = 0; at + 4 <= r.body.size();) {
                const std::size_t nkey = load16(r.body.data() + at + 2);
                if (at + 4 + nkey > r.body.size()) {
                    break;
                }
                body += r.body.substr(at, 4 + nkey);
                body += '\x01';
                body += std::string(8, '\x01');
                at += 4 + nkey;
            }
            return response(r, status, "", "", body);
        }
        default:
            return response(r, status, "", "", "");
    }
}

// ---- the scripted I/O table ----------------------------------------------------

struct Oracle;

class ScriptIo : public tvk::fuzz::IoTable {
  public:
    ScriptIo(std::uint8_t knob, Oracle &oracle);

    // Runs the library's handlers until nothing moves any more.
    void run();
    // Fires every armed timer once: the time the script lets pass.
    void fire_timers();
    void check_released() const;
    // Aborts when a connection read a header claiming a body above the limit
    // and is still open: it should have been failed.
    void check_oversized() const;

    // The node's connection that a step talks on: the newest one the library
    // has open to it and the node has not closed; null when there is none.
    struct Socket;
    Socket *live(int node);
    // Lets a node's bytes held back by a split answer go.
    void release(Socket &s) { s.releasable = s.inbound.size(); }
    void release_all();

    struct Socket {
        std::uint16_t port = 0;
        bool connected = false;
        bool connecting = false;
        bool peer_closed = false;  // the node closed: reads end after `inbound`
        bool eof_seen = false;
        std::string inbound;  // what the node sends
        std::size_t delivered = 0;
        std::size_t releasable = 0;  // the end of what may be read now
        // NOT_MY_VBUCKET answers, by the offset where each ends in `inbound`.
        std::vector<std::pair<std::size_t, Identity>> refusals;
        // The first answer header claiming a body above the limit ends here.
        std::size_t oversized_at = 0;
        std::string outbound;             // bytes of a request not yet whole
        std::vector<Request> unanswered;  // in the order they were written
    };

  private:
    static ScriptIo &of(tvk_io_opt_t *iops) {
        return static_cast<ScriptIo &>(*static_cast<IoTable *>(iops->cookie));
    }
    [[noreturn]] void misuse(const char *why) const override { fail(why); }
    Socket *socket_of(tvk_socket_t sock);
    tvk_ssize_t receive(tvk_socket_t sock, tvk_iovec_t *iov, std::size_t niov) override;
    tvk_ssize_t transmit(tvk_socket_t sock, const tvk_iovec_t *iov, std::size_t niov) override;
    bool close_socket(tvk_socket_t sock) override;
    bool has_socket(tvk_socket_t sock) override { return socket_of(sock) != nullptr; }
    void event_changed() override { ++activity_; }
    void parse_requests(Socket &s);
    short readiness(const Event &event);

    Oracle &oracle_;
    std::size_t recv_piece_;
    std::size_t send_piece_;
    bool connect_at_once_;
    std::map<tvk_socket_t, Socket> sockets_;
    tvk_socket_t next_socket_ = 100;
    unsigned activity_ = 0;
    unsigned bytes_moved_ = 0;  // calls that moved bytes, counted apart
};

// What the script checks as it goes.
struct Oracle {
    std::uint32_t max_value_size = 0;
    std::uint32_t max_reroutes = 0;
    // The largest body an answer may announce: the value limit plus the
    // largest extras and key a header can describe.
    std::uint32_t max_body() const { return max_value_size + 0xff + 0xffff; }
    std::map<Identity, int> writes;
    std::map<Identity, int> refusals;  // NOT_MY_VBUCKET answers read by the library

    void written(const Request &r, std::uint16_t port) {
        if (r.opcode == PROTOCOL_BINARY_CMD_NOOP) {
            return;  // a batch terminator, no command of its own
        }
        const Identity id = identity_of(r, port);
        const int count = ++writes[id];
        const int refused = refusals[id];
        const char *broken = nullptr;
        if (count > 1 + refused) {
            broken = "written again although its node never said it did not run it";
        } else if (count > 1 + static_cast<int>(max_reroutes)) {
            broken = "sent on more often than the re-route limit allows";
        }
        if (broken != nullptr) {
            std::fprintf(stderr,
                         "cluster_script_fuzzer: opcode 0x%02x key \"%s\" to port %u: write %d, "
                         "after %d NOT_MY_VBUCKET\n",
                         r.opcode, r.key.c_str(), port, count, refused);
            fail(broken);
        }
    }
    void refusal_read(const Identity &id) { ++refusals[id]; }
};

ScriptIo::ScriptIo(std::uint8_t knob, Oracle &oracle) : oracle_(oracle) {
    static constexpr std::size_t kPieces[] = {65536, 1, 3, 24, 100, 4096, 7, 65536};
    recv_piece_ = kPieces[knob & 7];
    send_piece_ = (knob & 0x08) != 0 ? 5 : 65536;
    connect_at_once_ = (knob & 0x10) != 0;
    table_.socket = [](tvk_io_opt_t *iops, int, int, int) -> tvk_socket_t {
        ScriptIo &io = of(iops);
        const tvk_socket_t sock = io.next_socket_++;
        io.sockets_[sock] = Socket{};
        ++io.activity_;
        return sock;
    };
    table_.connect = [](tvk_io_opt_t *iops, tvk_socket_t sock, const struct sockaddr *name,
                        unsigned int namelen) -> int {
        ScriptIo &io = of(iops);
        Socket *s = io.socket_of(sock);
        if (s == nullptr) {
            fail("the I/O table was used out of its contract");
        }
        const std::optional<std::uint16_t> port = io.connect_port(s->connected, name, namelen);
        if (!port) {
            return -1;
        }
        if (*port < kFirstPort || *port >= kFirstPort + kNodes) {
            iops->error = TVK_IO_ECONNREFUSED;
            return -1;
        }
        s->port = *port;
        ++io.activity_;
        if (io.connect_at_once_ || s->connecting) {
            s->connected = true;
            if (io.connect_at_once_) {
                return 0;
            }
            iops->error = TVK_IO_EISCONN;
            return -1;
        }
        s->connecting = true;
        iops->error = TVK_IO_EINPROGRESS;
        return -1;
    };
    // The script runs the handlers itself, as an application's own loop
    // would; a wait is never entered.
    table_.stop_event_loop = [](tvk_io_opt_t *) {};
    table_.run_event_loop = [](tvk_io_opt_t *) { fail("the library entered a wait"); };
}

bool ScriptIo::close_socket(tvk_socket_t sock) {
    if (sockets_.erase(sock) != 1) {
        return false;
    }
    ++activity_;
    return true;
}

void ScriptIo::check_released() const {
    if (!all_released() || !sockets_.empty()) {
        fail("the I/O table was used out of its contract");
    }
}

void ScriptIo::check_oversized() const {
    for (const auto &[sock, s] : sockets_) {
        if (s.oversized_at != 0 && s.delivered >= s.oversized_at) {
            fail("the connection survived an answer above the value limit");
        }
    }
}

ScriptIo::Socket *ScriptIo::socket_of(tvk_socket_t sock) {
    auto it = sockets_.find(sock);
    return it == sockets_.end() ? nullptr : &it->second;
}

ScriptIo::Socket *ScriptIo::live(int node) {
    Socket *found = nullptr;
    for (auto &[sock, s] : sockets_) {
        if (s.port == port_of(node) && s.connected && !s.peer_closed) {
            found = &s;  // the map is ordered: the last one is the newest
        }
    }
    return found;
}

void ScriptIo::release_all() {
    for (auto &[sock, s] : sockets_) {
        release(s);
    }
}

tvk_ssize_t ScriptIo::receive(tvk_socket_t sock, tvk_iovec_t *iov, std::size_t niov) {
    Socket *s = socket_of(sock);
    if (s == nullptr || niov < 1 || niov > 2) {
        fail("the I/O table was used out of its contract");
    }
    if (!s->connected) {
        table_.error = TVK_IO_ENOTCONN;
        return -1;
    }
    std::size_t budget = std::min(recv_piece_, s->releasable - s->delivered);
    if (budget == 0) {
        if (s->peer_closed && s->delivered == s->inbound.size()) {
            if (!s->eof_seen) {
                s->eof_seen = true;
                ++activity_;
            }
            return 0;
        }
        table_.error = TVK_IO_EWOULDBLOCK;
        return -1;
    }
    std::size_t given = 0;
    for (std::size_t i = 0; i < niov && budget > 0; ++i) {
        const std::size_t n = std::min(budget, iov[i].iov_len);
        if (n > 0) {
            std::memcpy(iov[i].iov_base, s->inbound.data() + s->delivered, n);
        }
        s->delivered += n;
        given += n;
        budget -= n;
    }
    if (given == 0) {
        fail("the library offered no room to receive into");
    }
    ++activity_;
    ++bytes_moved_;
    for (auto it = s->refusals.begin(); it != s->refusals.end();) {
        if (it->first <= s->delivered) {
            oracle_.refusal_read(it->second);
            it = s->refusals.erase(it);
        } else {
            ++it;
        }
    }
    return static_cast<tvk_ssize_t>(given);
}

tvk_ssize_t ScriptIo::transmit(tvk_socket_t sock, const tvk_iovec_t *iov, std::size_t niov) {
    Socket *s = socket_of(sock);
    if (s == nullptr || niov < 1 || niov > 2) {
        fail("the I/O table was used out of its contract");
    }
    if (!s->connected) {
        table_.error = TVK_IO_ENOTCONN;
        return -1;
    }
    if (s->peer_closed) {
        table_.error = TVK_IO_ECONNRESET;
        return -1;
    }
    std::size_t budget = send_piece_;
    std::size_t taken = 0;
    for (std::size_t i = 0; i < niov && budget > 0; ++i) {
        const std::size_t n = std::min(budget, iov[i].iov_len);
        s->outbound.append(static_cast<const char *>(iov[i].iov_base), n);
        taken += n;
        budget -= n;
    }
    if (taken == 0) {
        table_.error = TVK_IO_EWOULDBLOCK;
        return -1;
    }
    ++activity_;
    ++bytes_moved_;
    parse_requests(*s);
    return static_cast<tvk_ssize_t>(taken);
}

void ScriptIo::parse_requests(Socket &s) {
    std::size_t at = 0;
    while (s.outbound.size() - at >= PROTOCOL_BINARY_HEADER_SIZE) {
        const char *h = s.outbound.data() + at;
        if (static_cast<std::uint8_t>(h[0]) != PROTOCOL_BINARY_REQ) {
            fail("the library wrote something that is no request");
        }
        const std::uint32_t bodylen = load32(h + 8);
        const std::size_t keylen = load16(h + 2);
        const std::size_t extlen = static_cast<std::uint8_t>(h[4]);
        if (extlen + keylen > bodylen) {
            fail("the library wrote a request whose lengths disagree");
        }
        if (s.outbound.size() - at < PROTOCOL_BINARY_HEADER_SIZE + bodylen) {
            break;
        }
        Request r;
        r.opcode = static_cast<std::uint8_t>(h[1]);
        std::memcpy(&r.opaque, h + 12, 4);
        r.opaque = ntohl(r.opaque);
        r.body.assign(h + PROTOCOL_BINARY_HEADER_SIZE, bodylen);
        r.key = r.body.substr(extlen, keylen);
        oracle_.written(r, s.port);
        s.unanswered.push_back(std::move(r));
        at += PROTOCOL_BINARY_HEADER_SIZE + bodylen;
    }
    s.outbound.erase(0, at);
}

short ScriptIo::readiness(const Event &event) {
    Socket *s = socket_of(event.sock);
    if (s == nullptr) {
        return 0;
    }
    short ready = 0;
    if ((event.flags & TVK_WRITE_EVENT) != 0 && (s->connected || s->connecting)) {
        ready |= TVK_WRITE_EVENT;
    }
    if ((event.flags & TVK_READ_EVENT) != 0 && s->connected &&
        (s->delivered < s->releasable || (s->peer_closed && !s->eof_seen))) {
        ready |= TVK_READ_EVENT;
    }
    return ready;
}

void ScriptIo::run() {
    for (unsigned idle = 0;;) {
        if (idle == kMaxIdlePasses) {
            fail("the library keeps the loop busy without end");
        }
        const unsigned before = activity_;
        const unsigned moved = bytes_moved_;
        // Timers of zero delay stand for "as soon as possible".
        std::vector<Timer *> due;
        for (Timer *timer : timers_) {
            if (timer->armed && timer->usec == 0) {
                due.push_back(timer);
            }
        }
        for (Timer *timer : due) {
            if (alive(timer) && timer->armed) {
                timer->armed = false;
                ++activity_;
                timer->handler(TVK_INVALID_SOCKET, 0, timer->data);
            }
        }
        std::vector<Event *> ready(events_.begin(), events_.end());
        for (Event *event : ready) {
            if (alive(event)) {
                const short flags = readiness(*event);
                if (flags != 0) {
                    Event copy = *event;
                    copy.handler(copy.sock, flags, copy.data);
                }
            }
        }
        if (activity_ == before) {
            return;
        }
        idle = bytes_moved_ == moved ? idle + 1 : 0;
    }
}

void ScriptIo::fire_timers() {
    std::vector<Timer *> due;
    for (Timer *timer : timers_) {
        if (timer->armed) {
            due.push_back(timer);
        }
    }
    for (Timer *timer : due) {
        // A handler may destroy or re-arm any timer, so each is looked up again.
        if (alive(timer) && timer->armed) {
            timer->armed = false;
            timer->handler(TVK_INVALID_SOCKET, 0, timer->data);
        }
    }
}

// ---- the instance and its callbacks -----------------------------------------------

struct Run {
    Ledger ledger;
    bool in_request = false;
    // Node-wide commands: the endpoints that reported, and how many nodes
    // the map had when the command was queued.
    std::map<const void *, std::set<std::string>> endpoints;
    std::map<const void *, int> nodes_at_queue;
    std::vector<std::unique_ptr<char>> cookies;
    int next_key = 0;
};

Run &run_of(tvk_t instance) {
    return *static_cast<Run *>(const_cast<void *>(tvk_get_cookie(instance)));
}

void ended(tvk_t instance, const void *cookie, bool closing) {
    Run &run = run_of(instance);
    if (run.in_request) {
        fail("a callback inside the call that queued the command");
    }
    run.ledger.record(cookie, closing);
}

template <class Resp>
void keyed_end(tvk_t instance, const void *cookie, const Resp *resp) {
    tvk::fuzz::touch(resp->v.v0.key, resp->v.v0.nkey);
    ended(instance, cookie, false);
}

void node_end(tvk_t instance, const void *cookie, const char *endpoint) {
    Run &run = run_of(instance);
    if (endpoint != nullptr) {
        tvk::fuzz::touch(endpoint, std::strlen(endpoint));
        auto &seen = run.endpoints[cookie];
        if (!seen.insert(endpoint).second ||
            static_cast<int>(seen.size()) > run.nodes_at_queue[cookie]) {
            fail("a node reported twice, or more nodes than the map had");
        }
    }
    ended(instance, cookie, endpoint == nullptr);
}

void set_callbacks(tvk_t instance) {
    tvk_set_get_callback(instance,
                         [](tvk_t i, const void *c, tvk_error_t, const tvk_get_resp_t *r) {
                             tvk::fuzz::touch(r->v.v0.bytes, r->v.v0.nbytes);
                             keyed_end(i, c, r);
                         });
    tvk_set_store_callback(instance, [](tvk_t i, const void *c, tvk_storage_t, tvk_error_t,
                                        const tvk_store_resp_t *r) { keyed_end(i, c, r); });
    tvk_set_arithmetic_callback(
        instance, [](tvk_t i, const void *c, tvk_error_t, const tvk_arithmetic_resp_t *r) {
            keyed_end(i, c, r);
        });
    tvk_set_remove_callback(instance, [](tvk_t i, const void *c, tvk_error_t,
                                         const tvk_remove_resp_t *r) { keyed_end(i, c, r); });
    tvk_set_touch_callback(instance, [](tvk_t i, const void *c, tvk_error_t,
                                        const tvk_touch_resp_t *r) { keyed_end(i, c, r); });
    tvk_set_observe_callback(instance,
                             [](tvk_t i, const void *c, tvk_error_t, const tvk_observe_resp_t *r) {
                                 tvk::fuzz::touch(r->v.v0.key, r->v.v0.nkey);
                                 ended(i, c, r->v.v0.key == nullptr);
                             });
    tvk_set_stat_callback(instance,
                          [](tvk_t i, const void *c, tvk_error_t, const tvk_server_stat_resp_t *r) {
                              tvk::fuzz::touch(r->v.v0.key, r->v.v0.nkey);
                              tvk::fuzz::touch(r->v.v0.bytes, r->v.v0.nbytes);
                              // Statistics call once per statistic of a node: only the closing
                              // call is checked for order.
                              Run &run = run_of(i);
                              if (run.in_request) {
                                  fail("the I/O table was used out of its contract");
                              }
                              run.ledger.record(c, r->v.v0.server_endpoint == nullptr);
                          });
    tvk_set_version_callback(
        instance, [](tvk_t i, const void *c, tvk_error_t, const tvk_server_version_resp_t *r) {
            tvk::fuzz::touch(r->v.v0.vstring, r->v.v0.nvstring);
            node_end(i, c, r->v.v0.server_endpoint);
        });
    tvk_set_error_callback(instance, [](tvk_t, tvk_error_t, const char *detail) {
        if (detail != nullptr) {
            tvk::fuzz::touch(detail, std::strlen(detail));
        }
    });
    tvk_set_configuration_callback(instance, [](tvk_t, tvk_configuration_t) {});
}

// Queues one command with keys no other command uses; its ending is due
// once the call succeeds.
void issue(tvk_t instance, Run &run, std::uint8_t kind, std::size_t value_size) {
    run.cookies.push_back(std::make_unique<char>());
    const void *cookie = run.cookies.back().get();
    std::vector<std::string> keys;
    const int nkeys = kind == 1 ? 3 : kind == 6 ? 2 : 1;
    for (int i = 0; i < nkeys; ++i) {
        keys.push_back("k" + std::to_string(run.next_key++));
    }
    const std::string value(value_size, 'v');
    Ledger::Kind expectation = Ledger::Kind::kSingle;
    int count = nkeys;
    tvk_error_t rc = TVK_SUCCESS;
    run.in_request = true;
    switch (kind) {
        case 0:
        case 1: {
            std::vector<tvk_get_cmd_t> cmds(keys.size());
            std::vector<const tvk_get_cmd_t *> pointers;
            for (std::size_t i = 0; i < keys.size(); ++i) {
                cmds[i].v.v0.key = keys[i].data();
                cmds[i].v.v0.nkey = keys[i].size();
                pointers.push_back(&cmds[i]);
            }
            rc = tvk_get(instance, cookie, pointers.size(), pointers.data());
            break;
        }
        case 2: {
            tvk_store_cmd_t cmd{};
            cmd.v.v0.key = keys[0].data();
            cmd.v.v0.nkey = keys[0].size();
            cmd.v.v0.bytes = value.data();
            cmd.v.v0.nbytes = value.size();
            cmd.v.v0.operation = TVK_SET;
            const tvk_store_cmd_t *cmds[] = {&cmd};
            rc = tvk_store(instance, cookie, 1, cmds);
            break;
        }
        case 3: {
            tvk_arithmetic_cmd_t cmd{};
            cmd.v.v0.key = keys[0].data();
            cmd.v.v0.nkey = keys[0].size();
            cmd.v.v0.delta = 1;
            cmd.v.v0.create = 1;
            const tvk_arithmetic_cmd_t *cmds[] = {&cmd};
            rc = tvk_arithmetic(instance, cookie, 1, cmds);
            break;
        }
        case 4: {
            tvk_remove_cmd_t cmd{};
            cmd.v.v0.key = keys[0].data();
            cmd.v.v0.nkey = keys[0].size();
            const tvk_remove_cmd_t *cmds[] = {&cmd};
            rc = tvk_remove(instance, cookie, 1, cmds);
            break;
        }
        case 5: {
            tvk_server_stats_cmd_t cmd{};
            const tvk_server_stats_cmd_t *cmds[] = {&cmd};
            expectation = Ledger::Kind::kNodeWide;
            count = 1;
            rc = tvk_server_stats(instance, cookie, 1, cmds);
            break;
        }
        case 6: {
            tvk_observe_cmd_t cmds[2] = {};
            const tvk_observe_cmd_t *pointers[2];
            for (int i = 0; i < 2; ++i) {
                cmds[i].v.v0.key = keys[static_cast<std::size_t>(i)].data();
                cmds[i].v.v0.nkey = keys[static_cast<std::size_t>(i)].size();
                pointers[i] = &cmds[i];
            }
            expectation = Ledger::Kind::kObserve;
            count = 1;
            rc = tvk_observe(instance, cookie, 2, pointers);
            break;
        }
        case 7: {
            tvk_server_version_cmd_t cmd{};
            const tvk_server_version_cmd_t *cmds[] = {&cmd};
            expectation = Ledger::Kind::kNodeWide;
            count = 1;
            rc = tvk_server_versions(instance, cookie, 1, cmds);
            break;
        }
        case 8: {
            tvk_touch_cmd_t cmd{};
            cmd.v.v0.key = keys[0].data();
            cmd.v.v0.nkey = keys[0].size();
            cmd.v.v0.exptime = 10;
            const tvk_touch_cmd_t *cmds[] = {&cmd};
            rc = tvk_touch(instance, cookie, 1, cmds);
            break;
        }
        default: {
            tvk_get_replica_cmd_t cmd{};
            cmd.v.v0.key = keys[0].data();
            cmd.v.v0.nkey = keys[0].size();
            const tvk_get_replica_cmd_t *cmds[] = {&cmd};
            rc = tvk_get_replica(instance, cookie, 1, cmds);
            break;
        }
    }
    run.in_request = false;
    if (rc == TVK_SUCCESS) {
        run.ledger.expect(cookie, expectation, count);
        run.nodes_at_queue[cookie] = tvk_get_num_nodes(instance);
    }
}

constexpr std::uint16_t kStatuses[] = {
    PROTOCOL_BINARY_RESPONSE_SUCCESS,        PROTOCOL_BINARY_RESPONSE_SUCCESS,
    PROTOCOL_BINARY_RESPONSE_SUCCESS,        PROTOCOL_BINARY_RESPONSE_NOT_MY_VBUCKET,
    PROTOCOL_BINARY_RESPONSE_NOT_MY_VBUCKET, PROTOCOL_BINARY_RESPONSE_KEY_ENOENT,
    PROTOCOL_BINARY_RESPONSE_ETMPFAIL,       PROTOCOL_BINARY_RESPONSE_UNKNOWN_COMMAND,
};

// The node answers the oldest request it has not answered on its connection;
// with `cut`, the answer's bytes after the first `cut` wait for the next step
// that talks to this node.
void answer(ScriptIo::Socket &s, std::uint16_t status, const std::string &value, int cut,
            std::uint32_t max_body) {
    if (s.unanswered.empty()) {
        return;
    }
    const Request r = s.unanswered.front();
    s.unanswered.erase(s.unanswered.begin());
    if (quiet(r.opcode) && status == PROTOCOL_BINARY_RESPONSE_KEY_ENOENT) {
        return;  // a quiet miss sends nothing
    }
    const std::string bytes = answer_to(r, status, value);
    if (load32(bytes.data() + 8) > max_body && s.oversized_at == 0) {
        s.oversized_at = s.inbound.size() + PROTOCOL_BINARY_HEADER_SIZE;
    }
    s.inbound += bytes;
    if (status == PROTOCOL_BINARY_RESPONSE_NOT_MY_VBUCKET) {
        s.refusals.emplace_back(s.inbound.size(), identity_of(r, s.port));
    }
    s.releasable = cut < 0 ? s.inbound.size()
                           : s.inbound.size() - bytes.size() +
                                 static_cast<std::size_t>(cut) % (bytes.size() + 1);
}

// One step of the script: an operation byte, an argument byte (the node a
// node's step talks to), then what the operation needs.
void step(InputReader &input, tvk_t instance, Run &run, ScriptIo &io, Oracle &oracle,
          const std::vector<std::string> &maps) {
    const std::uint8_t op = input.byte();
    const std::uint8_t arg = input.byte();
    const int node = arg % kNodes;
    ScriptIo::Socket *s = io.live(node);
    if (s != nullptr && op % 8 >= 2) {
        io.release(*s);
    }
    switch (op % 8) {
        case 0:
            issue(instance, run, arg % 10, std::size_t{input.byte()} << 4);
            break;
        case 1:
            tvk_config_received(instance, maps[arg % maps.size()].c_str());
            break;
        case 2:
        case 3: {
            const std::uint16_t status = kStatuses[input.byte() % 8];
            const int cut = op % 8 == 3 ? input.byte() : -1;
            // The value: bytes of the input, padded to a length in KiB, so
            // that a few bytes of input can pass any limit.
            const std::size_t padded = std::size_t{input.byte()} << 10;
            std::string value = input.stream();
            value.resize(std::max(value.size(), padded), 'p');
            if (s != nullptr) {
                answer(*s, status, value, cut, oracle.max_body());
            }
            break;
        }
        case 4: {
            // Raw bytes: whatever a broken node sends.
            const std::string bytes = input.stream();
            if (s != nullptr) {
                s->inbound += bytes;
                io.release(*s);
            }
            break;
        }
        case 5: {
            // A header that claims more body than the limit, then some bytes.
            const std::uint32_t claim =
                oracle.max_body() + 1 + ((std::uint32_t{input.byte()} << 24) | input.byte());
            const std::string bytes = input.stream();
            if (s != nullptr && !s->unanswered.empty()) {
                const Request r = s->unanswered.front();
                s->unanswered.erase(s->unanswered.begin());
                s->inbound += response_header(r, 0, 0, 0, claim);
                if (s->oversized_at == 0) {
                    s->oversized_at = s->inbound.size();
                }
                s->inbound += bytes;
                io.release(*s);
            }
            break;
        }
        case 6:
            if (s != nullptr) {
                s->peer_closed = true;
            }
            break;
        default:
            io.fire_timers();
            break;
    }
    io.run();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    static const std::vector<std::string> maps = make_maps();
    InputReader input(data, size);
    const std::uint8_t io_knob = input.byte();
    const std::uint8_t limits = input.byte();

    const std::int64_t blocks = tvk::mem_live_blocks();
    Oracle oracle;
    static constexpr std::uint32_t kValueLimits[] = {64, 512, 4096, 65536};
    oracle.max_value_size = kValueLimits[limits & 3];
    oracle.max_reroutes = (limits >> 2) & 3;
    {
        ScriptIo io(io_knob, oracle);
        Run run;
        tvk_t instance = nullptr;
        tvk_create_options_t options{};
        options.version = 0;
        options.v.v0.host = "127.0.0.1:1";
        options.v.v0.io = io.table();
        if (tvk_create(&instance, &options) != TVK_SUCCESS) {
            fail("no instance");
        }
        tvk_set_cookie(instance, &run);
        set_callbacks(instance);
        tvk_behavior_set_max_value_size(instance, oracle.max_value_size);
        tvk_behavior_set_max_reroutes(instance, oracle.max_reroutes);
        // Time passes only when the script fires the timers: then every
        // command that has waited at all is late.
        tvk_set_timeout(instance, 1);
        tvk_config_received(instance, maps[0].c_str());
        if (tvk_get_num_nodes(instance) != 3) {
            fail("the first map was not installed");
        }

        while (!input.done()) {
            step(input, instance, run, io, oracle, maps);
            io.check_oversized();
        }
        io.release_all();
        for (int round = 0; round < kDrainRounds && !run.ledger.complete(); ++round) {
            io.run();
            io.fire_timers();
            io.run();
        }
        if (!run.ledger.complete()) {
            fail("a command did not end once the timers fired");
        }
        run.ledger.close();
        tvk_destroy(instance);
        io.check_released();
    }
    if (tvk::mem_live_blocks() != blocks) {
        fail("the instance left memory behind");
    }
    return 0;
}
