// The subcommands of tvk: their help texts, options and entry points.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <cjson/cJSON.h>

#include "args.h"
#include "session.h"

namespace tvk_cli {

struct Command;

// What a subcommand works with: the parsed arguments and, once it calls
// connect(), a session with a cluster map.
struct Context {
    const Command *command = nullptr;
    CommonOptions common;
    Args args;
    Session session;

    // Opens the session; 0, or the exit code to return.
    int connect() { return session.open(common); }
    // Reports a usage error of this subcommand and returns 2.
    int usage(const std::string &message) const;
    // Reports a failed operation ("tvk: <what>: <reason>") and returns 1.
    int failed(const std::string &what, const std::string &reason) const;
};

struct Command {
    const char *name;
    const char *synopsis;  // the arguments after the name
    const char *summary;   // one line for the list of subcommands
    const char *details;   // further help text, or ""
    const char *example;   // one command line, shown in the help
    std::vector<OptionInfo> options;
    size_t min_args;
    size_t max_args;
    int (*run)(Context &context);
};

inline constexpr size_t kAnyNumber = static_cast<size_t>(-1);

// The options every subcommand takes.
const std::vector<OptionInfo> &common_options();

// All subcommands, in the order of the help text.
const std::vector<Command> &commands();

// Each file of subcommands contributes its part of the table.
void add_key_commands(std::vector<Command> &table);
void add_node_commands(std::vector<Command> &table);
void add_http_commands(std::vector<Command> &table);
void add_bench_command(std::vector<Command> &table);
void add_devcluster_command(std::vector<Command> &table);
void add_metrics_command(std::vector<Command> &table);

// The library's metrics of every node the instance has had in a map.
std::vector<tvk_node_metrics_t> read_metrics(tvk_t instance);
// One line per node with its command count, p50 and p99, or (with a
// document) a "nodes" array in it.
void print_node_latencies(tvk_t instance, cJSON *doc);

std::string command_help(const Command &command);

// Reads `fd` to its end into `data`; false with the reason in `error`.
bool read_all(int fd, std::string &data, std::string &error);

// Reads the file at `path` ("-": standard input) into `data`; false with
// "cannot open PATH: ..." or "cannot read PATH: ..." in `error`.
bool read_file(const std::string &path, std::string &data, std::string &error);

// A store of `value` under `key`; the caller adds flags, expiry and CAS.
// Both strings must outlive the command.
inline tvk_store_cmd_t store_command(const std::string &key, const std::string &value,
                                     tvk_storage_t operation) {
    tvk_store_cmd_t cmd{};
    cmd.version = 0;
    cmd.v.v0.key = key.data();
    cmd.v.v0.nkey = key.size();
    cmd.v.v0.bytes = value.data();
    cmd.v.v0.nbytes = value.size();
    cmd.v.v0.operation = operation;
    return cmd;
}

}  // namespace tvk_cli
