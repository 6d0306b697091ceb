// One connected libtarvik instance for the duration of a subcommand, the
// embedded cluster behind it when no cluster was named, and the error
// reports that belong to no single command.
#pragma once

#include <tarvik/tarvik.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "embedded.h"

namespace tvk_cli {

struct CommonOptions {
    std::string host;    // ';'-separated host list, empty: none given
    std::string compat;  // ';'-separated memcached servers, empty: not compatibility mode
    std::string bucket;  // empty: the library's default
    std::string user;
    std::string password_file;
    uint32_t timeout_usec = 0;  // 0: the library's default
    bool json = false;
    bool quiet = false;  // no notice of the embedded cluster
    // --tls and its settings: empty texts are absent.
    bool tls = false;
    std::string ca_file;
    std::string cert;
    std::string key;
    bool insecure = false;
};

class Session {
  public:
    Session() = default;
    ~Session();
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    // Creates the instance and waits for its first cluster map (compatibility
    // mode has it at once). Starts the embedded cluster when neither a host
    // nor a compatibility list is given. Reports failures on standard error
    // and returns the exit code: 0, 1 (could not connect) or 2.
    int open(const CommonOptions &options);

    tvk_t instance() const { return instance_; }
    bool compat() const { return compat_; }
    bool embedded() const { return embedded_ != nullptr; }
    const std::string &user() const { return user_; }
    // The password, for requests that carry their own credentials (raw
    // HTTP); empty when none was given.
    const std::string &password() const { return password_; }
    // The ';'-separated memcached servers of compatibility mode.
    const std::string &compat_servers() const { return compat_servers_; }

    // Runs the event loop until `done` answers true. The loop may stop early
    // (an error report breaks it out); it is run again as long as callbacks
    // keep arriving. False when it stops twice in a row with no callback and
    // no report in between, which would otherwise wait for ever.
    bool wait_for(const std::function<bool()> &done);

    // Every per-command callback calls this, so that wait_for sees progress.
    void note_progress() { ++progress_; }

    // The last error that reached the error callback, and its detail text.
    tvk_error_t reported_error() const { return reported_error_; }
    const std::string &reported_detail() const { return reported_detail_; }
    // "Message (detail)" of the last report, for messages on standard error.
    std::string describe_report() const;
    // The message of `error`, with the detail of the last report when that
    // report was about the same error.
    std::string describe(tvk_error_t error) const;
    // The message of a command's `error` from the node `node` (empty: none
    // named); unless the node answered it itself, with the node and what the
    // library last logged about it:
    // "Connection failure (node 127.0.0.1:12000: connect failed: ...)".
    std::string describe_at(tvk_error_t error, const std::string &node) const;

  private:
    static void on_error(tvk_t instance, tvk_error_t error, const char *detail);
    // The settings every instance of tvk gets, before anything is looked up.
    void configure(const CommonOptions &options);
    static void on_log(tvk_t instance, tvk_log_level_t level, const char *node,
                       const char *message);
    // The last warning the library logged about each node.
    std::map<std::string, std::string> node_warnings_;

    tvk_t instance_ = nullptr;
    bool compat_ = false;
    std::unique_ptr<EmbeddedCluster> embedded_;
    std::string user_;
    std::string password_;
    std::string compat_servers_;
    uint64_t progress_ = 0;
    uint64_t reports_ = 0;
    tvk_error_t reported_error_ = TVK_SUCCESS;
    std::string reported_detail_;
};

// The Session of the instance, for callbacks (the instance cookie).
Session &session_of(tvk_t instance);

// "tvk: " and the message, on standard error.
void complain(const std::string &message);

// Accepts ',' as well as ';' between hosts, for shells where ';' needs quoting.
std::string host_list(const std::string &text);

}  // namespace tvk_cli
