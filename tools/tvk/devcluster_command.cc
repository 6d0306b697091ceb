// devcluster: a tvk-devcluster that outlives the command, so that keys
// stored by one command are there for the next. Its ports line is kept in
// a state file, which is how 'stop' finds it again.
#include <cjson/cJSON.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "commands.h"
#include "embedded.h"
#include "output.h"

namespace tvk_cli {

namespace {

// How long stop() waits after SIGTERM before it turns to SIGKILL.
constexpr auto kStopTimeout = std::chrono::seconds(3);

// TVK_STATE_DIR, else XDG_RUNTIME_DIR, else /tmp; one file per user.
std::string state_path() {
    const char *dir = std::getenv("TVK_STATE_DIR");
    // A variable that is set but empty counts as unset, so the file does not land in the root
    // directory.
    if (dir == nullptr || *dir == '\0') {
        dir = std::getenv("XDG_RUNTIME_DIR");
    }
    if (dir == nullptr || *dir == '\0') {
        dir = "/tmp";
    }
    // The user id keeps users who share /tmp apart: uid 1000 gets /tmp/tvk-devcluster-1000.json.
    return std::string(dir) + "/tvk-devcluster-" + std::to_string(::getuid()) + ".json";
}

// What is known of a running cluster: its process, its manager's port and the JSON line it
// printed. A pid of -1 means that none was found.
struct Kept {
    pid_t pid = -1;
    int manager = 0;
    std::string line;
};

// The cluster the state file names, when its process still is a
// tvk-devcluster (a pid is reused once its process is gone).
bool find_kept(Kept &kept) {
    std::ifstream in(state_path());
    if (!std::getline(in, kept.line)) {
        return false;
    }
    // For text that is not JSON this is null, which the cJSON calls below accept; the pid then
    // stays -1.
    cJSON *doc = cJSON_Parse(kept.line.c_str());
    const cJSON *pid = cJSON_GetObjectItemCaseSensitive(doc, "pid");
    const cJSON *manager = cJSON_GetObjectItemCaseSensitive(doc, "manager");
    if (cJSON_IsNumber(pid) && cJSON_IsNumber(manager)) {
        kept.pid = static_cast<pid_t>(pid->valueint);
        kept.manager = manager->valueint;
    }
    cJSON_Delete(doc);
    // Zero and negative pids must not get through: kill() in stop() would take them for process
    // groups.
    if (kept.pid <= 0) {
        return false;
    }
    std::ifstream cmdline("/proc/" + std::to_string(kept.pid) + "/cmdline");
    const std::string words((std::istreambuf_iterator<char>(cmdline)),
                            std::istreambuf_iterator<char>());
    // The arguments in cmdline are separated by NUL bytes and just the first is examined, so "vi",
    // NUL, "tvk-devcluster.log" does not match. If the process is gone, nothing was read and the
    // search fails too.
    return words.substr(0, words.find('\0')).find("tvk-devcluster") != std::string::npos;
}

// The --host line or the JSON goes to standard output and the notice to standard error, so that
// the output can be piped through cut as in the help's example.
void print_kept(const Context &context, const Kept &kept) {
    const std::string host = "127.0.0.1:" + std::to_string(kept.manager);
    if (context.common.json) {
        print_json(cJSON_Parse(kept.line.c_str()));
    } else {
        std::printf("--host %s\n", host.c_str());
    }
    if (!context.common.quiet) {
        std::fprintf(stderr,
                     "tvk: tvk-devcluster (pid %d) keeps running; 'export TVK_HOST=%s' makes it "
                     "the default, 'tvk devcluster stop' stops it\n",
                     static_cast<int>(kept.pid), host.c_str());
    }
}

// Starting twice is harmless to the first cluster: a kept one is printed again and no second one
// is run.
int start(Context &context) {
    Kept kept;
    if (find_kept(kept)) {
        print_kept(context, kept);
        return kExitOk;
    }
    EmbeddedCluster cluster;
    std::string error;
    if (!cluster.start(context.common.bucket, error, true)) {
        return context.failed("devcluster start", error);
    }
    // The pid has to be copied before release(), which resets it in `cluster`.
    kept.pid = cluster.pid();
    kept.line = cluster.ports_line();
    const std::string authority = cluster.manager_authority();
    kept.manager = std::atoi(authority.substr(authority.rfind(':') + 1).c_str());
    const std::string path = state_path();
    std::ofstream out(path, std::ios::trunc);
    out << kept.line << "\n";
    // Closing flushes the buffer, so the test below also sees a write that failed late, for
    // example on a full disk.
    out.close();
    if (!out) {
        // Without the file nothing could find it again: it goes.
        return context.failed("devcluster start", "cannot write " + path);
    }
    // Until this call the destructor of `cluster` would stop the process. It comes after the state
    // file is written, so that an early return above leaves no cluster behind.
    cluster.release();
    print_kept(context, kept);
    return kExitOk;
}

int stop(Context &context) {
    Kept kept;
    const std::string path = state_path();
    // A file that names no live cluster is stale and is removed before the failure is reported.
    if (!find_kept(kept)) {
        std::remove(path.c_str());
        return context.failed("devcluster stop",
                              "no tvk-devcluster started by 'tvk devcluster "
                              "start' is running");
    }
    ::kill(kept.pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + kStopTimeout;
    // The cluster was started by an earlier tvk and is no child of this one, so waitpid() cannot
    // be used. Signal 0 delivers nothing and merely tells whether the process still exists; it is
    // asked about every 10 ms.
    while (::kill(kept.pid, 0) == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (::kill(kept.pid, 0) == 0) {
        ::kill(kept.pid, SIGKILL);
    }
    std::remove(path.c_str());
    if (!context.common.quiet) {
        std::fprintf(stderr, "tvk: stopped tvk-devcluster (pid %d)\n", static_cast<int>(kept.pid));
    }
    return kExitOk;
}

int run_devcluster(Context &context) {
    // Relies on the minimum of one argument in the table entry below.
    const std::string &action = context.args.positional()[0];
    // TVK_HOST may well name the cluster started here: only the options count.
    if (context.args.has("host") || context.args.has("compat")) {
        return context.usage(
            "starts and stops a cluster of its own; --host and --compat do not "
            "apply");
    }
    if (action == "start") {
        return start(context);
    }
    if (action == "stop") {
        return stop(context);
    }
    return context.usage("takes start or stop, not '" + action + "'");
}

}  // namespace

// The two 1s are min_args and max_args: the action is the one argument. The empty braces mean that
// there are no options beyond the common ones.
void add_devcluster_command(std::vector<Command> &table) {
    table.push_back({"devcluster",
                     "start|stop",
                     "Keep a tvk-devcluster running across commands",
                     "'start' runs tvk-devcluster (three nodes, 64 vbuckets, one replica) on\n"
                     "free loopback ports and prints the --host option that reaches it; it\n"
                     "keeps running after tvk exits, until 'stop'. With one already running,\n"
                     "'start' prints its --host again. Its ports line is kept in\n"
                     "$TVK_STATE_DIR (else $XDG_RUNTIME_DIR, else /tmp).\n",
                     "export TVK_HOST=$(tvk devcluster start | cut -d' ' -f2)",
                     {},
                     1,
                     1,
                     run_devcluster});
}

}  // namespace tvk_cli
