/*
 * Opens one client instance, for memcached servers, a named cluster or an embedded one started for
 * the command, and runs its event loop until a caller's condition holds. Library callbacks receive
 * the instance, so configure stores the Session as its cookie, and on_error and on_log get back to
 * it through session_of. The counters progress_ and reports_ tell wait_for whether a run of the
 * loop brought anything, while the recorded error, detail and node warnings feed the describe
 * methods. wait_for needs an instance that open has created.
 */
#include "session.h"

#include <cstdio>

#include "args.h"
#include "password.h"

namespace tvk_cli {

void complain(const std::string &message) {
    std::fprintf(stderr, "tvk: %s\n", message.c_str());
}

// Changes commas in a copy and leaves the rest alone: "a:1,b:2;c" becomes "a:1;b:2;c".
std::string host_list(const std::string &text) {
    std::string list = text;
    for (char &c : list) {
        if (c == ',') {
            c = ';';
        }
    }
    return list;
}

// Valid only once configure has set the cookie, since the result is dereferenced unchecked.
Session &session_of(tvk_t instance) {
    return *static_cast<Session *>(const_cast<void *>(tvk_get_cookie(instance)));
}

// The instance goes first, while the password and the embedded cluster it was given still exist.
// Stopping the cluster earlier would cut connections the instance still holds.
Session::~Session() {
    if (instance_ != nullptr) {
        tvk_destroy(instance_);
        instance_ = nullptr;
    }
    wipe(password_);
    if (embedded_) {
        embedded_->stop();
    }
}

void Session::on_error(tvk_t instance, tvk_error_t error, const char *detail) {
    Session &self = session_of(instance);
    // A repeat of the same error is counted too, so wait_for sees each report as news. The error
    // and its detail keep only the latest report.
    ++self.reports_;
    self.reported_error_ = error;
    self.reported_detail_ = detail == nullptr ? "" : detail;
    // Makes the running tvk_wait return, so that the waiting code can look at its condition again.
    tvk_breakout(instance);
}

std::string Session::describe_report() const {
    std::string text = tvk_strerror(instance_, reported_error_);
    // Some details are whole HTTP headers; their first line says enough.
    const std::string detail = reported_detail_.substr(0, reported_detail_.find_first_of("\r\n"));
    if (!detail.empty()) {
        text += " (" + detail + ")";
    }
    return text;
}

void Session::on_log(tvk_t instance, tvk_log_level_t level, const char *node, const char *message) {
    // Warnings about a node explain the failures of its commands, which
    // name it; only what no command reports reaches standard error.
    if (node != nullptr && level == TVK_LOG_WARN) {
        // A newer warning replaces the older one for the same node; describe_at reads it from
        // here.
        session_of(instance).node_warnings_[node] = message;
    } else if (level >= TVK_LOG_ERROR) {
        complain(std::string(node != nullptr ? node : "library") + ": " + message);
    }
}

std::string Session::describe_at(tvk_error_t error, const std::string &node) const {
    std::string text = tvk_strerror(instance_, error);
    // A node's own answer (no such key, exists, not stored...) says all;
    // the node matters when the way to it failed.
    const auto warning = node_warnings_.find(node);
    // With TVK_TIMED_OUT the node is named even if nothing was logged about it: "... (node a:1)".
    // A logged warning is added after a colon.
    const bool on_the_way = error == TVK_NETWORK_ERROR || error == TVK_CONNECTION_FAILURE ||
                            error == TVK_TIMED_OUT || error == TVK_UNKNOWN_HOST ||
                            error == TVK_PROTOCOL_ERROR || error == TVK_NOT_MY_VBUCKET;
    if (!node.empty() && (on_the_way || warning != node_warnings_.end())) {
        text += " (node " + node +
                (warning != node_warnings_.end() ? ": " + warning->second : std::string()) + ")";
    }
    return text;
}

std::string Session::describe(tvk_error_t error) const {
    // The count is needed because reported_error_ starts as TVK_SUCCESS: without it, describing
    // TVK_SUCCESS would pass for a report that never came.
    return reports_ != 0 && error == reported_error_ ? describe_report()
                                                     : tvk_strerror(instance_, error);
}

bool Session::wait_for(const std::function<bool()> &done) {
    // Counts runs of the loop in a row that brought neither progress nor a report. One such run is
    // forgiven, and any callback or report sets the count back to 0: quiet, progress, quiet goes
    // on, while quiet, quiet gives up. The condition is asked once more before giving up, as the
    // last run may have fulfilled it without calling note_progress.
    int quiet_stops = 0;
    while (!done()) {
        const uint64_t progress = progress_;
        const uint64_t reports = reports_;
        tvk_wait(instance_);
        if (progress_ == progress && reports_ == reports) {
            if (++quiet_stops >= 2) {
                return done();
            }
        } else {
            quiet_stops = 0;
        }
    }
    return true;
}

void Session::configure(const CommonOptions &options) {
    // The cookie comes before the callbacks, because both of them reach the Session through it.
    tvk_set_cookie(instance_, this);
    tvk_set_error_callback(instance_, on_error);
    tvk_set_log_callback(instance_, TVK_LOG_WARN, on_log);
    if (options.timeout_usec != 0) {
        tvk_set_timeout(instance_, options.timeout_usec);
    }
    // A host name may have addresses of either family, and a bracketed
    // literal has only IPv6 ones; the addresses of each are tried in turn.
    tvk_behavior_set_ipv6(instance_, TVK_IPV6_ALLOW);
}

int Session::open(const CommonOptions &options) {
    if (!options.host.empty() && !options.compat.empty()) {
        complain("--host and --compat exclude each other");
        return kExitUsage;
    }
    if (!options.password_file.empty() && options.user.empty()) {
        complain("--password-file needs --user");
        return kExitUsage;
    }
    // Neither list was given, so a cluster is started further down. The checks that depend on this
    // come first, so a usage error starts no process.
    const bool embedded = options.host.empty() && options.compat.empty();
    if (embedded && !options.user.empty()) {
        // The embedded cluster serves its bucket without a password, and
        // handing it one would put the password on its command line.
        complain("the embedded cluster needs no credentials; --user is ignored");
    } else if (!options.user.empty()) {
        user_ = options.user;
        PasswordSource source = PasswordSource::kNone;
        std::string error;
        if (!read_password(options.user, options.password_file, password_, source, error)) {
            complain(error);
            return kExitUsage;
        }
    }

    if (embedded && options.tls) {
        complain("--tls needs --host or --compat: the embedded cluster serves clear text");
        return kExitUsage;
    }
    // The structure and the texts it points to stay alive through the create calls below. Without
    // --tls both switches are 0, though the other settings are still filled in.
    tvk_tls_options_t tls{};
    tls.v.v0.nodes = options.tls ? 1 : 0;
    tls.v.v0.manager = options.tls ? 1 : 0;
    tls.v.v0.ca_file = options.ca_file.c_str();
    tls.v.v0.cert_file = options.cert.c_str();
    tls.v.v0.key_file = options.key.c_str();
    tls.v.v0.insecure_skip_verification = options.insecure ? 1 : 0;
    if (options.insecure) {
        complain(
            "--insecure: the server's certificate is not checked; anyone on the path can "
            "read and change the traffic");
    }

    if (!options.compat.empty()) {
        compat_ = true;
        compat_servers_ = host_list(options.compat);
        tvk_memcached_options_v1_t specific{
            {compat_servers_.c_str(), user_.empty() ? nullptr : user_.c_str(),
             password_.empty() ? nullptr : password_.c_str()},
            &tls};
        const tvk_error_t rc =
            tvk_create_compat(TVK_MEMCACHED_CLUSTER_V1, &specific, &instance_, nullptr);
        if (rc != TVK_SUCCESS) {
            // A failed create leaves no instance to ask, hence the null argument to tvk_strerror.
            complain("cannot use the memcached servers " + options.compat + ": " +
                     tvk_strerror(nullptr, rc));
            return rc == TVK_INTERNAL_ERROR || rc == TVK_INVALID_ARGUMENTS ? kExitUsage
                                                                           : kExitFailed;
        }
        configure(options);
        return kExitOk;
    }

    std::string hosts = host_list(options.host);
    // Compatibility mode has returned by now, so an empty list means exactly that `embedded` is
    // true.
    if (hosts.empty()) {
        embedded_ = std::make_unique<EmbeddedCluster>();
        std::string error;
        if (!embedded_->start(options.bucket, error)) {
            complain(error);
            // Makes embedded() answer false again and keeps the destructor from stopping a cluster
            // that did not start.
            embedded_.reset();
            return kExitFailed;
        }
        hosts = embedded_->manager_authority();
        if (!options.quiet) {
            std::fprintf(stderr, "tvk: no --host: %s (pid %d) serves this command only\n",
                         embedded_->program().c_str(), static_cast<int>(embedded_->pid()));
        }
    }

    tvk_create_options_t create{};
    // The version says which member of the union is read, so it must match the v2 fields filled
    // below.
    create.version = 2;
    create.v.v2.host = hosts.c_str();
    create.v.v2.bucket = options.bucket.empty() ? nullptr : options.bucket.c_str();
    create.v.v2.user = user_.empty() ? nullptr : user_.c_str();
    create.v.v2.password = password_.empty() ? nullptr : password_.c_str();
    create.v.v2.tls = &tls;
    tvk_error_t rc = tvk_create(&instance_, &create);
    if (rc != TVK_SUCCESS) {
        complain("cannot create a client for " + hosts + ": " + tvk_strerror(nullptr, rc));
        return rc == TVK_INVALID_ARGUMENTS ? kExitUsage : kExitFailed;
    }
    // Between create and connect, so that the timeout, the address families and the callbacks
    // already apply to the first connection.
    configure(options);
    rc = tvk_connect(instance_);
    if (rc == TVK_SUCCESS) {
        rc = tvk_wait(instance_);
    }
    // The map decides, not `rc`: once the node count is known, open succeeds even if an error was
    // reported on the way. Without a map, a report is the preferred reason because it carries a
    // detail, then `rc`, then a fixed text.
    if (tvk_get_num_nodes(instance_) < 0) {
        const std::string reason = reports_ != 0       ? describe_report()
                                   : rc != TVK_SUCCESS ? tvk_strerror(instance_, rc)
                                                       : "no cluster map arrived";
        complain("cannot get the cluster map from " + hosts + ": " + reason);
        return kExitFailed;
    }
    return kExitOk;
}

}  // namespace tvk_cli
