/*
 * Runs a memcached child process from start to reaping. start() writes the SASL files when users
 * are given, settles the port, then has spawn() fork and polls until the port accepts a connection
 * or the child exits; a port it picked itself may be replaced and tried again. stop() ends and
 * reaps the child and deletes the SASL files, but keeps the port number for the next start. A
 * positive pid_ means there is a child not yet reaped, and sasl_dir_ names the temporary directory
 * while one is in use.
 */
#include "memcached_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

extern char **environ;

namespace devcluster {

namespace {

using namespace std::chrono_literals;

constexpr auto kStartTimeout = 5s;
constexpr auto kStopGrace = 3s;
constexpr auto kPollInterval = 10ms;

// A port nobody listens on right now. Another process could take it before
// memcached binds it; start() then tries again with a new one.
uint16_t pick_free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return 0;
    }
    // The zeroed address leaves the port at 0, which asks the kernel to choose one; getsockname()
    // then tells which. A return of 0 means failure.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    uint16_t port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    ::close(fd);
    return port;
}

bool accepts_connections(const std::string &host, uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    const bool ok = ::inet_pton(AF_INET, host.c_str(), &address.sin_addr) == 1 &&
                    ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

// Waits for `pid` to exit for at most `limit`; true when it has been reaped.
bool reap_within(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const pid_t done = ::waitpid(pid, nullptr, WNOHANG);
        // ECHILD means there is no such child left to wait for, which counts as reaped.
        if (done == pid || (done < 0 && errno == ECHILD)) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(kPollInterval);
    }
}

// Prepares the child side of a fork: it dies with its parent, sees every
// signal, and keeps the parent's standard output free (the development
// cluster's first output line is read by whoever started it).
void child_setup() {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The signal mask survives exec, so a SIGTERM blocked in the parent would otherwise stay
    // blocked in the server, and stop() would have to fall back on SIGKILL.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::dup2(STDERR_FILENO, STDOUT_FILENO);
}

// The result borrows the strings' own buffers, so `texts` must stay alive and unchanged until
// exec. The closing null marks the end of the list for exec.
std::vector<char *> pointers(std::vector<std::string> &texts) {
    std::vector<char *> out;
    for (auto &text : texts) {
        out.push_back(text.data());
    }
    out.push_back(nullptr);
    return out;
}

// Runs saslpasswd2 to add one user, the password arriving on its standard
// input so that it never shows in a process listing.
bool add_sasl_user(const std::string &database, const std::string &user,
                   const std::string &password, std::string &error) {
    int pipe_fds[2];
    // Close-on-exec keeps the write end out of saslpasswd2, which would otherwise hold its own
    // input open and not see it end. The copy dup2() puts on standard input loses the flag and
    // stays open.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        error = std::string("pipe: ") + std::strerror(errno);
        return false;
    }
    std::vector<std::string> args = {"saslpasswd2", "-p", "-c",     "-a",
                                     "memcached",   "-f", database, user};
    auto argv = pointers(args);
    const pid_t pid = ::fork();
    if (pid < 0) {
        error = std::string("fork: ") + std::strerror(errno);
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);
        return false;
    }
    if (pid == 0) {
        child_setup();
        ::dup2(pipe_fds[0], STDIN_FILENO);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(pipe_fds[0]);
    const bool written = ::write(pipe_fds[1], password.data(), password.size()) ==
                         static_cast<ssize_t>(password.size());
    ::close(pipe_fds[1]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!written || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        error =
            "saslpasswd2 could not add the user " + user +
            (WIFEXITED(status) && WEXITSTATUS(status) == 127 ? " (is sasl2-bin installed?)" : "");
        return false;
    }
    return true;
}

}  // namespace

bool MemcachedProcess::prepare_sasl(const MemcachedOptions &options, std::string &error) {
    if (options.sasl_users.empty() || !sasl_dir_.empty()) {
        return true;
    }
    const char *tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/tvk-memcached-sasl-XXXXXX";
    // mkdtemp() replaces the X's in place and makes the directory for its owner alone, which
    // matters as it will hold passwords.
    if (::mkdtemp(pattern.data()) == nullptr) {
        error = std::string("mkdtemp: ") + std::strerror(errno);
        return false;
    }
    // Set before the steps that can fail, so that start() can remove a half-filled directory.
    sasl_dir_ = pattern;
    const std::string database = sasl_dir_ + "/sasldb2";
    {
        std::ofstream config(sasl_dir_ + "/memcached.conf");
        config << "mech_list: plain\nsasldb_path: " << database << "\n";
        if (!config) {
            error = "cannot write " + sasl_dir_ + "/memcached.conf";
            return false;
        }
    }
    for (const auto &[user, password] : options.sasl_users) {
        if (!add_sasl_user(database, user, password, error)) {
            return false;
        }
    }
    return true;
}

bool MemcachedProcess::spawn(const MemcachedOptions &options, std::string &error) {
    std::vector<std::string> args = {options.binary,        "-l", options.host, "-p",
                                     std::to_string(port_), "-U", "0"};
    if (options.threads > 0) {
        args.insert(args.end(), {"-t", std::to_string(options.threads)});
    }
    if (options.max_item_size > 0) {
        args.insert(args.end(), {"-I", std::to_string(options.max_item_size)});
    }
    if (!options.sasl_users.empty()) {
        args.push_back("-S");
    }
    if (::geteuid() == 0) {
        // memcached refuses to run as root unless told to.
        args.insert(args.end(), {"-u", "root"});
    }
    std::vector<std::string> env;
    // An inherited SASL_CONF_PATH is left out so that it cannot compete with the one added below;
    // 15 is the length of the name with its '='.
    for (char **entry = environ; *entry != nullptr; ++entry) {
        if (std::strncmp(*entry, "SASL_CONF_PATH=", 15) != 0) {
            env.emplace_back(*entry);
        }
    }
    if (!sasl_dir_.empty()) {
        env.push_back("SASL_CONF_PATH=" + sasl_dir_);
    }
    auto argv = pointers(args);
    auto envp = pointers(env);
    const pid_t pid = ::fork();
    if (pid < 0) {
        error = std::string("fork: ") + std::strerror(errno);
        return false;
    }
    // Code 127 marks a failed exec, and start() turns it into the "not found on PATH" text.
    if (pid == 0) {
        child_setup();
        ::execvpe(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    pid_ = pid;
    return true;
}

bool MemcachedProcess::start(const MemcachedOptions &options, std::string &error) {
    if (running()) {
        return true;
    }
    if (!prepare_sasl(options, error)) {
        remove_sasl_files();
        return false;
    }
    // A port kept from an earlier start counts as fixed too, so a restarted server comes back at
    // the same address.
    const bool fixed_port = options.port != 0 || port_ != 0;
    if (options.port != 0) {
        port_ = options.port;
    }
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (!fixed_port) {
            port_ = pick_free_port();
        }
        if (port_ == 0) {
            error = "no free loopback port";
            return false;
        }
        if (!spawn(options, error)) {
            return false;
        }
        const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            // Looking for an exit before probing the port reports a failed start at once instead
            // of after the full timeout.
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                // The child is reaped, so its number must be forgotten: stop() could otherwise
                // signal an unrelated process. The check after the loop also relies on this to
                // tell an exit from a timeout.
                pid_ = -1;
                // The number shown is the raw wait status, so an exit code of 1 reads as 256.
                error = options.binary + " exited at start (status " + std::to_string(status) +
                        (WIFEXITED(status) && WEXITSTATUS(status) == 127 ? ", not found on PATH)"
                                                                         : ")");
                break;
            }
            if (accepts_connections(options.host, port_)) {
                return true;
            }
            std::this_thread::sleep_for(kPollInterval);
        }
        if (pid_ > 0) {
            error =
                options.binary + " did not listen on " + options.host + ":" + std::to_string(port_);
            stop();
            return false;
        }
        if (fixed_port) {
            break;
        }
    }
    remove_sasl_files();
    return false;
}

void MemcachedProcess::stop() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::kill(pid_, SIGCONT);  // a stalled (stopped) server must run to exit
        // SIGKILL cannot be caught, so the wait after it needs no limit.
        if (!reap_within(pid_, std::chrono::duration_cast<std::chrono::milliseconds>(kStopGrace))) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
    }
    remove_sasl_files();
}

bool MemcachedProcess::signal(int signo) const {
    // The pid_ check does more than skip a useless call: kill() with -1 would signal every process
    // the user may reach.
    return pid_ > 0 && ::kill(pid_, signo) == 0;
}

void MemcachedProcess::remove_sasl_files() {
    if (sasl_dir_.empty()) {
        return;
    }
    std::error_code ignored;
    // The error-code form does not throw on a failed removal, which matters because the destructor
    // comes here through stop().
    std::filesystem::remove_all(sasl_dir_, ignored);
    sasl_dir_.clear();
}

}  // namespace devcluster
