// Compatibility mode: the map built from a list of memcached servers, the
// credentials carried into it, and every way the call can fail.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <tarvik/tarvik.h>

#include "api/compat.h"
#include "conn/server.h"
#include "core/instance.h"
#include "fake_node.h"
#include "live_client.h"
#include "memcached_server.h"
#include "operation_recorder.h"
#include "util/alloc.h"
#include "util/hashset.h"
#include "vbucket/config.h"

namespace {

// One server as the map reports it: its host and port, and its REST entry.
struct Node {
    std::string authority;
    std::string rest;
};

// Keeps the map's own order, so element i is server index i. A server without a REST entry gets an
// empty string, because a std::string must not be built from null.
std::vector<Node> nodes_of(const vbucket_config_t *map) {
    std::vector<Node> nodes;
    for (int i = 0; i < vbucket_config_get_num_servers(map); ++i) {
        const char *rest = vbucket_config_get_rest_api_server(map, i);
        nodes.push_back({vbucket_config_get_server(map, i), rest == nullptr ? "" : rest});
    }
    return nodes;
}

// Creates an instance with no I/O table of the caller's. Leaving out user and password passes null
// for them, which means no credentials rather than empty ones.
tvk_error_t create(const char *servers, tvk_t *instance, const char *user = nullptr,
                   const char *password = nullptr) {
    tvk_memcached_options_t options{servers, user, password};
    return tvk_create_compat(TVK_MEMCACHED_CLUSTER, &options, instance, nullptr);
}

TEST(Compat, ServerListBecomesAKetamaMap) {
    struct Case {
        const char *servers;
        std::vector<std::string> authorities;  // in the map's (sorted) order
        std::vector<std::string> hosts;
    };
    const Case cases[] = {
        {"127.0.0.1", {"127.0.0.1:11211"}, {"127.0.0.1"}},
        {"127.0.0.2;127.0.0.1:11212",
         {"127.0.0.1:11212", "127.0.0.2:11211"},
         {"127.0.0.1", "127.0.0.2"}},
        // Empty entries name no server.
        {";127.0.0.3:1;;127.0.0.1:2;", {"127.0.0.1:2", "127.0.0.3:1"}, {"127.0.0.1", "127.0.0.3"}},
        // IPv6 literals in brackets, with and without a port.
        {"[::1]:11212;[::1]", {"[::1]:11211", "[::1]:11212"}, {"[::1]", "[::1]"}},
        {"[fe80::1%lo]:7", {"[fe80::1%lo]:7"}, {"[fe80::1%lo]"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.servers);
        tvk_t instance = nullptr;
        ASSERT_EQ(create(c.servers, &instance), TVK_SUCCESS);
        ASSERT_NE(instance, nullptr);
        const vbucket_config_t *map = instance->vbucket_config;
        EXPECT_EQ(vbucket_config_get_distribution_type(map), VBUCKET_DISTRIBUTION_KETAMA);
        const std::vector<Node> nodes = nodes_of(map);
        // Must be fatal, because the loop below indexes the expected lists by the size of nodes.
        ASSERT_EQ(nodes.size(), c.authorities.size());
        for (std::size_t i = 0; i < nodes.size(); ++i) {
            EXPECT_EQ(nodes[i].authority, c.authorities[i]);
            // The REST entry is the bare host: "[::1]:11212" keeps its brackets but loses the
            // port.
            EXPECT_EQ(nodes[i].rest, c.hosts[i]);
        }
        EXPECT_EQ(vbucket_config_get_user(map), nullptr);
        EXPECT_EQ(tvk_get_num_nodes(instance), int(nodes.size()));
        EXPECT_EQ(tvk_get_num_replicas(instance), 0);
        // The endpoint list holds the hosts, in some order.
        std::vector<std::string> listed;
        // The list has no count; a null pointer ends it.
        for (const char *const *p = tvk_get_server_list(instance); *p != nullptr; ++p) {
            listed.emplace_back(*p);
        }
        // The expected hosts are written in sorted order, so sorting makes the comparison
        // independent of the list's order. Duplicates must survive: two ports on [::1] give
        // "[::1]" twice.
        std::sort(listed.begin(), listed.end());
        EXPECT_EQ(listed, c.hosts);
        // Ready without any bootstrap.
        EXPECT_FALSE(instance->connected);
        // The map came from the server list, so there is no configuration stream and no socket for
        // one.
        EXPECT_EQ(instance->sock, TVK_INVALID_SOCKET);
        tvk_destroy(instance);
    }
}

TEST(Compat, CredentialsReachTheMapByteForByte) {
    tvk_t instance = nullptr;
    // Both texts hold characters that JSON has to escape. The user is bu"ck\et. The password is
    // pa\"ss\nword", where \n is a backslash and a letter, not a line feed, so wrong unescaping
    // would change it.
    const char *user = "bu\"ck\\et";
    const char *password = "pa\\\"ss\\nword\"";
    ASSERT_EQ(create("127.0.0.1:11311", &instance, user, password), TVK_SUCCESS);
    EXPECT_STREQ(vbucket_config_get_user(instance->vbucket_config), user);
    EXPECT_STREQ(vbucket_config_get_password(instance->vbucket_config), password);
    // The credentials must also reach the SASL state, unescaped. The secret's length counts the 13
    // characters of the password without a terminator.
    EXPECT_STREQ(instance->sasl.name, user);
    EXPECT_EQ(instance->sasl.secret.secret.len, std::strlen(password));
    tvk_destroy(instance);

    // A password without a user name is not written.
    ASSERT_EQ(create("127.0.0.1", &instance, nullptr, "secret"), TVK_SUCCESS);
    // Without a user the password is dropped silently: creation succeeds and the map reports
    // neither.
    EXPECT_EQ(vbucket_config_get_user(instance->vbucket_config), nullptr);
    EXPECT_EQ(vbucket_config_get_password(instance->vbucket_config), nullptr);
    tvk_destroy(instance);

    // A user without a password.
    ASSERT_EQ(create("127.0.0.1", &instance, "alone"), TVK_SUCCESS);
    EXPECT_STREQ(vbucket_config_get_user(instance->vbucket_config), "alone");
    EXPECT_EQ(vbucket_config_get_password(instance->vbucket_config), nullptr);
    tvk_destroy(instance);
}

TEST(Compat, TextsCannotAddMembersToTheDocument) {
    // Written unescaped, this user name would end its string and set a
    // password of its own.
    tvk_t instance = nullptr;
    const char *user = "x\",\"saslPassword\":\"evil";
    ASSERT_EQ(create("127.0.0.1", &instance, user), TVK_SUCCESS);
    EXPECT_STREQ(vbucket_config_get_user(instance->vbucket_config), user);
    // Null here shows that the quoted text stayed inside the user name and did not become a
    // member.
    EXPECT_EQ(vbucket_config_get_password(instance->vbucket_config), nullptr);
    tvk_destroy(instance);

    // A host cannot hold a member without a colon, and the text after the
    // first colon must be a port number.
    vbucket_config_t *map = vbucket_config_create();
    ASSERT_NE(map, nullptr);
    // There is no semicolon in this text, so it is one entry. Its first colon comes right after
    // "ports", which makes everything from {"direct" onwards the port text, and that is not a
    // number.
    const tvk_memcached_options_t injected{
        "127.0.0.1\",\"ports\":{\"direct\":1}},{\"hostname\":\"127.0.0.9:11211", nullptr, nullptr};
    // Calls the builder directly, without an instance. The map belongs to the test, which destroys
    // it even when the build fails.
    EXPECT_EQ(tvk_build_memcached_config(&injected, map), TVK_INTERNAL_ERROR);
    vbucket_config_destroy(map);

    // A quote in a host name stays part of the name.
    map = vbucket_config_create();
    const tvk_memcached_options_t quoted{"h\"ost", nullptr, nullptr};
    ASSERT_EQ(tvk_build_memcached_config(&quoted, map), TVK_SUCCESS);
    ASSERT_EQ(vbucket_config_get_num_servers(map), 1);
    EXPECT_STREQ(vbucket_config_get_server(map, 0), "h\"ost:11211");
    vbucket_config_destroy(map);
}

TEST(Compat, Failures) {
    // The table below keeps pointers into these two strings, so they must stay alive and unchanged
    // until its loop has ended.
    const std::string long_host(250, 'h');
    const std::string long_password(252, 'p');
    struct Case {
        const char *name;
        // An int, converted to the enum at the call, so that a row can hold the bare value 2.
        int type;
        const char *servers;
        const char *user;
        const char *password;
        tvk_error_t expected;
    };
    // The codes fall into groups. A missing server list or an overlong password is an invalid
    // argument, and server text from which no map can be made is an internal error. The port text
    // 1,"x":2 begins with a digit, so reading only the leading number would wrongly accept it.
    const Case cases[] = {
        {"other cluster type", 2, "127.0.0.1", nullptr, nullptr, TVK_NOT_SUPPORTED},
        {"no server list", TVK_MEMCACHED_CLUSTER, nullptr, nullptr, nullptr, TVK_INVALID_ARGUMENTS},
        {"no server", TVK_MEMCACHED_CLUSTER, "", nullptr, nullptr, TVK_INTERNAL_ERROR},
        {"only separators", TVK_MEMCACHED_CLUSTER, ";;", nullptr, nullptr, TVK_INTERNAL_ERROR},
        {"port not a number", TVK_MEMCACHED_CLUSTER, "127.0.0.1:11x", nullptr, nullptr,
         TVK_INTERNAL_ERROR},
        {"port with more members", TVK_MEMCACHED_CLUSTER, "127.0.0.1:1,\"x\":2", nullptr, nullptr,
         TVK_INTERNAL_ERROR},
        {"empty port", TVK_MEMCACHED_CLUSTER, "127.0.0.1:", nullptr, nullptr, TVK_INTERNAL_ERROR},
        {"IPv6 literal not closed", TVK_MEMCACHED_CLUSTER, "[::1:11211", nullptr, nullptr,
         TVK_INTERNAL_ERROR},
        {"text after an IPv6 literal", TVK_MEMCACHED_CLUSTER, "[::1]11211", nullptr, nullptr,
         TVK_INTERNAL_ERROR},
        {"server text over its area", TVK_MEMCACHED_CLUSTER, long_host.c_str(), nullptr, nullptr,
         TVK_CLIENT_OUT_OF_MEMORY},
        {"password too long", TVK_MEMCACHED_CLUSTER, "127.0.0.1", "user", long_password.c_str(),
         TVK_INVALID_ARGUMENTS},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        tvk_memcached_options_t options{c.servers, c.user, c.password};
        tvk_t instance = reinterpret_cast<tvk_t>(&options);  // must be overwritten
        EXPECT_EQ(tvk_create_compat(tvk_cluster_t(c.type), &options, &instance, nullptr),
                  c.expected);
        EXPECT_EQ(instance, nullptr);
    }
    // Only its address matters: it serves as a non-null handle that is never followed. Finding
    // null afterwards proves that the call wrote the result even though it got no options.
    int sentinel = 0;
    tvk_t instance = reinterpret_cast<tvk_t>(&sentinel);
    EXPECT_EQ(tvk_create_compat(TVK_MEMCACHED_CLUSTER, nullptr, &instance, nullptr),
              TVK_INVALID_ARGUMENTS);
    EXPECT_EQ(instance, nullptr);
    const tvk_memcached_options_t options{"127.0.0.1", nullptr, nullptr};
    // With nowhere to store an instance, the return code is the only way to report the failure.
    EXPECT_EQ(tvk_create_compat(TVK_MEMCACHED_CLUSTER, &options, nullptr, nullptr),
              TVK_INVALID_ARGUMENTS);
}

TEST(Compat, AllocationFailuresLeaveNothingBehind) {
    const tvk_memcached_options_t options{"127.0.0.1:11311;127.0.0.1:11312", "user", "pass"};
    // Each round refuses a later allocation, beginning with the first. The walk ends at the first
    // n for which the whole call succeeds, so each failing point before that has been tried.
    for (std::uint64_t n = 1;; ++n) {
        // Bounds the walk, which would otherwise never end if creation kept failing for some other
        // reason.
        ASSERT_LT(n, 1000u);
        tvk_t instance = nullptr;
        tvk::mem_fail_after(n);
        const tvk_error_t rc =
            tvk_create_compat(TVK_MEMCACHED_CLUSTER, &options, &instance, nullptr);
        // Switched off before the result is looked at, so that the checks and tvk_destroy run
        // without a pending refusal.
        tvk::mem_fail_after(0);
        if (rc == TVK_SUCCESS) {
            ASSERT_NE(instance, nullptr);
            EXPECT_EQ(tvk_get_num_nodes(instance), 2);
            tvk_destroy(instance);
            break;
        }
        // The sanitizer build reports anything left allocated.
        EXPECT_EQ(instance, nullptr) << n;
        // A parse that runs out of memory reads as a map that does not parse.
        EXPECT_TRUE(rc == TVK_CLIENT_OUT_OF_MEMORY || rc == TVK_INTERNAL_ERROR) << n << " " << rc;
    }
}

// Waits of an instance that has no configuration stream: user timers keep
// them going, and nothing else does once every command has been answered.

using Clock = std::chrono::steady_clock;

struct TimerCase {
    const char *name;
    int periodic;
    int fires;  // until the callback destroys it (periodic) or it is gone
};

// GoogleTest finds this by argument-dependent lookup and uses it to show the parameter. Without
// it, the struct would be printed as raw bytes.
void PrintTo(const TimerCase &c, std::ostream *os) {
    *os << c.name;
}

class CompatWaitTimer : public ::testing::TestWithParam<TimerCase> {};

TEST_P(CompatWaitTimer, UserTimerAloneKeepsTheWaitUntilItIsGone) {
    const TimerCase &c = GetParam();
    tvk::test::FakeNode node;
    tvk_t instance = nullptr;
    ASSERT_EQ(create(node.authority().c_str(), &instance), TVK_SUCCESS);
    // Shared with the timer callback through the cookie, so it has to outlive the wait.
    struct Count {
        int fires = 0;
        int stop_at = 0;
    } count{0, c.fires};
    // Starts as a failure, so that the success checked below must have been written by the call.
    tvk_error_t error = TVK_GENERIC_ERROR;
    ASSERT_NE(tvk_timer_create(
                  instance, &count, 50000, c.periodic,
                  [](tvk_timer_t timer, tvk_t owner, const void *cookie) {
                      // The cookie arrives as a pointer to const, but count itself is not const,
                      // so writing through the cast pointer is allowed.
                      auto *n = static_cast<Count *>(const_cast<void *>(cookie));
                      // Destroying the timer from inside its own callback is what lets the
                      // periodic case end: at the third call fires equals stop_at, and the wait
                      // has nothing left to run for. The null check covers a call that carries no
                      // timer.
                      if (++n->fires == n->stop_at && timer != nullptr) {
                          tvk_timer_destroy(owner, timer);
                      }
                  },
                  &error),
              nullptr);
    EXPECT_EQ(error, TVK_SUCCESS);
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(tvk_wait(instance), TVK_SUCCESS);
    const auto took = Clock::now() - start;
    EXPECT_EQ(count.fires, c.fires);
    // The interval is 50 ms, with 45 ms demanded per call to allow for timer precision. Three
    // calls must take at least 135 ms, so calls that come in a burst are caught.
    EXPECT_GE(took, std::chrono::milliseconds(45 * c.fires));
    EXPECT_LT(took, std::chrono::seconds(5));
    // Holds for both cases: a one-shot timer leaves the set after firing, without being destroyed
    // by the callback.
    EXPECT_EQ(hashset_num_items(instance->timers), 0u);
    // No command was issued, so waiting on a timer must not open a connection to the node.
    EXPECT_EQ(node.connections_accepted(), 0);
    tvk_destroy(instance);
}

const TimerCase kTimerCases[] = {
    {"one shot", 0, 1},
    {"periodic, destroyed by its third call", 1, 3},
};

INSTANTIATE_TEST_SUITE_P(Cases, CompatWaitTimer, ::testing::ValuesIn(kTimerCases),
                         [](const auto &info) {
                             // GoogleTest accepts only letters, digits and underscores in test
                             // names. Each other character becomes an underscore, so "periodic,
                             // destroyed" turns into periodic__destroyed.
                             std::string name = info.param.name;
                             for (char &ch : name) {
                                 // std::isalnum is undefined for negative values, which a plain
                                 // char can have.
                                 ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                             }
                             return name;
                         });

TEST(CompatWait, NothingOutstandingAfterEarlierCommandsReturnsAtOnce) {
    tvk::test::FakeNode node;
    // Answers each packet at once, so the get below completes and leaves an idle connection
    // behind.
    node.set_script([](const tvk::test::NodePacket &p, std::size_t) {
        return tvk::test::NodeReply{
            {tvk::test::FakeNode::answer(p, 0, tvk::test::FakeNode::be32(0), {}, "value")}};
    });
    tvk_t instance = nullptr;
    ASSERT_EQ(create(node.authority().c_str(), &instance), TVK_SUCCESS);
    // Four seconds, in microseconds. It is long on purpose: a wait that lasts until the timeout is
    // then easy to tell from one that returns at once, for which a quarter of it, one second, is
    // allowed.
    constexpr std::uint32_t kTimeout = 4 * 1000 * 1000;
    tvk_set_timeout(instance, kTimeout);
    {
        // The inner scope ends the recorder before the instance it was made for is destroyed.
        tvk::test::OperationRecorder recorder(instance);
        int cookie = 0;
        recorder.expect(&cookie, 1);
        const std::string key = "key";
        tvk_get_cmd_t command{};
        // The command only points at the key's bytes, so key must stay alive while the command is
        // in use.
        command.v.v0.key = key.data();
        command.v.v0.nkey = key.size();
        const tvk_get_cmd_t *commands[] = {&command};
        ASSERT_EQ(tvk_get(instance, &cookie, 1, commands), TVK_SUCCESS);
        EXPECT_EQ(tvk_wait(instance), TVK_SUCCESS);
        ASSERT_EQ(recorder.calls_for(&cookie).size(), 1u);
        EXPECT_EQ(recorder.calls_for(&cookie)[0].error, TVK_SUCCESS);

        // The connection stays open and watched; the wait must not sit on it.
        for (int round = 0; round < 2; ++round) {
            const Clock::time_point start = Clock::now();
            EXPECT_EQ(tvk_wait(instance), TVK_SUCCESS);
            EXPECT_LT(Clock::now() - start, std::chrono::microseconds(kTimeout / 4)) << round;
        }
        // Rules out that the waits were short merely because the connection had been dropped.
        EXPECT_EQ(instance->servers[0]->connected, 1);
    }
    tvk_destroy(instance);
}

// The keys among `keys` that the memcached on `port` holds, asked over its
// text protocol on a connection of its own.
std::set<std::string> keys_held(std::uint16_t port, const std::vector<std::string> &keys) {
    std::set<std::string> held;
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The order matters: connect is tried only with a valid descriptor. Failure is recorded
    // without ending the test, and the empty set returned here then differs from any non-empty
    // expectation.
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0) {
        ADD_FAILURE() << "cannot reach memcached on port " << port;
        if (fd >= 0) {
            close(fd);
        }
        return held;
    }
    for (const std::string &key : keys) {
        const std::string request = "get " + key + "\r\n";
        if (send(fd, request.data(), request.size(), 0) != ssize_t(request.size())) {
            ADD_FAILURE() << "send to port " << port;
            break;
        }
        std::string answer;
        char buffer[4096];
        // One answer may arrive in several pieces, so reading goes on until it ends with the five
        // bytes END and line break. The size test comes first because size() - 5 would wrap around
        // on a shorter string. A key that is not held gives just that ending.
        while (answer.size() < 5 || answer.compare(answer.size() - 5, 5, "END\r\n") != 0) {
            const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
            // Zero means that the server closed the connection and a negative value is an error;
            // either way the ending will not come.
            if (n <= 0) {
                ADD_FAILURE() << "recv from port " << port;
                close(fd);
                return held;
            }
            answer.append(buffer, std::size_t(n));
        }
        // Searching backwards from position 0 can match only at the start. The space after the key
        // keeps a longer key with the same beginning from matching.
        if (answer.rfind("VALUE " + key + " ", 0) == 0) {
            held.insert(key);
        }
    }
    close(fd);
    return held;
}

// Three memcached servers and a compatibility-mode client over them, through
// every I/O table.
class CompatLive : public ::testing::TestWithParam<tvk::test::LoopCase> {
  protected:
    void SetUp() override {
        std::string list;
        // Joins the servers with semicolons, adding one only before the second and third, in the
        // order of servers_.
        for (auto &server : servers_) {
            server = std::make_unique<tvk::test::MemcachedServer>();
            ASSERT_TRUE(server->ok()) << server->error();
            list += (list.empty() ? "" : ";") + server->authority();
        }
        const tvk_memcached_options_t options{list.c_str(), nullptr, nullptr};
        tvk_t instance = nullptr;
        ASSERT_NE(loop_.table(), nullptr);
        ASSERT_EQ(tvk_create_compat(TVK_MEMCACHED_CLUSTER, &options, &instance, loop_.table()),
                  TVK_SUCCESS);
        // From here on the tests reach the instance through client_, which also gets the loop that
        // the instance was created with.
        client_.adopt(instance, &loop_);
        keys_ = tvk::test::numbered_keys("compat-key-", 300);
    }

    // Which of the three servers the map sends `key` to.
    std::size_t owner_of(const std::string &key) {
        int vbucket = -1;
        int index = -1;
        vbucket_map(client_.get()->vbucket_config, key.data(), key.size(), &vbucket, &index);
        // The map sorts its servers, so its index need not be the index in servers_. The authority
        // is the common key: map index 0 may well be servers_[2].
        const std::string authority =
            vbucket_config_get_server(client_.get()->vbucket_config, index);
        for (std::size_t i = 0; i < 3; ++i) {
            if (servers_[i]->authority() == authority) {
                return i;
            }
        }
        // Records the failure and still returns a valid index, so that callers can use the result
        // as a subscript.
        ADD_FAILURE() << key << " maps to " << authority;
        return 0;
    }

    // Derived from the key, so a value delivered under the wrong key is noticed.
    static std::string value_of(const std::string &key) { return "stored " + key; }

    // Sends all the stores first and then runs the loop until each is answered. A failed ASSERT
    // returns from this helper only, and the calling test goes on.
    void store_all() {
        for (const std::string &key : keys_) {
            ASSERT_EQ(client_.store(key, value_of(key)), TVK_SUCCESS);
        }
        ASSERT_TRUE(client_.run_until([&] { return client_.all_answered(); }));
        for (const std::string &key : keys_) {
            ASSERT_EQ(client_.stores[key].error, TVK_SUCCESS) << key;
        }
    }

    // Members are destroyed in reverse order, so the client goes before the loop it uses, and the
    // servers go last. Keep this order when adding members.
    std::unique_ptr<tvk::test::MemcachedServer> servers_[3];
    tvk::test::TestLoop loop_{GetParam()};
    tvk::test::LiveClient client_;
    std::vector<std::string> keys_;
};

TEST_P(CompatLive, KeysSpreadByKetamaAreReadBackFromTheServerThatStoredThem) {
    store_all();
    std::set<std::string> expected[3];
    for (const std::string &key : keys_) {
        // The expectation comes from the client's own map; what each server really holds is then
        // asked over separate connections.
        expected[owner_of(key)].insert(key);
    }
    // A share must exceed 300 / 10 = 30 keys. An even split would be 100, but hashing does not
    // divide keys evenly.
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        // Every server has its share, and holds exactly the keys of its share.
        EXPECT_GT(expected[i].size(), keys_.size() / 10);
        // Each server is asked for all 300 keys, so comparing the sets finds both a missing key
        // and one stored on the wrong server.
        EXPECT_EQ(keys_held(servers_[i]->port(), keys_), expected[i]);
    }

    for (const std::string &key : keys_) {
        ASSERT_EQ(client_.fetch(key), TVK_SUCCESS);
    }
    ASSERT_TRUE(client_.run_until([&] { return client_.all_answered(); }));
    // Then all of them in one call: a batch per server.
    ASSERT_EQ(client_.fetch_many(keys_), TVK_SUCCESS);
    ASSERT_TRUE(client_.run_until([&] { return client_.all_answered(); }));
    for (const std::string &key : keys_) {
        const tvk::test::KeyTally &t = client_.gets[key];
        // One call from the single fetch and one from the batch; the tallies are not reset in
        // between.
        EXPECT_EQ(t.calls, 2) << key;
        EXPECT_EQ(t.error, TVK_SUCCESS) << key;
        EXPECT_EQ(t.value, value_of(key)) << key;
    }
    EXPECT_TRUE(client_.errors.empty());
}

TEST_P(CompatLive, KilledServerFailsItsCommandsAndTheOthersKeepWorking) {
    // Besides the values, this leaves an open connection to each server, which the first round
    // needs in order to see one break.
    store_all();
    servers_[1]->stop();
    // Twice: once on the connection the server had (it breaks), once on a
    // reconnection (refused).
    const tvk_error_t expected[] = {TVK_NETWORK_ERROR, TVK_CONNECTION_FAILURE};
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        // Clears the earlier tallies, so that exactly one call per key can be demanded in each
        // round.
        client_.forget_commands();
        for (const std::string &key : keys_) {
            ASSERT_EQ(client_.fetch(key), TVK_SUCCESS);
        }
        ASSERT_TRUE(client_.run_until([&] { return client_.all_answered(); }));
        std::size_t failed = 0;
        for (const std::string &key : keys_) {
            const tvk::test::KeyTally &t = client_.gets[key];
            ASSERT_EQ(t.calls, 1) << key;
            // The map is fixed by the server list and does not react to the outage, so the stopped
            // server keeps its keys in both rounds and they do not move to another one.
            if (owner_of(key) == 1) {
                ++failed;
                EXPECT_EQ(t.error, expected[round]) << key;
            } else {
                EXPECT_EQ(t.error, TVK_SUCCESS) << key;
                EXPECT_EQ(t.value, value_of(key)) << key;
            }
        }
        // Without a key on the stopped server, the loop above would pass without having tested a
        // failure.
        EXPECT_GT(failed, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(EveryTable, CompatLive, ::testing::ValuesIn(tvk::test::all_loop_cases()),
                         [](const ::testing::TestParamInfo<tvk::test::LoopCase> &info) {
                             return tvk::test::loop_case_name(info.param);
                         });

// A memcached on [::1]: the address family set after tvk_create_compat
// decides the lookups of its servers, since the map is installed inside the
// call, before the application can set anything.
TEST(CompatIpv6, BehaviourSetAfterCreationReachesTheServers) {
    tvk::test::MemcachedOptions options;
    options.ipv6 = true;
    tvk::test::MemcachedServer server(options);
    ASSERT_TRUE(server.ok()) << server.error();
    struct Case {
        bool set_ipv6;
        tvk_error_t expected;  // IPv4 only cannot look up an IPv6 literal
    };
    // Each case creates its own instance, so the setting of the first cannot carry over to the
    // second. The server is shared.
    for (const Case &c : {Case{true, TVK_SUCCESS}, Case{false, TVK_CONNECTION_FAILURE}}) {
        SCOPED_TRACE(c.set_ipv6);
        const std::string list = server.authority();
        const tvk_memcached_options_t specific{list.c_str(), nullptr, nullptr};
        tvk_t instance = nullptr;
        ASSERT_EQ(tvk_create_compat(TVK_MEMCACHED_CLUSTER, &specific, &instance, nullptr),
                  TVK_SUCCESS);
        tvk::test::LiveClient client;
        client.adopt(instance);
        // Has to come before the store, the first command, whose connection needs the address
        // lookup. The second case leaves the setting at its default.
        if (c.set_ipv6) {
            tvk_behavior_set_ipv6(instance, TVK_IPV6_ALLOW);
        }
        ASSERT_EQ(client.store("v6-key", "over ::1"), TVK_SUCCESS);
        ASSERT_TRUE(client.run_until([&] { return client.all_answered(); }));
        EXPECT_EQ(client.stores["v6-key"].error, c.expected);
        // The failed store is the whole result of this case; there is no value to read back.
        if (c.expected != TVK_SUCCESS) {
            continue;
        }
        ASSERT_EQ(client.fetch("v6-key"), TVK_SUCCESS);
        ASSERT_TRUE(client.run_until([&] { return client.all_answered(); }));
        EXPECT_EQ(client.gets["v6-key"].value, "over ::1");
    }
}

}  // namespace
