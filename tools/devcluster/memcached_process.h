// Starting and stopping one real memcached server (Debian's), listening on a
// loopback port, optionally requiring SASL PLAIN against a temporary SASL
// database. The development cluster's memcached backend runs its data nodes
// this way, and the test fixture that gives a test a lone memcached uses the
// same code.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace devcluster {

struct MemcachedOptions {
    std::string binary = "memcached";  // looked up on PATH
    std::string host = "127.0.0.1";    // the IPv4 address it listens on
    uint16_t port = 0;                 // 0: a free loopback port is picked
    int threads = 0;                   // worker threads (-t); 0: memcached's default
    size_t max_item_size = 0;          // -I in bytes; 0: memcached's default
    // Users and passwords of the SASL database; none: no authentication.
    // saslpasswd2 refuses empty passwords, so every password must be given.
    std::vector<std::pair<std::string, std::string>> sasl_users;
};

class MemcachedProcess {
  public:
    MemcachedProcess() = default;
    ~MemcachedProcess() { stop(); }
    MemcachedProcess(const MemcachedProcess &) = delete;
    MemcachedProcess &operator=(const MemcachedProcess &) = delete;

    // Starts memcached and returns once it accepts connections (false with
    // `error` set when it does not within a few seconds). Calling start again
    // after stop reuses the port that was picked.
    bool start(const MemcachedOptions &options, std::string &error);
    // SIGTERM, then SIGKILL when it has not exited after a grace period; the
    // process is always reaped. Removes the temporary SASL files.
    void stop();
    // Sends a signal (SIGSTOP and SIGCONT stall and resume the server).
    bool signal(int signo) const;

    bool running() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    uint16_t port() const { return port_; }

  private:
    bool prepare_sasl(const MemcachedOptions &options, std::string &error);
    bool spawn(const MemcachedOptions &options, std::string &error);
    void remove_sasl_files();

    pid_t pid_ = -1;
    uint16_t port_ = 0;
    std::string sasl_dir_;
};

}  // namespace devcluster
