// Subcommands sent to every data node: stats, version, verbosity, flush.
#include <cstdio>
#include <string>
#include <vector>

#include "commands.h"
#include "output.h"

namespace tvk_cli {

namespace {

// One answer of one node: a statistic, a version text, or an
// acknowledgement (verbosity, flush).
struct NodeAnswer {
    // The strings are copies, because the answers are printed by finish_nodes only after the
    // callbacks have returned. name is filled for statistics alone, value for statistics and
    // versions; an acknowledgement leaves both empty.
    std::string server;
    tvk_error_t error = TVK_SUCCESS;
    std::string name;
    std::string value;
};

// Lives on the stack of the run_ function, whose address of it travels through the library as the
// cookie. The callbacks append answers in the order they arrive and set done last, which is what
// finish_nodes waits for.
struct NodeCollector {
    std::vector<NodeAnswer> answers;
    bool done = false;
};

// First step of each callback here: it notes progress on the session, also for the closing call,
// and turns the cookie back into the collector. The const_cast is legal because the collector was
// not declared const.
NodeCollector &node_collector(tvk_t instance, const void *cookie) {
    session_of(instance).note_progress();
    return *static_cast<NodeCollector *>(const_cast<void *>(cookie));
}

// The closing call of a node-wide command has no endpoint.
void collect(NodeCollector &collector, const char *server, tvk_error_t error, std::string name,
             std::string value) {
    // Must come before the push_back below, since building a std::string from a null pointer is
    // undefined.
    if (server == nullptr) {
        collector.done = true;
        return;
    }
    collector.answers.push_back(NodeAnswer{server, error, std::move(name), std::move(value)});
}

// Called once per statistic, so a node contributes as many answers as it has statistics. Like the
// other callbacks it takes a null response as the closing call too, before any field of it is
// read.
void on_stat(tvk_t instance, const void *cookie, tvk_error_t error,
             const tvk_server_stat_resp_t *resp) {
    NodeCollector &collector = node_collector(instance, cookie);
    if (resp == nullptr) {
        collector.done = true;
        return;
    }
    // Key and value come as pointer and length, so they are copied by length and may hold any
    // bytes. A null pointer becomes an empty string through bytes_view.
    collect(collector, resp->v.v0.server_endpoint, error,
            std::string(bytes_view(resp->v.v0.key, resp->v.v0.nkey)),
            std::string(bytes_view(resp->v.v0.bytes, resp->v.v0.nbytes)));
}

// Called per node; the version text goes into value, and name stays empty.
void on_version(tvk_t instance, const void *cookie, tvk_error_t error,
                const tvk_server_version_resp_t *resp) {
    NodeCollector &collector = node_collector(instance, cookie);
    if (resp == nullptr) {
        collector.done = true;
        return;
    }
    collect(collector, resp->v.v0.server_endpoint, error, "",
            std::string(bytes_view(resp->v.v0.vstring, resp->v.v0.nvstring)));
}

// An acknowledgement carries no data, so only the endpoint and the error are kept.
void on_verbosity(tvk_t instance, const void *cookie, tvk_error_t error,
                  const tvk_verbosity_resp_t *resp) {
    NodeCollector &collector = node_collector(instance, cookie);
    if (resp == nullptr) {
        collector.done = true;
        return;
    }
    collect(collector, resp->v.v0.server_endpoint, error, "", "");
}

// Works as on_verbosity does, for the response type of a flush.
void on_flush(tvk_t instance, const void *cookie, tvk_error_t error, const tvk_flush_resp_t *resp) {
    NodeCollector &collector = node_collector(instance, cookie);
    if (resp == nullptr) {
        collector.done = true;
        return;
    }
    collect(collector, resp->v.v0.server_endpoint, error, "", "");
}

// Tells finish_nodes which fields of an answer to print: name and value, value alone, or neither,
// with the caller's verb in their place.
enum class Kind { kStat, kVersion, kAck };

// Waits for the closing call and prints one line (or JSON object) per answer.
int finish_nodes(Context &context, NodeCollector &collector, Kind kind, const char *verb) {
    // Without the closing call nothing is printed, not even the answers already collected. An
    // error reported on the session explains the failure better than the general text, so it goes
    // first.
    Session &session = context.session;
    if (!session.wait_for([&] { return collector.done; })) {
        return context.failed(context.command->name, session.reported_error() != TVK_SUCCESS
                                                         ? session.describe_report()
                                                         : "not every node answered");
    }
    // One failing node does not stop the loop, and the code is not set back to success afterwards.
    // If the second of three nodes fails, the first and third are still printed and the command
    // returns the failure.
    int code = kExitOk;
    cJSON *list = context.common.json ? cJSON_CreateArray() : nullptr;
    for (const auto &answer : collector.answers) {
        if (answer.error != TVK_SUCCESS) {
            code = context.failed(answer.server, tvk_strerror(session.instance(), answer.error));
        }
        if (list != nullptr) {
            cJSON *item = cJSON_CreateObject();
            cJSON_AddStringToObject(item, "server", answer.server.c_str());
            // The error is tested before the kind, so a failed node's object has the error fields
            // instead of a name, value or version. A successful acknowledgement has just "server".
            if (answer.error != TVK_SUCCESS) {
                add_error(item, session.instance(), answer.error);
            } else if (kind == Kind::kStat) {
                add_bytes(item, "name", answer.name);
                add_bytes(item, "value", answer.value);
            } else if (kind == Kind::kVersion) {
                add_bytes(item, "version", answer.value);
            }
            // From here on the list owns the item, and print_json frees both together.
            cJSON_AddItemToArray(list, item);
            continue;
        }
        // In text mode the failure was already reported at the top of the loop.
        if (answer.error != TVK_SUCCESS) {
            continue;
        }
        switch (kind) {
            case Kind::kStat:
                std::printf("%s %s %s\n", answer.server.c_str(), printable(answer.name).c_str(),
                            printable(answer.value).c_str());
                break;
            case Kind::kVersion:
                std::printf("%s %s\n", answer.server.c_str(), printable(answer.value).c_str());
                break;
            case Kind::kAck:
                std::printf("%s %s\n", answer.server.c_str(), verb);
                break;
        }
    }
    if (list != nullptr) {
        print_json(list);
    }
    return code;
}

// For a command the library did not accept: the run_ functions return this at once instead of
// waiting for a closing call.
int refused(Context &context, tvk_error_t rc) {
    return context.failed(context.command->name, tvk_strerror(context.session.instance(), rc));
}

// Follows the same path as the other run_ functions: connect, install the callback, schedule one
// command with the collector as cookie, then wait and print in finish_nodes.
int run_stats(Context &context) {
    const auto &positional = context.args.positional();
    const std::string group = positional.empty() ? "" : positional[0];
    if (int rc = context.connect(); rc != kExitOk) {
        return rc;
    }
    tvk_t instance = context.session.instance();
    tvk_set_stat_callback(instance, on_stat);
    tvk_server_stats_cmd_t cmd{};
    cmd.version = 0;
    // A null name asks for the general statistics. Otherwise the pointer refers to the local
    // group, which lives until the function returns.
    cmd.v.v0.name = group.empty() ? nullptr : group.data();
    cmd.v.v0.nname = group.size();
    const tvk_server_stats_cmd_t *pointers[] = {&cmd};
    NodeCollector collector;
    const tvk_error_t rc = tvk_server_stats(instance, &collector, 1, pointers);
    if (rc != TVK_SUCCESS) {
        return refused(context, rc);
    }
    return finish_nodes(context, collector, Kind::kStat, "");
}

// The command has no arguments to fill in; its answers arrive through on_version.
int run_version(Context &context) {
    if (int rc = context.connect(); rc != kExitOk) {
        return rc;
    }
    tvk_t instance = context.session.instance();
    tvk_set_version_callback(instance, on_version);
    tvk_server_version_cmd_t cmd{};
    cmd.version = 0;
    const tvk_server_version_cmd_t *pointers[] = {&cmd};
    NodeCollector collector;
    const tvk_error_t rc = tvk_server_versions(instance, &collector, 1, pointers);
    if (rc != TVK_SUCCESS) {
        return refused(context, rc);
    }
    return finish_nodes(context, collector, Kind::kVersion, "");
}

// Both the level and --server are checked before connecting, so a usage error does not cost a
// connection.
int run_verbosity(Context &context) {
    static const struct {
        const char *name;
        tvk_verbosity_level_t level;
    } levels[] = {{"detail", TVK_VERBOSITY_DETAIL},
                  {"debug", TVK_VERBOSITY_DEBUG},
                  {"info", TVK_VERBOSITY_INFO},
                  {"warning", TVK_VERBOSITY_WARNING}};
    // The element exists because the table below demands exactly one argument and run() in main.cc
    // checks the count first.
    const std::string &word = context.args.positional()[0];
    const tvk_verbosity_level_t *level = nullptr;
    for (const auto &entry : levels) {
        if (word == entry.name) {
            level = &entry.level;
        }
    }
    if (level == nullptr) {
        return context.usage("the level is detail, debug, info or warning");
    }
    const std::string server = context.args.get("server");
    // An empty prefix would become a null server below and so address every node, although the
    // user meant to restrict the command.
    if (context.args.has("server") && server.empty()) {
        return context.usage("--server needs the start of a node's host:port");
    }
    if (int rc = context.connect(); rc != kExitOk) {
        return rc;
    }
    tvk_t instance = context.session.instance();
    tvk_set_verbosity_callback(instance, on_verbosity);
    tvk_verbosity_cmd_t cmd{};
    cmd.version = 0;
    cmd.v.v0.server = server.empty() ? nullptr : server.c_str();
    cmd.v.v0.level = *level;
    const tvk_verbosity_cmd_t *pointers[] = {&cmd};
    NodeCollector collector;
    const tvk_error_t rc = tvk_set_verbosity(instance, &collector, 1, pointers);
    if (rc != TVK_SUCCESS) {
        return refused(context, rc);
    }
    // The temporary string lives until the end of this full expression, so the pointer stays valid
    // throughout finish_nodes. A line reads "host:port verbosity warning".
    return finish_nodes(context, collector, Kind::kAck, ("verbosity " + word).c_str());
}

// Acts at once, without asking for confirmation. When one node fails, the others stay flushed.
int run_flush(Context &context) {
    if (int rc = context.connect(); rc != kExitOk) {
        return rc;
    }
    tvk_t instance = context.session.instance();
    tvk_set_flush_callback(instance, on_flush);
    tvk_flush_cmd_t cmd{};
    cmd.version = 0;
    const tvk_flush_cmd_t *pointers[] = {&cmd};
    NodeCollector collector;
    const tvk_error_t rc = tvk_flush(instance, &collector, 1, pointers);
    if (rc != TVK_SUCCESS) {
        return refused(context, rc);
    }
    return finish_nodes(context, collector, Kind::kAck, "flushed");
}

}  // namespace

void add_node_commands(std::vector<Command> &table) {
    // GROUP is optional, hence the limits 0 and 1; run_stats takes its absence as the general
    // group.
    table.push_back({"stats",
                     "[GROUP]",
                     "Print the statistics of every node",
                     "One line per node and statistic: 'host:port name value'. GROUP asks for a\n"
                     "named group of statistics instead of the general one.\n",
                     "tvk stats",
                     {},
                     0,
                     1,
                     run_stats});
    table.push_back({"version",
                     "",
                     "Print the version of every node",
                     "",
                     "tvk version",
                     {},
                     0,
                     0,
                     run_version});
    // Limits of 1 and 1 make LEVEL mandatory, which run_verbosity relies on when it reads the
    // first argument.
    table.push_back({"verbosity",
                     "LEVEL",
                     "Set the logging level of the nodes",
                     "LEVEL is detail, debug, info or warning.\n",
                     "tvk verbosity warning",
                     {{"server", "PREFIX", "only the nodes whose host:port starts with PREFIX"}},
                     1,
                     1,
                     run_verbosity});
    table.push_back({"flush",
                     "",
                     "Remove every item of the bucket on every node",
                     "",
                     "tvk flush",
                     {},
                     0,
                     0,
                     run_flush});
}

}  // namespace tvk_cli
