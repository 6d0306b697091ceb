/*
 * Runs a real memcached as a child process for the lifetime of one object. The constructor first
 * prepares the SASL directory when a user is given, then makes up to five attempts, each of which
 * probes for a free port, forks and execs memcached, and polls until the port accepts a
 * connection. The process id is stored only after that, so it doubles as the sign of success.
 * Stopping kills and reaps the child, and the destructor then removes the SASL directory.
 */
#include "memcached_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "subprocess.h"

namespace tvk::test {

namespace {

constexpr const char *kMemcached = "/usr/bin/memcached";
constexpr const char *kSaslpasswd = "/usr/sbin/saslpasswd2";

// A loopback address of the family, with `port`.
sockaddr_storage loopback(bool ipv6, std::uint16_t port, socklen_t &length) {
    // sockaddr_storage is large enough for either family, and zeroing it leaves the IPv6 flow and
    // scope fields at 0. The length set below must match the family, since bind and connect
    // receive it.
    sockaddr_storage storage{};
    if (ipv6) {
        auto *address = reinterpret_cast<sockaddr_in6 *>(&storage);
        address->sin6_family = AF_INET6;
        address->sin6_addr = in6addr_loopback;
        address->sin6_port = htons(port);
        length = sizeof(*address);
    } else {
        auto *address = reinterpret_cast<sockaddr_in *>(&storage);
        address->sin_family = AF_INET;
        address->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address->sin_port = htons(port);
        length = sizeof(*address);
    }
    return storage;
}

// A port that nothing listens on right now. Another process may take it
// before memcached binds it, so the caller retries with a fresh one.
std::uint16_t free_port(bool ipv6) {
    // Binding to port 0 lets the kernel choose, and getsockname reads the choice back. The socket
    // is closed before returning, and 0 reports a failure at any step.
    const int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        return 0;
    }
    socklen_t length = 0;
    sockaddr_storage address = loopback(ipv6, 0, length);
    std::uint16_t port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&address), length) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0) {
        port = ipv6 ? ntohs(reinterpret_cast<sockaddr_in6 *>(&address)->sin6_port)
                    : ntohs(reinterpret_cast<sockaddr_in *>(&address)->sin_port);
    }
    ::close(fd);
    return port;
}

// The probe is a full connect that is closed at once, so the server sees one short connection from
// it.
bool accepts_connections(bool ipv6, std::uint16_t port) {
    const int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        return false;
    }
    socklen_t length = 0;
    const sockaddr_storage address = loopback(ipv6, port, length);
    const bool connected = ::connect(fd, reinterpret_cast<const sockaddr *>(&address), length) == 0;
    ::close(fd);
    return connected;
}

// Runs argv with `input` on its standard input; true when it exits with 0.
bool run_with_input(const std::vector<std::string> &args, const std::string &input) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) {
        return false;
    }
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);
        return false;
    }
    // The child must close its own copy of the write end; otherwise its standard input would never
    // reach end of file.
    if (child == 0) {
        ::dup2(pipe_fds[0], STDIN_FILENO);
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);
        exec_or_exit(args);
    }
    ::close(pipe_fds[0]);
    // A short write counts as failure. The write end is closed before the wait below, because a
    // child that reads to the end of its input would otherwise never exit.
    const bool written =
        ::write(pipe_fds[1], input.data(), input.size()) == static_cast<ssize_t>(input.size());
    ::close(pipe_fds[1]);
    // Waits even when the write fell short, so the child is reaped either way.
    const int status = wait_for_child(child);
    return written && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

// SASL comes first because start() reads sasl_dir_ to choose its arguments and environment. A
// failed attempt may leave its text in error_ even if a later one succeeds, so ok() tells the
// outcome.
MemcachedServer::MemcachedServer(MemcachedOptions options) {
    if (!options.sasl_user.empty() && !prepare_sasl(options)) {
        return;
    }
    // The chosen port can be taken between the probe and memcached's bind.
    for (int attempt = 0; attempt < 5 && pid_ <= 0; ++attempt) {
        if (start(options)) {
            return;
        }
    }
    if (error_.empty()) {
        error_ = "memcached did not start";
    }
}

// The server is stopped before its SASL files go. The error_code overload reports a failed removal
// without throwing from the destructor.
MemcachedServer::~MemcachedServer() {
    stop();
    if (!sasl_dir_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(sasl_dir_, ignored);
    }
}

// The brackets keep the colons of the IPv6 address apart from the one before the port: port 5000
// gives [::1]:5000.
std::string MemcachedServer::authority() const {
    return (ipv6_ ? "[::1]:" : "127.0.0.1:") + std::to_string(port_);
}

// The guard matters beyond repeated calls: kill() with pid -1 would signal every process this user
// may signal. The port is kept, so authority() still names the dead node.
void MemcachedServer::stop() {
    if (pid_ <= 0) {
        return;
    }
    ::kill(pid_, SIGKILL);
    wait_for_child(pid_);
    pid_ = -1;
}

bool MemcachedServer::prepare_sasl(const MemcachedOptions &options) {
    char dir_template[] = "/tmp/tarvik-sasl-XXXXXX";
    if (::mkdtemp(dir_template) == nullptr) {
        error_ = std::string("mkdtemp: ") + std::strerror(errno);
        return false;
    }
    // Stored before the remaining steps, so the destructor removes the directory even if one of
    // them fails.
    sasl_dir_ = dir_template;
    const std::string db = sasl_dir_ + "/sasldb2";
    {
        // The inner block closes the file before saslpasswd2 or memcached runs.
        std::ofstream conf(sasl_dir_ + "/memcached.conf");
        conf << "mech_list: plain\nsasldb_path: " << db << "\n";
        if (!conf) {
            error_ = "cannot write the SASL configuration";
            return false;
        }
    }
    // The password goes through standard input, never through arguments.
    if (!run_with_input({kSaslpasswd, "-p", "-a", "memcached", "-c", "-f", db, options.sasl_user},
                        options.sasl_password)) {
        error_ = "saslpasswd2 failed";
        return false;
    }
    return true;
}

bool MemcachedServer::start(const MemcachedOptions &options) {
    const std::uint16_t port = free_port(options.ipv6);
    if (port == 0) {
        error_ = "no free port";
        return false;
    }
    // The -U 0 pair turns UDP off, so only the probed TCP port is needed.
    std::vector<std::string> args = {kMemcached,
                                     "-l",
                                     options.ipv6 ? "::1" : "127.0.0.1",
                                     "-p",
                                     std::to_string(port),
                                     "-U",
                                     "0",
                                     "-t",
                                     std::to_string(options.threads),
                                     "-m",
                                     "64"};
    // memcached refuses to run as root unless a user is named with -u.
    if (::geteuid() == 0) {
        args.insert(args.end(), {"-u", "root"});
    }
    if (!sasl_dir_.empty()) {
        args.push_back("-S");
    }
    // The client authority takes effect only together with a server certificate.
    if (!options.tls_cert.empty()) {
        std::string settings = "ssl_chain_cert=" + options.tls_cert + ",ssl_key=" + options.tls_key;
        if (!options.tls_client_ca.empty()) {
            // Mode 2: a client without a certificate is refused.
            settings += ",ssl_verify_mode=2,ssl_ca_cert=" + options.tls_client_ca;
        }
        args.insert(args.end(), {"-Z", "-o", settings});
    }
    const pid_t child = ::fork();
    if (child < 0) {
        error_ = std::string("fork: ") + std::strerror(errno);
        return false;
    }
    if (child == 0) {
        // Set in the child only, so the test process and servers started later keep their own
        // environment.
        if (!sasl_dir_.empty()) {
            ::setenv("SASL_CONF_PATH", sasl_dir_.c_str(), 1);
        }
        exec_or_exit(args);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        // Checked before the connect, since another process that took the port could answer it.
        // The number reported is the raw wait status: on Linux, exit code 1 shows as 256.
        if (::waitpid(child, &status, WNOHANG) == child) {
            error_ = "memcached exited at start (status " + std::to_string(status) + ")";
            return false;
        }
        if (accepts_connections(options.ipv6, port)) {
            pid_ = child;
            port_ = port;
            ipv6_ = options.ipv6;
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // The child has been killed and reaped by now, so the next attempt starts with no leftover
    // process.
    error_ = "memcached did not accept connections within 10 s";
    return false;
}

}  // namespace tvk::test
