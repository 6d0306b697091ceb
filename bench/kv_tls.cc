// kv_tls: the same key-value workloads through this library in clear text
// and over TLS, against memcached processes that it starts on loopback (one
// plain, one with -Z and a certificate it makes with `openssl req`).
//
//   kv_tls [--ops N]
//       keys/s of every workload, clear and TLS, then the instructions per
//       key of each, counted by callgrind (when valgrind is installed);
//   kv_tls --count clear|tls WORKLOAD
//       one workload with callgrind collecting only around it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <tarvik/tarvik.h>
#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_TOGGLE_COLLECT
#endif

namespace {

// Must stay a multiple of kBatch: run() takes kBatch consecutive entries of get_ptrs_ starting at
// done % kKeys. With 10000 and 100 the last batch covers 9900 to 9999; an uneven pair would read
// past the end of the vector.
constexpr std::size_t kKeys = 10000;
constexpr std::size_t kValueLength = 100;
constexpr std::size_t kBatch = 100;

[[noreturn]] void die(const std::string &why) {
    std::fprintf(stderr, "kv_tls: %s\n", why.c_str());
    std::exit(1);
}

// Port 0 is left in the zeroed address, so the kernel picks an unused port at bind and getsockname
// reads it back. The socket is closed again before returning, which leaves the number free for
// memcached to bind.
std::uint16_t free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address));
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// A bare TCP connect that is closed at once. It needs no TLS handshake, so the same probe serves
// the clear and the TLS server.
bool accepts(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0;
    ::close(fd);
    return ok;
}

// A memcached with 4 threads, stopped by its pid with the object.
class Memcached {
  public:
    explicit Memcached(const std::string &cert_dir) : port_(free_port()) {
        std::vector<std::string> args = {
            "memcached", "-l", "127.0.0.1", "-p", std::to_string(port_), "-U", "0",
            "-t",        "4",  "-m",        "256"};
        // memcached refuses to run as root unless -u names a user.
        if (::geteuid() == 0) {
            args.insert(args.end(), {"-u", "root"});
        }
        if (!cert_dir.empty()) {
            args.insert(args.end(), {"-Z", "-o",
                                     "ssl_chain_cert=" + cert_dir +
                                         "/cert.pem,ssl_key=" + cert_dir + "/key.pem"});
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            // execvp wants a null-terminated array of mutable pointers. These point into the
            // strings of args, which stay alive and unchanged until the exec replaces the process.
            std::vector<char *> argv;
            for (std::string &arg : args) {
                argv.push_back(arg.data());
            }
            argv.push_back(nullptr);
            // memcached tells of every refused accept on standard error.
            std::freopen("/dev/null", "w", stderr);
            ::execvp(argv[0], argv.data());
            // Reached when the exec failed. Without it the child would go on as a second copy of
            // the benchmark. _Exit also skips flushing stdio, so table text still buffered from
            // the parent is not printed twice.
            std::_Exit(127);
        }
        // Up to 500 tries 10 ms apart, about five seconds in all. The loop ends either on a
        // successful connect or on the last try, so the check after it tells the two apart. A
        // child whose exec failed shows up here too, as a server that never accepts.
        for (int i = 0; i < 500 && !accepts(port_); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!accepts(port_)) {
            die("memcached did not start");
        }
    }
    ~Memcached() {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    std::string authority() const { return "127.0.0.1:" + std::to_string(port_); }

  private:
    std::uint16_t port_;
    pid_t pid_ = -1;
};

enum class Workload { kGet, kMultiGet, kInFlight };
const char *workload_name(Workload w) {
    switch (w) {
        case Workload::kGet:
            return "get";
        case Workload::kMultiGet:
            return "mget";
        case Workload::kInFlight:
            return "mget-inflight";
    }
    return "";
}

// One library instance connected to one server. The constructor stores all the keys and prepares
// the get commands, so run() spends its time on requests and waiting, not on building them. The
// instance cookie holds this object's address, so the object must stay where it was built.
class Client {
  public:
    Client(const std::string &server, const std::string &ca_file) {
        tvk_tls_options_t tls{};
        // An empty CA path means clear text: nodes is then 0, and the options struct is passed all
        // the same.
        tls.v.v0.nodes = ca_file.empty() ? 0 : 1;
        tls.v.v0.ca_file = ca_file.c_str();
        tvk_memcached_options_v1_t options{{server.c_str(), nullptr, nullptr}, &tls};
        if (tvk_create_compat(TVK_MEMCACHED_CLUSTER_V1, &options, &instance_, nullptr) !=
            TVK_SUCCESS) {
            die("tvk_create_compat failed");
        }
        // The callbacks find their Client through this cookie, so it is set before the first
        // operation is scheduled.
        tvk_set_cookie(instance_, this);
        tvk_set_get_callback(instance_, on_get);
        tvk_set_store_callback(instance_, on_store);
        keys_.reserve(kKeys);
        for (std::size_t i = 0; i < kKeys; ++i) {
            char key[32];
            std::snprintf(key, sizeof(key), "key:%012zu", i);
            keys_.emplace_back(key);
        }
        value_.assign(kValueLength, 'v');
        // Sized up front because store_ptrs keeps addresses of its elements; growing it while they
        // are collected would leave the earlier ones dangling.
        std::vector<tvk_store_cmd_t> stores(kKeys);
        std::vector<const tvk_store_cmd_t *> store_ptrs;
        for (std::size_t i = 0; i < kKeys; ++i) {
            stores[i].v.v0.key = keys_[i].data();
            stores[i].v.v0.nkey = keys_[i].size();
            stores[i].v.v0.bytes = value_.data();
            stores[i].v.v0.nbytes = value_.size();
            stores[i].v.v0.operation = TVK_SET;
            store_ptrs.push_back(&stores[i]);
        }
        tvk_store(instance_, this, kKeys, store_ptrs.data());
        // The store callbacks have counted their failures into errors_ once this returns. A key
        // that was not stored would later be a miss and lower the hits of run().
        tvk_wait(instance_);
        if (errors_ != 0) {
            die("the stores failed");
        }
        // Resized before any address is taken, for the same reason as the stores. The commands
        // point into keys_, so neither vector may change while get_ptrs_ is in use.
        gets_.resize(kKeys);
        for (std::size_t i = 0; i < kKeys; ++i) {
            gets_[i].v.v0.key = keys_[i].data();
            gets_[i].v.v0.nkey = keys_[i].size();
            get_ptrs_.push_back(&gets_[i]);
        }
    }
    ~Client() { tvk_destroy(instance_); }

    // `ops` keys read the way the workload says; the keys that came back.
    std::size_t run(Workload w, std::size_t ops) {
        // Reset per run, so the hits of a warm-up do not count towards the measured run.
        hits_ = 0;
        std::size_t done = 0;
        while (done < ops) {
            switch (w) {
                case Workload::kGet:
                    // One key per wait, so a full round trip is paid for each key. The index
                    // wraps, so more than kKeys operations read the same keys again.
                    tvk_get(instance_, this, 1, &get_ptrs_[done % kKeys]);
                    tvk_wait(instance_);
                    done += 1;
                    break;
                case Workload::kMultiGet:
                    tvk_get(instance_, this, kBatch, &get_ptrs_[done % kKeys]);
                    tvk_wait(instance_);
                    done += kBatch;
                    break;
                case Workload::kInFlight:
                    // Every batch of the key space queued before one wait.
                    for (std::size_t first = 0; first < kKeys; first += kBatch) {
                        tvk_get(instance_, this, kBatch, &get_ptrs_[first]);
                    }
                    tvk_wait(instance_);
                    // Advances by the whole key space, so the work is rounded up: asking for 2000
                    // keys reads 10000. For the hits to equal the request, ops must be a multiple
                    // of kKeys here, and of kBatch for the multi-get.
                    done += kKeys;
                    break;
            }
        }
        return hits_;
    }

  private:
    static void on_get(tvk_t instance, const void *, tvk_error_t error, const tvk_get_resp_t *) {
        auto *self = static_cast<Client *>(const_cast<void *>(tvk_get_cookie(instance)));
        self->hits_ += error == TVK_SUCCESS ? 1 : 0;
    }
    static void on_store(tvk_t instance, const void *, tvk_storage_t, tvk_error_t error,
                         const tvk_store_resp_t *) {
        auto *self = static_cast<Client *>(const_cast<void *>(tvk_get_cookie(instance)));
        self->errors_ += error == TVK_SUCCESS ? 0 : 1;
    }

    tvk_t instance_ = nullptr;
    std::vector<std::string> keys_;
    std::string value_;
    std::vector<tvk_get_cmd_t> gets_;
    std::vector<const tvk_get_cmd_t *> get_ptrs_;
    std::size_t hits_ = 0;
    std::size_t errors_ = 0;
};

// A certificate for 127.0.0.1 in a fresh directory, its own authority.
std::string make_certificate() {
    // A writable array, not a pointer to a literal, since mkdtemp replaces the X characters in
    // place.
    char dir[] = "/tmp/kv-tls-XXXXXX";
    if (::mkdtemp(dir) == nullptr) {
        die("mkdtemp failed");
    }
    const std::string d = dir;
    // The certificate is self-signed, so the same cert.pem serves as the server's chain and the
    // client's CA file. The subjectAltName carries the IP that clients connect to, and -nodes
    // leaves the key without a passphrase.
    const std::string command =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + d +
        "/key.pem -out " + d +
        "/cert.pem -days 1 -subj /CN=127.0.0.1 -addext "
        "subjectAltName=IP:127.0.0.1 >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) {
        die("openssl req failed");
    }
    return d;
}

// Members are initialised in declaration order, so cert_dir must stay ahead of tls, which is
// started with its files.
struct Setup {
    std::string cert_dir = make_certificate();
    Memcached clear{""};
    Memcached tls{cert_dir};
    ~Setup() { std::system(("rm -rf " + cert_dir).c_str()); }
    std::string server(bool secure) const { return secure ? tls.authority() : clear.authority(); }
    std::string ca(bool secure) const { return secure ? cert_dir + "/cert.pem" : ""; }
};

// Single gets run a fifth of the operations: 200000 become 40000. Rates and per-key figures must
// divide by this result, not by the raw ops.
std::size_t ops_of(Workload w, std::size_t ops) {
    return w == Workload::kGet ? ops / 5 : ops;
}

int count_mode(const std::string &mode, const std::string &name, std::size_t ops) {
    Setup setup;
    const bool secure = mode == "tls";
    for (Workload w : {Workload::kGet, Workload::kMultiGet, Workload::kInFlight}) {
        if (name != workload_name(w)) {
            continue;
        }
        Client client(setup.server(secure), setup.ca(secure));
        client.run(w, ops_of(w, ops) / 10);  // warm-up
        // Callgrind starts with collection off, so this toggle turns it on and the next one turns
        // it off. Connecting, storing the keys and the warm-up stay out of the count.
        CALLGRIND_TOGGLE_COLLECT;
        const std::size_t hits = client.run(w, ops_of(w, ops));
        CALLGRIND_TOGGLE_COLLECT;
        std::printf("ops %zu\nhits %zu\n", ops_of(w, ops), hits);
        return 0;
    }
    // die() does not return, so no value is needed after the loop.
    die("unknown workload " + name);
}

// Instructions of the client process per key, from callgrind.
double instructions(const char *self, const std::string &mode, Workload w, std::size_t ops) {
    char dir[] = "/tmp/kv-tls-cg-XXXXXX";
    if (::mkdtemp(dir) == nullptr) {
        return -1;
    }
    const std::string d = dir;
    // --ops has to come before --count, because main starts counting as soon as it meets --count.
    const std::string command =
        "valgrind --tool=callgrind --collect-atstart=no "
        "--callgrind-out-file=" +
        d + "/cg.out " + self + " --ops " + std::to_string(ops) + " --count " + mode + " " +
        workload_name(w) + " >" + d + "/log 2>/dev/null";
    double result = -1;
    if (std::system(command.c_str()) == 0) {
        std::ifstream profile(d + "/cg.out");
        std::string line;
        while (std::getline(profile, line)) {
            // Either line may carry the total; if both appear, the later one wins.
            if (line.rfind("summary:", 0) == 0 || line.rfind("totals:", 0) == 0) {
                result = std::strtod(line.c_str() + line.find(':') + 1, nullptr) /
                         static_cast<double>(ops_of(w, ops));
            }
        }
    }
    std::system(("rm -rf " + d).c_str());
    return result;
}

}  // namespace

int main(int argc, char **argv) {
    std::size_t ops = 200000;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--ops" && i + 1 < argc) {
            ops = std::strtoull(argv[++i], nullptr, 10);
        } else if (arg == "--count" && i + 2 < argc) {
            return count_mode(argv[i + 1], argv[i + 2], ops);
        } else {
            std::fprintf(stderr, "usage: %s [--ops N] | [--ops N] --count clear|tls WORKLOAD\n",
                         argv[0]);
            return 2;
        }
    }
    ::signal(SIGPIPE, SIG_IGN);
    std::printf("%-14s %12s %12s %7s\n", "workload", "clear keys/s", "TLS keys/s", "TLS/clr");
    {
        // The inner scope stops both servers before the valgrind runs, which start their own pair
        // in count_mode.
        Setup setup;
        for (Workload w : {Workload::kGet, Workload::kMultiGet, Workload::kInFlight}) {
            double rate[2] = {0, 0};
            for (int secure = 0; secure < 2; ++secure) {
                Client client(setup.server(secure != 0), setup.ca(secure != 0));
                client.run(w, ops_of(w, ops) / 10);
                // The best of three, which a busy machine disturbs least.
                for (int round = 0; round < 3; ++round) {
                    const auto start = std::chrono::steady_clock::now();
                    const std::size_t hits = client.run(w, ops_of(w, ops));
                    const double seconds =
                        std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
                            .count();
                    if (hits != ops_of(w, ops)) {
                        die(std::string("missing keys in ") + workload_name(w));
                    }
                    rate[secure] = std::max(rate[secure], static_cast<double>(hits) / seconds);
                }
            }
            std::printf("%-14s %12.0f %12.0f %6.0f%%\n", workload_name(w), rate[0], rate[1],
                        100.0 * rate[1] / rate[0]);
        }
    }
    if (std::system("command -v valgrind >/dev/null 2>&1") != 0) {
        return 0;
    }
    std::printf("\n%-14s %12s %12s\n", "workload", "clear ins/key", "TLS ins/key");
    for (Workload w : {Workload::kGet, Workload::kMultiGet, Workload::kInFlight}) {
        // A tenth of the operations, as valgrind slows execution greatly. With the default 200000
        // this is 20000: 4000 single gets, or two passes over the key space in flight.
        const std::size_t counted = ops / 10;
        std::printf("%-14s %12.0f %12.0f\n", workload_name(w),
                    instructions(argv[0], "clear", w, counted),
                    instructions(argv[0], "tls", w, counted));
    }
    return 0;
}
