// kv_bench: this library next to libmemcached and to a raw pipelined client
// of our own, all against the same memcached processes that the bench starts
// on loopback.
//
// The raw client is the ceiling: one non-blocking socket per server, a batch
// of requests written in one go, the answers framed in place, no library and
// no callbacks. What this library and libmemcached reach is read against it.
//
//   kv_bench [--runs N] [--no-callgrind]
//       every workload, then the instruction counts (bench/callgrind.sh);
//   kv_bench --count CLIENT WORKLOAD
//       one workload under callgrind: the bench collects instructions only
//       around the measured operations and prints how many there were.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <libmemcached/memcached.h>
#include <tarvik/tarvik.h>
#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_TOGGLE_COLLECT
#endif

#include "util/alloc.h"

#ifndef TARVIK_BENCH_SOURCE_DIR
// run_callgrind looks for callgrind.sh in this directory. With the fallback "." the path is
// relative, so the bench then has to be started from the directory that holds the script.
#define TARVIK_BENCH_SOURCE_DIR "."
#endif

namespace {

// Has to match the key format in Data: the 4 characters of "key:" and 12 digits make 16. Data
// copies exactly this many bytes out of the formatted text, so changing one without the other cuts
// the keys or reads past the digits.
constexpr std::size_t kKeyLength = 16;
constexpr std::size_t kValueLength = 100;
// A multiple of kBatch: measure divides the key space into kKeys / kBatch = 1000 batches and
// starts its runs on their boundaries, so a batch is not cut short where the key space wraps.
constexpr std::size_t kKeys = 100000;
constexpr std::size_t kBatch = 100;
constexpr std::size_t kRoundTrips = 20000;
constexpr int kServerThreads = 4;

// Being noreturn, it lets functions such as make_client end in a call to it without a return
// value, and lets count_mode leave its workload variable unset on that path.
[[noreturn]] void die(const std::string &what) {
    std::fprintf(stderr, "kv_bench: %s\n", what.c_str());
    std::exit(1);
}

// ---------------------------------------------------------------------------
// The server

std::uint16_t free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    std::uint16_t port = 0;
    // The port in the address is still 0 from the value initialization, so bind lets the kernel
    // pick a free one and getsockname reads back which. When a step fails the result stays 0.
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    if (fd >= 0) {
        ::close(fd);
    }
    return port;
}

// Returns a connected, still blocking socket that the caller must close, or -1. Close-on-exec
// keeps the descriptor out of the memcached and strace processes that the bench starts later by
// fork and exec. The raw clients switch their sockets to non-blocking themselves, after the
// connect.
int connect_loopback(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// One memcached on 127.0.0.1 and a port nobody held a moment ago; stopped by
// its pid. A port taken between the probe and memcached's bind makes
// memcached exit, and the next attempt takes another port.
class Memcached {
  public:
    explicit Memcached(int threads) {
        // start leaves pid_ above 0 only when a server accepted a connection, so pid_ is both the
        // loop's success test and, for the destructor, the sign that there is a process to stop.
        for (int attempt = 0; attempt < 5 && pid_ <= 0; ++attempt) {
            start(threads);
        }
        if (pid_ <= 0) {
            die("memcached did not start");
        }
    }
    // Returns only after the process has been reaped, so the port and the memory of one section's
    // servers are given back before a later section starts its own. The wait is repeated when a
    // signal interrupts it.
    ~Memcached() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
        }
    }
    // The object owns a process. A copy would signal and reap the same pid a second time, when the
    // number may already belong to something else.
    Memcached(const Memcached &) = delete;
    Memcached &operator=(const Memcached &) = delete;
    std::uint16_t port() const { return port_; }

  private:
    // Makes one attempt: picks a port, forks memcached on it and probes until it accepts a
    // connection. On success it sets pid_; otherwise the child has been reaped, pid_ stays at -1
    // and the constructor tries again with another port.
    void start(int threads) {
        port_ = free_port();
        // Both texts must live until execv, because the child's argv holds pointers into them
        // rather than copies.
        const std::string port_text = std::to_string(port_);
        const std::string thread_text = std::to_string(threads);
        const pid_t child = ::fork();
        if (child < 0) {
            die("fork failed");
        }
        if (child == 0) {
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, STDOUT_FILENO);
            ::dup2(null, STDERR_FILENO);
            // UDP is off. The item limit of 2 MB is needed by the cases with values of 1048576
            // bytes: key and item header come on top of the value, so such an item does not fit a
            // limit of 1 MB.
            std::vector<const char *> argv = {"/usr/bin/memcached",
                                              "-l",
                                              "127.0.0.1",
                                              "-p",
                                              port_text.c_str(),
                                              "-U",
                                              "0",
                                              "-t",
                                              thread_text.c_str(),
                                              "-m",
                                              "512",
                                              "-c",
                                              "4096",
                                              "-I",
                                              "2m"};
            // memcached refuses to run as root unless a user is named, as happens in containers
            // where the bench itself runs as root.
            if (::geteuid() == 0) {
                argv.insert(argv.end(), {"-u", "root"});
            }
            argv.push_back(nullptr);
            ::execv(argv[0], const_cast<char *const *>(argv.data()));
            ::_exit(127);
        }
        // 200 probes with 10 ms between them give the server about 2 seconds. After that the child
        // is killed and reaped, and the attempt counts as failed.
        for (int i = 0; i < 200; ++i) {
            int status = 0;
            // Asked before the connection probe in each round: if another process took the port,
            // it would accept the probe as well, and the bench would talk to a stranger. WNOHANG
            // keeps the call from blocking while the child still runs, and a child that did exit
            // is reaped here.
            if (::waitpid(child, &status, WNOHANG) == child) {
                return;  // it exited: most likely the port was taken
            }
            const int fd = connect_loopback(port_);
            if (fd >= 0) {
                ::close(fd);
                pid_ = child;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
    }

    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
};

// ---------------------------------------------------------------------------
// Data and workloads

struct Data {
    // The clients keep a reference to this object and raw pointers into its strings, so a Data
    // must outlive the clients built on it and must not change while they exist. One value is
    // shared by all keys.
    std::vector<std::string> keys;
    std::string value;
    explicit Data(std::size_t count, std::size_t value_length = kValueLength)
        : value(value_length, 'v') {
        keys.reserve(count);
        for (std::size_t i = 0; i < count; ++i) {
            // "key:" and 12 digits: the count stays far below 10^12.
            char key[32];
            // The remainder bounds the number to 12 digits, so the text cannot outgrow its buffer.
            // For i = 42 it gives "key:000000000042", 16 characters.
            std::snprintf(key, sizeof key, "key:%012zu", i % 1000000000000);
            keys.emplace_back(key, kKeyLength);
        }
        for (std::size_t i = 0; i < value.size(); ++i) {
            // Fills the value with the alphabet over and over, so byte 26 is 'a' again. The
            // clients check only the length of what they get back, not these bytes.
            value[i] = static_cast<char>('a' + i % 26);
        }
    }
};

enum class Workload { kGet, kSet, kMultiGet, kMultiSet };

const char *workload_name(Workload w) {
    switch (w) {
        case Workload::kGet:
            return "get";
        case Workload::kSet:
            return "set";
        case Workload::kMultiGet:
            return "mget";
        case Workload::kMultiSet:
            return "mset";
    }
    return "?";
}

// A client runs `count` operations of one workload over keys [first,
// first + count) and returns how many succeeded (a get succeeds when it
// finds the full value).
class Client {
  public:
    // The subclasses supply single operations and batches; run turns a workload into calls of
    // them. Going through one loop gives the clients the same keys in the same batch sizes, so
    // that their rates can be compared.
    virtual ~Client() = default;
    virtual const char *name() const = 0;
    virtual std::size_t get_one(std::size_t key) = 0;
    virtual std::size_t set_one(std::size_t key) = 0;
    virtual std::size_t get_batch(std::size_t first, std::size_t count) = 0;
    virtual std::size_t set_batch(std::size_t first, std::size_t count) = 0;

    // Runs `ops` operations starting at key `first` (wrapping over the key
    // space); the result is the number that succeeded.
    std::size_t run(Workload w, std::size_t first, std::size_t ops, std::size_t nkeys) {
        std::size_t ok = 0;
        if (w == Workload::kGet || w == Workload::kSet) {
            // Single operations are strictly one after the other: the next key is not asked for
            // before the previous answer is in. These workloads therefore measure round trips, not
            // throughput.
            for (std::size_t i = 0; i < ops; ++i) {
                const std::size_t key = (first + i) % nkeys;
                ok += w == Workload::kGet ? get_one(key) : set_one(key);
            }
            return ok;
        }
        for (std::size_t done = 0; done < ops;) {
            const std::size_t start = (first + done) % nkeys;
            // A batch also ends where the key space does, so its keys are contiguous and an
            // implementation may pass a pointer to its first entry and a count. With 10,000 keys,
            // first = 9950 and ops = 200, the batches are 50 keys from 9950, 100 from 0 and 50
            // from 100.
            const std::size_t n = std::min({kBatch, ops - done, nkeys - start});
            ok += w == Workload::kMultiGet ? get_batch(start, n) : set_batch(start, n);
            done += n;
        }
        return ok;
    }
};

// ---------------------------------------------------------------------------
// This library: asynchronous, compatibility mode, results through callbacks
// and tvk_wait.

class TarvikClient final : public Client {
  public:
    TarvikClient(const Data &data, const std::vector<std::uint16_t> &ports) : data_(data) {
        std::string list;
        for (std::uint16_t port : ports) {
            list.append(list.empty() ? "" : ";").append("127.0.0.1:").append(std::to_string(port));
        }
        tvk_memcached_options_t options{list.c_str(), nullptr, nullptr};
        const tvk_error_t rc =
            tvk_create_compat(TVK_MEMCACHED_CLUSTER, &options, &instance_, nullptr);
        if (rc != TVK_SUCCESS) {
            die(std::string("tvk_create_compat: ") + tvk_strerror(nullptr, rc));
        }
        tvk_set_get_callback(instance_, on_get);
        tvk_set_store_callback(instance_, on_store);
        // The four arrays get their final size before the loop takes addresses of their elements.
        // Growing gets_ or stores_ afterwards would leave the pointer arrays dangling.
        gets_.resize(data.keys.size());
        stores_.resize(data.keys.size());
        get_ptrs_.resize(data.keys.size());
        store_ptrs_.resize(data.keys.size());
        // The commands are built once, here, and point straight at the strings in data. A measured
        // batch then only passes a range of the pointer arrays, and the cost of preparing commands
        // stays out of the figures.
        for (std::size_t i = 0; i < data.keys.size(); ++i) {
            gets_[i].version = 0;
            gets_[i].v.v0 = {};
            gets_[i].v.v0.key = data.keys[i].data();
            gets_[i].v.v0.nkey = data.keys[i].size();
            stores_[i].version = 0;
            stores_[i].v.v0 = {};
            stores_[i].v.v0.key = data.keys[i].data();
            stores_[i].v.v0.nkey = data.keys[i].size();
            stores_[i].v.v0.bytes = data.value.data();
            stores_[i].v.v0.nbytes = data.value.size();
            stores_[i].v.v0.operation = TVK_SET;
            get_ptrs_[i] = &gets_[i];
            store_ptrs_[i] = &stores_[i];
        }
    }
    ~TarvikClient() override { tvk_destroy(instance_); }
    const char *name() const override { return "tarvik"; }

    // A single operation is a batch of one, so it takes the same path through the library and the
    // callbacks as a large batch.
    std::size_t get_one(std::size_t key) override { return get_batch(key, 1); }
    std::size_t set_one(std::size_t key) override { return set_batch(key, 1); }
    std::size_t get_batch(std::size_t first, std::size_t count) override {
        // The callbacks count into ok_, which therefore starts from 0 for each batch and is read
        // only after tvk_wait. The object itself travels as the cookie. When the library refuses
        // to queue the batch, all of it counts as failed.
        ok_ = 0;
        if (tvk_get(instance_, this, count, &get_ptrs_[first]) != TVK_SUCCESS) {
            return 0;
        }
        tvk_wait(instance_);
        return ok_;
    }
    std::size_t set_batch(std::size_t first, std::size_t count) override {
        ok_ = 0;
        if (tvk_store(instance_, this, count, &store_ptrs_[first]) != TVK_SUCCESS) {
            return 0;
        }
        tvk_wait(instance_);
        return ok_;
    }

  private:
    // Static, because the library takes plain function pointers; the object comes back through the
    // cookie. Casting away const is allowed since get_batch passed a non-const this.
    static void on_get(tvk_t, const void *cookie, tvk_error_t error, const tvk_get_resp_t *resp) {
        auto *self = static_cast<TarvikClient *>(const_cast<void *>(cookie));
        // The response is looked at only after the error code says success, thanks to the short
        // circuit. A value of the wrong length counts as a failure, as in the other clients.
        self->ok_ += error == TVK_SUCCESS && resp->v.v0.nbytes == self->data_.value.size();
    }
    static void on_store(tvk_t, const void *cookie, tvk_storage_t, tvk_error_t error,
                         const tvk_store_resp_t *) {
        auto *self = static_cast<TarvikClient *>(const_cast<void *>(cookie));
        self->ok_ += error == TVK_SUCCESS;
    }

    const Data &data_;
    tvk_t instance_ = nullptr;
    std::vector<tvk_get_cmd_t> gets_;
    std::vector<tvk_store_cmd_t> stores_;
    std::vector<const tvk_get_cmd_t *> get_ptrs_;
    std::vector<const tvk_store_cmd_t *> store_ptrs_;
    std::size_t ok_ = 0;
};

// ---------------------------------------------------------------------------
// libmemcached: binary protocol, TCP_NODELAY, ketama over several servers.
// Round trips use memcached_get and memcached_set as an application would.
// Pipelined sets use a second handle with buffered requests, flushed per
// batch: the sets go out together and the server answers each of them, as it
// does for the other two clients. libmemcached reads those answers before the
// answer of the get of the batch's last key that follows, so that get returns
// once the whole batch is stored and acknowledged.

class LibmemcachedClient final : public Client {
  public:
    // Makes two handles with their own settings: memc_ for single operations and multi-gets,
    // buffered_ for the batched sets. Without the split, request buffering would also apply to the
    // round trips. The key pointers and lengths are laid out as the parallel arrays that
    // memcached_mget expects.
    LibmemcachedClient(const Data &data, const std::vector<std::uint16_t> &ports) : data_(data) {
        memc_ = make(ports, false);
        buffered_ = make(ports, true);
        for (const std::string &key : data.keys) {
            key_ptrs_.push_back(key.data());
            key_lengths_.push_back(key.size());
        }
        memcached_result_create(memc_, &result_);
    }
    ~LibmemcachedClient() override {
        // The result structure was initialized against memc_, so it is released before that
        // handle.
        memcached_result_free(&result_);
        memcached_free(memc_);
        memcached_free(buffered_);
    }
    const char *name() const override { return "libmemcached"; }

    std::size_t get_one(std::size_t key) override {
        std::size_t length = 0;
        std::uint32_t flags = 0;
        memcached_return_t rc;
        // The returned buffer belongs to the caller and is released with free. On a miss it is
        // null, which free accepts.
        char *value = memcached_get(memc_, key_ptrs_[key], key_lengths_[key], &length, &flags, &rc);
        const bool ok = value != nullptr && rc == MEMCACHED_SUCCESS && length == data_.value.size();
        std::free(value);
        return ok;
    }
    std::size_t set_one(std::size_t key) override {
        return memcached_set(memc_, key_ptrs_[key], key_lengths_[key], data_.value.data(),
                             data_.value.size(), 0, 0) == MEMCACHED_SUCCESS;
    }
    std::size_t get_batch(std::size_t first, std::size_t count) override {
        if (memcached_mget(memc_, &key_ptrs_[first], &key_lengths_[first], count) !=
            MEMCACHED_SUCCESS) {
            return 0;
        }
        std::size_t ok = 0;
        memcached_return_t rc;
        // Fetches until null comes back, even after a failed entry, so that no answer of this
        // multi-get is left over for the next one. Missing keys give no result and simply do not
        // raise the count.
        while (memcached_fetch_result(memc_, &result_, &rc) != nullptr) {
            ok +=
                rc == MEMCACHED_SUCCESS && memcached_result_length(&result_) == data_.value.size();
        }
        return ok;
    }
    std::size_t set_batch(std::size_t first, std::size_t count) override {
        std::size_t ok = 0;
        // Needs count to be at least 1, because the confirming get below takes key first + count -
        // 1. The loops that call this form batches only while keys remain, so they do not pass 0.
        for (std::size_t i = first; i < first + count; ++i) {
            const memcached_return_t rc =
                memcached_set(buffered_, key_ptrs_[i], key_lengths_[i], data_.value.data(),
                              data_.value.size(), 0, 0);
            // MEMCACHED_BUFFERED only says that the request was queued. It counts for now, and the
            // get after the flush decides whether the count stands.
            ok += rc == MEMCACHED_SUCCESS || rc == MEMCACHED_BUFFERED;
        }
        memcached_flush_buffers(buffered_);
        // Wait for the batch: a server answers a connection's requests in
        // order, so the get's answer comes after every set's.
        const std::size_t last = first + count - 1;
        std::size_t length = 0;
        std::uint32_t flags = 0;
        memcached_return_t rc;
        char *value =
            memcached_get(buffered_, key_ptrs_[last], key_lengths_[last], &length, &flags, &rc);
        // When the last key cannot be read back at its full length, the whole batch is reported as
        // failed instead of trusting the queued results.
        if (value == nullptr || length != data_.value.size()) {
            ok = 0;
        }
        std::free(value);
        return ok;
    }

  private:
    static memcached_st *make(const std::vector<std::uint16_t> &ports, bool buffered) {
        // The caller owns the handle and frees it. Ketama is switched on only for several servers,
        // since with one there is nothing to distribute.
        memcached_st *memc = memcached_create(nullptr);
        memcached_behavior_set(memc, MEMCACHED_BEHAVIOR_BINARY_PROTOCOL, 1);
        memcached_behavior_set(memc, MEMCACHED_BEHAVIOR_TCP_NODELAY, 1);
        if (ports.size() > 1) {
            memcached_behavior_set(memc, MEMCACHED_BEHAVIOR_KETAMA, 1);
        }
        if (buffered) {
            memcached_behavior_set(memc, MEMCACHED_BEHAVIOR_BUFFER_REQUESTS, 1);
        }
        for (std::uint16_t port : ports) {
            if (memcached_server_add(memc, "127.0.0.1", port) != MEMCACHED_SUCCESS) {
                die("memcached_server_add failed");
            }
        }
        return memc;
    }

    const Data &data_;
    memcached_st *memc_ = nullptr;
    memcached_st *buffered_ = nullptr;
    memcached_result_st result_{};
    std::vector<const char *> key_ptrs_;
    std::vector<std::size_t> key_lengths_;
};

// ---------------------------------------------------------------------------
// The raw pipelined client: binary protocol written and framed by hand.

constexpr std::uint8_t kGet = 0x00;
constexpr std::uint8_t kSet = 0x01;
// A quiet get is answered only on a hit. Misses are silent, so a client cannot tell from the
// number of answers when a batch is over.
constexpr std::uint8_t kGetQ = 0x09;
// A quiet set is the reverse: silent on success, answered on an error.
constexpr std::uint8_t kSetQ = 0x11;
// The NOOP is answered in any case, and in its place in the order of requests. Sent after quiet
// requests, its answer proves that nothing more will come for them.
constexpr std::uint8_t kNoop = 0x0a;

// Each connection has a queue of outgoing bytes, a buffer of received ones and a count of answers
// due. The operations fill the queues and set the counts, then exchange does the sending and
// receiving and returns when both are down to zero. The next operation relies on finding them that
// way.
class RawClient final : public Client {
  public:
    RawClient(const Data &data, const std::vector<std::uint16_t> &ports) : data_(data) {
        for (std::uint16_t port : ports) {
            Connection c;
            c.fd = connect_loopback(port);
            if (c.fd < 0) {
                die("raw client cannot connect");
            }
            // Without TCP_NODELAY the kernel may hold back a small request until earlier data is
            // acknowledged, which would distort the round trips. The non-blocking flag is set only
            // now so that the connect itself could wait.
            const int one = 1;
            ::setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            ::fcntl(c.fd, F_SETFL, ::fcntl(c.fd, F_GETFL) | O_NONBLOCK);
            c.out.reserve(64 * 1024);
            // Large enough for a batch with room to spare: 100 get answers of 24 header bytes, 4
            // bytes of extras and a 100-byte value are 12,800 bytes. This buffer does not grow.
            c.in.resize(1024 * 1024);
            // Moving is fine because Connection has no destructor that closes fd. The client's own
            // destructor closes each socket once.
            connections_.push_back(std::move(c));
        }
        // Any spread does for a ceiling; FNV-1a keeps it cheap and even.
        for (const std::string &key : data.keys) {
            // The 32-bit product is meant to wrap around. The cast to unsigned char keeps a byte
            // of 0x80 or more from being sign-extended into the upper bits.
            std::uint32_t h = 2166136261u;
            for (char ch : key) {
                h = (h ^ static_cast<unsigned char>(ch)) * 16777619u;
            }
            // The owner is worked out once per key, so no hashing takes place inside the measured
            // operations.
            owner_.push_back(static_cast<std::uint16_t>(h % connections_.size()));
        }
    }
    ~RawClient() override {
        for (Connection &c : connections_) {
            ::close(c.fd);
        }
    }
    const char *name() const override { return "raw"; }

    std::size_t get_one(std::size_t key) override {
        Connection &c = connections_[owner_[key]];
        // A plain get is answered on a miss too, so exactly one answer is due and no NOOP is
        // needed.
        put_request(c, kGet, key, false);
        c.expect = 1;
        return exchange();
    }
    std::size_t set_one(std::size_t key) override {
        Connection &c = connections_[owner_[key]];
        put_request(c, kSet, key, true);
        c.expect = 1;
        return exchange();
    }
    std::size_t get_batch(std::size_t first, std::size_t count) override {
        for (std::size_t i = first; i < first + count; ++i) {
            put_request(connections_[owner_[i]], kGetQ, i, false);
        }
        for (Connection &c : connections_) {
            // Queued bytes mark the connections that got a share of this batch, since exchange
            // left the queues empty. The others get no NOOP and no answer due, and are skipped. If
            // 3 of 100 keys are missing on one server, 97 hits and the NOOP's answer come back,
            // and the result is 97.
            if (!c.out.empty()) {
                put_noop(c);
                c.expect = 1;  // the NOOP's answer closes the batch
            }
        }
        return exchange();
    }
    std::size_t set_batch(std::size_t first, std::size_t count) override {
        for (std::size_t i = first; i < first + count; ++i) {
            Connection &c = connections_[owner_[i]];
            put_request(c, kSet, i, true);
            // Plain sets are answered one by one, so each connection expects as many answers as it
            // received keys and the batch needs no NOOP.
            ++c.expect;
        }
        return exchange();
    }

  private:
    struct Connection {
        int fd = -1;
        std::vector<char> out;
        // Bytes of out already handed to the kernel. A partial send moves only this mark; out is
        // cleared when the mark reaches its end.
        std::size_t sent = 0;
        std::vector<char> in;
        // The bytes from in_begin up to in_end are received but not yet framed. They may end in
        // the middle of an answer.
        std::size_t in_begin = 0;
        std::size_t in_end = 0;
        std::size_t expect = 0;  // answers (or the closing NOOP) still due
    };

    static void put_header(std::vector<char> &out, std::uint8_t opcode, std::size_t nkey,
                           std::size_t extlen, std::size_t nvalue) {
        // Binary-protocol header of 24 bytes; the fields not set here stay zero. Lengths go out in
        // network byte order. A set with a 16-byte key, 8 bytes of extras and a 100-byte value has
        // a body of 124, so bytes 8 to 11 are 00 00 00 7c.
        char header[24] = {};
        header[0] = static_cast<char>(0x80);
        header[1] = static_cast<char>(opcode);
        header[2] = static_cast<char>(nkey >> 8);
        header[3] = static_cast<char>(nkey);
        header[4] = static_cast<char>(extlen);
        const std::uint32_t body = htonl(static_cast<std::uint32_t>(nkey + extlen + nvalue));
        std::memcpy(header + 8, &body, 4);
        out.insert(out.end(), header, header + sizeof header);
    }
    void put_request(Connection &c, std::uint8_t opcode, std::size_t key, bool with_value) {
        const std::string &k = data_.keys[key];
        if (with_value) {
            put_header(c.out, opcode, k.size(), 8, data_.value.size());
            // A set carries 4 bytes of flags and 4 of expiry time as extras. Zero in both means no
            // flags and no expiry, so stored keys do not time out during the bench.
            const char extras[8] = {};
            c.out.insert(c.out.end(), extras, extras + sizeof extras);
        } else {
            put_header(c.out, opcode, k.size(), 0, 0);
        }
        c.out.insert(c.out.end(), k.begin(), k.end());
        if (with_value) {
            c.out.insert(c.out.end(), data_.value.begin(), data_.value.end());
        }
    }
    static void put_noop(Connection &c) { put_header(c.out, kNoop, 0, 0, 0); }

    // Frames every complete answer in `c.in`; returns the successes.
    static std::size_t consume(Connection &c) {
        std::size_t ok = 0;
        // An answer is taken only when its header and its whole body are there; otherwise the
        // bytes stay for the next receive. Stopping at expect = 0 means that nothing beyond the
        // current batch is framed.
        while (c.expect > 0 && c.in_end - c.in_begin >= 24) {
            const unsigned char *h = reinterpret_cast<unsigned char *>(&c.in[c.in_begin]);
            std::uint32_t body;
            // Copied rather than read through a pointer, because an answer can start at any offset
            // and the length field may not be aligned for a 32-bit load.
            std::memcpy(&body, h + 8, 4);
            body = ntohl(body);
            if (c.in_end - c.in_begin < 24 + body) {
                break;
            }
            const std::uint16_t status = static_cast<std::uint16_t>(h[6] << 8 | h[7]);
            const std::uint8_t opcode = h[1];
            if (opcode == kNoop) {
                // Closes a batch of quiet gets, however many of them were hits.
                c.expect = 0;
            } else {
                ok += status == 0;
                // A quiet hit adds to the successes but not to the countdown, since only the NOOP
                // ends its batch. Plain gets and sets count down one by one.
                if (opcode != kGetQ) {
                    --c.expect;
                }
            }
            c.in_begin += 24 + body;
        }
        // Keeps at least 64 KiB free behind in_end while the unread rest is small. The room must
        // not run out: a receive into zero bytes returns 0, which exchange takes for a closed
        // connection.
        if (c.in_begin == c.in_end) {
            c.in_begin = c.in_end = 0;
        } else if (c.in.size() - c.in_end < 64 * 1024) {
            std::memmove(c.in.data(), c.in.data() + c.in_begin, c.in_end - c.in_begin);
            c.in_end -= c.in_begin;
            c.in_begin = 0;
        }
        return ok;
    }

    // Writes every queued request and reads until every connection has its
    // answers.
    std::size_t exchange() {
        std::size_t ok = 0;
        // One entry per connection that still waits for something, so this client handles at most
        // 8 servers. The bench gives it 1 or 4.
        pollfd fds[8];
        for (;;) {
            std::size_t nfds = 0;
            bool busy = false;
            // Sending and receiving are tried straight away, and poll is called only when
            // something is still open after the pass. Both happen in the same pass so that answers
            // are drained while requests are still being written, and a full socket buffer on one
            // side cannot stall the exchange.
            for (Connection &c : connections_) {
                if (c.sent < c.out.size()) {
                    const ssize_t n =
                        ::send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
                    if (n > 0) {
                        c.sent += static_cast<std::size_t>(n);
                    } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
                        die("raw send failed");
                    }
                    if (c.sent == c.out.size()) {
                        // Clearing keeps the vector's memory, so later batches of the same size
                        // queue without allocating.
                        c.out.clear();
                        c.sent = 0;
                    }
                }
                if (c.expect > 0) {
                    const ssize_t n =
                        ::recv(c.fd, c.in.data() + c.in_end, c.in.size() - c.in_end, 0);
                    if (n > 0) {
                        c.in_end += static_cast<std::size_t>(n);
                        ok += consume(c);
                    } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
                        die("raw receive failed");
                    }
                }
                if (c.expect > 0 || !c.out.empty()) {
                    busy = true;
                    // Only the events that matter are asked for. A socket is nearly always
                    // writable, so asking for POLLOUT with nothing to send would make poll return
                    // at once and turn the wait into a busy loop.
                    fds[nfds].fd = c.fd;
                    fds[nfds].events = static_cast<short>((c.expect > 0 ? POLLIN : 0) |
                                                          (c.out.empty() ? 0 : POLLOUT));
                    fds[nfds].revents = 0;
                    ++nfds;
                }
            }
            if (!busy) {
                return ok;
            }
            // Five seconds without any event, or a failing poll, ends the bench instead of leaving
            // it hanging.
            if (::poll(fds, nfds, 5000) <= 0) {
                die("raw client: no answer from the server");
            }
        }
    }

    const Data &data_;
    std::vector<Connection> connections_;
    std::vector<std::uint16_t> owner_;
};

// ---------------------------------------------------------------------------
// Measuring

using Clock = std::chrono::steady_clock;

struct Figures {
    double median = 0, min = 0, max = 0;
    double allocs_per_op = -1;  // this library only
    bool ok = true;
};

// Sorts its own copy, so the caller's order is untouched. There must be at least one rate, which
// main ensures by raising the number of runs to 1 or more. An even count takes the mean of the
// middle two: 1, 2, 3, 4 gives 2.5.
Figures summarize(std::vector<double> rates) {
    std::sort(rates.begin(), rates.end());
    Figures f;
    f.min = rates.front();
    f.max = rates.back();
    const std::size_t n = rates.size();
    f.median = n % 2 ? rates[n / 2] : (rates[n / 2 - 1] + rates[n / 2]) / 2;
    return f;
}

// Runs the workload on every client in turn, `runs` rounds, so that a change
// in the machine's load during the bench falls on all of them alike.
std::vector<Figures> measure(std::vector<std::unique_ptr<Client>> &clients, Workload w,
                             std::size_t nkeys, int runs) {
    // Round trips run a fixed 20,000 operations; the batched workloads pass once over the whole
    // key space.
    const std::size_t ops = (w == Workload::kGet || w == Workload::kSet) ? kRoundTrips : nkeys;
    // Warm-up: connections made, buffers grown to their steady size.
    for (auto &client : clients) {
        client->run(w, 0, std::min<std::size_t>(ops, 2000), nkeys);
    }
    std::vector<std::vector<double>> rates(clients.size());
    std::vector<Figures> figures(clients.size());
    std::vector<std::uint64_t> allocations(clients.size(), 0);
    // The factor scatters the starting points. With 100,000 keys there are 1000 batches: run 0
    // starts at key 0, run 1 at batch 7919 % 1000 = 919, key 91,900, and run 2 at batch 838, key
    // 83,800. Runs past the last key wrap to 0.
    for (int r = 0; r < runs; ++r) {
        // Each run starts elsewhere in the key space, on a batch boundary.
        const std::size_t first = (static_cast<std::size_t>(r) * 7919 % (nkeys / kBatch)) * kBatch;
        for (std::size_t c = 0; c < clients.size(); ++c) {
            Client &client = *clients[c];
            // The counter belongs to the process, not to a client. The difference can be put down
            // to this client because the clients run one at a time. The warm-up's allocations came
            // earlier and are not in it.
            const std::uint64_t allocs_before = tvk::mem_allocation_count();
            const auto start = Clock::now();
            const std::size_t ok = client.run(w, first, ops, nkeys);
            const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
            allocations[c] += tvk::mem_allocation_count() - allocs_before;
            // A run with failures still adds its rate, but the figure is marked. The table then
            // prints a warning beside it and main returns 1.
            if (ok != ops) {
                std::fprintf(stderr, "kv_bench: %s %s: %zu of %zu operations succeeded\n",
                             client.name(), workload_name(w), ok, ops);
                figures[c].ok = false;
            }
            rates[c].push_back(static_cast<double>(ops) / seconds);
        }
    }
    for (std::size_t c = 0; c < clients.size(); ++c) {
        const Figures s = summarize(rates[c]);
        // Copied field by field on purpose: summarize returns a fresh Figures whose ok is true,
        // and assigning it whole would wipe out a failure recorded above.
        figures[c].median = s.median;
        figures[c].min = s.min;
        figures[c].max = s.max;
        if (std::strcmp(clients[c]->name(), "tarvik") == 0) {
            figures[c].allocs_per_op =
                static_cast<double>(allocations[c]) / static_cast<double>(ops * runs);
        }
    }
    return figures;
}

struct Row {
    std::string workload;
    std::string key;  // workload name for the instruction table
    std::map<std::string, Figures> by_client;
};

// Picks the unit by size: 1,234,567 becomes "1.23M" and 45,678 becomes "45.7k". Rates below a
// thousand stay in the k form, so 500 is "0.5k".
std::string rate_text(double r) {
    char text[32];
    if (r >= 1e6) {
        std::snprintf(text, sizeof text, "%.2fM", r / 1e6);
    } else {
        std::snprintf(text, sizeof text, "%.1fk", r / 1e3);
    }
    return text;
}

// Instructions per operation from bench/callgrind.sh, keyed "client workload".
std::map<std::string, double> run_callgrind(const char *self) {
    // Hands the script the path of this very program and collects the result lines from its
    // output. If the pipe cannot be opened or no line matches, the map stays empty and the tables
    // show "-" in place of a count.
    std::map<std::string, double> out;
    const std::string command =
        std::string("bash '") + TARVIK_BENCH_SOURCE_DIR + "/callgrind.sh' '" + self + "'";
    std::fprintf(stderr, "kv_bench: counting instructions: %s\n", command.c_str());
    FILE *pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return out;
    }
    char line[256];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
        char client[32], workload[32];
        double value = 0;
        // Takes lines such as "instructions raw get 1500" and skips any other output. The width of
        // 31 leaves room for the terminating zero in the 32-byte arrays.
        if (std::sscanf(line, "instructions %31s %31s %lf", client, workload, &value) == 3) {
            out[std::string(client) + " " + workload] = value;
        }
    }
    ::pclose(pipe);
    return out;
}

void print_table(const std::vector<Row> &rows, const std::map<std::string, double> &instr,
                 int runs) {
    std::printf(
        "\nkv_bench: memcached -t %d on 127.0.0.1, %zu-byte keys, %zu-byte values, batches of "
        "%zu, %d runs per figure (median, min, max)\n\n",
        kServerThreads, kKeyLength, kValueLength, kBatch, runs);
    std::printf("%-32s %-13s %10s %10s %10s %10s %9s %10s %10s\n", "workload", "client", "ops/s",
                "min", "max", "vs libmc", "vs raw", "instr/op", "allocs/op");
    const char *clients[] = {"tarvik", "libmemcached", "raw"};
    for (const Row &row : rows) {
        // May be the end iterator. It is dereferenced only in the branch for "tarvik", which is
        // reached only when that client was found in the row.
        const auto tvk = row.by_client.find("tarvik");
        for (const char *client : clients) {
            const auto it = row.by_client.find(client);
            if (it == row.by_client.end()) {
                continue;
            }
            const Figures &f = it->second;
            std::string vs_memc = "", vs_raw = "", ins = "-", allocs = "-";
            if (std::strcmp(client, "tarvik") == 0) {
                const auto m = row.by_client.find("libmemcached");
                const auto r = row.by_client.find("raw");
                // The two ratios use medians. With 200k here, 100k for libmemcached and 400k for
                // the raw client the columns read "2.00x" and "50%".
                char text[32];
                if (m != row.by_client.end()) {
                    std::snprintf(text, sizeof text, "%.2fx",
                                  tvk->second.median / m->second.median);
                    vs_memc = text;
                }
                if (r != row.by_client.end()) {
                    std::snprintf(text, sizeof text, "%.0f%%",
                                  100.0 * tvk->second.median / r->second.median);
                    vs_raw = text;
                }
                std::snprintf(text, sizeof text, "%.3f", f.allocs_per_op);
                allocs = text;
            }
            // The lookup key has to be built just as run_callgrind stores it: client name, one
            // space, workload name. A count that was not taken leaves the "-".
            const auto i = instr.find(
                std::string(client == std::string("libmemcached") ? "libmemcached" : client) + " " +
                row.key);
            if (i != instr.end()) {
                char text[32];
                std::snprintf(text, sizeof text, "%.0f", i->second);
                ins = text;
            }
            // The workload title is printed for the first client only. The comparison is between
            // pointers, which works because client is itself taken from this array.
            std::printf("%-32s %-13s %10s %10s %10s %10s %9s %10s %10s%s\n",
                        client == clients[0] ? row.workload.c_str() : "", client,
                        rate_text(f.median).c_str(), rate_text(f.min).c_str(),
                        rate_text(f.max).c_str(), vs_memc.c_str(), vs_raw.c_str(), ins.c_str(),
                        allocs.c_str(), f.ok ? "" : "  (FAILED OPERATIONS)");
        }
    }
    std::printf(
        "\nvs libmc: this library's ops/s over libmemcached's; vs raw: over the raw pipelined "
        "client's.\ninstr/op: client instructions per operation under callgrind (user space, "
        "bench/callgrind.sh).\nallocs/op: allocations by this library per operation in the "
        "measured runs.\n");
}

// The process's peak resident set in KiB (VmHWM), or -1.
long peak_rss_kib() {
    FILE *status = std::fopen("/proc/self/status", "r");
    if (status == nullptr) {
        return -1;
    }
    char line[256];
    long kib = -1;
    while (std::fgets(line, sizeof line, status) != nullptr) {
        if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1) {
            break;
        }
    }
    std::fclose(status);
    return kib;
}

// A multi-get of 1,000,000 keys in batches of 100 (the stored keys ten times
// over) must hold no more memory at its end than after its first batches:
// the library's buffers are sized by the batch, not by the total.
struct MemoryCheck {
    // Stays at -1 when the peak could not be read, so that a missing figure is not mistaken for no
    // growth.
    long grown_kib = -1;
    std::uint64_t allocations = 0;
    std::uint64_t batches = 0;
};

MemoryCheck check_memory(const Data &data, const std::vector<std::uint16_t> &ports) {
    constexpr std::size_t kTotal = 1000000;
    TarvikClient client(data, ports);
    // Ten batches bring the library's buffers to their working size before the first reading. The
    // peak only ever rises, so what the long run adds to it is growth beyond that point.
    client.run(Workload::kMultiGet, 0, 10 * kBatch, data.keys.size());
    MemoryCheck check;
    const long before = peak_rss_kib();
    const std::uint64_t allocations = tvk::mem_allocation_count();
    client.run(Workload::kMultiGet, 0, kTotal, data.keys.size());
    check.allocations = tvk::mem_allocation_count() - allocations;
    check.batches = kTotal / kBatch;
    const long after = peak_rss_kib();
    if (before >= 0 && after >= 0) {
        check.grown_kib = after - before;
    }
    return check;
}

std::vector<std::uint16_t> ports_of(const std::vector<std::unique_ptr<Memcached>> &servers) {
    std::vector<std::uint16_t> ports;
    for (const auto &s : servers) {
        ports.push_back(s->port());
    }
    return ports;
}

// The names have to agree with what name() returns and with the lists in main and print_table,
// because the figures are filed and looked up by them.
std::unique_ptr<Client> make_client(const std::string &name, const Data &data,
                                    const std::vector<std::uint16_t> &ports) {
    if (name == "tarvik") {
        return std::make_unique<TarvikClient>(data, ports);
    }
    if (name == "libmemcached") {
        return std::make_unique<LibmemcachedClient>(data, ports);
    }
    if (name == "raw") {
        return std::make_unique<RawClient>(data, ports);
    }
    die("unknown client " + name);
}

// ---------------------------------------------------------------------------
// Batches in flight: a client keeps `depth` batches of `batch` keys
// outstanding and issues the next one as soon as one ends, the way a
// pipelined application does. This library issues it from inside the callback
// that ends a batch; the raw client as soon as it has framed the batch's last
// answer.

enum class DepthOp { kGet, kSet, kSetQuiet };

const char *depth_op_name(DepthOp op) {
    switch (op) {
        case DepthOp::kGet:
            return "get";
        case DepthOp::kSet:
            return "set";
        case DepthOp::kSetQuiet:
            return "setq";
    }
    return "?";
}

struct DepthCase {
    DepthOp op;
    int servers;
    int depth;
    // Batch is in keys and value in bytes. When a run's keys do not fill the last batch, that one
    // is shorter.
    std::size_t batch;
    std::size_t value;
    std::size_t keys;  // per run
};

// Counterpart of Client for several batches at once. A caller asks does first and runs only
// combinations it accepts: run itself does not check them. Quiet and plain stores come from
// separate objects, so the name tells them apart in the table.
class DepthClient {
  public:
    virtual ~DepthClient() = default;
    virtual const char *name() const = 0;
    // Whether this client does `op` at `depth` (libmemcached: one batch at a
    // time only; quiet stores: only the clients that send them).
    virtual bool does(DepthOp op, int depth) const = 0;
    // Runs keys [0, nkeys) as batches of `batch`, `depth` in flight; returns
    // the keys that succeeded.
    virtual std::size_t run(DepthOp op, std::size_t nkeys, std::size_t batch, int depth) = 0;
};

// Keeps depth slots going. A slot stands for one batch in flight and is the cookie of its keys;
// when the last key of the batch has called back, the slot takes the next range of keys. Issuing
// from the callback keeps the pipeline full without returning to run.
class TarvikDepthClient final : public DepthClient {
  public:
    TarvikDepthClient(const Data &data, const std::vector<std::uint16_t> &ports, bool quiet)
        : data_(data), quiet_(quiet) {
        std::string list;
        for (std::uint16_t port : ports) {
            list.append(list.empty() ? "" : ";").append("127.0.0.1:").append(std::to_string(port));
        }
        tvk_memcached_options_t options{list.c_str(), nullptr, nullptr};
        if (tvk_create_compat(TVK_MEMCACHED_CLUSTER, &options, &instance_, nullptr) !=
            TVK_SUCCESS) {
            die("tvk_create_compat failed");
        }
        // The largest cases store values of 1 MiB, so the limit is raised well above that.
        tvk_behavior_set_max_value_size(instance_, 4 * 1024 * 1024);
        // The mode is fixed for the life of the object, which is why does accepts quiet stores on
        // a quiet client only, and plain operations on the other kind only.
        tvk_behavior_set_batched_quiet_stores(instance_, quiet ? 1 : 0);
        tvk_set_get_callback(instance_, on_get);
        tvk_set_store_callback(instance_, on_store);
        gets_.resize(data.keys.size());
        stores_.resize(data.keys.size());
        get_ptrs_.resize(data.keys.size());
        store_ptrs_.resize(data.keys.size());
        for (std::size_t i = 0; i < data.keys.size(); ++i) {
            gets_[i] = {};
            gets_[i].v.v0.key = data.keys[i].data();
            gets_[i].v.v0.nkey = data.keys[i].size();
            stores_[i] = {};
            stores_[i].v.v0.key = data.keys[i].data();
            stores_[i].v.v0.nkey = data.keys[i].size();
            stores_[i].v.v0.bytes = data.value.data();
            stores_[i].v.v0.nbytes = data.value.size();
            stores_[i].v.v0.operation = TVK_SET;
            get_ptrs_[i] = &gets_[i];
            store_ptrs_[i] = &stores_[i];
        }
    }
    ~TarvikDepthClient() override { tvk_destroy(instance_); }
    const char *name() const override { return quiet_ ? "tarvik-quiet" : "tarvik"; }
    bool does(DepthOp op, int) const override { return (op == DepthOp::kSetQuiet) == quiet_; }

    std::size_t run(DepthOp op, std::size_t nkeys, std::size_t batch, int depth) override {
        op_ = op;
        // Limited to the prepared commands, because issue indexes the pointer arrays up to this
        // number.
        nkeys_ = std::min(nkeys, data_.keys.size());
        batch_ = batch;
        next_ = 0;
        ok_ = 0;
        // Filled before the first batch goes out. The addresses of the slots are handed to the
        // library as cookies, so this vector must not be resized until tvk_wait has returned.
        slots_.assign(static_cast<std::size_t>(depth), Slot{this, 0});
        // Starts one batch per slot. With 1000 keys, batches of 100 and a depth of 16, ten slots
        // get work and six find nothing left and stay idle.
        for (Slot &slot : slots_) {
            issue(&slot);
        }
        // The run relies on this wait also covering the batches that callbacks queue while it is
        // going on; ok_ is complete only then.
        tvk_wait(instance_);
        return ok_;
    }

  private:
    struct Slot {
        TarvikDepthClient *self;
        std::size_t remaining;
    };

    void issue(Slot *slot) {
        // No keys left: the slot is not issued again, and the run ends when the other slots have
        // come to the same point.
        if (next_ >= nkeys_) {
            return;
        }
        const std::size_t n = std::min(batch_, nkeys_ - next_);
        // Set before the batch is queued, since ended counts it down once per key. The batch can
        // be shorter than batch_ at the end of the keys, so the real size is stored.
        slot->remaining = n;
        const tvk_error_t rc = op_ == DepthOp::kGet
                                   ? tvk_get(instance_, slot, n, &get_ptrs_[next_])
                                   : tvk_store(instance_, slot, n, &store_ptrs_[next_]);
        if (rc != TVK_SUCCESS) {
            die(std::string("queueing a batch: ") + tvk_strerror(instance_, rc));
        }
        next_ += n;
    }
    // Runs once per key, failed ones included; otherwise the count would never reach 0 and the
    // slot would stop early. A batch of 3 goes 3, 2, 1, 0, and only the third call issues the
    // next.
    static void ended(const void *cookie, bool ok) {
        auto *slot = static_cast<Slot *>(const_cast<void *>(cookie));
        slot->self->ok_ += ok;
        if (--slot->remaining == 0) {
            slot->self->issue(slot);
        }
    }
    static void on_get(tvk_t, const void *cookie, tvk_error_t error, const tvk_get_resp_t *resp) {
        const auto *slot = static_cast<const Slot *>(cookie);
        ended(cookie, error == TVK_SUCCESS && resp->v.v0.nbytes == slot->self->data_.value.size());
    }
    static void on_store(tvk_t, const void *cookie, tvk_storage_t, tvk_error_t error,
                         const tvk_store_resp_t *) {
        ended(cookie, error == TVK_SUCCESS);
    }

    const Data &data_;
    bool quiet_;
    tvk_t instance_ = nullptr;
    std::vector<tvk_get_cmd_t> gets_;
    std::vector<tvk_store_cmd_t> stores_;
    std::vector<const tvk_get_cmd_t *> get_ptrs_;
    std::vector<const tvk_store_cmd_t *> store_ptrs_;
    std::vector<Slot> slots_;
    DepthOp op_ = DepthOp::kGet;
    std::size_t nkeys_ = 0, batch_ = 0, next_ = 0, ok_ = 0;
};

// libmemcached does one batch at a time: the existing multi-get and buffered
// sets, at any batch and value size.
class LibmemcachedDepthClient final : public DepthClient {
  public:
    LibmemcachedDepthClient(const Data &data, const std::vector<std::uint16_t> &ports)
        : client_(data, ports) {}
    const char *name() const override { return "libmemcached"; }
    bool does(DepthOp op, int depth) const override {
        return depth == 1 && op != DepthOp::kSetQuiet;
    }
    std::size_t run(DepthOp op, std::size_t nkeys, std::size_t batch, int) override {
        std::size_t ok = 0;
        // Goes through the keys without checking them against the data, so nkeys must not exceed
        // the number of keys the client was built with. Each batch is complete before the next
        // starts, which is why only depth 1 is accepted.
        for (std::size_t first = 0; first < nkeys; first += batch) {
            const std::size_t n = std::min(batch, nkeys - first);
            ok += op == DepthOp::kGet ? client_.get_batch(first, n) : client_.set_batch(first, n);
        }
        return ok;
    }

  private:
    LibmemcachedClient client_;
};

// The raw client with batches in flight: per connection, a queue of the
// batches' parts it has sent, in order, since a server answers in order.
class RawDepthClient final : public DepthClient {
  public:
    RawDepthClient(const Data &data, const std::vector<std::uint16_t> &ports, bool quiet)
        : data_(data), quiet_(quiet) {
        for (std::uint16_t port : ports) {
            Connection c;
            c.fd = connect_loopback(port);
            if (c.fd < 0) {
                die("raw client cannot connect");
            }
            const int one = 1;
            ::setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            ::fcntl(c.fd, F_SETFL, ::fcntl(c.fd, F_GETFL) | O_NONBLOCK);
            // A starting size only. receive doubles the buffer when large values need more.
            c.in.resize(4 * 1024 * 1024);
            connections_.push_back(std::move(c));
        }
        for (const std::string &key : data.keys) {
            std::uint32_t h = 2166136261u;
            for (char ch : key) {
                h = (h ^ static_cast<unsigned char>(ch)) * 16777619u;
            }
            // Same spread as in RawClient, again worked out beforehand so that hashing stays
            // outside the measured runs.
            owner_.push_back(static_cast<std::uint16_t>(h % connections_.size()));
        }
    }
    ~RawDepthClient() override {
        for (Connection &c : connections_) {
            ::close(c.fd);
        }
    }
    const char *name() const override { return quiet_ ? "raw-quiet" : "raw"; }
    bool does(DepthOp op, int) const override { return (op == DepthOp::kSetQuiet) == quiet_; }

    std::size_t run(DepthOp op, std::size_t nkeys, std::size_t batch, int depth) override {
        op_ = op;
        nkeys_ = std::min(nkeys, data_.keys.size());
        batch_ = batch;
        next_ = 0;
        ok_ = 0;
        // A slot is busy while open_ is above 0, and the loop below ends when no slot is. Slots
        // that get no batch keep their 0 and do not hold it up.
        open_.assign(static_cast<std::size_t>(depth), 0);
        keys_.assign(open_.size(), 0);
        failed_.assign(open_.size(), 0);
        for (std::size_t b = 0; b < open_.size(); ++b) {
            issue(b);
        }
        std::vector<pollfd> fds(connections_.size());
        while (std::any_of(open_.begin(), open_.end(), [](std::size_t n) { return n > 0; })) {
            for (std::size_t i = 0; i < connections_.size(); ++i) {
                Connection &c = connections_[i];
                // Input is watched on every connection, output only where bytes are waiting;
                // otherwise poll would return at once for an idle writable socket.
                fds[i] = {c.fd, static_cast<short>(POLLIN | (c.sent < c.out.size() ? POLLOUT : 0)),
                          0};
            }
            if (::poll(fds.data(), fds.size(), 5000) <= 0) {
                die("raw client: no progress in 5 s");
            }
            for (std::size_t i = 0; i < connections_.size(); ++i) {
                Connection &c = connections_[i];
                if (fds[i].revents & (POLLERR | POLLHUP)) {
                    die("raw client: connection lost");
                }
                // Writing comes first, which frees queued requests before the answers are handled.
                // Handling them can issue new batches, and those flush on their own.
                if (fds[i].revents & POLLOUT) {
                    flush(c);
                }
                if (fds[i].revents & POLLIN) {
                    receive(c);
                }
            }
        }
        return ok_;
    }

  private:
    // The share of one batch that went to one connection. A batch spread over four servers has up
    // to four parts, and it ends when the last of them does.
    struct Part {
        std::size_t slot;
        std::size_t answers;  // plain answers still due, or 1 for the NOOP
        bool noop;
    };
    struct Connection {
        int fd = -1;
        std::vector<char> out;
        std::size_t sent = 0;
        std::vector<char> in;
        std::size_t in_end = 0;
        std::vector<Part> parts;
        // Index of the oldest part still waiting. Answers arrive in the order of the requests, so
        // the next one on this connection always belongs to this part, and no request identifier
        // is needed.
        std::size_t front = 0;
    };

    static void put_header(std::vector<char> &out, std::uint8_t opcode, std::size_t nkey,
                           std::size_t extlen, std::size_t nvalue) {
        char header[24] = {};
        header[0] = static_cast<char>(0x80);
        header[1] = static_cast<char>(opcode);
        header[2] = static_cast<char>(nkey >> 8);
        header[3] = static_cast<char>(nkey);
        header[4] = static_cast<char>(extlen);
        const std::uint32_t body = htonl(static_cast<std::uint32_t>(nkey + extlen + nvalue));
        std::memcpy(header + 8, &body, 4);
        out.insert(out.end(), header, header + sizeof header);
    }

    // Queues the next range of keys for a slot: it writes the requests into the owners' queues,
    // closes each share with a NOOP where its answers can be silent, records a part per connection
    // used and sends what the sockets take at once.
    void issue(std::size_t slot) {
        if (next_ >= nkeys_) {
            return;
        }
        const std::size_t n = std::min(batch_, nkeys_ - next_);
        open_[slot] = 0;
        std::vector<std::size_t> per(connections_.size(), 0);
        for (std::size_t k = next_; k < next_ + n; ++k) {
            Connection &c = connections_[owner_[k]];
            const std::string &key = data_.keys[k];
            if (op_ == DepthOp::kGet) {
                // A batch of a single key uses the plain get, whose answer ends it by itself. It
                // then needs no NOOP, and the choice below must follow the same test on n.
                put_header(c.out, n == 1 ? kGet : kGetQ, key.size(), 0, 0);
            } else {
                put_header(c.out, op_ == DepthOp::kSetQuiet ? kSetQ : kSet, key.size(), 8,
                           data_.value.size());
                const char extras[8] = {};
                c.out.insert(c.out.end(), extras, extras + sizeof extras);
            }
            c.out.insert(c.out.end(), key.begin(), key.end());
            if (op_ != DepthOp::kGet) {
                c.out.insert(c.out.end(), data_.value.begin(), data_.value.end());
            }
            ++per[owner_[k]];
        }
        for (std::size_t i = 0; i < connections_.size(); ++i) {
            // A connection without keys of this batch gets no part. An empty plain part would wait
            // for zero answers that never arrive to complete it.
            if (per[i] == 0) {
                continue;
            }
            Connection &c = connections_[i];
            const bool noop = op_ == DepthOp::kSetQuiet || (op_ == DepthOp::kGet && n > 1);
            if (noop) {
                put_header(c.out, kNoop, 0, 0, 0);
            }
            // For 100 plain sets split 30, 20, 25 and 25 the parts wait for those numbers of
            // answers. With a NOOP each part waits for just 1. Either way open_ of the slot
            // becomes 4.
            c.parts.push_back(Part{slot, noop ? 1 : per[i], noop});
            ++open_[slot];
            flush(c);
        }
        next_ += n;
        keys_[slot] = n;
        failed_[slot] = 0;
    }

    void flush(Connection &c) {
        while (c.sent < c.out.size()) {
            // The flags are 0 here because main ignores SIGPIPE for the whole process. A peer that
            // closed the connection therefore shows up as an error return and ends in die.
            const ssize_t n = ::send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, 0);
            if (n <= 0) {
                // The socket is full for now. sent remembers the position, and run asks poll for
                // POLLOUT until the rest is out.
                if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                    return;
                }
                die("raw client: send failed");
            }
            c.sent += static_cast<std::size_t>(n);
        }
        c.out.clear();
        c.sent = 0;
    }

    void receive(Connection &c) {
        for (;;) {
            // Makes room before each receive, both for answers longer than the present buffer and
            // because a receive into zero bytes would return 0 and look like a closed connection.
            if (c.in.size() - c.in_end < 64 * 1024) {
                c.in.resize(c.in.size() * 2);
            }
            const ssize_t n = ::recv(c.fd, c.in.data() + c.in_end, c.in.size() - c.in_end, 0);
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                break;
            }
            if (n <= 0) {
                die("raw client: connection closed");
            }
            c.in_end += static_cast<std::size_t>(n);
            // in_end has already moved, so the read is compared with the room left after it. With
            // 3 MiB free, a read of 1 MiB leaves 2 MiB and ends the loop; a read of 2 MiB leaves 1
            // MiB and tries again. Stopping early loses nothing, as poll reports remaining input
            // again.
            if (static_cast<std::size_t>(n) < c.in.size() - c.in_end) {
                break;
            }
        }
        std::size_t at = 0;
        // Frames the complete answers and credits each to the part at the front. Issuing a new
        // batch from inside the loop is possible because issue touches the outgoing bytes and the
        // parts, but not the receive buffer that h points into.
        while (c.in_end - at >= 24 && c.front < c.parts.size()) {
            const unsigned char *h = reinterpret_cast<unsigned char *>(&c.in[at]);
            std::uint32_t body;
            std::memcpy(&body, h + 8, 4);
            body = ntohl(body);
            if (c.in_end - at < 24 + body) {
                break;
            }
            const std::uint16_t status = static_cast<std::uint16_t>(h[6] << 8 | h[7]);
            // A reference into a vector that issue may enlarge. It is not used after that call,
            // and the slot number is passed to it by value.
            Part &part = c.parts[c.front];
            if (h[1] == kNoop) {
                part.answers = 0;
            } else if (part.noop) {
                // A hit of a quiet get, or the error of a quiet set.
                ok_ += op_ == DepthOp::kGet && status == 0;
                failed_[part.slot] += op_ == DepthOp::kSetQuiet;
            } else {
                // Plain gets and sets are answered whether they succeed or not, so each answer
                // counts down and only status 0 counts as a success.
                ok_ += status == 0;
                --part.answers;
            }
            at += 24 + body;
            if (part.answers == 0) {
                ++c.front;
                // Parts of one batch can end in any order across connections. Only the last one
                // gives the slot its next batch; with 100 quiet sets and 2 error answers, 98
                // successes are added at that moment.
                if (--open_[part.slot] == 0) {
                    if (op_ == DepthOp::kSetQuiet) {
                        // Every quiet set without an error answer succeeded.
                        ok_ += keys_[part.slot] - failed_[part.slot];
                    }
                    issue(part.slot);
                }
            }
        }
        // Moves the incomplete answer at the end to the front, where the next receive continues
        // it. The two ranges can overlap, hence memmove.
        std::memmove(c.in.data(), c.in.data() + at, c.in_end - at);
        c.in_end -= at;
        // Finished parts stay in the vector until it has no open ones left, then all are dropped
        // together. That is cheaper than erasing from the front for each part.
        if (c.front == c.parts.size()) {
            c.parts.clear();
            c.front = 0;
        }
    }

    const Data &data_;
    bool quiet_;
    std::vector<Connection> connections_;
    std::vector<std::uint16_t> owner_;
    std::vector<std::size_t> open_;  // per slot: parts not yet ended
    // Per slot: the keys of its batch, and the quiet sets answered with an
    // error.
    std::vector<std::size_t> keys_, failed_;
    DepthOp op_ = DepthOp::kGet;
    std::size_t nkeys_ = 0, batch_ = 0, next_ = 0, ok_ = 0;
};

struct DepthFigures {
    double keys_per_s = 0;
    double cpu_us_per_key = 0;
    bool ran = false;
    bool ok = true;
};

double cpu_seconds() {
    // User and system time of all threads of this process. The memcached servers are separate
    // processes and are not part of it, so the figure is the client's cost alone.
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Keys per run for a value size: about 10 MB of values, at most 100,000 keys.
std::size_t depth_keys(std::size_t value, bool quick) {
    // Ten million divided by the value size, kept between 200 and 100,000: 100 bytes gives 100,000
    // keys, 4096 gives 2441, and 65536 would give 152 and is raised to 200. The quick run starts
    // from four million and stops at 30,000 keys.
    const std::size_t keys =
        std::clamp<std::size_t>((quick ? 4u : 10u) * 1000000 / value, 200, quick ? 30000 : 100000);
    return keys;
}

// Three series that vary one thing at a time: depth on 1 and 4 servers, then batch size, then
// value size. That makes 16 + 10 + 8 = 34 cases. The quick run keeps depths 1 and 16 and the
// largest value, 8 + 2 = 10 cases.
std::vector<DepthCase> depth_cases(bool quick) {
    std::vector<DepthCase> cases;
    const DepthOp ops[] = {DepthOp::kGet, DepthOp::kSet};
    for (DepthOp op : ops) {
        for (int servers : {1, 4}) {
            for (int depth : {1, 4, 16, 64}) {
                if (quick && depth != 1 && depth != 16) {
                    continue;
                }
                cases.push_back({op, servers, depth, 100, 100, depth_keys(100, quick)});
            }
        }
    }
    if (!quick) {
        for (DepthOp op : ops) {
            for (std::size_t batch : {1, 10, 100, 1000, 10000}) {
                // Batches of a single key get fewer keys, because there a request and its answer
                // are paid for by one key alone.
                cases.push_back({op, 1, 4, batch, 100, batch == 1 ? std::size_t{20000} : 100000});
            }
        }
    }
    for (DepthOp op : ops) {
        for (std::size_t value : {100, 4096, 65536, 1048576}) {
            if (quick && value != 1048576) {
                continue;
            }
            cases.push_back({op, 1, 4, 10, value, depth_keys(value, quick)});
        }
    }
    return cases;
}

// How many system calls `work` makes, counted by strace attached to this
// process for its duration; -1 when strace is missing or cannot attach.
long count_syscalls(const std::function<void()> &work) {
    if (::access("/usr/bin/strace", X_OK) != 0) {
        return -1;
    }
    // A writable array, since mkstemp replaces the X characters in place. The descriptor is closed
    // again because strace opens the file by its name; the file is removed at the end.
    char out[] = "/tmp/kv_bench_strace.XXXXXX";
    const int fd = ::mkstemp(out);
    if (fd < 0) {
        return -1;
    }
    ::close(fd);
    const std::string self = std::to_string(::getpid());
    const pid_t tracer = ::fork();
    if (tracer == 0) {
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, STDERR_FILENO);
        ::execl("/usr/bin/strace", "strace", "-c", "-o", out, "-p", self.c_str(),
                static_cast<char *>(nullptr));
        ::_exit(127);
    }
    // Stays at -1 until the work has run. The 0 set after it only marks that there is a report to
    // read, and the number from the report then replaces it.
    long calls = -1;
    // Attached once the kernel names a tracer for this process.
    for (int i = 0; i < 500; ++i) {
        // The child attaches at its own pace, so the status is read up to 500 times, 10 ms apart,
        // about 5 seconds. Starting the work before that would leave its first calls uncounted. If
        // the tracer never appears, the work is not run at all.
        FILE *status = std::fopen("/proc/self/status", "r");
        char line[256];
        int traced = 0;
        while (status != nullptr && std::fgets(line, sizeof line, status) != nullptr) {
            if (std::sscanf(line, "TracerPid: %d", &traced) == 1) {
                break;
            }
        }
        if (status != nullptr) {
            std::fclose(status);
        }
        if (traced != 0) {
            work();
            calls = 0;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(tracer, SIGINT);
    ::waitpid(tracer, nullptr, 0);
    // SIGINT makes strace detach and write its summary, and the wait above lasts until it has
    // exited, so the report is complete by now. Going back to -1 covers a report that cannot be
    // opened or has no usable total.
    if (calls == 0) {
        calls = -1;
        FILE *report = std::fopen(out, "r");
        char line[512];
        while (report != nullptr && std::fgets(line, sizeof line, report) != nullptr) {
            double percent = 0, seconds = 0;
            long usecs = 0, count = 0;
            // The summary line holds percent, seconds, microseconds per call and the number of
            // calls. From "100.00 0.001200 6 200 total" the fourth number, 200, is taken.
            if (std::strstr(line, "total") != nullptr &&
                std::sscanf(line, "%lf %lf %ld %ld", &percent, &seconds, &usecs, &count) == 4) {
                calls = count;
            }
        }
        if (report != nullptr) {
            std::fclose(report);
        }
    }
    ::unlink(out);
    return calls;
}

// The table prints the clients in this order. Both kinds of each client are made so that a set
// case is measured with plain and with quiet stores; the quiet ones are skipped for gets.
std::vector<std::unique_ptr<DepthClient>> depth_clients(const Data &data,
                                                        const std::vector<std::uint16_t> &ports) {
    std::vector<std::unique_ptr<DepthClient>> clients;
    clients.push_back(std::make_unique<TarvikDepthClient>(data, ports, false));
    clients.push_back(std::make_unique<TarvikDepthClient>(data, ports, true));
    clients.push_back(std::make_unique<LibmemcachedDepthClient>(data, ports));
    clients.push_back(std::make_unique<RawDepthClient>(data, ports, false));
    clients.push_back(std::make_unique<RawDepthClient>(data, ports, true));
    return clients;
}

// Peak memory of one store call of 100 values of 1 MiB through this library,
// against the bytes of the batch.
void check_large_store_memory(const std::vector<std::uint16_t> &ports) {
    constexpr std::size_t kLarge = 1048576;
    // The 100 keys share one value of 1 MiB, so the batch's 100 MiB do not exist in the process
    // beforehand. What the store call adds is therefore memory taken while sending, not the test
    // data.
    const Data data(100, kLarge);
    TarvikDepthClient client(data, ports, false);
    // One small batch first, so that the connection and the first buffers are not charged to the
    // large call.
    client.run(DepthOp::kSet, 10, 10, 1);
    // Writing 5 to clear_refs resets the peak (VmHWM) to the current set.
    if (FILE *clear = std::fopen("/proc/self/clear_refs", "w")) {
        std::fputs("5", clear);
        std::fclose(clear);
    }
    const long before = peak_rss_kib();
    // Batch size, key count and depth make this exactly one store call. A rise of 51,200 KiB would
    // print as 50.0 MiB and 0.50x.
    const std::size_t ok = client.run(DepthOp::kSet, 100, 100, 1);
    const long after = peak_rss_kib();
    std::printf(
        "memory: one store call of 100 values of 1 MiB (%zu stored) raised the peak resident set "
        "by %.1f MiB, %.2fx the %.1f MiB of the batch\n",
        ok, static_cast<double>(after - before) / 1024.0,
        static_cast<double>(after - before) * 1024.0 / (100.0 * kLarge), 100.0 * kLarge / 1048576);
}

// The table of batches in flight; returns false when a client lost keys.
bool run_depth_table(bool quick, int runs) {
    // Both sets of servers live for the whole function and are shared by the cases. Key names
    // repeat from case to case, so a later case overwrites what an earlier one stored.
    std::vector<std::unique_ptr<Memcached>> one, four;
    one.push_back(std::make_unique<Memcached>(kServerThreads));
    for (int i = 0; i < 4; ++i) {
        four.push_back(std::make_unique<Memcached>(kServerThreads));
    }
    check_large_store_memory(ports_of(one));
    std::printf(
        "\nbatches in flight: keys/s median of %d runs, MB/s of values, client CPU (user + "
        "system, getrusage) per key; vs raw: this library over the raw client sending the same "
        "packets (tarvik-quiet over raw-quiet)\n\n",
        runs);
    std::printf("%-4s %3s %5s %6s %8s  %-13s %10s %9s %11s %8s %9s\n", "op", "srv", "depth",
                "batch", "value", "client", "keys/s", "MB/s", "cpu us/key", "vs raw", "vs libmc");
    bool all_ok = true;
    for (const DepthCase &dc : depth_cases(quick)) {
        const std::vector<std::uint16_t> ports = ports_of(dc.servers == 1 ? one : four);
        const Data data(dc.keys, dc.value);
        auto clients = depth_clients(data, ports);
        std::map<std::string, DepthFigures> figures;
        for (auto &client : clients) {
            // A set case means quiet stores for the clients whose name says so and plain ones for
            // the rest. They then appear as separate lines under the same case.
            const DepthOp op = dc.op == DepthOp::kSet && std::strstr(client->name(), "quiet")
                                   ? DepthOp::kSetQuiet
                                   : dc.op;
            if (!client->does(op, dc.depth)) {
                continue;
            }
            // Needed for each case and client: the keys may be left over from a case with another
            // value size, which would fail the length check, or lie on the servers that another
            // client's distribution chose. Depth 16 only makes this faster where the client can do
            // it.
            if (op == DepthOp::kGet) {
                // Stored through the client's own distribution.
                client->run(DepthOp::kSet, dc.keys, 100, client->does(DepthOp::kSet, 16) ? 16 : 1);
            }
            client->run(op, std::min(dc.keys, 10 * dc.batch), dc.batch, dc.depth);
            std::vector<double> rates;
            // Filed under the client's name, which is different for each of the five. The
            // reference stays valid because inserting into a map does not move its other entries.
            DepthFigures &f = figures[client->name()];
            f.ran = true;
            // CPU time is taken once around all runs and divided by the keys of all of them, while
            // the rate is the median of single runs. The clock of getrusage is too coarse for a
            // short run.
            const double cpu_before = cpu_seconds();
            for (int r = 0; r < runs; ++r) {
                const auto start = Clock::now();
                const std::size_t ok = client->run(op, dc.keys, dc.batch, dc.depth);
                const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
                rates.push_back(static_cast<double>(dc.keys) / seconds);
                if (ok != dc.keys) {
                    std::fprintf(stderr, "kv_bench: %s %s: %zu of %zu keys succeeded\n",
                                 client->name(), depth_op_name(op), ok, dc.keys);
                    f.ok = false;
                    all_ok = false;
                }
            }
            f.cpu_us_per_key = (cpu_seconds() - cpu_before) * 1e6 /
                               static_cast<double>(dc.keys * static_cast<std::size_t>(runs));
            f.keys_per_s = summarize(rates).median;
        }
        bool first = true;
        for (auto &client : clients) {
            const auto it = figures.find(client->name());
            if (it == figures.end()) {
                continue;
            }
            const DepthFigures &f = it->second;
            std::string vs_raw, vs_libmc;
            const std::string name = client->name();
            if (name.rfind("tarvik", 0) == 0) {
                // The comparison is with the raw client that sends the same kind of request, quiet
                // against quiet. libmemcached has figures only at depth 1, so its column is empty
                // at the greater depths.
                const auto raw = figures.find(name == "tarvik" ? "raw" : "raw-quiet");
                const auto memc = figures.find("libmemcached");
                char text[32];
                if (raw != figures.end()) {
                    std::snprintf(text, sizeof text, "%.0f%%",
                                  100.0 * f.keys_per_s / raw->second.keys_per_s);
                    vs_raw = text;
                }
                if (memc != figures.end()) {
                    std::snprintf(text, sizeof text, "%.2fx",
                                  f.keys_per_s / memc->second.keys_per_s);
                    vs_libmc = text;
                }
            }
            std::printf("%-4s %3d %5d %6zu %8zu  %-13s %10s %9.1f %11.3f %8s %9s%s\n",
                        first ? depth_op_name(dc.op) : "", dc.servers, dc.depth, dc.batch, dc.value,
                        name.c_str(), rate_text(f.keys_per_s).c_str(),
                        f.keys_per_s * static_cast<double>(dc.value) / 1e6, f.cpu_us_per_key,
                        vs_raw.c_str(), vs_libmc.c_str(), f.ok ? "" : "  (FAILED KEYS)");
            first = false;
        }
        // Shows each finished case at once. Output into a pipe or file is buffered in blocks and
        // would otherwise appear only much later.
        std::fflush(stdout);
    }
    // System calls per batch, one connection, batches of 100.
    std::printf("\nsystem calls per batch of 100 (strace -c attached for the measured run)\n");
    // These 20,000 keys in batches of 100 are 200 batches, the number the count is divided by
    // below. The three have to change together.
    const Data data(20000, kValueLength);
    const std::vector<std::uint16_t> ports = ports_of(one);
    auto clients = depth_clients(data, ports);
    for (auto &client : clients) {
        for (DepthOp base : {DepthOp::kGet, DepthOp::kSet}) {
            const DepthOp op = base == DepthOp::kSet && std::strstr(client->name(), "quiet")
                                   ? DepthOp::kSetQuiet
                                   : base;
            for (int depth : {1, 16}) {
                if (!client->does(op, depth)) {
                    continue;
                }
                if (op == DepthOp::kGet) {
                    client->run(DepthOp::kSet, 20000, 100, 1);
                }
                const long calls = count_syscalls([&] { client->run(op, 20000, 100, depth); });
                // When no count could be made the line shows -1.0, which no real count can give.
                std::printf("  %-13s %-4s depth %2d: %.1f\n", client->name(), depth_op_name(op),
                            depth, calls < 0 ? -1.0 : static_cast<double>(calls) / 200.0);
            }
        }
    }
    return all_ok;
}

// A workload of batches of 100, 16 in flight, on one server under callgrind.
int count_depth_mode(const std::string &client_name, const std::string &workload) {
    constexpr std::size_t kCountKeys = 10000;
    // A name other than the first two is taken for the quiet set. count_mode passes on only the
    // three names it has checked.
    const DepthOp op = workload == "mget16"   ? DepthOp::kGet
                       : workload == "mset16" ? DepthOp::kSet
                                              : DepthOp::kSetQuiet;
    Memcached server(kServerThreads);
    const Data data(kCountKeys);
    const std::vector<std::uint16_t> ports = {server.port()};
    std::unique_ptr<DepthClient> client;
    const bool quiet = op == DepthOp::kSetQuiet;
    if (client_name == "tarvik") {
        client = std::make_unique<TarvikDepthClient>(data, ports, quiet);
    } else if (client_name == "raw") {
        client = std::make_unique<RawDepthClient>(data, ports, quiet);
    } else {
        die("no client " + client_name + " for " + workload);
    }
    // Gets need stored keys. One server leaves no question of where they are, so any client can
    // store them, and this temporary one is gone again before the measured client starts.
    if (op == DepthOp::kGet) {
        std::make_unique<TarvikDepthClient>(data, ports, false)
            ->run(DepthOp::kSet, kCountKeys, 100, 16);
    }
    client->run(op, 1000, 100, 16);
    // The macro flips collection on and then off, so the two calls must stay paired and callgrind
    // has to start with collection switched off. Where the valgrind header is absent the macro is
    // empty and only the operation count is printed.
    CALLGRIND_TOGGLE_COLLECT;
    const std::size_t ok = client->run(op, kCountKeys, 100, 16);
    CALLGRIND_TOGGLE_COLLECT;
    std::printf("ops %zu ok %zu\n", kCountKeys, ok);
    // A nonzero exit tells the calling script that some operations failed and the instruction
    // count does not describe the workload.
    return ok == kCountKeys ? 0 : 1;
}

// One workload under callgrind: instructions are collected only while the
// measured operations run.
int count_mode(const std::string &client_name, const std::string &workload_text) {
    constexpr std::size_t kCountKeys = 10000;
    constexpr std::size_t kCountRoundTrips = 2000;
    Workload w;
    // Only "mget4" raises this to four, to bring in the distribution over servers. The names
    // ending in 16 leave for count_depth_mode, which starts its own server.
    int nservers = 1;
    if (workload_text == "get") {
        w = Workload::kGet;
    } else if (workload_text == "set") {
        w = Workload::kSet;
    } else if (workload_text == "mget") {
        w = Workload::kMultiGet;
    } else if (workload_text == "mset") {
        w = Workload::kMultiSet;
    } else if (workload_text == "mget4") {
        w = Workload::kMultiGet;
        nservers = 4;
    } else if (workload_text == "mget16" || workload_text == "mset16" ||
               workload_text == "msetq16") {
        return count_depth_mode(client_name, workload_text);
    } else {
        die("unknown workload " + workload_text);
    }
    std::vector<std::unique_ptr<Memcached>> servers;
    for (int i = 0; i < nservers; ++i) {
        servers.push_back(std::make_unique<Memcached>(kServerThreads));
    }
    const Data data(kCountKeys);
    const std::vector<std::uint16_t> ports = ports_of(servers);
    std::unique_ptr<Client> client = make_client(client_name, data, ports);
    // Stored through the client itself, so that every key is where its
    // distribution looks for it.
    client->run(Workload::kMultiSet, 0, kCountKeys, kCountKeys);
    // Fewer operations than in the timed runs, because callgrind slows the program down many times
    // over, and instruction counts hardly vary with the length of a run.
    const std::size_t ops =
        (w == Workload::kGet || w == Workload::kSet) ? kCountRoundTrips : kCountKeys;
    // Connections, buffers and other first-time work are done here, before collection starts, so
    // they do not raise the count per operation.
    client->run(w, 0, std::min<std::size_t>(ops, 1000), kCountKeys);
    CALLGRIND_TOGGLE_COLLECT;
    const std::size_t ok = client->run(w, 0, ops, kCountKeys);
    CALLGRIND_TOGGLE_COLLECT;
    std::printf("ops %zu ok %zu\n", ops, ok);
    return ok == ops ? 0 : 1;
}

}  // namespace

// Parses the options, then runs the sections one after another: the one-server workloads, the
// four-server multi-get, the table of batches in flight and the instruction counts. Tables of the
// first two are printed last, since they include the counts. SIGPIPE is ignored from the start so
// that a lost server is reported as a send error instead of ending the process silently.
int main(int argc, char **argv) {
    ::signal(SIGPIPE, SIG_IGN);
    int runs = 7;
    bool callgrind = true;
    bool quick = false;
    std::vector<std::string> only;  // workloads to run; empty: all
    auto wanted = [&only](const char *workload) {
        return only.empty() || std::find(only.begin(), only.end(), workload) != only.end();
    };
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Leaves at once for the single workload, so options after it are not read. With fewer
        // than two arguments behind it the usage text appears instead.
        if (arg == "--count" && i + 2 < argc) {
            return count_mode(argv[i + 1], argv[i + 2]);
        } else if (arg == "--runs" && i + 1 < argc) {
            // Text that is not a number reads as 0 and is raised to 1, which guarantees that
            // summarize has a rate to work on.
            runs = std::max(1, std::atoi(argv[++i]));
        } else if (arg == "--quick") {
            quick = true;
        } else if (arg == "--no-callgrind") {
            callgrind = false;
        } else if (arg == "--workload" && i + 1 < argc) {
            // Can be given several times. Names are not checked: an unknown one selects none of
            // the named workloads, and the table of batches in flight is still made.
            only.push_back(argv[++i]);
        } else {
            std::fprintf(
                stderr,
                "usage: %s [--quick] [--runs N] [--no-callgrind] [--workload W]... | --count "
                "tarvik|libmemcached|raw W\n  W: get, set, mget, mset, mget4 (and, "
                "for --count, mget16, mset16, msetq16)\n",
                argv[0]);
            return 2;
        }
    }

    // Declared before the clients and servers of the sections below, so it outlives the clients
    // that point into it.
    const Data data(kKeys);
    std::vector<Row> rows;
    const char *clients[] = {"tarvik", "libmemcached", "raw"};
    MemoryCheck memory;
    // "none" is not a workload. It only makes the list non-empty, so wanted turns down whatever
    // was not named with --workload.
    if (quick) {
        // The ~1-minute subset: the in-flight table and the instruction
        // counts.
        only.push_back("none");
    }
    if (!only.empty() && !(wanted("get") || wanted("set") || wanted("mget") || wanted("mset"))) {
        // only the 4-server workload
    } else {
        std::vector<std::unique_ptr<Memcached>> servers;
        servers.push_back(std::make_unique<Memcached>(kServerThreads));
        const std::vector<std::uint16_t> ports = ports_of(servers);
        // Fills the server once for all clients. With a single server each distribution leads to
        // the same place, so it does not matter that the raw client did the storing.
        RawClient(data, ports).run(Workload::kMultiSet, 0, kKeys, kKeys);
        const struct {
            const char *title;
            Workload w;
        } workloads[] = {{"1. get, round trip", Workload::kGet},
                         {"1. set, round trip", Workload::kSet},
                         {"2. multi-get, batches of 100", Workload::kMultiGet},
                         {"3. pipelined set, batches of 100", Workload::kMultiSet}};
        for (const auto &wl : workloads) {
            if (!wanted(workload_name(wl.w))) {
                continue;
            }
            std::fprintf(stderr, "kv_bench: %s\n", wl.title);
            Row row{wl.title, workload_name(wl.w), {}};
            // New clients for each workload, released at the end of the pass, so connections and
            // buffers of one workload do not carry over into the next.
            std::vector<std::unique_ptr<Client>> made;
            for (const char *name : clients) {
                made.push_back(make_client(name, data, ports));
            }
            const std::vector<Figures> figures = measure(made, wl.w, kKeys, runs);
            for (std::size_t c = 0; c < made.size(); ++c) {
                row.by_client[made[c]->name()] = figures[c];
            }
            rows.push_back(row);
        }
        // Runs while this block's server is still up and holds the keys, since the check only
        // reads them.
        if (wanted("mget")) {
            memory = check_memory(data, ports);
        }
    }
    if (wanted("mget4")) {
        std::vector<std::unique_ptr<Memcached>> servers;
        for (int i = 0; i < 4; ++i) {
            servers.push_back(std::make_unique<Memcached>(kServerThreads));
        }
        const std::vector<std::uint16_t> ports = ports_of(servers);
        // The two libraries place keys by their own ketama rings, which need
        // not agree with each other or with the raw client, so each client
        // first stores the keys where it will look for them.
        Row row{"4. multi-get, 4 servers, ketama", "mget4", {}};
        std::fprintf(stderr, "kv_bench: %s\n", row.workload.c_str());
        std::vector<std::unique_ptr<Client>> made;
        for (const char *name : clients) {
            made.push_back(make_client(name, data, ports));
            made.back()->run(Workload::kMultiSet, 0, kKeys, kKeys);
        }
        const std::vector<Figures> figures = measure(made, Workload::kMultiGet, kKeys, runs);
        for (std::size_t c = 0; c < made.size(); ++c) {
            row.by_client[made[c]->name()] = figures[c];
        }
        rows.push_back(row);
    }
    // Half of the chosen runs, but at least 3: the default of 7 gives 3, and 12 gives 6. The table
    // has many cases, and a median of three still drops one outlier.
    const bool depth_ok = run_depth_table(quick, quick ? 3 : std::max(3, runs / 2));
    std::map<std::string, double> instructions;
    // The servers of the sections above have been stopped by now, as their owners went out of
    // scope, so they do not compete with the counting runs.
    if (callgrind) {
        char self[4096];
        // readlink does not add a terminating zero, so one byte is kept back for it and set by
        // hand. On failure the counts are left out and the rest of the report still appears.
        const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
        if (n > 0) {
            self[n] = '\0';
            instructions = run_callgrind(self);
        }
    }
    // Empty after a quick run, or when the names given matched no workload; there would be nothing
    // but a heading to print.
    if (!rows.empty()) {
        print_table(rows, instructions, runs);
    }
    if (!instructions.empty()) {
        // Every count, those of the in-flight workloads included (batches of
        // 100, 16 in flight, per key).
        std::printf("\ninstructions per operation (callgrind):\n");
        for (const auto &[name, value] : instructions) {
            std::printf("  %-28s %10.0f\n", name.c_str(), value);
        }
    }
    // Stays 0 unless the memory check ran. Otherwise it is 1,000,000 / 100 = 10,000, so the
    // division below is never by zero.
    if (memory.batches > 0) {
        std::printf(
            "memory: a multi-get of 1,000,000 keys in %llu batches of %zu through this library "
            "grew the peak resident set by %ld KiB and made %llu allocations (%.2f per batch)\n",
            static_cast<unsigned long long>(memory.batches), kBatch, memory.grown_kib,
            static_cast<unsigned long long>(memory.allocations),
            static_cast<double>(memory.allocations) / static_cast<double>(memory.batches));
    }
    // A figure made of failed operations measures nothing: say so in the
    // exit status too.
    if (!depth_ok) {
        return 1;
    }
    // The failures of the depth table were reported by its return value; these rows keep theirs
    // per client. A single marked figure is enough for exit status 1.
    for (const Row &row : rows) {
        for (const auto &entry : row.by_client) {
            if (!entry.second.ok) {
                return 1;
            }
        }
    }
    return 0;
}
