// Applications that re-issue a failed command from its callback: the failure
// pass that called back must not fail the new command too (its callback
// would issue it again, for ever); the new command goes out on the record's
// next connection, or fails on its own when that connection fails.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "datapath_helpers.h"
#include "http_server.h"

namespace tvk::test {
namespace {

using namespace std::chrono_literals;

// Ends the test program when a test runs much longer than it ever should: a
// failure pass that keeps calling back would otherwise hang the suite.
class Watchdog {
  public:
    // The thread starts inside the member initialiser list, so it may already be waiting on the
    // mutex, the condition and the flag before the constructor returns.
    explicit Watchdog(std::chrono::seconds limit)
        : thread_([this, limit] {
              std::unique_lock<std::mutex> lock(mutex_);
              // The predicate covers both a wake-up without cause and a destructor that set the
              // flag before this wait began; the result is false only if the limit passed with the
              // flag still unset.
              if (!done_changed_.wait_for(lock, limit, [this] { return done_; })) {
                  std::fprintf(stderr, "watchdog: the test did not finish in time\n");
                  std::abort();
              }
          }) {}
    // The flag is set under the mutex so that the waiting thread can't miss the change between its
    // test and its sleep. The lock is released before the join, since the thread must take it
    // again to leave its wait.
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        done_changed_.notify_all();
        thread_.join();
    }

  private:
    std::mutex mutex_;
    std::condition_variable done_changed_;
    bool done_ = false;
    // Declared last because members are initialised in order of declaration: the thread's function
    // uses the three members above, which must exist before it runs.
    std::thread thread_;
};

// The value is derived from the key, so a test can tell that an answer reached the command it
// belongs to: key "k0" gives "v:k0".
std::string hit(const NodePacket &p) {
    return FakeNode::answer(p, 0, FakeNode::be32(0), {}, "v:" + p.key);
}

struct RetryCase {
    const char *name;
    // The script of the node; null: nothing listens at the map's address.
    std::function<NodeReply(const NodePacket &p, std::size_t index)> script;
    std::uint32_t timeout_usec;  // the instance's operation timeout
    int retries;                 // how often the callback re-issues each key
    // Also expected of each retry before the last: with two retries, attempts 0 and 1 get this
    // error and attempt 2 gets last_error.
    tvk_error_t first_error;     // what the commands first queued get
    tvk_error_t last_error;      // what the last retry of each key gets
    int connections;             // accepted by the node in the end
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case's name for the
// parameter instead of its raw bytes.
void PrintTo(const RetryCase &c, std::ostream *os) {
    *os << c.name;
}

// The state of the retrying callback. Cookie [k][a] belongs to attempt a of
// key k; every cookie gets exactly one callback (the fixture checks that).
struct Retrier {
    DatapathInstance *dp = nullptr;
    // The callback that was installed before retrying_get; every result is forwarded to it, so the
    // fixture's records stay complete.
    tvk_get_callback recorded = nullptr;
    std::vector<std::string> keys;
    int retries = 0;
    // The addresses of these ints are the cookies, so the vectors must keep their size while
    // commands are in flight.
    std::vector<std::vector<int>> cookies;
    int refused_retries = 0;
};
// The callback compares the cookie by address to identify the attempt, so it reaches its state
// through this global. It must be set before the first get is issued.
Retrier *retrier = nullptr;

// Records the result first, then looks for the cookie among the attempts that may still be
// retried. The search stops short of the last attempt, whose cookie matches nothing here, and that
// ends the chain even if the last attempt fails too.
void retrying_get(tvk_t instance, const void *cookie, tvk_error_t error,
                  const tvk_get_resp_t *resp) {
    retrier->recorded(instance, cookie, error, resp);
    for (std::size_t k = 0; k < retrier->keys.size(); ++k) {
        for (int a = 0; a < retrier->retries; ++a) {
            if (cookie != &retrier->cookies[k][static_cast<std::size_t>(a)] ||
                error == TVK_SUCCESS) {
                continue;
            }
            const void *next = &retrier->cookies[k][static_cast<std::size_t>(a) + 1];
            retrier->dp->expect(next, 1);
            // Issued from within the callback, so the new command is queued while the pass that
            // reported the failure may still be running. A refusal is counted here and checked
            // once the wait is over.
            if (public_get(instance, next, {retrier->keys[k]}) != TVK_SUCCESS) {
                ++retrier->refused_retries;
            }
        }
    }
}

const RetryCase kRetryCases[] = {
    {"peer closes the connection",
     [](const NodePacket &p, std::size_t) {
         NodeReply reply;
         if (p.connection == 1) {
             // Both first gets are read, neither is answered.
             reply.close_after = p.key == "k1";
         } else {
             reply.pieces.push_back(hit(p));
         }
         return reply;
     },
     2000000, 1, TVK_NETWORK_ERROR, TVK_SUCCESS, 2},
    {"answer to nothing queued",
     [](const NodePacket &p, std::size_t) {
         NodeReply reply;
         if (p.connection == 1) {
             if (p.key == "k1") {
                 // An opaque 1000 above the request's matches neither queued get. The client is
                 // expected to give up the connection, which fails k0 and k1 alike.
                 reply.pieces.push_back(
                     FakeNode::response(p.opcode, p.opaque + 1000, 0, FakeNode::be32(0), {}, "x"));
             }
         } else {
             reply.pieces.push_back(hit(p));
         }
         return reply;
     },
     2000000, 1, TVK_NETWORK_ERROR, TVK_SUCCESS, 2},
    {"peer closes again after the first retry",
     [](const NodePacket &p, std::size_t) {
         NodeReply reply;
         // Attempt 0 is lost with connection 1 and attempt 1 with connection 2; attempt 2 is
         // served on connection 3. The retry thus has to survive a failure pass of its own.
         if (p.connection <= 2) {
             reply.close_after = p.key == "k1";
         } else {
             reply.pieces.push_back(hit(p));
         }
         return reply;
     },
     2000000, 2, TVK_NETWORK_ERROR, TVK_SUCCESS, 3},
    {"silent node times out, the retry is answered on the same connection",
     [](const NodePacket &p, std::size_t index) {
         NodeReply reply;
         // Packets 0 and 1 are the first gets of k0 and k1 and stay unanswered until the 150 ms
         // timeout; the retries arrive as packets 2 and 3. The single expected connection shows
         // that a timeout alone doesn't drop it.
         if (index >= 2) {
             reply.pieces.push_back(hit(p));
         }
         return reply;
     },
     150000, 1, TVK_TIMED_OUT, TVK_SUCCESS, 1},
    {"nothing listens, every retry fails to connect", nullptr, 2000000, 3, TVK_CONNECTION_FAILURE,
     TVK_CONNECTION_FAILURE, 0},
};

class DatapathRetry : public ::testing::TestWithParam<RetryCase> {};

TEST_P(DatapathRetry, EveryAttemptGetsOneCallbackAndTheLastIsServed) {
    const RetryCase &c = GetParam();
    Watchdog watchdog(20s);
    FakeNode node;
    RefusedPort refused;
    if (c.script) {
        node.set_script(c.script);
    }
    // An empty script selects the refused port's address, so the fake node is then left out of the
    // map and its connection count isn't checked.
    DatapathInstance dp(vbucket_map_json({c.script ? node.authority() : refused.authority()}));
    tvk_set_timeout(dp.get(), c.timeout_usec);

    Retrier state;
    state.dp = &dp;
    state.keys = {"k0", "k1"};
    state.retries = c.retries;
    // One cookie for the first attempt and one for each retry: two keys with 3 retries make 8
    // cookies. All are allocated here, before any address is handed out.
    state.cookies.assign(state.keys.size(),
                         std::vector<int>(static_cast<std::size_t>(c.retries) + 1));
    retrier = &state;
    state.recorded = tvk_set_get_callback(dp.get(), retrying_get);

    for (std::size_t k = 0; k < state.keys.size(); ++k) {
        // Known to the recorder before anything can call back.
        dp.expect(&state.cookies[k][0], 0);
        dp.get(state.keys[k], &state.cookies[k][0]);
    }
    // The wait has to cover the retries queued from callbacks as well, since the checks below
    // expect a result for every attempt.
    dp.wait();
    retrier = nullptr;

    EXPECT_EQ(state.refused_retries, 0);
    for (std::size_t k = 0; k < state.keys.size(); ++k) {
        for (int a = 0; a <= c.retries; ++a) {
            const auto calls = dp.calls_for(&state.cookies[k][static_cast<std::size_t>(a)]);
            // No call would mean a lost command, and two would mean that one command was settled
            // twice.
            ASSERT_EQ(calls.size(), 1u) << "key " << state.keys[k] << ", attempt " << a;
            EXPECT_EQ(calls[0].key, state.keys[k]);
            EXPECT_EQ(calls[0].error, a == 0           ? c.first_error
                                      : a == c.retries ? c.last_error
                                                       : c.first_error)
                << "key " << state.keys[k] << ", attempt " << a;
            if (calls[0].error == TVK_SUCCESS) {
                EXPECT_EQ(calls[0].value, "v:" + state.keys[k]);
            }
        }
    }
    // Nothing may stay behind on the record once all attempts are settled: no bytes queued for
    // commands and no unread input.
    EXPECT_EQ(queued_bytes(dp.server(0)), 0u);
    EXPECT_EQ(ringbuffer_get_nbytes(&dp.server(0)->input), 0u);
    if (c.script) {
        EXPECT_EQ(node.connections_accepted(), c.connections);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, DatapathRetry, ::testing::ValuesIn(kRetryCases),
                         tvk::test::CaseName());

// ---------------------------------------------------------------------------
// The same while the record authenticates: the retries wait for a new
// exchange instead of being failed with the commands that waited for the
// broken one.

struct AuthRetryCase {
    const char *name;
    bool close_on_first_auth;  // else the first AUTH is refused
    tvk_error_t first_error;
    // A lost connection needs a second one for the new exchange, while after a refusal the
    // exchange is repeated on the same connection.
    int connections;
};

void PrintTo(const AuthRetryCase &c, std::ostream *os) {
    *os << c.name;
}

// Holds copies of the key and value, so the checks after the wait don't depend on the response's
// memory.
struct AuthCall {
    const void *cookie;
    std::string key;
    tvk_error_t error;
    std::string value;
};
std::vector<AuthCall> *auth_calls = nullptr;
int auth_retry_cookies[2];

// A null cookie marks a first attempt. Retries carry a cookie of their own, so a retry that fails
// is recorded but not issued again, which limits each key to two calls.
void record_and_retry(tvk_t instance, const void *cookie, tvk_error_t error,
                      const tvk_get_resp_t *resp) {
    // Built with an explicit length, because the key isn't taken to end in a null byte.
    const std::string key(static_cast<const char *>(resp->v.v0.key), resp->v.v0.nkey);
    auth_calls->push_back(
        {cookie, key, error,
         resp->v.v0.bytes != nullptr
             ? std::string(static_cast<const char *>(resp->v.v0.bytes), resp->v.v0.nbytes)
             : std::string()});
    if (error != TVK_SUCCESS && cookie == nullptr) {
        const void *retry = &auth_retry_cookies[key == "a" ? 0 : 1];
        EXPECT_EQ(public_get(instance, retry, {key}), TVK_SUCCESS);
    }
}

void ignore_error(tvk_t, tvk_error_t, const char *) {}

const AuthRetryCase kAuthRetryCases[] = {
    {"connection lost during the exchange", true, TVK_NETWORK_ERROR, 2},
    {"exchange refused once", false, TVK_AUTH_ERROR, 1},
};

class AuthenticatingRetry : public ::testing::TestWithParam<AuthRetryCase> {};

TEST_P(AuthenticatingRetry, RetriesGoOutAfterTheNextExchange) {
    const AuthRetryCase &c = GetParam();
    Watchdog watchdog(20s);
    FakeNode node;
    std::mutex mutex;
    int auths = 0;
    node.set_script([&](const NodePacket &p, std::size_t) {
        NodeReply reply;
        switch (p.opcode) {
            case PROTOCOL_BINARY_CMD_SASL_LIST_MECHS:
                reply.pieces.push_back(FakeNode::answer(p, 0, {}, {}, "PLAIN"));
                break;
            case PROTOCOL_BINARY_CMD_SASL_AUTH: {
                std::lock_guard<std::mutex> lock(mutex);
                // The count runs across connections: the first AUTH fails as the case asks, and
                // the next one succeeds whether it comes on the same connection or a new one.
                if (auths++ > 0) {
                    reply.pieces.push_back(FakeNode::answer(p, 0, {}, {}, "Authenticated"));
                } else if (c.close_on_first_auth) {
                    reply.close_after = true;
                } else {
                    reply.pieces.push_back(
                        FakeNode::answer(p, PROTOCOL_BINARY_RESPONSE_AUTH_ERROR));
                }
                break;
            }
            default:
                // Gets are answered whether or not the exchange is complete. One sent too early
                // would succeed on its first attempt and so break the expected count of four
                // calls.
                reply.pieces.push_back(hit(p));
                break;
        }
        return reply;
    });
    // Kept in a named string because the options hold only a pointer to its characters, which must
    // stay valid through the create call.
    const std::string servers = node.authority();
    tvk_memcached_options_t options{servers.c_str(), "bucket", "password"};
    tvk_t instance = nullptr;
    ASSERT_EQ(tvk_create_compat(TVK_MEMCACHED_CLUSTER, &options, &instance, nullptr), TVK_SUCCESS);
    std::vector<AuthCall> calls;
    auth_calls = &calls;
    tvk_set_get_callback(instance, record_and_retry);
    tvk_set_error_callback(instance, ignore_error);
    tvk_set_timeout(instance, 5000000);
    ASSERT_EQ(public_get(instance, nullptr, {"a"}), TVK_SUCCESS);
    ASSERT_EQ(public_get(instance, nullptr, {"b"}), TVK_SUCCESS);
    tvk_wait(instance);
    auth_calls = nullptr;

    // Two failures followed by two retries. Both failures come first, in the order a, b, so a
    // retry settled during the failure pass would show up by its place or its error.
    ASSERT_EQ(calls.size(), 4u);
    for (std::size_t i = 0; i < 2; ++i) {
        const std::string key = i == 0 ? "a" : "b";
        EXPECT_EQ(calls[i].cookie, nullptr);
        EXPECT_EQ(calls[i].key, key);
        EXPECT_EQ(calls[i].error, c.first_error);
        EXPECT_EQ(calls[2 + i].cookie, &auth_retry_cookies[i]);
        EXPECT_EQ(calls[2 + i].key, key);
        EXPECT_EQ(calls[2 + i].error, TVK_SUCCESS);
        EXPECT_EQ(calls[2 + i].value, "v:" + key);
    }
    EXPECT_EQ(node.connections_accepted(), c.connections);
    // Read before the instance is destroyed, since the record belongs to it.
    EXPECT_EQ(queued_bytes(instance->servers[0]), 0u);
    tvk_destroy(instance);
}

INSTANTIATE_TEST_SUITE_P(Cases, AuthenticatingRetry, ::testing::ValuesIn(kAuthRetryCases),
                         tvk::test::CaseName());

}  // namespace
}  // namespace tvk::test
