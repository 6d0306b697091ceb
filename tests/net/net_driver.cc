// The client side of the network fault scenarios: runs in the client
// namespace that tests/net/netlab.sh made, drives the library through its
// public interface only, asks the lab for faults and the devcluster's control
// port for failovers and rebalances, and checks what every command received.
// Prints one line of figures per scenario; exits 1 when a check fails.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <tarvik/tarvik.h>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Works on the steady clock, so a change of the system time during a scenario does not distort a
// figure. The result is negative when `to` is the earlier point.
double ms_between(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

struct Args {
    std::string scenario, run, lab, manager, control;
};

// Decides the exit code in main. A failed check adds to it and lets the scenario go on, so one run
// can report several failures.
int failures = 0;

void check(bool ok, const std::string &what) {
    if (!ok) {
        ++failures;
        std::fprintf(stderr, "FAILED: %s\n", what.c_str());
    }
}

// For a broken setup, where the figures that follow would mean nothing: the scenario stops here,
// while check() counts and carries on. std::exit does not unwind the stack, so the destructors of
// a scenario's locals, such as Client's tvk_destroy, do not run.
[[noreturn]] void fatal(const std::string &what) {
    std::fprintf(stderr, "FATAL: %s\n", what.c_str());
    std::exit(1);
}

bool split_endpoint(const std::string &endpoint, sockaddr_in &address) {
    // Without a colon this is npos, and `colon + 1` below wraps to 0, so atoi reads the whole
    // string; the return statement then rejects the endpoint, whatever port came out. Only a
    // numeric IPv4 address passes inet_pton, not a host name.
    const size_t colon = endpoint.rfind(':');
    address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(std::atoi(endpoint.c_str() + colon + 1)));
    return colon != std::string::npos &&
           ::inet_pton(AF_INET, endpoint.substr(0, colon).c_str(), &address.sin_addr) == 1;
}

// One line in, one JSON line out, on the devcluster's control port.
class Control {
  public:
    explicit Control(const std::string &endpoint) {
        sockaddr_in address{};
        if (!split_endpoint(endpoint, address)) {
            fatal("bad control endpoint " + endpoint);
        }
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Ten seconds for each receive and send. A control port that goes silent makes recv fail
        // in command(), which ends the run there instead of hanging it.
        const timeval limit{10, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        if (fd_ < 0 ||
            ::connect(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
            fatal("cannot reach the control port " + endpoint);
        }
    }
    ~Control() { ::close(fd_); }

    // Sends one line and blocks until one line has come back, so requests and replies pair up by
    // order alone. The client's event loop runs on this same thread and stands still meanwhile. A
    // reply without "ok":true ends the run, which spares callers a check of their own.
    std::string command(const std::string &line) {
        const std::string out = line + "\n";
        if (::send(fd_, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) {
            fatal("control: cannot send " + line);
        }
        for (;;) {
            // Looks in the kept input before receiving: a reply may arrive in several pieces, and
            // bytes after the newline stay in input_ for the next call.
            const size_t newline = input_.find('\n');
            if (newline != std::string::npos) {
                std::string reply = input_.substr(0, newline);
                input_.erase(0, newline + 1);
                if (reply.find("\"ok\":true") == std::string::npos) {
                    fatal("control: " + line + " -> " + reply);
                }
                return reply;
            }
            char buffer[65536];
            const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
            // 0 means the peer closed the connection; -1 covers an error and also the ten-second
            // receive limit running out.
            if (got <= 0) {
                fatal("control: no answer to " + line);
            }
            input_.append(buffer, static_cast<size_t>(got));
        }
    }

  private:
    int fd_ = -1;
    std::string input_;
};

// Node ids by data endpoint come from the map: node i lives at 10.231.0.(10+i).
class KeyMap {
  public:
    void load(Control &control) {
        const std::string reply = control.command("map");
        // Cuts the map out of the reply as raw text. The search string is 6 characters long, hence
        // the + 6, and the last '}' closes the reply itself, so it is left out of what the parser
        // gets.
        const size_t start = reply.find("\"map\":");
        const size_t end = reply.rfind('}');
        if (start == std::string::npos || end == std::string::npos) {
            fatal("control map: " + reply);
        }
        vbucket_config_t *config =
            vbucket_config_parse_string(reply.substr(start + 6, end - start - 6).c_str());
        if (config == nullptr) {
            fatal("the devcluster's map does not parse");
        }
        // The old map is released only once the new one has parsed. Keys holds a reference to this
        // object, so a reload changes its answers at once, but not the keys it has already sorted
        // by node.
        if (config_ != nullptr) {
            vbucket_config_destroy(config_);
        }
        config_ = config;
    }
    ~KeyMap() {
        if (config_ != nullptr) {
            vbucket_config_destroy(config_);
        }
    }
    // Needs a load() first. The index that vbucket_map gives is a position in the server list,
    // which can shift when a node leaves, so the lasting id is taken from the address instead.
    // Returns -1 when the key's vbucket has no master.
    int node_of(const std::string &key) const {
        int server = -1;
        vbucket_map(config_, key.data(), key.size(), nullptr, &server);
        if (server < 0) {
            return -1;
        }
        const std::string endpoint = vbucket_config_get_server(config_, server);
        const size_t dot = endpoint.rfind('.');
        // atoi stops at the colon before the port: an endpoint ending in ".12:11210" gives 12 - 10
        // = node 2.
        return std::atoi(endpoint.c_str() + dot + 1) - 10;
    }

  private:
    vbucket_config_t *config_ = nullptr;
};

enum class Kind { kGet, kSet, kIncrement };

// The record of one command, whose address is also the cookie given to the library. It must
// therefore stay where it is until the callback has come, and key and value must keep the bytes
// the command points to.
struct Op {
    Kind kind;
    std::string key;
    std::string value;  // set: what was stored; get: what came back
    int node = -1;      // the key's master when the command was queued
    int phase = 0;
    Clock::time_point queued, ended;
    // Callbacks received: 0 is a command still unanswered, more than 1 a duplicate. A command
    // refused by the request call is set to 1 by hand.
    int calls = 0;
    tvk_error_t error = TVK_SUCCESS;
};

// Resident memory from the kernel's status file, in KiB as the kernel prints it; 0 when the line
// is not there.
long rss_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::atol(line.c_str() + 6);
        }
    }
    return 0;
}

double cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    // User and system time of the whole process, so the driver's own bookkeeping counts along with
    // the library's work.
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// TCP segments this namespace retransmitted so far.
long retransmitted_segments() {
    std::ifstream snmp("/proc/net/snmp");
    std::string header, values;
    // The file comes in pairs of lines, names first and values second, and is read pair by pair.
    // Both lines of a pair start with the same "Tcp:" word, so walking them together keeps each
    // name beside its value. The result is -1 when the field is not found.
    while (std::getline(snmp, header) && std::getline(snmp, values)) {
        if (header.rfind("Tcp:", 0) != 0) {
            continue;
        }
        std::istringstream names(header), numbers(values);
        std::string name, number;
        while (names >> name && numbers >> number) {
            if (name == "RetransSegs") {
                return std::atol(number.c_str());
            }
        }
    }
    return -1;
}

// Takes the value at index share * size of the sorted copy: a share of 0.5 of 20 values gives
// index 10, the eleventh smallest. A share of 1 would point one past the end, and the clamp turns
// it into the largest value. An empty set gives 0.
double percentile(std::vector<double> values, double share) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<size_t>(share * values.size()))];
}

class Client;
// The library's callbacks are lambdas without captures, and their cookie is taken by the Op, so
// they reach the client through this pointer. That allows one Client at a time; loss_scenario
// builds its second after the first has gone out of scope.
Client *the_client = nullptr;

class Client {
  public:
    Client(const Args &args, uint32_t timeout_us) : timeout_us_(timeout_us) {
        // Set before the callbacks are registered, as the wait at the end of this constructor
        // already runs the loop and receives the first map.
        the_client = this;
        tvk_create_options_t options{};
        options.version = 0;
        options.v.v0.host = args.manager.c_str();
        if (tvk_create(&instance_, &options) != TVK_SUCCESS) {
            fatal("tvk_create");
        }
        tvk_set_timeout(instance_, timeout_us);
        tvk_set_get_callback(instance_, [](tvk_t, const void *cookie, tvk_error_t error,
                                           const tvk_get_resp_t *resp) {
            // The value is copied after finish() has returned, so an on_end hook sees the get's
            // error but not yet its value. The copy is needed because the read-back compares
            // values long after this callback.
            Op *op = the_client->finish(cookie, error);
            if (error == TVK_SUCCESS) {
                op->value.assign(static_cast<const char *>(resp->v.v0.bytes), resp->v.v0.nbytes);
            }
        });
        tvk_set_store_callback(instance_,
                               [](tvk_t, const void *cookie, tvk_storage_t, tvk_error_t error,
                                  const tvk_store_resp_t *) { the_client->finish(cookie, error); });
        tvk_set_arithmetic_callback(
            instance_, [](tvk_t, const void *cookie, tvk_error_t error,
                          const tvk_arithmetic_resp_t *) { the_client->finish(cookie, error); });
        tvk_set_configuration_callback(instance_, [](tvk_t, tvk_configuration_t config) {
            the_client->configs.push_back({config, Clock::now()});
        });
        tvk_set_error_callback(instance_, [](tvk_t, tvk_error_t error, const char *info) {
            the_client->errors.push_back(std::string(tvk_strerror(nullptr, error)) + ": " +
                                         (info != nullptr ? info : ""));
        });
        if (tvk_connect(instance_) != TVK_SUCCESS) {
            fatal("tvk_connect");
        }
        // Scenarios queue commands as soon as they have a client, so the constructor waits until a
        // configuration has come in. Running out of the 10 s counts as a failed check and does not
        // stop the run.
        run_until([this] { return !configs.empty(); }, 10s, "the first map");
    }
    ~Client() {
        // The instance goes first, so a callback made while it is torn down would still find
        // the_client set.
        tvk_destroy(instance_);
        the_client = nullptr;
    }

    double timeout_ms() const { return timeout_us_ / 1000.0; }

    // Queues one command; its node is looked up in `keys` (the map the
    // devcluster holds now).
    Op &queue(Kind kind, const std::string &key, const std::string &value, int node) {
        // A deque keeps references to its elements valid when it grows at the end. The cookie, the
        // key and value pointers handed to the library and the Op pointers kept by verify() all
        // rely on that; a vector would break them.
        Op &op = ops.emplace_back();
        op.kind = kind;
        op.key = key;
        op.value = value;
        // Bookkeeping for the in-flight counts and the checks. The library is not told the node
        // and chooses one by its own map, so the label is as good as the map the caller used. The
        // read-back passes -1.
        op.node = node;
        op.phase = phase;
        op.queued = Clock::now();
        tvk_error_t queued = TVK_SUCCESS;
        // Lets finish() see that a callback arrived before the request call returned. No callback
        // should, and verify() fails on a single one.
        in_request_ = true;
        switch (kind) {
            case Kind::kGet: {
                tvk_get_cmd_t command{};
                command.v.v0.key = op.key.data();
                command.v.v0.nkey = op.key.size();
                const tvk_get_cmd_t *commands[] = {&command};
                queued = tvk_get(instance_, &op, 1, commands);
                break;
            }
            case Kind::kSet: {
                tvk_store_cmd_t command{};
                command.v.v0.key = op.key.data();
                command.v.v0.nkey = op.key.size();
                command.v.v0.bytes = op.value.data();
                command.v.v0.nbytes = op.value.size();
                command.v.v0.operation = TVK_SET;
                const tvk_store_cmd_t *commands[] = {&command};
                queued = tvk_store(instance_, &op, 1, commands);
                break;
            }
            case Kind::kIncrement: {
                tvk_arithmetic_cmd_t command{};
                command.v.v0.key = op.key.data();
                command.v.v0.nkey = op.key.size();
                command.v.v0.create = 1;
                command.v.v0.delta = 1;
                command.v.v0.initial = 1;  // the creating increment counts as one
                const tvk_arithmetic_cmd_t *commands[] = {&command};
                queued = tvk_arithmetic(instance_, &op, 1, commands);
                break;
            }
        }
        in_request_ = false;
        // Counted after the call. If a callback did come inside it, the count has gone down by one
        // first and this brings it back to where it was.
        ++in_flight_[node];
        if (queued != TVK_SUCCESS) {
            // Refused at once: no callback will come, so it ends here.
            op.calls = 1;
            op.error = queued;
            op.ended = op.queued;
            --in_flight_[node];
        }
        return op;
    }

    int in_flight(int node) const {
        // Looks up with find, as operator[] would insert an entry and cannot be used in a const
        // method.
        auto it = in_flight_.find(node);
        return it == in_flight_.end() ? 0 : it->second;
    }
    int in_flight_total() const {
        int total = 0;
        for (const auto &[node, count] : in_flight_) {
            total += count;
        }
        return total;
    }

    // Runs the loop, calling `step` every millisecond, until `done` holds;
    // `limit` only keeps a broken library from hanging the scenario, and
    // passing it is a failure.
    bool run_until(const std::function<bool()> &done, std::chrono::milliseconds limit,
                   const std::string &what, const std::function<void()> &step = {}) {
        // Lives on the stack of run_until and is handed to the timer as its cookie, so the timer
        // has to be destroyed before the function returns.
        struct Watch {
            Client *client;
            std::function<bool()> done;
            std::function<void()> step;
            Clock::time_point deadline;
            bool held = false;
        } watch{this, done, step, Clock::now() + limit};
        // When the condition already holds, neither the loop nor `step` runs at all.
        if (done()) {
            return true;
        }
        tvk_error_t error = TVK_SUCCESS;
        // The timer is what wakes the loop while the network is silent, as in a partition: it
        // gives `step` its chance to queue more commands and sees that the deadline has passed.
        // Without it, tvk_wait might not return in time to notice either.
        tvk_timer_t timer = tvk_timer_create(
            instance_, &watch, 1000, 1,
            [](tvk_timer_t, tvk_t instance, const void *cookie) {
                auto *w = static_cast<Watch *>(const_cast<void *>(cookie));
                // The step comes before the test, so the condition is judged with the commands
                // just queued taken into account.
                if (w->step) {
                    w->step();
                }
                w->held = w->done();
                if (w->held || Clock::now() >= w->deadline) {
                    tvk_breakout(instance);
                }
            },
            &error);
        if (timer == nullptr) {
            fatal("tvk_timer_create");
        }
        // A wait can end without a breakout when nothing is left to do.
        while (!watch.held && Clock::now() < watch.deadline) {
            tvk_wait(instance_);
            // A true result seen by the timer is kept and the condition is not evaluated again,
            // since by now it might have changed. A condition that comes true only at the deadline
            // still counts as held.
            watch.held = watch.held || done();
        }
        tvk_timer_destroy(instance_, timer);
        check(watch.held, what + " within " + std::to_string(limit.count()) + " ms");
        return watch.held;
    }
    void run_for(std::chrono::milliseconds period, const std::function<void()> &step) {
        // The condition is the clock itself, and the extra 5 s keep the deadline behind the end of
        // the period, so the period is what ends the phase.
        const auto until = Clock::now() + period;
        run_until([until] { return Clock::now() >= until; }, period + 5s, "a timed phase", step);
    }

    // Every command queued so far has ended.
    bool drained() const { return in_flight_total() == 0; }

    // Each command in the order it was queued. verify() finds its reads by their position here,
    // and partition_scenario walks it backwards to reach the newest first.
    std::deque<Op> ops;
    std::vector<std::pair<tvk_configuration_t, Clock::time_point>> configs;
    std::vector<std::string> errors;
    // Copied into each Op when it is queued, so an answer that comes late still counts for the
    // phase in which the command was sent. The read-back uses -1 to stay out of the phase figures.
    int phase = 0;
    int callbacks_inside_request = 0;
    int duplicate_callbacks = 0;
    // Runs inside the library's callback, once per command, for its first callback. It may queue
    // new commands; the Op it receives stays valid while it does. A command refused by the request
    // call does not get here.
    std::function<void(Op &)> on_end;

  private:
    Op *finish(const void *cookie, tvk_error_t error) {
        Op *op = static_cast<Op *>(const_cast<void *>(cookie));
        if (in_request_) {
            ++callbacks_inside_request;
        }
        // Only the first callback settles the command. A second one is counted and leaves the
        // error, the end time and the in-flight count as they were; lowering the count twice would
        // make drained() wrong.
        if (++op->calls > 1) {
            ++duplicate_callbacks;
            return op;
        }
        op->error = error;
        op->ended = Clock::now();
        --in_flight_[op->node];
        if (on_end) {
            on_end(*op);
        }
        return op;
    }

    uint32_t timeout_us_;
    tvk_t instance_ = nullptr;
    bool in_request_ = false;
    std::map<int, int> in_flight_;
};

class Lab {
  public:
    explicit Lab(const Args &args) : args_(args) {}
    void fault(const std::string &action) {
        const std::string command = "bash '" + args_.lab + "' fault " + args_.run + " " + action;
        // system() returns when the script has finished, so the fault is in place by the next
        // line, where scenarios take their timestamps. The client's loop does not run meanwhile,
        // and commands in flight age without being served.
        check(std::system(command.c_str()) == 0, command);
    }

    // Packets the client's loss rules have dropped so far.
    long dropped() { return count("dropped"); }
    // Connection attempts the partition of `node` has dropped so far.
    long syns(int node) { return count("syns " + std::to_string(node)); }

  private:
    long count(const std::string &action) {
        const std::string command = "bash '" + args_.lab + "' fault " + args_.run + " " + action;
        FILE *out = ::popen(command.c_str(), "r");
        // -1 stands for no figure: the script could not be started or printed no number. The SYN
        // check of the partition scenario asks for at least 1 and so fails on it.
        long count = -1;
        if (out == nullptr || std::fscanf(out, "%ld", &count) != 1) {
            count = -1;
        }
        if (out != nullptr) {
            ::pclose(out);
        }
        return count;
    }

    Args args_;
};

// Keys of the scenario, grouped by their master in the current map: set keys
// are fresh for every store, counters are a fixed few per node.
class Keys {
  public:
    Keys(std::string prefix, int counters_per_node, KeyMap &map)
        : prefix_(std::move(prefix)), map_(map) {
        for (int node = 0; node < kNodes; ++node) {
            // Tries numbered keys until enough of them fall on this node, so each of the first
            // kNodes nodes must own part of the map when Keys is built. With counters_per_node at
            // 0 the loop ends before it tries one, and Load then sends sets only.
            for (int i = 0; static_cast<int>(counters_[node].size()) < counters_per_node; ++i) {
                const std::string key =
                    prefix_ + "/c/" + std::to_string(node) + "/" + std::to_string(i);
                if (map_.node_of(key) == node) {
                    counters_[node].push_back(key);
                }
            }
        }
    }
    static constexpr int kNodes = 4;

    // A key never stored before whose master is `node`, or "" when the map
    // gives that node nothing (it failed over).
    std::string fresh(int node) {
        auto &pool = fresh_[node];
        // Makes keys until one lands on the wanted node; those that land elsewhere are stored for
        // their owners and used later. The limit of 10000 tries ends the search for a node that
        // owns nothing. next_ only grows, so no key is handed out twice.
        for (int i = 0; pool.empty() && i < 10000; ++i) {
            const std::string key = prefix_ + "/s/" + std::to_string(next_++);
            const int owner = map_.node_of(key);
            if (owner >= 0) {
                fresh_[owner].push_back(key);
            }
        }
        if (pool.empty()) {
            return "";
        }
        std::string key = pool.back();
        pool.pop_back();
        return key;
    }
    const std::vector<std::string> &counters(int node) { return counters_[node]; }
    // Must follow each reload of the map, because the pools were sorted by the old one and would
    // label keys with the wrong node. next_ is kept, so new keys still differ from the dropped
    // ones. The counters are not sorted again.
    void forget_fresh() { fresh_.clear(); }

  private:
    std::string prefix_;
    KeyMap &map_;
    std::map<int, std::vector<std::string>> counters_;
    std::map<int, std::vector<std::string>> fresh_;
    long next_ = 0;
};

// A steady stream of `rate` commands a second to each listed node, as an
// application that does not know a node went silent sends them: sets of
// fresh keys and increments of the node's counters, alternating. At most
// `cap` in flight per node keeps a library that never ends them from
// growing the test without bound.
class Load {
  public:
    Load(Client &client, Keys &keys, std::vector<int> nodes, int rate, int cap = 2000)
        : client_(client), keys_(keys), nodes_(std::move(nodes)), rate_(rate), cap_(cap) {}
    void set_nodes(std::vector<int> nodes) { nodes_ = std::move(nodes); }
    void refill() {
        if (!running) {
            return;
        }
        const auto now = Clock::now();
        // The schedule begins with the first refill, not with construction, so time spent setting
        // up a fault in between does not become a backlog.
        if (start_ == Clock::time_point{}) {
            start_ = now;
        }
        // The number of commands each node should have had by now, the first being due at once: at
        // 1000 a second and 2.5 ms after the start it is 2 + 1 = 3. Counting from the start keeps
        // the rate steady however unevenly the timer fires.
        const long due = static_cast<long>(rate_ * ms_between(start_, now) / 1000) + 1;
        for (int node : nodes_) {
            // With 101 issued and a stall of 100 ms at 1000 a second, due becomes 201 and issued
            // jumps to 185: 16 commands go out and 84 are skipped for good. A node added later by
            // set_nodes starts from 0 and is brought forward the same way, without a burst.
            long &issued = issued_[node];
            // Catches up at most 16 commands a round after a stall of the loop.
            issued = std::max(issued, due - 16);
            for (; issued < due && client_.in_flight(node) < cap_; ++issued) {
                // Odd turns increment. Halving gives 0, 1, 2 for turns 1, 3, 5, so the node's
                // counters are used in rotation; with 8 of them, turn 17 is back at the first. A
                // node without counters falls through to a set.
                if ((issued & 1) != 0) {
                    const auto &counters = keys_.counters(node);
                    if (!counters.empty()) {
                        client_.queue(Kind::kIncrement, counters[(issued / 2) % counters.size()],
                                      "", node);
                        continue;
                    }
                }
                const std::string key = keys_.fresh(node);
                // The map gives this node no keys. The turn is not counted, and the node is tried
                // again at the next refill.
                if (key.empty()) {
                    break;
                }
                // The value contains its key, so an answer that belongs to another key shows up in
                // the read-back.
                client_.queue(Kind::kSet, key, "value of " + key, node);
            }
        }
    }
    bool running = true;

  private:
    Client &client_;
    Keys &keys_;
    std::vector<int> nodes_;
    double rate_;
    int cap_;
    Clock::time_point start_{};
    std::map<int, long> issued_;
};

struct Verdict {
    int sets_checked = 0, counters_checked = 0, timed_out = 0;
};

// The checks every scenario makes once its load has drained: one callback
// per command and none inside its request call, every acknowledged store
// readable with its value, every counter equal to its acknowledged
// increments (give or take the ones whose outcome a timeout left open), and
// every command ended within its bound.
Verdict verify(Client &client, double end_bound_ms,
               const std::function<bool(const Op &)> &readable) {
    // Commands must have drained and the load must be stopped: the read-back below counts on its
    // gets being the only new entries in client.ops, in the order it queues them.
    Verdict verdict;
    int unanswered = 0, late = 0;
    double slowest = 0;
    // The late ones by node and ending, which tell a slow node from a
    // deadline missed.
    std::map<std::string, int> late_by;
    std::map<std::string, std::pair<int, int>> counters;  // acked, open
    std::vector<const Op *> stores;
    for (const Op &op : client.ops) {
        if (op.calls == 0) {
            ++unanswered;
            continue;
        }
        // For a command refused at once the end equals the start, so it counts as 0 ms and cannot
        // be late.
        const double took = ms_between(op.queued, op.ended);
        slowest = std::max(slowest, took);
        if (took > end_bound_ms) {
            ++late;
            ++late_by["node " + std::to_string(op.node) + " " + tvk_strerror(nullptr, op.error)];
        }
        verdict.timed_out += op.error == TVK_TIMED_OUT;
        if (op.kind == Kind::kIncrement) {
            // An increment that ended in an error may still have reached the server, so it counts
            // as open and not as absent.
            auto &tally = counters[op.key];
            (op.error == TVK_SUCCESS ? tally.first : tally.second) += 1;
        } else if (op.kind == Kind::kSet && op.error == TVK_SUCCESS) {
            if (readable(op)) {
                stores.push_back(&op);
            }
        }
    }
    check(unanswered == 0, std::to_string(unanswered) + " commands without a callback");
    check(client.duplicate_callbacks == 0,
          std::to_string(client.duplicate_callbacks) + " second callbacks");
    check(client.callbacks_inside_request == 0,
          std::to_string(client.callbacks_inside_request) + " callbacks inside the request call");
    std::map<std::string, int> endings;
    for (const Op &op : client.ops) {
        if (op.calls > 0 && op.error != TVK_SUCCESS) {
            ++endings[std::string(tvk_strerror(nullptr, op.error)) + " (node " +
                      std::to_string(op.node) + ")"];
        }
    }
    for (const auto &[ending, count] : endings) {
        std::printf("  %d ended: %s\n", count, ending.c_str());
    }
    std::string late_list;
    for (const auto &[which, count] : late_by) {
        late_list += ", " + std::to_string(count) + " on " + which;
    }
    check(late == 0, std::to_string(late) + " commands ended after " +
                         std::to_string(end_bound_ms) + " ms (slowest " + std::to_string(slowest) +
                         " ms" + late_list + ")");

    // Read back, a bounded number in flight at once.
    const size_t first_read = client.ops.size();
    size_t next = 0;
    std::vector<std::string> counter_keys;
    for (const auto &[key, tally] : counters) {
        counter_keys.push_back(key);
    }
    const size_t reads = stores.size() + counter_keys.size();
    client.phase = -1;
    // Node -1 gives the reads an in-flight count of their own, held below 64. The condition also
    // needs `next` to reach the end, since the client is drained before the first read is queued.
    client.run_until([&] { return next == reads && client.drained(); }, 30s, "the read-back",
                     [&] {
                         while (next < reads && client.in_flight(-1) < 64) {
                             const std::string &key = next < stores.size()
                                                          ? stores[next]->key
                                                          : counter_keys[next - stores.size()];
                             client.queue(Kind::kGet, key, "", -1);
                             ++next;
                         }
                     });
    int wrong = 0;
    // The second bound matters when the read-back ran out of its 30 s: reads that were not queued
    // have no entry to look at.
    for (size_t i = 0; i < stores.size() && first_read + i < client.ops.size(); ++i) {
        const Op &read = client.ops[first_read + i];
        if (read.error != TVK_SUCCESS || read.value != stores[i]->value) {
            // Prints the first three as examples; the check below reports the full number.
            if (wrong++ < 3) {
                std::fprintf(stderr, "  read of %s: %s\n", read.key.c_str(),
                             tvk_strerror(nullptr, read.error));
            }
        }
        ++verdict.sets_checked;
    }
    check(wrong == 0, std::to_string(wrong) + " acknowledged stores not read back");
    int counters_off = 0;
    for (size_t i = 0; i < counter_keys.size(); ++i) {
        const size_t at = first_read + stores.size() + i;
        if (at >= client.ops.size()) {
            break;
        }
        const Op &read = client.ops[at];
        const auto [acked, open] = counters[counter_keys[i]];
        // A failed read becomes -1, which is below any acknowledged count and so is reported as
        // off.
        const long value = read.error == TVK_SUCCESS ? std::atol(read.value.c_str()) : -1;
        // With 40 acknowledged and 2 open increments, 40, 41 and 42 pass. Below that an
        // acknowledged increment was lost; above it one was applied more often than it was sent.
        if (value < acked || value > acked + open) {
            if (counters_off++ < 3) {
                std::fprintf(stderr, "  counter %s: %ld, acknowledged %d, open %d\n",
                             counter_keys[i].c_str(), value, acked, open);
            }
        }
        ++verdict.counters_checked;
    }
    check(counters_off == 0, std::to_string(counters_off) + " counters off their increments");
    return verdict;
}

// The phase is that of queueing, so a command sent during a fault and answered after it belongs to
// the fault. Unanswered commands are left out, as they have no end time.
std::vector<double> latencies(const Client &client, int phase,
                              const std::function<bool(const Op &)> &pick) {
    std::vector<double> out;
    for (const Op &op : client.ops) {
        if (op.phase == phase && op.calls > 0 && pick(op)) {
            out.push_back(ms_between(op.queued, op.ended));
        }
    }
    return out;
}

void drain(Client &client, Load &load) {
    // Has to be cleared before the wait, or a refill could go on adding commands. Three timeouts
    // leave ample room, as each command should end within about one.
    load.running = false;
    client.run_until([&] { return client.drained(); },
                     std::chrono::milliseconds(static_cast<long>(client.timeout_ms() * 3)),
                     "every command ended");
}

// A silent partition of data node 1 under load; `delayed`: on links of
// 20 ms +- 5 ms each way, where a reconnection's handshake takes a round trip.
void partition_scenario(const Args &args, Control &control, Lab &lab, bool delayed) {
    // Also the key prefix, so the two variants use different keys and counters.
    const std::string name = delayed ? "partition-delay" : "partition";
    if (delayed) {
        lab.fault("delay 20 5");
    }
    KeyMap map;
    map.load(control);
    Keys keys(name, 8, map);
    // The timeout is in microseconds: 1 s, which the 1000 ms in the cut-off window below has to
    // match.
    Client client(args, 1000 * 1000);
    Load load(client, keys, {0, 1, 2, 3}, 1000);
    const long rss_before = rss_kib();
    const long retrans_before = retransmitted_segments();

    client.phase = 0;
    client.run_for(1s, [&] { load.refill(); });
    client.phase = 1;
    lab.fault("partition 1");
    const auto partitioned = Clock::now();
    // Long enough for the kernel's retransmissions to the node to back off
    // past several seconds: recovery must not wait for the next one.
    client.run_for(7s, [&] { load.refill(); });
    // Read while the partition is still in place, so it covers the attempts dropped during the cut
    // and none made after it.
    const long syns = lab.syns(1);
    // Raised before the heal. The loop does not run between the two, so each command of phase 2 is
    // queued after the heal and its success proves a working connection.
    client.phase = 2;
    lab.fault("heal 1");
    const auto healed = Clock::now();
    Clock::time_point recovered{};
    client.run_until(
        [&] {
            // Walks back from the newest command and stops at the first of an earlier phase, which
            // keeps the test cheap although it runs every millisecond. Phases only rise here, so
            // nothing of phase 2 lies beyond that point.
            for (auto it = client.ops.rbegin(); it != client.ops.rend() && it->phase == 2; ++it) {
                if (it->node == 1 && it->calls > 0 && it->error == TVK_SUCCESS) {
                    recovered = it->ended;
                    return true;
                }
            }
            return false;
        },
        // A connect attempt that started just before the heal may be given
        // up at a deadline (one timeout) and tried again after the reconnect
        // backoff's cap (1 s); twice that, with room. The kernel alone would
        // wait for its next retransmission, over 5 s after a 7 s cut.
        4s, "a success on the healed node", [&] { load.refill(); });
    client.run_for(500ms, [&] { load.refill(); });
    drain(client, load);

    // Commands to the partitioned node that could not be answered before
    // the heal end TVK_TIMED_OUT, the first of them one timeout after the cut.
    Clock::time_point first_timeout = Clock::time_point::max();
    int cut_off = 0, cut_off_timed_out = 0;
    for (const Op &op : client.ops) {
        // Keeps to commands whose whole timeout fell inside the cut. With a cut of 7 s these are
        // the ones queued between 50 ms and about 6 s after it; later ones could still be answered
        // after the heal. The 50 ms keep clear of the moment the cut took effect.
        if (op.node == 1 && op.queued > partitioned + 50ms &&
            op.queued + std::chrono::milliseconds(1000) < healed) {
            ++cut_off;
            cut_off_timed_out += op.error == TVK_TIMED_OUT;
        }
        if (op.node == 1 && op.error == TVK_TIMED_OUT) {
            first_timeout = std::min(first_timeout, op.ended);
        }
    }
    check(cut_off > 0, "commands were queued to the partitioned node");
    check(cut_off_timed_out == cut_off, std::to_string(cut_off - cut_off_timed_out) + " of " +
                                            std::to_string(cut_off) +
                                            " commands to the partitioned node did not time out");
    // Commands in flight at the cut count too, so the first timeout should come about 1000 ms
    // after it at the latest; up to 1250 ms passes. Without any timeout the -1 fails the check
    // below.
    const double detection =
        first_timeout == Clock::time_point::max() ? -1 : ms_between(partitioned, first_timeout);
    check(detection >= 0 && detection <= client.timeout_ms() * 1.25,
          "the first timeout came " + std::to_string(detection) + " ms after the cut");
    auto healthy = [](const Op &op) { return op.node != 1; };
    const double p99_before = percentile(latencies(client, 0, healthy), 0.99);
    const auto during = latencies(client, 1, healthy);
    // Shows whether the silent node holds up the others: with the timeout of 1 s, the 99th
    // percentile on healthy nodes has to stay under 250 ms during the cut.
    const double p99_during = percentile(during, 0.99);
    int healthy_failed = 0;
    for (const Op &op : client.ops) {
        healthy_failed += op.phase == 1 && op.node != 1 && op.error != TVK_SUCCESS;
    }
    check(healthy_failed == 0,
          std::to_string(healthy_failed) + " commands to healthy nodes failed");
    // Reconnects back off to a delay of 1 s: some ten attempts in 7 s, each
    // with at most a few SYNs of its own. A reconnect per command is
    // thousands.
    check(syns >= 1 && syns <= 50,
          std::to_string(syns) + " connection attempts to the cut node in 7 s");
    check(p99_during < client.timeout_ms() / 4,
          "healthy p99 during the partition " + std::to_string(p99_during) + " ms");

    const Verdict verdict =
        verify(client, client.timeout_ms() * 1.25, [](const Op &) { return true; });
    // Taken after the read-back, so it includes the driver's own record of each command as well as
    // the library's memory. The limit of 64 * 1024 KiB is 64 MiB.
    const long rss_growth = rss_kib() - rss_before;
    check(rss_growth < 64 * 1024, "memory grew by " + std::to_string(rss_growth) + " KiB");
    std::printf(
        "%s: commands %zu, to the cut node %d (all timed out: %s), detection %.0f ms "
        "(timeout %.0f ms), healthy p99 before %.1f ms, during %.1f ms (%zu commands), "
        "recovery %.0f ms after the heal, SYNs to the cut node %ld, stores read back %d, counters "
        "%d, "
        "TCP retransmissions %ld, rss +%ld KiB\n",
        name.c_str(), client.ops.size(), cut_off, cut_off == cut_off_timed_out ? "yes" : "no",
        detection, client.timeout_ms(), p99_before, p99_during, during.size(),
        recovered == Clock::time_point{} ? -1.0 : ms_between(healed, recovered), syns,
        verdict.sets_checked, verdict.counters_checked, retransmitted_segments() - retrans_before,
        rss_growth);
}

int count_configs(const Client &client, tvk_configuration_t kind, Clock::time_point after) {
    int count = 0;
    for (const auto &[config, when] : client.configs) {
        // `when` is the time the callback ran, not when the map was sent, so a map that waited
        // unread while the loop stood still counts from the moment it was handled.
        count += config == kind && when > after;
    }
    return count;
}

// Streams the manager has opened so far.
long streams_opened(Control &control) {
    const std::string reply = control.command("counts");
    const size_t at = reply.find("\"streams_opened\":");
    // 17 is the length of the quoted name with its colon, so atol starts at the number. A reply
    // without the field gives -1.
    return at == std::string::npos ? -1 : std::atol(reply.c_str() + at + 17);
}

// The manager cut off while the stream is open: commands carry on. Meanwhile
// the map changes and the manager closes the stream (its FIN is lost in the
// cut), so once the cut heals the client must notice the end, open a new
// stream and get the new map.
void manager_scenario(const Args &args, Control &control, Lab &lab) {
    KeyMap map;
    map.load(control);
    Keys keys("manager", 8, map);
    Client client(args, 1000 * 1000);
    Load load(client, keys, {0, 1, 2, 3}, 1000);
    // The lab is given this port with the cut, and the driver goes on using the control port while
    // the manager is cut off.
    const std::string control_port = args.control.substr(args.control.rfind(':') + 1);

    client.phase = 0;
    client.run_for(500ms, [&] { load.refill(); });
    client.phase = 1;
    lab.fault("partition-manager " + control_port);
    const auto cut = Clock::now();
    client.run_for(500ms, [&] { load.refill(); });
    // Taken after the cut and before the old stream is dropped, so a higher count later means a
    // stream opened since then.
    const long streams_before = streams_opened(control);
    control.command("spare add");
    control.command("drop-streams");
    client.run_for(2500ms, [&] { load.refill(); });
    // Counted before the heal, so a change in here must have come through the cut, and the check
    // below fails on it.
    const int changes_during = count_configs(client, TVK_CONFIGURATION_CHANGED, cut);
    client.phase = 2;
    lab.fault("heal-manager");
    const auto healed = Clock::now();
    client.run_until([&] { return count_configs(client, TVK_CONFIGURATION_CHANGED, healed) > 0; },
                     10s, "the map change made during the cut", [&] { load.refill(); });
    const double map_after =
        client.configs.empty() ? -1 : ms_between(healed, client.configs.back().second);
    // The map may come on the old stream, with the manager's FIN after it.
    long streams_after = streams_opened(control);
    auto polled = Clock::now();
    // If the count read above is already higher, the wait ends at once. Otherwise the control port
    // is asked every 100 ms, which also limits how finely the time is known; asking on every step
    // would block the loop each millisecond.
    client.run_until([&] { return streams_after > streams_before; }, 10s,
                     "a new stream after the heal",
                     [&] {
                         load.refill();
                         if (Clock::now() - polled > 100ms) {
                             streams_after = streams_opened(control);
                             polled = Clock::now();
                         }
                     });
    const double stream_after = ms_between(healed, Clock::now());
    drain(client, load);

    int failed_during = 0, during = 0;
    for (const Op &op : client.ops) {
        if (op.phase == 1) {
            ++during;
            failed_during += op.error != TVK_SUCCESS;
        }
    }
    check(changes_during == 0, "no map can arrive while the manager is cut off");
    check(failed_during == 0, std::to_string(failed_during) + " of " + std::to_string(during) +
                                  " commands failed while the manager was cut off");
    const double p99 = percentile(latencies(client, 1, [](const Op &) { return true; }), 0.99);
    const Verdict verdict =
        verify(client, client.timeout_ms() * 1.25, [](const Op &) { return true; });
    std::printf(
        "manager: commands during the cut %d (failed %d, p99 %.1f ms), new map %.0f ms "
        "after the heal, a new stream %.0f ms after it, error callbacks %zu, stores read back %d, "
        "counters %d\n",
        during, failed_during, p99, map_after, stream_after, client.errors.size(),
        verdict.sets_checked, verdict.counters_checked);
    for (const std::string &error : client.errors) {
        std::printf("  error callback: %s\n", error.c_str());
    }
}

// Round trip of a bare TCP handshake to a data node: the network's RTT
// without the library.
double handshake_rtt_ms(const std::string &endpoint, int count) {
    sockaddr_in address{};
    split_endpoint(endpoint, address);
    std::vector<double> samples;
    for (int i = 0; i < count; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const auto start = Clock::now();
        // The socket is blocking, so connect returns when the answer to its SYN is in, one round
        // trip after the start. Failed attempts are left out, and with none successful the result
        // is -1, which fails the caller's check that the delay is in place.
        if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0) {
            samples.push_back(ms_between(start, Clock::now()));
        }
        ::close(fd);
    }
    double sum = 0;
    for (double s : samples) {
        sum += s;
    }
    return samples.empty() ? -1 : sum / static_cast<double>(samples.size());
}

// 20 ms +- 5 ms each way to every host.
void delay_scenario(const Args &args, Control &control, Lab &lab) {
    KeyMap map;
    map.load(control);
    Keys keys("delay", 1, map);
    Client client(args, 2500 * 1000);
    // Values to read: one key per node, stored before the delay.
    std::vector<std::string> read_keys;
    for (int node = 0; node < Keys::kNodes; ++node) {
        read_keys.push_back(keys.fresh(node));
        client.queue(Kind::kSet, read_keys.back(), std::string(64, 'v'), node);
    }
    client.run_until([&] { return client.drained(); }, 5s, "the stores before the delay");

    lab.fault("delay 20 5");
    const double rtt = handshake_rtt_ms("10.231.0.10:11004", 20);
    // 20 ms each way makes about 40 ms; 30 ms is two legs at the low end of the jitter, 15 ms
    // each.
    check(rtt > 30, "the delay is in place (handshake " + std::to_string(rtt) + " ms)");

    // One command at a time.
    client.phase = 1;
    for (int i = 0; i < 20; ++i) {
        // There is one key per node, at the node's index, so both remainders pick the same node.
        client.queue(Kind::kGet, read_keys[i % read_keys.size()], "", i % Keys::kNodes);
        client.run_until([&] { return client.drained(); }, 5s, "a single get");
    }
    const auto single = latencies(client, 1, [](const Op &op) { return op.error == TVK_SUCCESS; });
    const double single_median = percentile(single, 0.5);
    check(single.size() == 20, "every single get succeeded");
    // One round trip plus 10 ms of room. A get that needed a second round trip would take about 40
    // ms more and fail here.
    check(single_median < rtt + 10, "a single get took " + std::to_string(single_median) +
                                        " ms with a round trip of " + std::to_string(rtt) + " ms");

    // Many in flight: the bound is (commands in flight) / RTT.
    constexpr int kDepth = 32;
    client.phase = 2;
    int completed = 0;
    // Cleared when the measurement is over. on_end stays set and calls refill for each ending, so
    // without this the gets would never drain, and verify() would find foreign entries among its
    // reads.
    bool measuring = true;
    auto refill = [&] {
        for (int node = 0; node < Keys::kNodes && measuring; ++node) {
            // `i` limits the attempts: a command refused at once leaves the in-flight count
            // unchanged, and the second condition alone would then never end the loop.
            for (int i = 0; i < kDepth && client.in_flight(node) < kDepth; ++i) {
                client.queue(Kind::kGet, read_keys[node], "", node);
            }
        }
    };
    // Sends the next get as soon as one ends. Refilling only on the 1 ms step would leave the
    // pipeline short for a while after each answer and lower the measured rate.
    client.on_end = [&](Op &op) {
        completed += op.phase == 2 && op.error == TVK_SUCCESS;
        refill();
    };
    refill();
    client.run_for(1s, refill);  // past slow start
    // Completions so far are subtracted below, so the rate covers just the 3 s that follow the
    // warm-up.
    const int warm = completed;
    const auto start = Clock::now();
    client.run_for(3s, refill);
    const double seconds = ms_between(start, Clock::now()) / 1000;
    const double rate = (completed - warm) / seconds;
    measuring = false;
    client.run_until([&] { return client.drained(); }, 10s, "the gets under delay");
    // Each command in flight can complete once per round trip: 32 on each of 4 nodes with 40 ms
    // gives 128 / 0.04 = 3200 a second, and the check asks for 80% of it, 2560.
    const double bound = kDepth * Keys::kNodes / (rtt / 1000);
    // Lifted before verify(), so its read-back runs on the plain network.
    lab.fault("nodelay");
    int failed = 0;
    for (const Op &op : client.ops) {
        failed += op.error != TVK_SUCCESS;
    }
    check(failed == 0, std::to_string(failed) + " commands failed under delay");
    check(rate >= 0.8 * bound, "throughput " + std::to_string(rate) + "/s of a bound of " +
                                   std::to_string(bound) + "/s");
    verify(client, client.timeout_ms() * 1.25, [](const Op &) { return true; });
    std::printf(
        "delay: handshake RTT %.1f ms, single get median %.1f ms, %d in flight: %.0f/s of "
        "%.0f/s (%.0f%% of the bound)\n",
        rtt, single_median, kDepth * Keys::kNodes, rate, bound, 100 * rate / bound);
}

// Random loss of TCP packets both ways at the client.
void loss_scenario(const Args &args, Control &control, Lab &lab) {
    KeyMap map;
    map.load(control);
    // Per thousand: 1% and then 10%. The prefix below contains the figure, which gives each round
    // new counters; shared ones would still hold the first round's increments and fail the second
    // round's check.
    for (int permille : {10, 100}) {
        Keys keys("loss" + std::to_string(permille), 4, map);
        Client client(args, 5000 * 1000);
        Load load(client, keys, {0, 1, 2, 3}, 500);
        const long retrans_before = retransmitted_segments();
        lab.fault("loss " + std::to_string(permille));
        // Processor and wall time both run from here to the end of the drain, so the read-back is
        // not part of the comparison.
        const double cpu_before = cpu_seconds();
        const auto start = Clock::now();
        client.run_for(3s, [&] { load.refill(); });
        drain(client, load);
        const double wall = ms_between(start, Clock::now()) / 1000;
        const double cpu = cpu_seconds() - cpu_before;
        // Read while the loss rules are still in place, before noloss.
        const long dropped = lab.dropped();
        lab.fault("noloss");
        const long retrans = retransmitted_segments() - retrans_before;
        const size_t commands = client.ops.size();
        // This scenario does not set a phase, so each command has the default 0.
        const auto took = latencies(client, 0, [](const Op &) { return true; });
        const double p99 = percentile(took, 0.99);
        const double slowest = percentile(took, 1);
        int failed = 0;
        for (const Op &op : client.ops) {
            failed += op.error != TVK_SUCCESS;
        }
        const Verdict verdict =
            verify(client, client.timeout_ms() * 1.25, [](const Op &) { return true; });
        check(cpu < 0.5 * wall,
              "client CPU " + std::to_string(cpu) + " s in " + std::to_string(wall) + " s");
        // TCP repeats what is lost, so with a timeout of 5 s even 10% loss may slow commands down
        // but must not fail one.
        check(failed == 0, std::to_string(failed) + " commands failed under " +
                               std::to_string(permille / 10.0) + "% loss");
        std::printf(
            "loss %.0f%%: commands %zu, failed %d, p99 %.0f ms, slowest %.0f ms, stores "
            "read back %d, counters %d, CPU %.2f s in %.1f s, packets dropped %ld, TCP "
            "retransmissions %ld\n",
            permille / 10.0, commands, failed, p99, slowest, verdict.sets_checked,
            verdict.counters_checked, cpu, wall, dropped, retrans);
    }
}

// Node 2 silently partitioned, then failed over and a node added by
// rebalance while it is still cut off.
void failover_scenario(const Args &args, Control &control, Lab &lab) {
    KeyMap map;
    map.load(control);
    // No counters here: one whose master changes would start again from its initial value on the
    // new node, and its value would no longer match its increments.
    Keys keys("failover", 0, map);
    Client client(args, 1000 * 1000);
    Load load(client, keys, {0, 1, 2, 3}, 1000);

    client.phase = 0;
    client.run_for(500ms, [&] { load.refill(); });
    lab.fault("partition 2");
    client.run_for(500ms, [&] { load.refill(); });
    // Taken before the command, so a map that arrives quickly is not missed by the wait.
    const auto failed_over = Clock::now();
    control.command("failover 2");
    client.run_until(
        [&] { return count_configs(client, TVK_CONFIGURATION_CHANGED, failed_over) > 0; }, 5s,
        "the map without node 2", [&] { load.refill(); });
    // The master of every key of node 2 is now its replica: fresh keys go by
    // the new map, and no new command goes to node 2.
    map.load(control);
    keys.forget_fresh();
    load.set_nodes({0, 1, 3});
    // Longer than the 1 s timeout, so what was still waiting on node 2 has ended before the next
    // phase.
    client.run_for(std::chrono::milliseconds(1100), [&] { load.refill(); });
    client.phase = 1;  // every command to node 2 has ended by now
    client.run_for(1s, [&] { load.refill(); });
    const auto rebalance = Clock::now();
    control.command("rebalance add 1000");
    client.run_until(
        [&] { return count_configs(client, TVK_CONFIGURATION_CHANGED, rebalance) >= 2; }, 10s,
        "the maps of the rebalance", [&] { load.refill(); });
    // Taken before the map is reloaded. The loop does not run until the next run_for, so each
    // command queued after this point is labelled by the final map; verify() reads back only the
    // stores made after it.
    const auto settled = Clock::now();
    map.load(control);
    keys.forget_fresh();
    // Node 4 came with the rebalance. Keys::kNodes limits only the counters, so fresh() can serve
    // this node as well.
    load.set_nodes({0, 1, 3, 4});
    client.phase = 2;
    client.run_for(1s, [&] { load.refill(); });
    // Node 2 comes back while the load runs on the other nodes, and commands queued during and
    // after this still count in the check that none failed.
    lab.fault("heal 2");
    client.run_for(500ms, [&] { load.refill(); });
    drain(client, load);

    int failed_after = 0, after = 0;
    for (const Op &op : client.ops) {
        if (op.phase >= 1) {
            ++after;
            failed_after += op.error != TVK_SUCCESS;
        }
    }
    check(failed_after == 0, std::to_string(failed_after) + " of " + std::to_string(after) +
                                 " commands failed after the failover");
    // memcached moves no data between nodes, so only stores made on the
    // final map must read back.
    const Verdict verdict = verify(client, client.timeout_ms() * 1.25,
                                   [settled](const Op &op) { return op.queued > settled; });
    std::printf(
        "failover: commands %zu, after the failover %d (failed %d), timed out %d, maps "
        "received %zu, stores read back %d\n",
        client.ops.size(), after, failed_after, verdict.timed_out, client.configs.size(),
        verdict.sets_checked);
}

}  // namespace

int main(int argc, char **argv) {
    Args args;
    // Arguments come in pairs of name and value; a last name without a value is ignored. What is
    // not given stays empty, and an empty scenario is refused below.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        std::string *field = name == "--scenario"  ? &args.scenario
                             : name == "--run"     ? &args.run
                             : name == "--lab"     ? &args.lab
                             : name == "--manager" ? &args.manager
                             : name == "--control" ? &args.control
                                                   : nullptr;
        if (field == nullptr) {
            fatal("unknown argument " + name);
        }
        *field = argv[i + 1];
    }
    const std::map<std::string, void (*)(const Args &, Control &, Lab &)> scenarios = {
        {"partition",
         [](const Args &a, Control &c, Lab &l) { partition_scenario(a, c, l, false); }},
        {"partition-delay",
         [](const Args &a, Control &c, Lab &l) { partition_scenario(a, c, l, true); }},
        {"manager", manager_scenario},
        {"delay", delay_scenario},
        {"loss", loss_scenario},
        {"failover", failover_scenario}};
    // Looked up before the control port is contacted, so a mistyped scenario is reported without a
    // running cluster.
    auto it = scenarios.find(args.scenario);
    if (it == scenarios.end()) {
        fatal("unknown scenario " + args.scenario);
    }
    Control control(args.control);
    Lab lab(args);
    it->second(args, control, lab);
    return failures == 0 ? 0 : 1;
}
