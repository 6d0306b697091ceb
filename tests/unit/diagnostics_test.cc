// The log sink, the per-node metrics and the node named in key answers: the
// renderers and the sink's routing on their own, then everything together
// against the dev cluster while a node is stopped, restarted and stalled.
#include <tarvik/tarvik.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "conn/node_events.h"
#include "conn/server.h"
#include "devcluster.h"
#include "live_client.h"
#include "proto/protocol.h"

namespace {

using tvk::test::Devcluster;
using tvk::test::DevclusterOptions;
using tvk::test::LiveClient;
using tvk::test::LiveClientOptions;

// --- rendering -------------------------------------------------------------

tvk_node_metrics_t sample_node(const char *endpoint) {
    tvk_node_metrics_t node{};
    std::snprintf(node.endpoint, sizeof(node.endpoint), "%s", endpoint);
    node.in_map = 1;
    node.connects = 2;
    node.failouts = 1;
    node.timeouts = 3;
    node.reroutes = 4;
    node.commands = 5;
    node.bytes_in = 600;
    node.bytes_out = 700;
    tvk_latency_t &get = node.latency[TVK_OPCLASS_GET];
    get.count = 5;
    get.total_usec = 1234;
    get.buckets[3] = 4;  // 4..7 us
    get.buckets[9] = 1;  // 256..511 us
    return node;
}

// Renders in two passes: a call without a buffer gives the length, a second one fills a string
// with room for the terminator as well. The test fails if the two calls return different lengths.
std::string render(size_t (*to_text)(const tvk_metrics_t *, char *, size_t),
                   const tvk_metrics_t &metrics) {
    const size_t length = to_text(&metrics, nullptr, 0);
    std::string text(length + 1, '\0');
    EXPECT_EQ(to_text(&metrics, text.data(), text.size()), length);
    text.resize(length);
    return text;
}

TEST(MetricsText, JsonNamesEveryCounterAndEscapesTheEndpoint) {
    tvk_node_metrics_t nodes[2] = {sample_node("10.0.0.1:11210"), sample_node("odd\"name\\:1")};
    nodes[1].in_map = 0;
    tvk_metrics_t metrics{};
    metrics.v.v0.nodes = nodes;
    metrics.v.v0.capacity = 2;
    metrics.v.v0.nnodes = 2;
    const std::string json = render(tvk_metrics_to_json, metrics);
    // Searching backwards from position 0 can match only there, so this compares a prefix. The
    // percentiles follow from the sample's five commands: the middle one lies in bucket 3, which
    // ends at 8 us, and the fifth, needed for 99 percent, in bucket 9, which ends at 512 us.
    EXPECT_EQ(json.rfind("{\"nodes\":[{\"endpoint\":\"10.0.0.1:11210\",\"in_map\":true,"
                         "\"connects\":2,\"failouts\":1,\"timeouts\":3,\"reroutes\":4,"
                         "\"commands\":5,\"bytes_in\":600,\"bytes_out\":700,\"latency\":{\"get\":"
                         "{\"count\":5,\"total_usec\":1234,\"p50_usec\":8,\"p99_usec\":512,",
                         0),
              0u)
        << json;
    EXPECT_NE(json.find("\"endpoint\":\"odd\\\"name\\\\:1\",\"in_map\":false"), std::string::npos)
        << json;
    // Classes without a command are left out.
    EXPECT_EQ(json.find("\"store\""), std::string::npos) << json;
    EXPECT_EQ(json.substr(json.size() - 4), "}}]}");

    // Only min(capacity, nnodes) entries are read: a record that says the
    // library knows more nodes than the array holds is rendered safely.
    metrics.v.v0.capacity = 1;
    // min(1, 5) is 1, so the second node, the one with odd in its name, must not appear although
    // it is still in the array.
    metrics.v.v0.nnodes = 5;
    EXPECT_EQ(render(tvk_metrics_to_json, metrics).find("odd"), std::string::npos);
}

// Each bucket line counts the commands up to its bound, not just those within the bucket: none at
// 4 us, the four of bucket 3 at 8 us, all five at 512 us and at +Inf. Times are in seconds, so the
// total of 1234 us becomes 0.001234.
TEST(MetricsText, OpenMetricsHistogramsAreCumulativeAndTheTextEnds) {
    tvk_node_metrics_t node = sample_node("10.0.0.1:11210");
    tvk_metrics_t metrics{};
    metrics.v.v0.nodes = &node;
    metrics.v.v0.capacity = 1;
    metrics.v.v0.nnodes = 1;
    const std::string text = render(tvk_metrics_to_openmetrics, metrics);
    for (const char *line : {
             "# TYPE tarvik_node_failouts counter\n",
             "tarvik_node_failouts_total{node=\"10.0.0.1:11210\"} 1\n",
             "tarvik_node_bytes_out_total{node=\"10.0.0.1:11210\"} 700\n",
             "tarvik_node_in_map{node=\"10.0.0.1:11210\"} 1\n",
             "tarvik_node_latency_seconds_bucket{node=\"10.0.0.1:11210\",class=\"get\","
             "le=\"0.000004\"} 0\n",
             "tarvik_node_latency_seconds_bucket{node=\"10.0.0.1:11210\",class=\"get\","
             "le=\"0.000008\"} 4\n",
             "tarvik_node_latency_seconds_bucket{node=\"10.0.0.1:11210\",class=\"get\","
             "le=\"0.000512\"} 5\n",
             "tarvik_node_latency_seconds_bucket{node=\"10.0.0.1:11210\",class=\"get\","
             "le=\"+Inf\"} 5\n",
             "tarvik_node_latency_seconds_sum{node=\"10.0.0.1:11210\",class=\"get\"} 0.001234\n",
         }) {
        EXPECT_NE(text.find(line), std::string::npos) << line << "\nin:\n" << text;
    }
    EXPECT_EQ(text.substr(text.size() - 6), "# EOF\n");
}

TEST(MetricsText, ShortBuffersAreCutAndTerminatedLikeSnprintf) {
    tvk_node_metrics_t node = sample_node("10.0.0.1:11210");
    tvk_metrics_t metrics{};
    metrics.v.v0.nodes = &node;
    metrics.v.v0.capacity = 1;
    metrics.v.v0.nnodes = 1;
    for (auto to_text : {tvk_metrics_to_json, tvk_metrics_to_openmetrics}) {
        const std::string whole = render(to_text, metrics);
        char cut[40];
        // Filled beforehand, so that the terminator found below can only come from the renderer.
        std::memset(cut, 'x', sizeof(cut));
        // The return value is the full length although only 39 characters and the terminator fit;
        // a caller learns from it how large the buffer has to be.
        EXPECT_EQ(to_text(&metrics, cut, sizeof(cut)), whole.size());
        EXPECT_EQ(std::string(cut), whole.substr(0, sizeof(cut) - 1));
    }
    tvk_metrics_t other = metrics;
    // For this version the renderer returns 0 and leaves an empty string; the buffer starts as "x"
    // to show that it is written to.
    other.version = 1;
    char buffer[8] = "x";
    EXPECT_EQ(tvk_metrics_to_json(&other, buffer, sizeof(buffer)), 0u);
    EXPECT_STREQ(buffer, "");
}

TEST(MetricsText, PercentileIsTheUpperBoundOfTheBucketReached) {
    tvk_latency_t latency{};
    EXPECT_EQ(tvk_latency_percentile(&latency, 0.5), 0u) << "empty";
    latency.count = 100;
    latency.buckets[0] = 50;   // under 1 us
    latency.buckets[10] = 49;  // 512..1023 us
    latency.buckets[TVK_LATENCY_BUCKETS - 1] = 1;
    const struct {
        double fraction;
        std::uint64_t usec;
    } cases[] = {{0.0, 1}, {0.5, 1}, {0.51, 1024}, {0.99, 1024}, {1.0, 1u << 23}, {7.0, 1u << 23}};
    for (const auto &c : cases) {
        EXPECT_EQ(tvk_latency_percentile(&latency, c.fraction), c.usec) << c.fraction;
    }
    EXPECT_STREQ(tvk_opclass_name(TVK_OPCLASS_STORE), "store");
    EXPECT_EQ(tvk_opclass_name(TVK_OPCLASS_COUNT), nullptr);
}

// --- the sink and the I/O table's log slot ----------------------------------

struct LogLine {
    tvk_log_level_t level;
    std::string node;
    std::string message;
};

// record_log is handed no pointer of the test's own, so the running test publishes its vector here
// and must take it back before the vector goes away.
std::vector<LogLine> *g_log = nullptr;

// Lines are dropped while no test listens, for instance when the fixture's client is destroyed
// after TearDown. A null node, for a line about no single node, is kept as an empty string.
void record_log(tvk_t, tvk_log_level_t level, const char *node, const char *message) {
    if (g_log != nullptr) {
        g_log->push_back({level, node != nullptr ? node : "", message});
    }
}

TEST(LogSink, EventLoopReportsReachTheInstanceAndNeverStandardOutput) {
    tvk_io_opt_t *io = tvk_create_winsock_io_opts();
    ASSERT_NE(io, nullptr);
    tvk_create_options_t options{};
    options.version = 0;
    options.v.v0.host = "127.0.0.1:1";
    options.v.v0.io = io;
    tvk_t instance = nullptr;
    ASSERT_EQ(tvk_create(&instance, &options), TVK_SUCCESS);
    // tvk_io_log gets only the table, so this slot is its way to the sink of the right instance.
    ASSERT_EQ(io->log_context, instance) << "the instance fills in the table's log slot";

    // The default: warnings and worse on standard error, in one line.
    testing::internal::CaptureStdout();
    // Both streams are compared whole, so the INFO line below must not show up in either, and
    // standard output must stay empty even for the warning.
    testing::internal::CaptureStderr();
    tvk_io_log(io, TVK_LOG_WARN, "select() failed");
    tvk_io_log(io, TVK_LOG_INFO, "below the default level");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "tarvik: WARN event loop: select() failed\n");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    // Silenced.
    ASSERT_EQ(tvk_set_log_callback(instance, TVK_LOG_NONE, nullptr), TVK_SUCCESS);
    testing::internal::CaptureStderr();
    // With TVK_LOG_NONE as the threshold not even an error gets out, and a null callback is
    // accepted.
    tvk_io_log(io, TVK_LOG_ERROR, "nobody hears this");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    // The application's own, from its level up.
    std::vector<LogLine> log;
    g_log = &log;
    ASSERT_EQ(tvk_set_log_callback(instance, TVK_LOG_INFO, record_log), TVK_SUCCESS);
    tvk_io_log(io, TVK_LOG_DEBUG, "too detailed");
    tvk_io_log(io, TVK_LOG_INFO, "heard");
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].level, TVK_LOG_INFO);
    EXPECT_EQ(log[0].node, "");
    // Level and node are handed over separately, so the message keeps the origin as its prefix but
    // not the "tarvik: WARN" of the line on standard error.
    EXPECT_EQ(log[0].message, "event loop: heard");

    for (int level : {-1, TVK_LOG_NONE + 1}) {
        EXPECT_EQ(tvk_set_log_callback(instance, static_cast<tvk_log_level_t>(level), record_log),
                  TVK_INVALID_ARGUMENTS)
            << level;
    }
    EXPECT_EQ(tvk_set_log_callback(nullptr, TVK_LOG_INFO, record_log), TVK_INVALID_ARGUMENTS);

    // The table outlives the instance and stops reporting to it.
    tvk_destroy(instance);
    // Both fields have to be cleared by tvk_destroy: the table lives on, and a report through a
    // stale context would reach a destroyed instance.
    EXPECT_EQ(io->log, nullptr);
    EXPECT_EQ(io->log_context, nullptr);
    tvk_io_log(io, TVK_LOG_ERROR, "after the instance");
    EXPECT_EQ(log.size(), 1u);
    g_log = nullptr;
    // The test created the table and frees it, after the instance that was using it.
    tvk_destroy_io_ops(io);
}

TEST(Metrics, RecordIsCheckedAndCountsNodesBeyondItsCapacity) {
    LiveClient client;
    LiveClientOptions options;
    options.hosts = "127.0.0.1:1";
    ASSERT_EQ(client.create(options), TVK_SUCCESS);
    tvk_metrics_t metrics{};
    EXPECT_EQ(tvk_get_metrics(nullptr, &metrics), TVK_INVALID_ARGUMENTS);
    EXPECT_EQ(tvk_get_metrics(client.get(), nullptr), TVK_INVALID_ARGUMENTS);
    metrics.v.v0.capacity = 4;  // without an array
    EXPECT_EQ(tvk_get_metrics(client.get(), &metrics), TVK_INVALID_ARGUMENTS);
    metrics = {};
    metrics.version = 1;
    EXPECT_EQ(tvk_get_metrics(client.get(), &metrics), TVK_INVALID_ARGUMENTS);
    metrics = {};
    // A stale value, to show that the call sets the count even when there is nothing to report. A
    // capacity of 0 needs no array.
    metrics.v.v0.nnodes = 99;
    EXPECT_EQ(tvk_get_metrics(client.get(), &metrics), TVK_SUCCESS);
    EXPECT_EQ(metrics.v.v0.nnodes, 0u) << "no map, no node";
}

// tvk_raise_node_error builds the detail from the parts it has, reports it through the instance's
// error callback and returns the code it was given. An opcode or vbucket of -1 and a null text are
// left out together with their punctuation; an opcode without a known name is printed in hex, as
// 0xee.
TEST(NodeErrors, DetailNamesTheNodeAndWhatIsKnownOfTheCommand) {
    LiveClient client;
    LiveClientOptions options;
    options.hosts = "127.0.0.1:1";
    ASSERT_EQ(client.create(options), TVK_SUCCESS);
    char authority[] = "10.1.2.3:11210";
    tvk_server_t server{};
    server.instance = client.get();
    server.authority = authority;
    const struct {
        int opcode;
        int vbucket;
        const char *text;
        const char *detail;
    } cases[] = {
        {PROTOCOL_BINARY_CMD_GET_REPLICA, 12, "no node holds the replica",
         "node 10.1.2.3:11210, opcode GET_REPLICA, vbucket 12: no node holds the replica"},
        {0xee, -1, "odd", "node 10.1.2.3:11210, opcode 0xee: odd"},
        {-1, -1, "framing", "node 10.1.2.3:11210: framing"},
        {-1, 7, nullptr, "node 10.1.2.3:11210, vbucket 7"},
    };
    for (const auto &c : cases) {
        client.errors.clear();
        EXPECT_EQ(tvk_raise_node_error(&server, TVK_PROTOCOL_ERROR, c.opcode, c.vbucket, c.text),
                  TVK_PROTOCOL_ERROR);
        ASSERT_EQ(client.errors.size(), 1u) << c.detail;
        EXPECT_EQ(client.errors[0].first, TVK_PROTOCOL_ERROR);
        EXPECT_EQ(client.errors[0].second, c.detail);
    }
}

// --- against the dev cluster ---------------------------------------------------

// What the store callback saw of one key's last answer.
struct StoreAnswer {
    // Counts answers, failed ones included, so that store() can tell a new answer from an older
    // one for the same key.
    int calls = 0;
    tvk_error_t error = TVK_SUCCESS;
    int version = -1;
    std::string endpoint;
};

std::map<std::string, StoreAnswer> *g_stores = nullptr;

void record_store(tvk_t, const void *, tvk_storage_t, tvk_error_t error,
                  const tvk_store_resp_t *resp) {
    StoreAnswer &answer =
        (*g_stores)[std::string(static_cast<const char *>(resp->v.v0.key), resp->v.v0.nkey)];
    ++answer.calls;
    answer.error = error;
    answer.version = resp->version;
    answer.endpoint = resp->v.v1.server_endpoint != nullptr ? resp->v.v1.server_endpoint : "";
}

// Connects a client to a three-node cluster and sorts keys by the node that is their master, so
// that a test can pick the node a command goes to. Tests then disturb one node with
// cluster_.control() and look at the effect in three places: the answer from store(), the counters
// from metrics() and the lines in log_.
class DiagnosticsCluster : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(cluster_.ok()) << cluster_.error();
        g_log = &log_;
        g_stores = &stores_;
        // 0.5 s: the stalled node's command ends quickly.
        LiveClientOptions options;
        options.hosts = cluster_.manager_authority();
        options.timeout = 500000;
        ASSERT_EQ(client_.create(options), TVK_SUCCESS);
        // Installed before tvk_connect, so that log_ also holds the line about the first map,
        // which a test looks for.
        ASSERT_EQ(tvk_set_log_callback(client_.get(), TVK_LOG_INFO, record_log), TVK_SUCCESS);
        tvk_set_store_callback(client_.get(), record_store);
        ASSERT_EQ(tvk_connect(client_.get()), TVK_SUCCESS);
        // Until a map has arrived the client knows no nodes and its metrics would list none.
        ASSERT_TRUE(client_.run_until([&] { return !client_.configs.empty(); }));
        // The index is the cluster's node number, the text is what the library calls the node in
        // answers, metrics and log lines; tests use it to go from one to the other.
        for (int i = 0; i < 3; ++i) {
            endpoints_.push_back("127.0.0.1:" + std::to_string(cluster_.node_ports()[i]));
        }
        // Keys whose master is each node, by the cluster's own placement.
        const std::regex master("\"master\":([0-9]+)");
        // Runs until three nodes have at least two keys each, since tests use the first and the
        // second key of a node. The limit of 200 keys turns a lopsided placement into a failure
        // instead of an endless loop.
        for (int i = 0; keys_of_.size() < 3 || min_keys() < 2; ++i) {
            ASSERT_LT(i, 200) << "the cluster places no key on some node";
            const std::string key = "k" + std::to_string(i);
            std::smatch m;
            const std::string reply = cluster_.control("locate " + key);
            ASSERT_TRUE(std::regex_search(reply, m, master)) << reply;
            keys_of_[std::stoi(m[1])].push_back(key);
        }
    }

    // Members are destroyed in reverse order, log_ before client_, so a line logged while the
    // client goes away must find g_log null.
    void TearDown() override {
        g_log = nullptr;
        g_stores = nullptr;
    }

    std::size_t min_keys() const {
        std::size_t least = SIZE_MAX;
        for (const auto &[node, keys] : keys_of_) {
            least = std::min(least, keys.size());
        }
        // Without this check an empty map would give SIZE_MAX and pass for plenty of keys.
        return keys_of_.empty() ? 0 : least;
    }

    // Stores `key` and runs the loop until its answer came.
    StoreAnswer store(const std::string &key) {
        // A key may be stored again, as keys_of_[1][1] is after the restart; comparing with the
        // earlier count keeps the old answer from ending the wait.
        const int before = stores_[key].calls;
        tvk_store_cmd_t cmd{};
        cmd.v.v0.key = key.data();
        cmd.v.v0.nkey = key.size();
        cmd.v.v0.bytes = "v";
        cmd.v.v0.nbytes = 1;
        cmd.v.v0.operation = TVK_SET;
        const tvk_store_cmd_t *cmds[] = {&cmd};
        EXPECT_EQ(tvk_store(client_.get(), nullptr, 1, cmds), TVK_SUCCESS);
        EXPECT_TRUE(client_.run_until([&] { return stores_[key].calls > before; }));
        return stores_[key];
    }

    // Takes a fresh snapshot keyed by endpoint, so that a test can set one moment against another.
    // Looking up an absent endpoint with [] gives a zeroed entry, so check the size or in_map
    // where zeros would pass.
    std::map<std::string, tvk_node_metrics_t> metrics() {
        std::vector<tvk_node_metrics_t> nodes(8);
        tvk_metrics_t record{};
        record.v.v0.nodes = nodes.data();
        record.v.v0.capacity = nodes.size();
        EXPECT_EQ(tvk_get_metrics(client_.get(), &record), TVK_SUCCESS);
        std::map<std::string, tvk_node_metrics_t> by_node;
        // nnodes can exceed the capacity, as it counts the nodes the library knows, so the loop is
        // held to the array as well.
        for (std::size_t i = 0; i < record.v.v0.nnodes && i < nodes.size(); ++i) {
            by_node[nodes[i].endpoint] = nodes[i];
        }
        return by_node;
    }

    bool logged(const std::string &node, const std::string &part) const {
        for (const LogLine &line : log_) {
            if (line.node == node && line.message.find(part) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    std::string log_text() const {
        std::string text;
        for (const LogLine &line : log_) {
            text += std::to_string(line.level) + " [" + line.node + "] " + line.message + "\n";
        }
        return text;
    }

    // Declared first so that it is destroyed last, after the client that is connected to it.
    Devcluster cluster_;  // three nodes, 64 vbuckets, one replica
    LiveClient client_;
    std::vector<LogLine> log_;
    std::map<std::string, StoreAnswer> stores_;
    std::vector<std::string> endpoints_;
    std::map<int, std::vector<std::string>> keys_of_;
};

TEST_F(DiagnosticsCluster, NodeStoppedAndRestartedIsNamedCountedAndLogged) {
    EXPECT_TRUE(logged("", "cluster map installed: revision ")) << log_text();
    EXPECT_TRUE(logged("", ", 3 nodes")) << log_text();

    // Every node answers for its keys, and each answer names it.
    for (int node = 0; node < 3; ++node) {
        // One store per node, which is why connects, commands and the latency count are each
        // exactly 1 below.
        const StoreAnswer answer = store(keys_of_[node][0]);
        EXPECT_EQ(answer.error, TVK_SUCCESS);
        EXPECT_EQ(answer.version, 1);
        EXPECT_EQ(answer.endpoint, endpoints_[node]);
        EXPECT_TRUE(logged(endpoints_[node], "connected")) << log_text();
    }
    auto before = metrics();
    ASSERT_EQ(before.size(), 3u);
    for (const std::string &endpoint : endpoints_) {
        const tvk_node_metrics_t &m = before[endpoint];
        EXPECT_EQ(m.in_map, 1) << endpoint;
        EXPECT_EQ(m.connects, 1u) << endpoint;
        EXPECT_EQ(m.commands, 1u) << endpoint;
        EXPECT_EQ(m.latency[TVK_OPCLASS_STORE].count, 1u) << endpoint;
        EXPECT_GT(m.bytes_out, 24u) << endpoint << ": a request header and its key and value";
        EXPECT_GE(m.bytes_in, 24u) << endpoint << ": at least one answer header";
        EXPECT_EQ(m.failouts, 0u) << endpoint;
    }

    // Node 1 stops: its connection is lost, and a command for it fails
    // naming it, with the reason in the log.
    ASSERT_NE(cluster_.control("stop 1").find("\"ok\":true"), std::string::npos);
    const StoreAnswer failed = store(keys_of_[1][1]);
    EXPECT_NE(failed.error, TVK_SUCCESS);
    EXPECT_EQ(failed.version, 1);
    EXPECT_EQ(failed.endpoint, endpoints_[1]);
    // Which text appears depends on what the client notices first, the old connection closing or a
    // new one being refused. The error code above is likewise only required not to be success.
    EXPECT_TRUE(logged(endpoints_[1], "connect failed: Connection refused") ||
                logged(endpoints_[1], "connection lost"))
        << log_text();
    auto stopped = metrics();
    EXPECT_GE(stopped[endpoints_[1]].failouts, 1u);
    EXPECT_EQ(stopped[endpoints_[1]].in_map, 1) << "stopped, not failed over";
    EXPECT_EQ(stopped[endpoints_[0]].failouts, 0u) << "the other nodes are left alone";

    // Restarted, it takes commands again on a new connection.
    ASSERT_NE(cluster_.control("start 1").find("\"ok\":true"), std::string::npos);
    const StoreAnswer again = store(keys_of_[1][1]);
    EXPECT_EQ(again.error, TVK_SUCCESS);
    EXPECT_EQ(again.endpoint, endpoints_[1]);
    EXPECT_TRUE(logged(endpoints_[1], "reconnected")) << log_text();
    auto restarted = metrics();
    // One connection from the first round and one after the restart; an attempt that was refused
    // in between does not count.
    EXPECT_EQ(restarted[endpoints_[1]].connects, 2u);
    EXPECT_EQ(restarted[endpoints_[1]].commands, 3u) << "answered, failed, answered";

    // A stalled node's command ends by the operation timer, counted there.
    ASSERT_NE(cluster_.control("stall 2").find("\"ok\":true"), std::string::npos);
    // A stalled node gives no answer, so the 500000 us set in SetUp run out and end the command
    // with TVK_TIMED_OUT.
    const StoreAnswer timed_out = store(keys_of_[2][1]);
    EXPECT_EQ(timed_out.error, TVK_TIMED_OUT);
    EXPECT_EQ(timed_out.endpoint, endpoints_[2]);
    ASSERT_NE(cluster_.control("resume 2").find("\"ok\":true"), std::string::npos);
    EXPECT_EQ(metrics()[endpoints_[2]].timeouts, 1u);

    // A command that its node refuses with NOT_MY_VBUCKET is re-routed,
    // counted on the refusing node and logged.
    const std::string key = keys_of_[0][1];
    const std::regex vbucket("\"vbucket\":([0-9]+)");
    std::smatch m;
    const std::string reply = cluster_.control("locate " + key);
    ASSERT_TRUE(std::regex_search(reply, m, vbucket)) << reply;
    ASSERT_NE(cluster_.control("nmvb 0 " + std::string(m[1]) + " 1").find("\"ok\":true"),
              std::string::npos);
    // The refusal stays inside the library: the caller sees a success, and only the counter and
    // the log tell of it.
    EXPECT_EQ(store(key).error, TVK_SUCCESS);
    EXPECT_GE(metrics()[endpoints_[0]].reroutes, 1u);
    EXPECT_TRUE(logged(endpoints_[0], "NOT_MY_VBUCKET for SET on vbucket " + std::string(m[1])))
        << log_text();
}

TEST_F(DiagnosticsCluster, StreamLostAndRegainedIsLogged) {
    ASSERT_NE(cluster_.control("drop-streams").find("\"ok\":true"), std::string::npos);
    // The instance takes the next manager and gets a map from it.
    ASSERT_TRUE(client_.run_until([&] { return logged("", "configuration stream regained"); }))
        << log_text();
    EXPECT_TRUE(logged("", "configuration stream from 127.0.0.1:")) << log_text();
    for (const LogLine &line : log_) {
        if (line.message.find(" lost: ") != std::string::npos) {
            // WARN is the lowest level the default sink prints, so an application without a
            // callback would see these lines on standard error.
            EXPECT_EQ(line.level, TVK_LOG_WARN) << line.message;
        }
    }
}

}  // namespace
