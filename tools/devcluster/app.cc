/*
 * Runs a development cluster from one event loop: each node gets a data server and a view server,
 * or one memcached process instead, plus a REST listener on the shared manager. start() opens the
 * nodes, builds the maps and opens the control port, and run() then stays in the loop until it
 * ends. Control commands arrive as lists of words; control() picks a handler, which acts on
 * cluster_, nodes_, manager_ or clock_ and answers with a JSON object. nodes_ is indexed by node
 * id, so servers must be opened in the order in which the cluster numbers its nodes.
 */
#include "app.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "cluster_map_json.h"
#include "json_text.h"
#include "key_hash.h"
#include "wire.h"

namespace devcluster {

namespace {

// The main bucket comes first and is a vbucket bucket; the memcached bucket is added only when it
// has a name.
std::vector<BucketSettings> bucket_specs(const Options &options) {
    std::vector<BucketSettings> bucket_settings;
    bucket_settings.push_back(
        BucketSettings{options.bucket, options.password, BucketType::kVbucket});
    if (!options.memcached_bucket.empty()) {
        bucket_settings.push_back(BucketSettings{
            options.memcached_bucket, options.memcached_password, BucketType::kMemcached});
    }
    return bucket_settings;
}

// The fields are pasted in unchecked, so a non-empty string must start with a comma and hold
// finished JSON: ,"node":3 gives {"ok":true,"node":3}.
std::string ok(const std::string &fields = {}) {
    return "{\"ok\":true" + fields + "}";
}

std::string refused(const std::string &reason) {
    return "{\"ok\":false,\"error\":" + json_string(reason) + "}";
}

// Accepts plain decimal digits only, so a sign, a space or an empty word fails. Ten digits at most
// cannot overflow long long, which makes the strtoll result exact before it is compared with max.
// With max 1000, "1000" passes and "1001" fails, but value has been overwritten in both cases.
bool parse_int(const std::string &text, long long max, long long &value) {
    if (text.empty() || text.size() > 10 ||
        text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    value = std::strtoll(text.c_str(), nullptr, 10);
    return value <= max;
}

// The names become part of the counts answer, so clients may depend on their spelling. A state
// without a case here is shown as "unknown".
const char *state_name(NodeState state) {
    switch (state) {
        case NodeState::kActive:
            return "active";
        case NodeState::kJoining:
            return "joining";
        case NodeState::kLeaving:
            return "leaving";
        case NodeState::kSpare:
            return "spare";
        case NodeState::kOut:
            return "out";
    }
    return "unknown";
}

// Writes a JSON array: {2, 0} becomes [2,0] and an empty vector becomes [].
std::string int_list(const std::vector<int> &values) {
    std::string out = "[";
    for (size_t i = 0; i < values.size(); ++i) {
        if (i != 0) {
            out += ',';
        }
        out += std::to_string(values[i]);
    }
    return out + "]";
}

constexpr const char *kHelp =
    "ports | map [BUCKET] | locate KEY [BUCKET] | failover NODE | rebalance add [MS] | "
    "rebalance remove NODE [MS] | rebalance finish | spare add | spare remove NODE | stall NODE | "
    "resume NODE | stop NODE | "
    "start NODE | close NODE | nmvb NODE VBUCKET [COUNT|always] | nmvb clear | drop-streams | "
    "stall-manager | resume-manager | counts | reset-counts | clock [advance SECONDS] | "
    "shutdown";

}  // namespace

App::App(const Options &options)
    : options_(options),
      store_(clock_, options.max_item_size),
      cluster_(options.vbuckets, options.replicas, bucket_specs(options)),
      admin_{options.admin_user, options.admin_password},
      manager_(loop_, cluster_, admin_) {
    // The hosts are set before start() opens a node, because memcached_options asks the cluster
    // for a node's data host and the listeners are opened on this loop.
    loop_.set_listen_host(options.host);
    cluster_.set_hosts(options.host, options.node_hosts);
}

App::~App() = default;

// Used for the first start of a node's memcached and again when a stopped one is restarted, so
// both runs get the same settings apart from the port passed in.
MemcachedOptions App::memcached_options(int id, uint16_t port) const {
    MemcachedOptions memcached;
    memcached.host = cluster_.data_host(id);
    memcached.binary = options_.memcached_binary;
    memcached.port = port;
    memcached.threads = 2;
    // The size is handed on only when it differs from the default in Options; otherwise the
    // default in MemcachedOptions stays in force.
    if (options_.max_item_size != Options{}.max_item_size) {
        memcached.max_item_size = options_.max_item_size;
    }
    // Either every bucket authenticates or none does (checked with the options).
    if (options_.bucket != "default") {
        memcached.sasl_users.emplace_back(options_.bucket, options_.password);
        if (!options_.memcached_bucket.empty()) {
            memcached.sasl_users.emplace_back(options_.memcached_bucket,
                                              options_.memcached_password);
        }
    }
    return memcached;
}

// Opens one node's servers and appends them to nodes_ only after the last listen succeeded. On a
// failure the local servers object is destroyed on return, so nodes_ never holds a half-opened
// node. The caller must pass nodes_.size() as id, since the new entry lands at that index. With
// the memcached backend view_port goes unused.
bool App::open_node(int id, uint16_t rest_port, uint16_t data_port, uint16_t view_port,
                    std::string &error) {
    NodeServers servers;
    if (options_.memcached_backend) {
        servers.memcached = std::make_unique<MemcachedProcess>();
        if (!servers.memcached->start(memcached_options(id, data_port), error)) {
            return false;
        }
    } else {
        servers.data = std::make_unique<DataNode>(loop_, cluster_, store_, id);
        servers.views = std::make_unique<ViewServer>(loop_, cluster_, store_, admin_);
        if (!servers.data->listen(data_port, error) || !servers.views->listen(view_port, error)) {
            return false;
        }
    }
    if (!manager_.listen(id, rest_port, error)) {
        return false;
    }
    nodes_.push_back(std::move(servers));
    return true;
}

// Reads the ports back from the running servers, which matters when port 0 was asked for and the
// real number is known only afterwards. A node backed by memcached has no view server and reports
// view port 0.
App::NodePorts App::ports_of(int id) const {
    const NodeServers &servers = nodes_[static_cast<size_t>(id)];
    return {servers.memcached ? servers.memcached->port() : servers.data->port(),
            servers.views ? servers.views->port() : uint16_t{0}, manager_.port(id)};
}

// The next free index serves as the id, and the three zeros let the ports be chosen freely. The
// cluster does not know the node yet: the caller has to register it with the ports returned here.
bool App::open_joining_node(NodePorts &ports, std::string &error) {
    const int id = static_cast<int>(nodes_.size());
    if (!open_node(id, 0, 0, 0, error)) {
        return false;
    }
    ports = ports_of(id);
    return true;
}

bool App::start(std::string &error) {
    signals_ = std::make_unique<SignalWatcher>(loop_, std::vector<int>{SIGTERM, SIGINT},
                                               [this](int) { loop_.stop(); });
    const int n = options_.nodes;
    const uint16_t base = options_.port;
    // Base 0 keeps each port at 0. Otherwise the ports form consecutive blocks of n: with base
    // 9000 and 3 nodes, REST gets 9000 to 9002, data 9003 to 9005, views 9006 to 9008 and control
    // 9009.
    auto at = [base](int offset) { return static_cast<uint16_t>(base == 0 ? 0 : base + offset); };
    for (int id = 0; id < n; ++id) {
        if (!open_node(id, at(id), at(n + id), at(2 * n + id), error)) {
            return false;
        }
        const NodePorts ports = ports_of(id);
        cluster_.add_initial_node(ports.data, ports.view, ports.rest);
    }
    // The maps are built once the initial nodes are registered. The listener is attached after
    // that, so the manager is told of later changes and not of this first build.
    cluster_.build_maps();
    cluster_.set_change_listener([this] { manager_.topology_changed(); });
    // The control port opens last, when the nodes that commands refer to exist. The handler
    // captures this, so the App must outlive the control server's use of it.
    control_ = std::make_unique<ControlServer>(
        loop_, [this](const std::vector<std::string> &words) { return control(words); });
    return control_->listen(at(3 * n), error);
}

// Lists the ports as one JSON object, with the first node's REST port as the manager. Zero view
// ports are left out, so with the memcached backend the views list is empty. The control port
// reads 0 until start() has created the control server.
std::string App::ports_json() const {
    std::vector<int> rest, data, views;
    for (const auto &node : cluster_.nodes()) {
        rest.push_back(node.rest_port);
        data.push_back(node.data_port);
        if (node.view_port != 0) {
            views.push_back(node.view_port);
        }
    }
    return "{\"manager\":" + std::to_string(rest.empty() ? 0 : rest[0]) +
           ",\"rest\":" + int_list(rest) + ",\"nodes\":" + int_list(data) +
           ",\"views\":" + int_list(views) +
           ",\"control\":" + std::to_string(control_ ? control_->port() : 0) +
           ",\"pid\":" + std::to_string(::getpid()) +
           ",\"backend\":" + (options_.memcached_backend ? "\"memcached\"" : "\"internal\"") + "}";
}

bool App::run() {
    return loop_.run();
}

// Falls back to the main bucket when the command has no word at index. It returns null and sets
// error for an unknown name, so callers must test the pointer before using it.
const Bucket *App::bucket_argument(const std::vector<std::string> &words, size_t index,
                                   std::string &error) const {
    const std::string &name = words.size() > index ? words[index] : options_.bucket;
    const Bucket *bucket = cluster_.find_bucket(name);
    if (bucket == nullptr) {
        error = "no such bucket";
    }
    return bucket;
}

// Expects at least one word, since words[0] is read unchecked. Commands run inside the event loop,
// so a handler that blocks holds up the servers that share the loop.
std::string App::control(const std::vector<std::string> &words) {
    const std::string &command = words[0];
    long long number = 0;
    if (command == "help") {
        return ok(",\"commands\":" + json_string(kHelp));
    }
    if (command == "ports") {
        // Strips the outer braces from the object so that its fields can join the answer:
        // {"manager":9000} becomes "manager":9000 behind the comma.
        return ok("," + ports_json().substr(1, ports_json().size() - 2));
    }
    if (command == "map") {
        std::string error;
        const Bucket *bucket = bucket_argument(words, 1, error);
        return bucket ? ok(",\"map\":" + cluster_map_json(cluster_, *bucket, -1)) : refused(error);
    }
    if (command == "locate") {
        return locate_command(words);
    }
    if (command == "failover" || command == "stall" || command == "resume" || command == "stop" ||
        command == "start" || command == "close") {
        // The tests run left to right: the text must parse before number is looked at, and the
        // limit of 1000 keeps the cast to int exact. node_command indexes nodes_ with the result
        // and relies on this check.
        if (words.size() != 2 || !parse_int(words[1], 1000, number) ||
            !cluster_.valid_node(static_cast<int>(number))) {
            return refused("usage: " + command + " NODE (a node id)");
        }
        return node_command(command, static_cast<int>(number));
    }
    if (command == "rebalance") {
        return rebalance_command(words);
    }
    if (command == "spare") {
        return spare_command(words);
    }
    if (command == "nmvb") {
        return nmvb_command(words);
    }
    if (command == "drop-streams") {
        return ok(",\"dropped\":" + std::to_string(manager_.drop_streams()));
    }
    if (command == "stall-manager" || command == "resume-manager") {
        // One comparison serves both commands: stall-manager passes true and resume-manager passes
        // false.
        manager_.set_paused(command == "stall-manager");
        return ok();
    }
    if (command == "counts") {
        return counts_json();
    }
    if (command == "reset-counts") {
        for (auto &node : nodes_) {
            // Nodes backed by memcached have no data server here, so they are skipped; the
            // manager's counts are reset with either backend.
            if (node.data) {
                node.data->reset_counts();
            }
        }
        manager_.reset_counts();
        return ok();
    }
    if (command == "clock") {
        // The limit, 4294967296, has ten digits and so just fits what parse_int accepts. A plain
        // "clock" changes nothing and falls through to the same answer, which gives the time after
        // any advance.
        if (words.size() == 3 && words[1] == "advance" && parse_int(words[2], 1LL << 32, number)) {
            clock_.advance(static_cast<uint64_t>(number));
        } else if (words.size() != 1) {
            return refused("usage: clock [advance SECONDS]");
        }
        return ok(",\"now\":" + std::to_string(clock_.now()));
    }
    if (command == "shutdown") {
        // The answer is written before the loop gets to the deferred stop.
        loop_.defer([this] { loop_.stop(); });
        return ok();
    }
    return refused("unknown command; try help");
}

// Expects a node id that control() has already checked. The remaining commands act on the
// memcached process or on the in-process servers, depending on what the node was opened with.
std::string App::node_command(const std::string &command, int node) {
    if (command == "failover") {
        // The map change is the same for both backends; the node's process or
        // servers keep running, it just owns nothing any more.
        const std::string error = cluster_.failover(node);
        return error.empty() ? ok() : refused(error);
    }
    NodeServers &servers = nodes_[node];
    if (servers.memcached) {
        MemcachedProcess &process = *servers.memcached;
        if (command == "stall" || command == "resume") {
            // SIGSTOP freezes the process without closing its sockets, so clients see a node that
            // stops answering rather than one that refuses them; SIGCONT lets it go on.
            if (!process.signal(command == "stall" ? SIGSTOP : SIGCONT)) {
                return refused("the node's memcached is not running");
            }
            return ok();
        }
        if (command == "stop") {
            process.stop();
            return ok();
        }
        if (command == "start") {
            std::string error;
            // The process is started again on the port it had before, because the cluster's maps
            // still send clients there.
            return process.start(memcached_options(node, process.port()), error) ? ok()
                                                                                 : refused(error);
        }
        return refused(command + " needs the internal backend");
    }
    if (command == "stall" || command == "resume") {
        // Data and view servers are paused together, so the node stalls as a whole.
        servers.data->set_paused(command == "stall");
        servers.views->set_paused(command == "stall");
        return ok();
    }
    if (command == "stop") {
        // The casts give both pointers the common base type that the braced list needs. The
        // listener goes along with the connections, so a client that is cut off cannot simply
        // connect again.
        for (Server *server : {static_cast<Server *>(servers.data.get()),
                               static_cast<Server *>(servers.views.get())}) {
            server->stop_listening();
            server->close_all();
        }
        return ok();
    }
    if (command == "start") {
        std::string error;
        // Only a server that is not listening is opened, so starting a running node changes
        // nothing and still answers ok. Each one asks for its earlier port, which keeps the
        // published addresses valid.
        if ((!servers.data->listening() && !servers.data->listen(servers.data->port(), error)) ||
            (!servers.views->listening() && !servers.views->listen(servers.views->port(), error))) {
            return refused(error);
        }
        return ok();
    }
    // close: every client connection of the data node, the listener stays.
    return ok(",\"closed\":" + std::to_string(servers.data->close_all()));
}

// Returns an empty string on success, otherwise the reason. No delay text means no timer, and the
// rebalance then waits for an explicit finish. The longest delay is 3600000 milliseconds, one
// hour.
std::string App::schedule_finish(const std::string *delay_text) {
    if (delay_text == nullptr) {
        return {};
    }
    long long delay = 0;
    if (!parse_int(*delay_text, 3600 * 1000, delay)) {
        return "the delay is in milliseconds";
    }
    finish_timer_ = loop_.add_timer(std::chrono::milliseconds(delay), [this] {
        // Zero marks that no timer is pending. It is reset before finishing, so that a later
        // "rebalance finish" does not try to cancel a timer that has already fired.
        finish_timer_ = 0;
        cluster_.finish_rebalance();
    });
    return {};
}

std::string App::rebalance_command(const std::vector<std::string> &words) {
    const std::string usage =
        "usage: rebalance add [MS] | rebalance remove NODE [MS] | "
        "rebalance finish";
    if (words.size() < 2) {
        return refused(usage);
    }
    const std::string &action = words[1];
    if (action == "finish" && words.size() == 2) {
        // Finishing by hand drops the pending timer, which could otherwise fire later and end a
        // different rebalance too early.
        if (finish_timer_ != 0) {
            loop_.cancel_timer(finish_timer_);
            finish_timer_ = 0;
        }
        const std::string error = cluster_.finish_rebalance();
        return error.empty() ? ok() : refused(error);
    }
    if (action == "add" && words.size() <= 3) {
        // Checked before any server is opened; otherwise a refused command would leave behind an
        // open node that the cluster never took in.
        if (cluster_.rebalance() != Rebalance::kNone) {
            return refused("a rebalance is running");
        }
        NodePorts ports;
        std::string error;
        if (!open_joining_node(ports, error)) {
            return refused(error);
        }
        int new_node = -1;
        // The cluster hands out the id, while the servers already sit at the end of nodes_; the
        // two must agree for later commands to reach the right node.
        error = cluster_.start_rebalance_add(ports.data, ports.view, ports.rest, new_node);
        if (error.empty()) {
            error = schedule_finish(words.size() == 3 ? &words[2] : nullptr);
        }
        if (!error.empty()) {
            return refused(error);
        }
        return ok(
            ",\"node\":" + std::to_string(new_node) + ",\"port\":" + std::to_string(ports.data) +
            ",\"rest\":" + std::to_string(ports.rest) + ",\"view\":" + std::to_string(ports.view));
    }
    long long node = 0;
    // A bad number falls through to the usage text, whereas whether the node exists and may leave
    // is decided by the cluster, whose error is passed on.
    if (action == "remove" && (words.size() == 3 || words.size() == 4) &&
        parse_int(words[2], 1000, node)) {
        std::string error = cluster_.start_rebalance_remove(static_cast<int>(node));
        if (error.empty()) {
            error = schedule_finish(words.size() == 4 ? &words[3] : nullptr);
        }
        return error.empty() ? ok() : refused(error);
    }
    return refused(usage);
}

// A spare gets running servers like a joining node, but it is registered without starting a
// rebalance, so no finish is scheduled.
std::string App::spare_command(const std::vector<std::string> &words) {
    long long node = 0;
    if (words.size() == 2 && words[1] == "add") {
        NodePorts ports;
        std::string error;
        if (!open_joining_node(ports, error)) {
            return refused(error);
        }
        const int new_node = cluster_.add_spare(ports.data, ports.view, ports.rest);
        return ok(",\"node\":" + std::to_string(new_node) +
                  ",\"port\":" + std::to_string(ports.data));
    }
    if (words.size() == 3 && words[1] == "remove" && parse_int(words[2], 1000, node)) {
        const std::string error = cluster_.remove_spare(static_cast<int>(node));
        return error.empty() ? ok() : refused(error);
    }
    return refused("usage: spare add | spare remove NODE");
}

std::string App::nmvb_command(const std::vector<std::string> &words) {
    // This has to come first: with the memcached backend node.data is null, and the code below
    // dereferences it without a test.
    if (options_.memcached_backend) {
        return refused("nmvb needs the internal backend");
    }
    if (words.size() == 2 && words[1] == "clear") {
        for (auto &node : nodes_) {
            node.data->clear_refusals();
        }
        return ok();
    }
    long long node = 0;
    long long vbucket = 0;
    long long count = 1;
    // Vbucket numbers start at 0, so with 64 vbuckets the highest accepted is 63. The word
    // "always" is tested before parse_int, which would reject it. Without a count, one refusal is
    // set.
    if (words.size() < 3 || words.size() > 4 || !parse_int(words[1], 1000, node) ||
        !cluster_.valid_node(static_cast<int>(node)) ||
        !parse_int(words[2], cluster_.num_vbuckets() - 1, vbucket) ||
        (words.size() == 4 && words[3] != "always" && !parse_int(words[3], 1 << 30, count))) {
        return refused("usage: nmvb NODE VBUCKET [COUNT|always] | nmvb clear");
    }
    if (words.size() == 4 && words[3] == "always") {
        // A count of -1 stands for "always"; parse_int accepts no sign, so a typed number cannot
        // produce it.
        count = -1;
    }
    nodes_[node].data->refuse_vbucket(static_cast<uint16_t>(vbucket), static_cast<int>(count));
    return ok();
}

std::string App::locate_command(const std::vector<std::string> &words) {
    if (words.size() < 2 || words.size() > 3) {
        return refused("usage: locate KEY [BUCKET]");
    }
    std::string error;
    const Bucket *bucket = bucket_argument(words, 2, error);
    if (bucket == nullptr) {
        return refused(error);
    }
    // The lookup below needs a row for each vbucket, so other bucket types are turned away before
    // the map is indexed.
    if (bucket->settings.type != BucketType::kVbucket) {
        return refused("locate needs a vbucket bucket");
    }
    const uint16_t vbucket = vbucket_of_key(words[1], cluster_.num_vbuckets());
    // A row starts with the master's node id and goes on with the replicas: {2, 0, 1} gives master
    // 2 and replicas [0,1].
    const auto &row = bucket->map[vbucket];
    std::string fields = ",\"vbucket\":" + std::to_string(vbucket) +
                         ",\"master\":" + std::to_string(row[0]) +
                         ",\"replicas\":" + int_list(std::vector<int>(row.begin() + 1, row.end()));
    // The forward map is reported only while the bucket has one; it is indexed by the same vbucket
    // as the main map.
    if (!bucket->forward.empty()) {
        fields += ",\"forward\":" + int_list(bucket->forward[vbucket]);
    }
    return ok(fields);
}

std::string App::counts_json() const {
    std::string out = ",\"nodes\":[";
    for (const auto &node : cluster_.nodes()) {
        const NodeServers &servers = nodes_[node.id];
        // The comma depends on the node with id 0 coming first in the cluster's list; each later
        // node puts one in front of itself.
        out += node.id == 0 ? "{" : ",{";
        out += "\"node\":" + std::to_string(node.id) +
               ",\"port\":" + std::to_string(node.data_port) + ",\"state\":\"" +
               state_name(node.state) + "\"";
        // A memcached process keeps its own statistics, so such a node shows just its id, port and
        // state.
        if (servers.data) {
            const NodeCounts &counts = servers.data->counts();
            out += ",\"operations\":" + std::to_string(counts.operations) +
                   ",\"not_my_vbucket\":" + std::to_string(counts.not_my_vbucket) +
                   ",\"connections\":" + std::to_string(servers.data->connection_count()) +
                   ",\"accepted\":" + std::to_string(servers.data->accepted()) + ",\"opcodes\":{";
            bool first = true;
            for (const auto &[opcode, count] : counts.by_opcode) {
                std::string name = wire::opcode_name(opcode);
                // Opcodes without a name are written as two hex digits, so that they keep separate
                // keys in the object: 10 would appear as 0x0a.
                if (name == "unknown") {
                    char hex[8];
                    std::snprintf(hex, sizeof hex, "0x%02x", opcode);
                    name = hex;
                }
                out += (first ? "\"" : ",\"") + name + "\":" + std::to_string(count);
                first = false;
            }
            out += "}";
        }
        out += "}";
    }
    const ClusterManager::Counts manager = manager_.counts();
    out += "],\"manager\":{\"requests\":" + std::to_string(manager.requests) +
           ",\"streams_opened\":" + std::to_string(manager.streams_opened) +
           ",\"open_streams\":" + std::to_string(manager.open_streams) + "}";
    return ok(out);
}

}  // namespace devcluster
