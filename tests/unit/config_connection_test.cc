// The configuration connection over a real socket, against a scripted HTTP
// endpoint: the shapes a response may take on the wire, bytes that arrive
// just as a read would block, and the synchronous bootstrap over a list whose
// first endpoint fails at once.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <tarvik/tarvik.h>

#include "cluster_map_json.h"
#include "config/config_connection.h"
#include "core/instance.h"
#include "http_server.h"
#include "live_client.h"
#include "util/alloc.h"

namespace {

using tvk::test::HttpScript;
using tvk::test::HttpServer;
using tvk::test::LiveClient;
using tvk::test::LiveClientOptions;

// A chunk with an optional extension after its size.
std::string chunk(const std::string &data, const std::string &extension = "") {
    char size[32];
    std::snprintf(size, sizeof(size), "%zx", data.size());
    return std::string(size) + extension + "\r\n" + data + "\r\n";
}

// Ends the test program when a wait that must end has not ended in time:
// such a wait would otherwise last as long as the scripted manager is up.
class Watchdog {
  public:
    explicit Watchdog(std::chrono::seconds limit)
        : thread_([this, limit] {
              std::unique_lock<std::mutex> lock(mutex_);
              if (!changed_.wait_for(lock, limit, [this] { return done_; })) {
                  std::fprintf(stderr, "the wait did not end within %lld s\n",
                               static_cast<long long>(limit.count()));
                  std::_Exit(1);
              }
          }) {}
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    Watchdog(const Watchdog &) = delete;
    Watchdog &operator=(const Watchdog &) = delete;

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool done_ = false;
    std::thread thread_;
};

// Milliseconds since `start`.
long long elapsed_ms(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start)
        .count();
}

const std::string kChunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";

class ConfigConnection : public ::testing::Test {
  protected:
    // A map whose nodes are the silent data ports and whose REST endpoint is
    // the scripted server, so a reconnection comes back to it. `masters`
    // gives the vbucket table over the first `nodes` nodes.
    std::string map(int nodes, std::vector<int> masters) {
        std::vector<tvk::test::MapNode> list;
        for (int i = 0; i < nodes; ++i) {
            list.push_back({silent_[i].port(), server_.authority()});
        }
        return tvk::test::map_json({list, masters});
    }

    void start(LiveClient &client, std::uint32_t timeout = 2000000) {
        LiveClientOptions options;
        options.hosts = server_.authority();
        options.timeout = timeout;
        ASSERT_EQ(client.create(options), TVK_SUCCESS);
        ASSERT_EQ(tvk_connect(client.get()), TVK_SUCCESS);
    }

    HttpServer server_;
    tvk::test::SilentNode silent_[2];
};

TEST_F(ConfigConnection, ResponseShapesOnTheWire) {
    const std::string one = map(1, {0, 0});
    const std::string two = map(2, {0, 1});
    const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    struct Case {
        const char *name;
        std::vector<std::string> pieces;  // each written on its own, in turn
        std::vector<tvk_configuration_t> configs;
        tvk_error_t error;  // TVK_SUCCESS: nothing reported
        int nodes;
    };
    const Case cases[] = {
        {"header ending with two line feeds",
         {"HTTP/1.1 200 OK\nTransfer-Encoding: chunked\n\n" + chunk(one + "\n\n\n\n")},
         {TVK_CONFIGURATION_NEW},
         TVK_SUCCESS,
         1},
        {"Transfer-encoding with a lower-case e",
         {"HTTP/1.1 200 OK\r\nTransfer-encoding: chunked\r\n\r\n" + chunk(one + "\n\n\n\n")},
         {TVK_CONFIGURATION_NEW},
         TVK_SUCCESS,
         1},
        {"transfer-encoding all in lower case",
         {"HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n" + chunk(one + "\n\n\n\n")},
         {},
         TVK_PROTOCOL_ERROR,
         -1},
        {"chunk extensions",
         {head + chunk(one + "\n\n\n\n", ";rev=1"), chunk(two + "\n\n\n\n", " ; x=\"y\"")},
         {TVK_CONFIGURATION_NEW, TVK_CONFIGURATION_CHANGED},
         TVK_SUCCESS,
         2},
        {"a document over several chunks",
         {head, chunk(one.substr(0, 10)), chunk(one.substr(10, 30)), chunk(one.substr(40) + "\n\n"),
          chunk("\n\n")},
         {TVK_CONFIGURATION_NEW},
         TVK_SUCCESS,
         1},
        {"two documents in one chunk",
         {head + chunk(one + "\n\n\n\n" + two + "\n\n\n\n")},
         {TVK_CONFIGURATION_NEW, TVK_CONFIGURATION_CHANGED},
         TVK_SUCCESS,
         2},
        {"a document that does not parse, then one that does",
         {head + chunk("{\"nodes\": oops\n\n\n\n"), chunk(one + "\n\n\n\n")},
         {TVK_CONFIGURATION_NEW},
         TVK_PROTOCOL_ERROR,
         1},
        {"the same document twice",
         {head + chunk(one + "\n\n\n\n"), chunk(one + "\n\n\n\n")},
         {TVK_CONFIGURATION_NEW, TVK_CONFIGURATION_UNCHANGED},
         TVK_SUCCESS,
         1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each piece waits for the client to have handled the one before.
        server_.set_script(HttpScript{c.pieces, true, false});
        LiveClient client;
        start(client);
        std::size_t released = 1;
        const std::size_t expected_reports = c.error == TVK_SUCCESS ? 0 : 1;
        client.run_until([&] {
            if (released < c.pieces.size()) {
                server_.release();
                ++released;
                return false;
            }
            return client.configs.size() >= c.configs.size() &&
                   client.errors.size() >= expected_reports;
        });
        // Nothing more comes after a short while either.
        client.run_for(std::chrono::milliseconds(30));
        EXPECT_EQ(client.configs, c.configs);
        ASSERT_EQ(client.errors.size(), expected_reports);
        if (expected_reports != 0) {
            EXPECT_EQ(client.errors[0].first, c.error);
            EXPECT_FALSE(client.errors[0].second.empty());
        }
        EXPECT_EQ(tvk_get_num_nodes(client.get()), c.nodes);
    }
}

TEST_F(ConfigConnection, BytesReceivedAsTheReadWouldBlockAreParsedAtOnce) {
    // The whole response is exactly as large as the receive buffer's first
    // capacity: the first read fills it, the next one would block. Nothing
    // more arrives, so a document left for the next read event would wait
    // until the connection timer gave the endpoint up.
    const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    std::string document = map(1, {0, 0});
    const std::size_t framing = head.size() + 3 + 2 + 2 + 4;  // "7f7\r\n", "\r\n", "\n\n\n\n"
    ASSERT_LT(document.size() + framing, 2048u);
    document.append(2048 - framing - document.size(), ' ');
    const std::string response = head + chunk(document + "\n\n\n\n");
    ASSERT_EQ(response.size(), 2048u);
    server_.set_script(HttpScript{{response}, false, false});

    LiveClient client;
    start(client, 300000);
    EXPECT_EQ(tvk_wait(client.get()), TVK_SUCCESS);
    EXPECT_EQ(client.configs, std::vector<tvk_configuration_t>{TVK_CONFIGURATION_NEW});
    EXPECT_TRUE(client.errors.empty());
}

// A refused allocation while the manager's answer is taken in (the header's
// copy, a chunk, the map's installation) must not leave the bootstrap waiting
// for bytes that never come, since the manager has sent everything and sends
// the map again only when it changes: each one, refused in turn, ends the
// wait well before the connection timer would, with the map. (The walk also
// meets allocations of the map parser, which reports them as a map that does
// not parse.)
TEST_F(ConfigConnection, RefusedAllocationWhileTakingInTheAnswerDoesNotStallTheBootstrap) {
    server_.set_script(
        HttpScript{{kChunkedHead + chunk(map(1, {0, 0}) + "\n\n\n\n")}, false, false});
    constexpr std::uint32_t kTimeout = 1000000;
    int refused = 0;
    for (std::uint64_t n = 1; n <= 12; ++n) {
        SCOPED_TRACE(n);
        LiveClient client;
        start(client, kTimeout);
        const auto started = std::chrono::steady_clock::now();
        tvk::mem_fail_after(n);
        tvk_wait(client.get());
        tvk::mem_fail_after(0);
        if (!client.errors.empty() && client.errors[0].first == TVK_CLIENT_OUT_OF_MEMORY) {
            ++refused;
            EXPECT_LT(elapsed_ms(started), kTimeout / 2000) << client.errors[0].second;
            EXPECT_EQ(client.configs, std::vector<tvk_configuration_t>{TVK_CONFIGURATION_NEW});
        }
    }
    EXPECT_GE(refused, 3);
}

TEST_F(ConfigConnection, SynchronousBootstrapReportsTheAnswerOfTheSecondEndpoint) {
    // A connect to the broadcast address fails at once (unreachable or not
    // permitted), so the second endpoint is tried from inside the first
    // attempt; its answer is what the bootstrap returns.
    server_.set_script(
        HttpScript{{tvk::test::http_response(401, "Unauthorized", "")}, false, false});
    LiveClient client;
    LiveClientOptions options;
    options.hosts = "255.255.255.255:9;" + server_.authority();
    options.syncmode = TVK_SYNCHRONOUS;
    options.timeout = 300000;
    ASSERT_EQ(client.create(options), TVK_SUCCESS);
    EXPECT_EQ(tvk_connect(client.get()), TVK_AUTH_ERROR);
    ASSERT_EQ(client.errors.size(), 1u);
    EXPECT_EQ(client.errors[0].first, TVK_AUTH_ERROR);
    EXPECT_EQ(server_.connections(), 1u);
}

TEST_F(ConfigConnection, RefusalFollowedByACloseStaysTheError) {
    struct Case {
        int status;
        const char *reason;
        tvk_error_t expected;
    };
    const Case cases[] = {{401, "Unauthorized", TVK_AUTH_ERROR},
                          {404, "Not Found", TVK_NO_SUCH_BUCKET}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.status);
        server_.set_script(
            HttpScript{{tvk::test::http_response(c.status, c.reason, "")}, false, true});
        LiveClient client;
        start(client);
        EXPECT_EQ(tvk_wait(client.get()), c.expected);
        // The refusal, then (whether the close came with it or after it) the
        // end of the only endpoint, with the same code.
        ASSERT_TRUE(client.run_until([&] { return client.errors.size() >= 2; }));
        EXPECT_EQ(tvk_get_last_error(client.get()), c.expected);
        ASSERT_EQ(client.errors.size(), 2u);
        EXPECT_EQ(client.errors[0].first, c.expected);
        EXPECT_EQ(client.errors[0].second.rfind("HTTP/1.1 " + std::to_string(c.status), 0), 0u);
        EXPECT_EQ(client.errors[1].first, c.expected);
        EXPECT_TRUE(client.configs.empty());
        EXPECT_EQ(client.get()->sock, TVK_INVALID_SOCKET);
    }
}

TEST_F(ConfigConnection, EndpointsThatDoNotResolve) {
    const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    server_.set_script(HttpScript{{head + chunk(map(1, {0, 0}) + "\n\n\n\n")}, false, false});
    {
        // The first name does not resolve: the second endpoint is used, and
        // nothing is reported.
        LiveClient client;
        LiveClientOptions options;
        options.hosts = "no-such-host.invalid:8091;" + server_.authority();
        ASSERT_EQ(client.create(options), TVK_SUCCESS);
        ASSERT_EQ(tvk_connect(client.get()), TVK_SUCCESS);
        EXPECT_EQ(tvk_wait(client.get()), TVK_SUCCESS);
        EXPECT_EQ(client.configs, std::vector<tvk_configuration_t>{TVK_CONFIGURATION_NEW});
        EXPECT_TRUE(client.errors.empty());
    }
    {
        // Neither resolves: the look-up failure of the last one is reported,
        // from the loop (names are looked up on a resolver thread).
        LiveClient client;
        LiveClientOptions options;
        options.hosts = "no-such-host.invalid:8091;other-host.invalid:9000";
        ASSERT_EQ(client.create(options), TVK_SUCCESS);
        EXPECT_EQ(tvk_connect(client.get()), TVK_SUCCESS);
        EXPECT_TRUE(client.errors.empty());
        tvk_wait(client.get());
        ASSERT_EQ(client.errors.size(), 1u);
        EXPECT_EQ(client.errors[0].first, TVK_UNKNOWN_HOST);
        EXPECT_EQ(client.errors[0].second, "Failed to look up \"other-host.invalid:9000\"");
        EXPECT_TRUE(client.configs.empty());
    }
}

TEST_F(ConfigConnection, OnlyTheSynchronousModeMakesTheBootstrapWait) {
    const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    server_.set_script(HttpScript{{head + chunk(map(1, {0, 0}) + "\n\n\n\n")}, false, false});
    struct Case {
        tvk_syncmode_t mode;
        bool waits;
    };
    const Case cases[] = {
        {TVK_ASYNCHRONOUS, false}, {tvk_syncmode_t(1), false}, {TVK_SYNCHRONOUS, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(int(c.mode));
        LiveClient client;
        LiveClientOptions options;
        options.hosts = server_.authority();
        options.syncmode = c.mode;
        ASSERT_EQ(client.create(options), TVK_SUCCESS);
        EXPECT_EQ(tvk_connect(client.get()), TVK_SUCCESS);
        EXPECT_EQ(client.configs.size(), c.waits ? 1u : 0u);
        EXPECT_EQ(tvk_wait(client.get()), TVK_SUCCESS);
        EXPECT_EQ(client.configs, std::vector<tvk_configuration_t>{TVK_CONFIGURATION_NEW});
    }
}

TEST_F(ConfigConnection, PeerCloseAfterTheStreamStartedReconnectsToTheFirstEndpoint) {
    const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    // The close waits for a release, so that the next script is in place
    // before the client comes back.
    server_.set_script(HttpScript{{head + chunk(map(1, {0, 0}) + "\n\n\n\n"), ""}, true, true});
    LiveClient client;
    start(client);
    ASSERT_EQ(tvk_wait(client.get()), TVK_SUCCESS);
    // The map's only REST endpoint is this server again; its next answer is
    // a changed map, on a connection that stays open.
    server_.set_script(HttpScript{{head + chunk(map(2, {0, 1}) + "\n\n\n\n")}, false, false});
    server_.release();
    ASSERT_TRUE(client.run_until([&] { return client.configs.size() == 2; }));
    EXPECT_EQ(client.configs.back(), TVK_CONFIGURATION_CHANGED);
    EXPECT_EQ(server_.connections(), 2u);
    EXPECT_TRUE(client.errors.empty());
}

// A fresh map asked for (commands ran into their re-route bound) while the
// stream is open: the stream is made again and its first map comes in; a
// second ask while that connection is being made changes nothing.
TEST_F(ConfigConnection, MapRefreshMakesAnOpenStreamAgain) {
    server_.set_script(
        HttpScript{{kChunkedHead + chunk(map(1, {0, 0}) + "\n\n\n\n")}, false, false});
    LiveClient client;
    start(client);
    ASSERT_EQ(tvk_wait(client.get()), TVK_SUCCESS);
    server_.set_script(
        HttpScript{{kChunkedHead + chunk(map(2, {0, 1}) + "\n\n\n\n")}, false, false});
    tvk_config_refresh(client.get());
    tvk_config_refresh(client.get());
    ASSERT_TRUE(client.run_until([&] { return client.configs.size() == 2; }));
    EXPECT_EQ(client.configs.back(), TVK_CONFIGURATION_CHANGED);
    client.run_for(std::chrono::milliseconds(100));
    EXPECT_EQ(server_.connections(), 2u);
    EXPECT_TRUE(client.errors.empty());
}

// After the bootstrap, a manager that closes every connection at once for a
// while: once every endpoint has failed, the endpoints are tried again on a
// growing delay, each round reported, until one serves the stream again; no
// command is needed for that.
TEST_F(ConfigConnection, EveryEndpointFailedAfterTheBootstrapIsRetriedUntilTheStreamIsBack) {
    const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    server_.set_script(HttpScript{{head + chunk(map(1, {0, 0}) + "\n\n\n\n"), ""}, true, true});
    LiveClient client;
    start(client);
    ASSERT_EQ(tvk_wait(client.get()), TVK_SUCCESS);
    tvk_behavior_set_reconnect_backoff(client.get(), 20 * 1000);
    // From now on every connection is closed before any answer, until the
    // manager has seen five; then it streams a changed map again.
    server_.set_script(HttpScript{{""}, false, true});
    server_.release();
    bool back = false;
    const auto start_time = std::chrono::steady_clock::now();
    EXPECT_TRUE(client.run_until(
        [&] {
            if (!back && server_.connections() >= 5) {
                back = true;
                server_.set_script(
                    HttpScript{{head + chunk(map(2, {0, 1}) + "\n\n\n\n")}, false, false});
            }
            return client.configs.size() == 2;
        },
        std::chrono::seconds(5)))
        << server_.connections() << " connections, " << client.errors.size() << " errors";
    EXPECT_EQ(client.configs.back(), TVK_CONFIGURATION_CHANGED);
    // Each round over the one endpoint failed and was reported.
    EXPECT_GE(client.errors.size(), 3u);
    for (const auto &[code, text] : client.errors) {
        EXPECT_EQ(code, TVK_NETWORK_ERROR) << text;
    }
    // Rounds one after the other would have made far more connections in the
    // time it took (the delay grows from 20 ms).
    EXPECT_LE(server_.connections(), 5u + 2u) << elapsed_ms(start_time) << " ms";
}

// A map whose nodes name their REST interfaces on another host than their
// data ports (a manager in front of the nodes, a name the data addresses do
// not use) names no configuration endpoint of its own. When its stream ends
// after the bootstrap and the manager refuses for a while before it comes
// back, the client must go back to the endpoints it was created with, and
// the data connections, which have nothing to do with the stream, must go on:
// a get in flight to a node is not failed by the stream's outage.
TEST_F(ConfigConnection, StreamLostAfterAMapWithoutConfigurationNodesComesBack) {
    std::vector<tvk::test::MapNode> nodes;
    for (const tvk::test::SilentNode &node : silent_) {
        nodes.push_back({node.port(), "localhost:" + std::to_string(server_.port())});
    }
    const std::string first = tvk::test::map_json({nodes, {0, 0}});
    const std::string second = tvk::test::map_json({nodes, {0, 1}});
    server_.set_script(HttpScript{{kChunkedHead + chunk(first + "\n\n\n\n"), ""}, true, true});
    LiveClient client;
    start(client);
    ASSERT_EQ(tvk_wait(client.get()), TVK_SUCCESS);
    tvk_behavior_set_reconnect_backoff(client.get(), 20 * 1000);
    // Vbucket 0 belongs to the first node, which never answers: the get
    // stays in flight until its timeout (2 s).
    ASSERT_EQ(client.fetch("k"), TVK_SUCCESS);
    client.run_for(std::chrono::milliseconds(50));
    // The stream ends; the next two connections are closed before any
    // answer; then the manager streams a changed map again.
    server_.set_script(HttpScript{{""}, false, true});
    server_.release();
    bool back = false;
    EXPECT_TRUE(client.run_until(
        [&] {
            if (!back && server_.connections() >= 3) {
                back = true;
                server_.set_script(
                    HttpScript{{kChunkedHead + chunk(second + "\n\n\n\n")}, false, false});
            }
            return client.configs.size() == 2;
        },
        std::chrono::seconds(5)))
        << server_.connections() << " connections, " << client.errors.size() << " errors";
    EXPECT_EQ(client.configs.back(), TVK_CONFIGURATION_CHANGED);
    const tvk::test::KeyTally &get = client.gets["k"];
    EXPECT_TRUE(get.calls == 0 || (get.calls == 1 && get.error == TVK_TIMED_OUT))
        << get.calls << " calls, the last with " << tvk_strerror(client.get(), get.error);
}

// After the bootstrap, an endpoint that takes the connection and never
// answers (a manager behind a partition, a hung one) is given up after the
// timeout, as during the bootstrap, and the endpoints are tried again.
TEST_F(ConfigConnection, SilentEndpointAfterTheBootstrapIsGivenUpAtTheTimeout) {
    const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    server_.set_script(HttpScript{{head + chunk(map(1, {0, 0}) + "\n\n\n\n"), ""}, true, true});
    LiveClient client;
    start(client, 300 * 1000);
    ASSERT_EQ(tvk_wait(client.get()), TVK_SUCCESS);
    server_.set_script(HttpScript{{}, false, false});  // takes it, says nothing
    server_.release();
    bool back = false;
    EXPECT_TRUE(client.run_until(
        [&] {
            // Not at the second connection: its request may reach the
            // server only after the script changed, and find it answering.
            if (!back && !client.errors.empty()) {
                back = true;
                server_.set_script(
                    HttpScript{{head + chunk(map(2, {0, 1}) + "\n\n\n\n")}, false, false});
            }
            return client.configs.size() == 2;
        },
        std::chrono::seconds(5)))
        << server_.connections() << " connections";
    EXPECT_EQ(client.configs.back(), TVK_CONFIGURATION_CHANGED);
    ASSERT_FALSE(client.errors.empty());
    EXPECT_EQ(client.errors[0].first, TVK_CONNECTION_FAILURE);
}

TEST_F(ConfigConnection, StreamOverTheSizeLimitIsGivenUpAndItsMemoryReleased) {
    constexpr std::uint32_t kLimit = 64 * 1024;
    std::string endless = kChunkedHead;
    for (int i = 0; i < 16; ++i) {
        endless += chunk(std::string(16 * 1024, ' '));  // no document ever ends
    }
    struct Case {
        const char *name;
        std::string response;
        const char *detail;  // begins the report
    };
    const Case cases[] = {
        {"a stream without separators", endless, "A configuration document"},
        {"a chunk size near the top of the range",
         kChunkedHead + "7ffffffffffffff0\r\n" + std::string(4096, 'x'),
         "A chunk of 9223372036854775792 bytes"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        server_.set_script(HttpScript{{c.response}, false, false});
        const std::size_t connections = server_.connections();
        LiveClient client;
        LiveClientOptions options;
        // Two entries, so that the give-up is seen to move on.
        options.hosts = server_.authority() + ";" + server_.authority();
        options.timeout = 2000000;
        ASSERT_EQ(client.create(options), TVK_SUCCESS);
        tvk_behavior_set_max_config_size(client.get(), kLimit);
        const std::int64_t live_bytes = tvk::mem_live_bytes();
        ASSERT_EQ(tvk_connect(client.get()), TVK_SUCCESS);
        const auto start = std::chrono::steady_clock::now();
        {
            Watchdog watchdog(std::chrono::seconds(20));
            EXPECT_EQ(tvk_wait(client.get()), TVK_OBJECT_TOO_BIG);
        }
        // Each endpoint of both bootstrap rounds was given up at the limit,
        // long before its timeout.
        EXPECT_LT(elapsed_ms(start), 2000);
        EXPECT_EQ(server_.connections() - connections, 4u);
        ASSERT_EQ(client.errors.size(), 5u);  // one per connection, then the end
        for (std::size_t i = 0; i < 4; ++i) {
            EXPECT_EQ(client.errors[i].first, TVK_OBJECT_TOO_BIG);
            EXPECT_EQ(client.errors[i].second.rfind(c.detail, 0), 0u) << client.errors[i].second;
            EXPECT_NE(client.errors[i].second.find("limit of 65536 bytes"), std::string::npos);
        }
        EXPECT_EQ(client.errors[4].first, TVK_OBJECT_TOO_BIG);
        EXPECT_TRUE(client.configs.empty());
        EXPECT_EQ(client.get()->sock, TVK_INVALID_SOCKET);
        // What the stream held is gone again.
        EXPECT_LT(tvk::mem_live_bytes() - live_bytes, std::int64_t{kLimit / 2});
    }
}

TEST_F(ConfigConnection, BootstrapWithoutAUsableMapEndsAfterItsRounds) {
    // The manager answers, then sends nothing usable on a connection it
    // keeps open. Each endpoint gets one timeout per round, two rounds.
    constexpr std::uint32_t kTimeoutUs = 200000;
    struct Case {
        const char *name;
        std::vector<std::string> pieces;
    };
    const Case cases[] = {
        {"silence after the header", {kChunkedHead}},
        {"documents that are not JSON",
         {kChunkedHead + chunk("not json\n\n\n\n") + chunk("{oops\n\n\n\n")}},
        {"maps that are refused",
         {kChunkedHead + chunk("{\"name\": \"default\", \"nodeLocator\": \"vbucket\"}\n\n\n\n")}},
    };
    for (const tvk_syncmode_t mode : {TVK_ASYNCHRONOUS, TVK_SYNCHRONOUS}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            SCOPED_TRACE(mode == TVK_SYNCHRONOUS ? "synchronous" : "asynchronous");
            server_.set_script(HttpScript{c.pieces, false, false});
            const std::size_t connections = server_.connections();
            LiveClient client;
            LiveClientOptions options;
            options.hosts = server_.authority();
            options.timeout = kTimeoutUs;
            options.syncmode = mode;
            ASSERT_EQ(client.create(options), TVK_SUCCESS);
            const auto start = std::chrono::steady_clock::now();
            {
                Watchdog watchdog(std::chrono::seconds(20));
                tvk_error_t rc = tvk_connect(client.get());
                if (mode == TVK_ASYNCHRONOUS) {
                    ASSERT_EQ(rc, TVK_SUCCESS);
                    rc = tvk_wait(client.get());
                }
                EXPECT_EQ(rc, TVK_CONNECTION_FAILURE);
            }
            // Two rounds of one timeout each, with generous slack.
            EXPECT_LT(elapsed_ms(start), 3 * 2 * kTimeoutUs / 1000);
            EXPECT_EQ(server_.connections() - connections, 2u);
            ASSERT_FALSE(client.errors.empty());
            EXPECT_EQ(client.errors.back().first, TVK_CONNECTION_FAILURE);
            EXPECT_EQ(client.errors.back().second,
                      "Could not connect to server within allotted time");
            EXPECT_TRUE(client.configs.empty());
            EXPECT_EQ(client.get()->sock, TVK_INVALID_SOCKET);
        }
    }
}

}  // namespace
