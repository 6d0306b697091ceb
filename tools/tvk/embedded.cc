/*
 * Runs a tvk-devcluster as a child process and learns from its first line of output where its
 * manager listens. start() finds the program with locate_devcluster(), forks, and reads a pipe on
 * the child's standard output until a whole line has come. From then on the object owns the child
 * and the read end of the pipe. stop(), which the destructor calls as well, ends and reaps the
 * child, while release() gives it up unharmed. A pid_ of -1 and an output_fd_ of -1 mark what is
 * no longer owned.
 */
#include "embedded.h"

#include <cjson/cJSON.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace tvk_cli {

namespace {

// One limit for the whole wait in start(), however many reads the line takes.
constexpr auto kStartTimeout = std::chrono::seconds(15);
constexpr auto kStopTimeout = std::chrono::seconds(3);

bool executable(const std::string &path) {
    return !path.empty() && ::access(path.c_str(), X_OK) == 0;
}

// The path without "..", for the message that names the program.
std::string tidy(const std::string &path) {
    char resolved[PATH_MAX];
    // If the path cannot be resolved, it is returned as it was.
    return ::realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : path;
}

std::string own_directory() {
    char buffer[PATH_MAX];
    // readlink() adds no terminating NUL, so the string is built from the returned length.
    // "/opt/bin/tvk" then gives "/opt/bin".
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
    if (n <= 0) {
        return "";
    }
    std::string path(buffer, static_cast<size_t>(n));
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "" : path.substr(0, slash);
}

// Takes a status as waitpid() fills it in and gives the middle of a sentence, which start()
// completes.
std::string describe_status(int status) {
    if (WIFEXITED(status)) {
        return "exited with status " + std::to_string(WEXITSTATUS(status));
    }
    if (WIFSIGNALED(status)) {
        return std::string("was killed by signal ") + std::to_string(WTERMSIG(status));
    }
    return "stopped";
}

}  // namespace

std::string locate_devcluster() {
    // The setting is returned unchecked and ends the search. start() can then say that this very
    // path is not executable instead of quietly running another program.
    if (const char *setting = std::getenv("TVK_DEVCLUSTER"); setting != nullptr && *setting) {
        return setting;
    }
    const std::string here = own_directory();
    if (!here.empty()) {
        for (const char *relative : {"/tvk-devcluster", "/../devcluster/tvk-devcluster"}) {
            if (executable(here + relative)) {
                return tidy(here + relative);
            }
        }
    }
    const char *path = std::getenv("PATH");
    std::string dirs = path == nullptr ? "" : path;
    size_t start = 0;
    // The last entry has no ':' after it, so `end` becomes dirs.size() and `start` one more, which
    // ends the loop. Empty entries are passed over: "/usr/bin::/bin" tries two directories.
    while (start <= dirs.size()) {
        const size_t end = std::min(dirs.find(':', start), dirs.size());
        const std::string dir = dirs.substr(start, end - start);
        if (!dir.empty() && executable(dir + "/tvk-devcluster")) {
            return dir + "/tvk-devcluster";
        }
        start = end + 1;
    }
    return "";
}

bool EmbeddedCluster::start(const std::string &bucket, std::string &error, bool outlive) {
    program_ = locate_devcluster();
    if (program_.empty()) {
        error =
            "no --host or --compat given and tvk-devcluster was not found (looked at "
            "TVK_DEVCLUSTER, beside tvk, in the build tree and on PATH)";
        return false;
    }
    if (!executable(program_)) {
        error = "tvk-devcluster at " + program_ + " is not executable";
        return false;
    }
    std::vector<std::string> words = {program_};
    if (!bucket.empty()) {
        words.push_back("--bucket");
        words.push_back(bucket);
    }
    // Points into the strings of `words`, which must neither change nor go away before execv().
    // The list ends with the null pointer that execv() requires.
    std::vector<char *> argv;
    for (auto &word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);

    int fds[2];
    // Both ends close on exec. The copy that dup2() puts on the child's standard output does not
    // carry the flag, so that one alone reaches the new program.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        error = std::string("pipe: ") + std::strerror(errno);
        return false;
    }
    // Taken before the fork so that the child can compare it with its parent later.
    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    if (child < 0) {
        error = std::string("fork: ") + std::strerror(errno);
        ::close(fds[0]);
        ::close(fds[1]);
        return false;
    }
    if (child == 0) {
        // Its own process group keeps a Ctrl-C meant for tvk from reaching it
        // (tvk stops it itself), and the death signal stops it should tvk die
        // without cleaning up. One that outlives tvk leaves its terminal too.
        const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        if (outlive) {
            ::setsid();
            if (null_fd >= 0) {
                ::dup2(null_fd, STDERR_FILENO);
            }
        } else {
            ::setpgid(0, 0);
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            // Had tvk died before prctl() took effect, no death signal would come. A changed
            // parent pid shows that case, and the child exits.
            if (::getppid() != parent) {
                ::_exit(127);
            }
        }
        // Its bucket is served without a password: one meant for tvk's own
        // connections must not become the cluster's.
        for (const char *variable :
             {"TVK_PASSWORD", "TVK_MEMCACHED_PASSWORD", "TVK_ADMIN_PASSWORD"}) {
            ::unsetenv(variable);
        }
        ::dup2(fds[1], STDOUT_FILENO);
        if (null_fd >= 0) {
            ::dup2(null_fd, STDIN_FILENO);
        }
        ::execv(program_.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    // From here on stop() can clean up, so the failures below go through it.
    pid_ = child;
    output_fd_ = fds[0];

    std::string received;
    const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
    while (received.find('\n') == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            error = "tvk-devcluster printed no ports within " +
                    std::to_string(kStartTimeout.count()) + " seconds";
            stop();
            return false;
        }
        pollfd pfd{output_fd_, POLLIN, 0};
        // Waits no longer than what is left of the limit, at most 15000 ms. A timeout returns 0
        // and goes round the loop, where the check at the top reports it.
        const int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            continue;
        }
        char buffer[1024];
        const ssize_t n = ::read(output_fd_, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // End of file means that no process holds the write end open; the parent closed its own
        // copy above, or this would not be seen. The child is reaped here for its status, and pid_
        // is reset so that stop() just closes the pipe and signals no pid that may have been
        // reused.
        if (n <= 0) {
            int status = 0;
            ::waitpid(pid_, &status, 0);
            pid_ = -1;
            error = "tvk-devcluster (" + program_ + ") " + describe_status(status) +
                    " before it was ready";
            stop();
            return false;
        }
        received.append(buffer, static_cast<size_t>(n));
    }
    ports_line_ = received.substr(0, received.find('\n'));
    cJSON *doc = cJSON_Parse(ports_line_.c_str());
    const cJSON *manager = cJSON_GetObjectItemCaseSensitive(doc, "manager");
    // The port stays 0 unless the line holds a number from 1 to 65535, and 0 is what the check
    // below takes for a missing port.
    if (cJSON_IsNumber(manager) && manager->valueint > 0 && manager->valueint < 65536) {
        manager_port_ = manager->valueint;
    }
    cJSON_Delete(doc);
    if (manager_port_ == 0) {
        error = "tvk-devcluster printed no manager port: " + ports_line_;
        stop();
        return false;
    }
    return true;
}

void EmbeddedCluster::stop() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + kStopTimeout;
        int status = 0;
        pid_t reaped = 0;
        for (;;) {
            reaped = ::waitpid(pid_, &status, WNOHANG);
            // With WNOHANG, 0 means that the child still runs. Its pid, or an error other than an
            // interruption, ends the wait.
            if (reaped != 0 && !(reaped < 0 && errno == EINTR)) {
                break;
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                ::kill(pid_, SIGKILL);
                // SIGKILL cannot be caught, so a blocking wait is enough to reap the child.
                while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
                }
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        pid_ = -1;
    }
    if (output_fd_ >= 0) {
        ::close(output_fd_);
        output_fd_ = -1;
    }
}

// Forgets the pid without a signal or a wait. The ports line and the manager's port remain
// readable, but pid() gives -1 afterwards.
void EmbeddedCluster::release() {
    pid_ = -1;
    if (output_fd_ >= 0) {
        ::close(output_fd_);
        output_fd_ = -1;
    }
}

std::string EmbeddedCluster::manager_authority() const {
    return "127.0.0.1:" + std::to_string(manager_port_);
}

}  // namespace tvk_cli
