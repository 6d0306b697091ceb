// The development cluster (tools/devcluster) as a test fixture: started from
// the build tree on free loopback ports, its port line read back, stopped by
// its pid. The control commands it understands are listed in
// tools/devcluster/control.h.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tvk::test {

struct DevclusterOptions {
    int nodes = 3;
    int vbuckets = 64;
    int replicas = 1;
    std::string bucket = "default";
    // SASL and HTTP Basic password of the bucket; empty: none. Passwords
    // reach the program through its environment, never its arguments.
    std::string password;
    // Non-empty: the administrator of the cluster-wide REST resources.
    std::string admin_user;
    std::string admin_password;
    // Non-empty: also serve a memcached (ketama) bucket of that name.
    std::string memcached_bucket;
    // "" (the devcluster's own data nodes) or "memcached" (real memcached
    // processes as the data nodes).
    std::string backend;
    // Passed last, as they are (e.g. {"--max-item-size", "2048"}).
    std::vector<std::string> extra_args;
};

class Devcluster {
  public:
    explicit Devcluster(DevclusterOptions options = {});
    // SIGTERM by pid, then waits (SIGKILL if it does not exit in time).
    ~Devcluster();
    Devcluster(const Devcluster &) = delete;
    Devcluster &operator=(const Devcluster &) = delete;

    // False when it could not be started; error() says why (tests then FAIL).
    bool ok() const { return pid_ > 0 && error_.empty(); }
    const std::string &error() const { return error_; }

    std::uint16_t manager_port() const { return manager_port_; }
    // "127.0.0.1:<manager port>", for tvk_create's host list.
    std::string manager_authority() const;
    // The REST port of every node (the first is manager_port()).
    std::vector<std::uint16_t> rest_ports() const { return rest_ports_; }
    // Data ports in node order, as at start (nodes added later by
    // "rebalance add" are reported by the control reply, not here).
    std::vector<std::uint16_t> node_ports() const { return node_ports_; }
    // View ports in node order; empty with the memcached backend.
    std::vector<std::uint16_t> view_ports() const { return view_ports_; }
    std::uint16_t control_port() const { return control_port_; }
    const std::string &backend() const { return backend_; }
    const DevclusterOptions &options() const { return options_; }

    // Sends one control command (no newline needed) and returns the reply
    // line without its newline, e.g. {"ok":true}. An empty string means the
    // control port could not be reached or did not answer within 10 s.
    std::string control(const std::string &line);

    pid_t pid() const { return pid_; }
    // Stops it now (SIGTERM, wait); safe to call twice. Returns the exit
    // status as waitpid reported it, or -1 when it was not running.
    int stop();
    // Waits (at most 10 s) for it to exit by itself, e.g. after the control
    // command "shutdown". Returns the waitpid status, or -1 when it is still
    // running (it is then still stopped by the destructor) or was not running.
    int wait_for_exit();

  private:
    bool start();
    bool read_port_line(int fd, std::string &line);
    bool parse_port_line(const std::string &line);

    DevclusterOptions options_;
    pid_t pid_ = -1;
    std::string error_;
    std::uint16_t manager_port_ = 0;
    std::uint16_t control_port_ = 0;
    std::vector<std::uint16_t> rest_ports_;
    std::vector<std::uint16_t> node_ports_;
    std::vector<std::uint16_t> view_ports_;
    std::string backend_;
};

}  // namespace tvk::test
