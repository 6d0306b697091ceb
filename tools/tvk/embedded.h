// The embedded default: with no cluster named, tvk runs its own
// tvk-devcluster on free loopback ports for the duration of one command.
#pragma once

#include <sys/types.h>

#include <string>

namespace tvk_cli {

class EmbeddedCluster {
  public:
    EmbeddedCluster() = default;
    ~EmbeddedCluster() { stop(); }
    EmbeddedCluster(const EmbeddedCluster &) = delete;
    EmbeddedCluster &operator=(const EmbeddedCluster &) = delete;

    // Finds tvk-devcluster, starts it serving `bucket` and waits for the line
    // with its ports. False with `error` set when it cannot be found, does
    // not start, or prints nothing usable within a few seconds. A cluster
    // started to `outlive` tvk runs in a session of its own, without the
    // death signal, its standard error on /dev/null.
    bool start(const std::string &bucket, std::string &error, bool outlive = false);
    // Stops it by its pid (SIGTERM, then SIGKILL if it lingers) and reaps it.
    // Safe to call twice.
    void stop();
    // Leaves it running: stop() and the destructor no longer touch it.
    void release();

    // "127.0.0.1:<port>" of its cluster manager.
    std::string manager_authority() const;
    // The JSON line it printed, e.g. {"manager":33893,...,"pid":7183,...}.
    const std::string &ports_line() const { return ports_line_; }
    const std::string &program() const { return program_; }
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
    int output_fd_ = -1;
    int manager_port_ = 0;
    std::string ports_line_;
    std::string program_;
};

// The tvk-devcluster program: the setting TVK_DEVCLUSTER, then the directory
// of the running tvk (where an installation puts both), then the build tree
// (tools/devcluster beside tools/tvk), then PATH. Empty when none exists.
std::string locate_devcluster();

}  // namespace tvk_cli
