// A real memcached (Debian's /usr/bin/memcached) on loopback for tests that
// need a live data node: started on a free port, optionally with SASL against
// a temporary sasldb, and stopped by its pid.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <string>

namespace tvk::test {

struct MemcachedOptions {
    int threads = 1;
    // A non-empty user starts `memcached -S` with a sasldb holding only this
    // user and password, made with saslpasswd2 in a temporary directory.
    std::string sasl_user;
    std::string sasl_password;
    // Listens on ::1 instead of 127.0.0.1.
    bool ipv6 = false;
    // A non-empty certificate starts `memcached -Z` serving TLS on its port
    // with this chain and key; a non-empty client authority makes it require
    // client certificates signed by that authority.
    std::string tls_cert;
    std::string tls_key;
    std::string tls_client_ca;
};

class MemcachedServer {
  public:
    explicit MemcachedServer(MemcachedOptions options = {});
    ~MemcachedServer();
    MemcachedServer(const MemcachedServer &) = delete;
    MemcachedServer &operator=(const MemcachedServer &) = delete;

    // False when the server could not be started; error() says why.
    bool ok() const { return pid_ > 0; }
    const std::string &error() const { return error_; }
    std::uint16_t port() const { return port_; }
    // "127.0.0.1:<port>", or "[::1]:<port>"
    std::string authority() const;
    pid_t pid() const { return pid_; }
    // Kills the server now, for tests of a dead node; safe to call twice.
    void stop();

  private:
    bool prepare_sasl(const MemcachedOptions &options);
    bool start(const MemcachedOptions &options);

    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
    bool ipv6_ = false;
    std::string error_;
    std::string sasl_dir_;  // temporary directory of the SASL setup, or empty
};

}  // namespace tvk::test
