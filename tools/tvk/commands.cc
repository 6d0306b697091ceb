/*
 * Holds what the subcommands share: their table, the common options, the help text, error reports
 * and reading input whole. commands() gathers the entries that the add_* functions push, and
 * command_help() turns one entry plus common_options() into its help. A running subcommand reports
 * through Context::usage() or Context::failed() and returns the exit code it gets back.
 * read_file() opens the source and leaves the reading to read_all().
 */
#include "commands.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace tvk_cli {

const std::vector<OptionInfo> &common_options() {
    static const std::vector<OptionInfo> options = {
        {"host", "HOSTS",
         "cluster managers, host[:port] separated by ';' or ',' (default $TVK_HOST)"},
        {"bucket", "NAME", "the bucket (default: default)"},
        {"user", "NAME", "user name; its password is read as described below"},
        {"password-file", "PATH", "read the password from the first line of PATH"},
        {"timeout", "SECONDS", "operation timeout (default 2.5)"},
        {"compat", "SERVERS", "plain memcached servers, host:port separated by ';' or ','"},
        {"tls", nullptr, "TLS to the cluster manager and the data nodes"},
        {"ca-file", "PATH", "with --tls: trust these authorities (default: the system's)"},
        {"cert", "PATH", "with --tls: client certificate (PEM), with --key"},
        {"key", "PATH", "with --tls: the client certificate's private key"},
        {"insecure", nullptr, "with --tls: accept any server certificate (development only)"},
        {"json", nullptr, "print one JSON document instead of text"},
        {"quiet", nullptr, "no notice of the cluster tvk runs for the command"},
        {"help", nullptr, "describe the subcommand"},
    };
    return options;
}

// Built on the first call and kept for the life of the process. The add_* calls append, so their
// order is the order of the entries.
const std::vector<Command> &commands() {
    static const std::vector<Command> table = [] {
        std::vector<Command> all;
        add_key_commands(all);
        add_node_commands(all);
        add_http_commands(all);
        add_bench_command(all);
        add_devcluster_command(all);
        add_metrics_command(all);
        return all;
    }();
    return table;
}

std::string command_help(const Command &command) {
    std::string text = std::string("usage: tvk ") + command.name;
    // The string fields must not be null, since they are dereferenced here; "" leaves a part out.
    // With an empty synopsis the first line is "usage: tvk map [OPTIONS]".
    if (*command.synopsis != '\0') {
        text += std::string(" ") + command.synopsis;
    }
    text += " [OPTIONS]\n\n" + std::string(command.summary) + ".\n";
    if (*command.details != '\0') {
        text += std::string("\n") + command.details;
    }
    if (!command.options.empty()) {
        text += "\nOptions:\n" + describe_options(command.options);
    }
    text += "\nCommon options:\n" + describe_options(common_options());
    text += std::string("\nExample:\n  ") + command.example + "\n";
    return text;
}

// Reads command->name, so `command` must be set before a subcommand runs.
int Context::usage(const std::string &message) const {
    std::fprintf(stderr, "tvk %s: %s\n'tvk %s --help' describes its arguments\n", command->name,
                 message.c_str(), command->name);
    return kExitUsage;
}

int Context::failed(const std::string &what, const std::string &reason) const {
    std::fprintf(stderr, "tvk: %s: %s\n", what.c_str(), reason.c_str());
    return kExitFailed;
}

bool read_all(int fd, std::string &data, std::string &error) {
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof(buffer));
        // A signal that interrupts the read is no failure: the read is simply repeated.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            error = std::strerror(errno);
            return false;
        }
        if (n == 0) {
            return true;
        }
        // Appends, so earlier contents of `data` stay, and after a failed read it keeps what had
        // arrived.
        data.append(buffer, static_cast<size_t>(n));
    }
}

bool read_file(const std::string &path, std::string &data, std::string &error) {
    const int fd = path == "-" ? STDIN_FILENO : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    const bool ok = read_all(fd, data, error);
    // Standard input was not opened here and stays open for the process.
    if (fd != STDIN_FILENO) {
        ::close(fd);
    }
    if (!ok) {
        // read_all() gives the bare reason; the path goes in front of it.
        error = "cannot read " + path + ": " + error;
    }
    return ok;
}

}  // namespace tvk_cli
