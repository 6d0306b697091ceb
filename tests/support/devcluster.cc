/*
 * Runs a tvk-devcluster process for a test and sends it commands over its control port.
 * Construction forks and executes the program with standard output on a pipe, reads one JSON line
 * from it and takes the ports from there; if that fails, error_ says why and a child that was
 * started is stopped. The pid_ member ties the steps together: it is set to -1 once the child is
 * gone, after which stop does nothing. Each control call opens its own connection and reads back
 * one line.
 */
#include "devcluster.h"

#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

#include "subprocess.h"

namespace tvk::test {

namespace {

using Clock = std::chrono::steady_clock;

// Long enough for the memcached backend, which starts one process per node.
constexpr auto kStartTimeout = std::chrono::seconds(20);
constexpr auto kReplyTimeout = std::chrono::seconds(10);
constexpr auto kExitTimeout = std::chrono::seconds(10);
// Bounds both the port line and a control reply, so output without a newline cannot grow the
// buffer forever.
constexpr std::size_t kMaxLine = 64 * 1024;

// Never negative, because poll takes a negative timeout as "wait forever". Past the deadline it
// gives 0, which makes poll check once and return.
int remaining_ms(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Waits for `pid` until `deadline`; true (with `status`) once it was reaped.
bool reap(pid_t pid, Clock::time_point deadline, int &status) {
    for (;;) {
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        // A failure other than EINTR, such as no such child, also ends the wait, since asking
        // again would not help. The status then keeps the value the caller gave it.
        if (done == pid || (done < 0 && errno != EINTR)) {
            return true;
        }
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// The range is checked on the double, before the cast, so 0 and 65536 are refused instead of
// wrapping. A missing field arrives as null and fails cJSON_IsNumber.
bool port_value(const cJSON *item, std::uint16_t &port) {
    if (!cJSON_IsNumber(item) || item->valuedouble < 1 || item->valuedouble > 65535) {
        return false;
    }
    port = static_cast<std::uint16_t>(item->valuedouble);
    return true;
}

// Appends to ports and stops at the first bad entry, leaving those before it in place. An empty
// array is accepted.
bool port_list(const cJSON *array, std::vector<std::uint16_t> &ports) {
    if (!cJSON_IsArray(array)) {
        return false;
    }
    const cJSON *item = nullptr;
    cJSON_ArrayForEach(item, array) {
        std::uint16_t port = 0;
        if (!port_value(item, port)) {
            return false;
        }
        ports.push_back(port);
    }
    return true;
}

}  // namespace

// A failed start does not throw; the test has to look at the error text.
Devcluster::Devcluster(DevclusterOptions options) : options_(std::move(options)) {
    if (!start() && error_.empty()) {
        error_ = "tvk-devcluster did not start";
    }
}

Devcluster::~Devcluster() {
    stop();
}

std::string Devcluster::manager_authority() const {
    return "127.0.0.1:" + std::to_string(manager_port_);
}

// Returns the raw wait status, to be read with WIFEXITED and the like, or -1 when there is no
// child. An exit code of 3 comes back as 768 on Linux, not as 3. A second call, or the destructor
// after an explicit stop, finds pid_ at -1 and sends no signal, so a pid that the system reused is
// not hit.
int Devcluster::stop() {
    if (pid_ <= 0) {
        return -1;
    }
    int status = 0;
    ::kill(pid_, SIGTERM);
    if (!reap(pid_, Clock::now() + kExitTimeout, status)) {
        ::kill(pid_, SIGKILL);
        // SIGKILL cannot be caught or ignored, so this wait needs no deadline.
        status = wait_for_child(pid_);
    }
    pid_ = -1;
    return status;
}

// Waits for a child that ends by itself and sends no signal. On a timeout pid_ is kept, so a later
// stop or the destructor can still end the child.
int Devcluster::wait_for_exit() {
    int status = 0;
    if (pid_ <= 0 || !reap(pid_, Clock::now() + kExitTimeout, status)) {
        return -1;
    }
    pid_ = -1;
    return status;
}

bool Devcluster::start() {
    const char *binary_dir = std::getenv("TARVIK_BINARY_DIR");
    if (binary_dir == nullptr || *binary_dir == '\0') {
        error_ = "TARVIK_BINARY_DIR is not set (run the test through ctest)";
        return false;
    }
    const std::string program = std::string(binary_dir) + "/tools/devcluster/tvk-devcluster";
    // Checked before the fork, so that a program that was not built is reported with its path and
    // the system's reason, not as a child that died early.
    if (::access(program.c_str(), X_OK) != 0) {
        error_ = program + ": " + std::strerror(errno);
        return false;
    }
    // Port 0 leaves the choice to the system, so tests can run side by side; the real ports are
    // read from the line the child prints.
    std::vector<std::string> args = {program,
                                     "--port",
                                     "0",
                                     "--nodes",
                                     std::to_string(options_.nodes),
                                     "--vbuckets",
                                     std::to_string(options_.vbuckets),
                                     "--replicas",
                                     std::to_string(options_.replicas),
                                     "--bucket",
                                     options_.bucket};
    if (!options_.admin_user.empty()) {
        args.insert(args.end(), {"--admin-user", options_.admin_user});
    }
    if (!options_.memcached_bucket.empty()) {
        args.insert(args.end(), {"--memcached-bucket", options_.memcached_bucket});
    }
    if (!options_.backend.empty()) {
        args.insert(args.end(), {"--backend", options_.backend});
    }
    args.insert(args.end(), options_.extra_args.begin(), options_.extra_args.end());

    int pipe_fds[2];
    // Both ends close at exec, but the copy that dup2 puts on standard output does not carry the
    // flag and stays open. Once the parent has closed its own write end, the child's exit shows up
    // as end of file on the read end.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        error_ = std::string("pipe: ") + std::strerror(errno);
        return false;
    }
    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    if (child < 0) {
        error_ = std::string("fork: ") + std::strerror(errno);
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);
        return false;
    }
    if (child == 0) {
        // A test that crashes must not leave a cluster running behind it.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent died before prctl took effect, no death signal would ever come, so the
        // child leaves by itself.
        if (::getppid() != parent) {
            ::_exit(127);
        }
        // The signals it stops on must reach it whatever the test did with
        // its own.
        ::signal(SIGTERM, SIG_DFL);
        ::signal(SIGINT, SIG_DFL);
        // A blocked signal mask survives fork and exec, so it has to be emptied here and not only
        // the handlers reset.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        // Only the port line goes to the pipe; diagnostics reach the test's
        // own standard error.
        ::dup2(pipe_fds[1], STDOUT_FILENO);
        // Passwords go through the environment, not the argument list, which other users can see
        // in a process listing. An empty one is unset, so that a value from the test's own
        // environment does not reach the child.
        for (const auto &[variable, value] :
             {std::pair{"TVK_PASSWORD", &options_.password},
              std::pair{"TVK_ADMIN_PASSWORD", &options_.admin_password}}) {
            if (value->empty()) {
                ::unsetenv(variable);
            } else {
                ::setenv(variable, value->c_str(), 1);
            }
        }
        exec_or_exit(args);
    }
    ::close(pipe_fds[1]);
    pid_ = child;
    std::string line;
    const bool read = read_port_line(pipe_fds[0], line);
    // Nothing more is printed; the devcluster ignores SIGPIPE, so a later
    // write would only fail quietly.
    ::close(pipe_fds[0]);
    if (!read) {
        // Does nothing when read_port_line has already reaped the child and set pid_ to -1. The
        // text in error_ stays as it was.
        stop();
        return false;
    }
    if (!parse_port_line(line)) {
        stop();
        return false;
    }
    return true;
}

// Collects reads until a newline turns up, with one deadline for the whole line, so a slow trickle
// of bytes does not extend the wait. Anything after the newline is dropped.
bool Devcluster::read_port_line(int fd, std::string &line) {
    const auto deadline = Clock::now() + kStartTimeout;
    char buffer[4096];
    for (;;) {
        const std::size_t newline = line.find('\n');
        if (newline != std::string::npos) {
            line.resize(newline);
            return true;
        }
        // Tested before each read, so the line can pass the limit by one buffer at most: 65536
        // bytes may grow to 69632 before the next pass refuses it.
        if (line.size() > kMaxLine) {
            error_ = "tvk-devcluster printed an overlong first line";
            return false;
        }
        pollfd waiting{fd, POLLIN, 0};
        const int ready = ::poll(&waiting, 1, remaining_ms(deadline));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            error_ = "tvk-devcluster printed no port line within " +
                     std::to_string(kStartTimeout.count()) + " s";
            return false;
        }
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        // End of file means that the child closed its standard output, most likely because it is
        // exiting. It gets 2 seconds to become reapable, so that the message can carry its exit
        // status.
        if (got <= 0) {
            int status = 0;
            const bool exited = reap(pid_, Clock::now() + std::chrono::seconds(2), status);
            if (exited) {
                pid_ = -1;
            }
            error_ = "tvk-devcluster exited before printing its ports";
            if (exited && WIFEXITED(status)) {
                error_ += " (exit status " + std::to_string(WEXITSTATUS(status)) +
                          "; its standard error says why)";
            }
            return false;
        }
        line.append(buffer, static_cast<std::size_t>(got));
    }
}

bool Devcluster::parse_port_line(const std::string &line) {
    cJSON *root = cJSON_ParseWithLength(line.data(), line.size());
    if (root == nullptr) {
        error_ = "tvk-devcluster printed a line that is not JSON: " + line;
        return false;
    }
    const cJSON *pid = cJSON_GetObjectItemCaseSensitive(root, "pid");
    const cJSON *backend = cJSON_GetObjectItemCaseSensitive(root, "backend");
    // The chain stops at the first field that is missing or has the wrong type, so the fields
    // after it are left untouched.
    const bool parsed =
        port_value(cJSON_GetObjectItemCaseSensitive(root, "manager"), manager_port_) &&
        port_value(cJSON_GetObjectItemCaseSensitive(root, "control"), control_port_) &&
        port_list(cJSON_GetObjectItemCaseSensitive(root, "rest"), rest_ports_) &&
        port_list(cJSON_GetObjectItemCaseSensitive(root, "nodes"), node_ports_) &&
        port_list(cJSON_GetObjectItemCaseSensitive(root, "views"), view_ports_) &&
        cJSON_IsNumber(pid) && cJSON_IsString(backend);
    // The backend text and the pid live in the JSON tree, so both must be used before cJSON_Delete
    // frees it.
    if (parsed) {
        backend_ = backend->valuestring;
    }
    // Makes sure the line came from the process forked here, since stop sends its signals to pid_.
    const bool same_pid = parsed && static_cast<pid_t>(pid->valuedouble) == pid_;
    cJSON_Delete(root);
    if (!parsed) {
        error_ = "tvk-devcluster's port line lacks a field: " + line;
        return false;
    }
    if (!same_pid) {
        error_ = "tvk-devcluster reported another pid than the one started: " + line;
        return false;
    }
    if (node_ports_.size() != static_cast<std::size_t>(options_.nodes)) {
        error_ = "tvk-devcluster reported " + std::to_string(node_ports_.size()) +
                 " data ports for " + std::to_string(options_.nodes) + " nodes";
        return false;
    }
    return true;
}

// Sends one line and returns the first line of the answer without its newline. Failures of any
// kind give an empty string, which looks the same as an empty answer.
std::string Devcluster::control(const std::string &line) {
    if (control_port_ == 0) {
        return {};
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return {};
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(control_port_);
    std::string reply;
    const std::string request = line + "\n";
    const auto deadline = Clock::now() + kReplyTimeout;
    bool sent = ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0;
    for (std::size_t offset = 0; sent && offset < request.size();) {
        // A send may take only part of the request, so the loop goes on from offset. MSG_NOSIGNAL
        // turns a closed connection into an error return where SIGPIPE would kill the test.
        const ssize_t wrote =
            ::send(fd, request.data() + offset, request.size() - offset, MSG_NOSIGNAL);
        if (wrote < 0 && errno == EINTR) {
            continue;
        }
        sent = wrote > 0;
        offset += sent ? static_cast<std::size_t>(wrote) : 0;
    }
    char buffer[4096];
    // Skipped when the connect or a send failed. The deadline was set before the connect, so time
    // spent there shortens the wait for the reply.
    while (sent && reply.find('\n') == std::string::npos && reply.size() < kMaxLine) {
        pollfd waiting{fd, POLLIN, 0};
        const int ready = ::poll(&waiting, 1, remaining_ms(deadline));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            break;
        }
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        reply.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    const std::size_t newline = reply.find('\n');
    // A reply cut off by the timeout, a close or the size limit is discarded whole, so a caller
    // never sees half a line.
    if (newline == std::string::npos) {
        return {};
    }
    reply.resize(newline);
    return reply;
}

}  // namespace tvk::test
