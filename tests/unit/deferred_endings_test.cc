// Commands whose failure is known while the request call that queued them is
// still running (no address for the node, a connect refused at once, no
// socket to be had, a record that has already failed) end through the event
// loop, never inside that call: each once, in the order the failures were
// found. In synchronous mode the call returns the commands' outcome. The
// recorder fails a test for any callback that comes inside a request call.
#include <gtest/gtest.h>
#include <poll.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "datapath_helpers.h"
#include "fake_node.h"
#include "http_server.h"
#include "operation_recorder.h"

namespace tvk::test {
namespace {

// A loopback connect to a port that nobody listens on is under way when its
// call returns and refused by the time the next call on the record connects
// again, so `refused` starts a connect on every record before the call.
enum class Failure { no_address, refused, no_socket };

struct FailureCase {
    const char *name;
    Failure failure;
    bool sync;
};

void PrintTo(const FailureCase &c, std::ostream *os) {
    *os << c.name;
}

// One request call and the callbacks its cookie gets when both nodes (one
// replica each) fail: node-wide commands and observe one per node or copy and
// a closing call.
struct OperationCase {
    const char *name;
    std::function<tvk_error_t(tvk_t, const void *)> call;
    int callbacks;
};

template <class Command>
std::function<tvk_error_t(tvk_t, const void *)> calling(
    tvk_error_t (*operation)(tvk_t, const void *, size_t, const Command *const *),
    std::vector<Command> commands) {
    return [operation, commands](tvk_t instance, const void *cookie) {
        return run_operation(operation, instance, cookie, commands);
    };
}

const std::vector<OperationCase> &operation_cases() {
    static const std::vector<OperationCase> cases = {
        {"get", calling(tvk_get, {get_cmd("k0")}), 1},
        {"get of a batch", calling(tvk_get, {get_cmd("k0"), get_cmd("k1"), get_cmd("k2")}), 3},
        {"get and lock", calling(tvk_get, {get_cmd("k0", 15, true)}), 1},
        {"unlock", calling(tvk_unlock, {unlock_cmd("k0", 42)}), 1},
        {"replica read", calling(tvk_get_replica, {replica_cmd("k0")}), 1},
        {"store", calling(tvk_store, {store_cmd(TVK_SET, "k0", "v")}), 1},
        {"arithmetic", calling(tvk_arithmetic, {arithmetic_cmd("k0", 1, 0, true)}), 1},
        {"remove", calling(tvk_remove, {remove_cmd("k0")}), 1},
        {"touch", calling(tvk_touch, {touch_cmd("k0", 10)}), 1},
        {"observe", calling(tvk_observe, {observe_cmd("k0")}), 3},
        {"flush", calling(tvk_flush, {tvk_flush_cmd_t{}}), 3},
        {"statistics", calling(tvk_server_stats, {stats_cmd()}), 3},
        {"versions", calling(tvk_server_versions, {tvk_server_version_cmd_t{}}), 3},
        {"verbosity", calling(tvk_set_verbosity, {verbosity_cmd(TVK_VERBOSITY_DEBUG)}), 3},
    };
    return cases;
}

tvk_socket_t refuse_socket(tvk_io_opt_t *io, int, int, int) {
    io->error = TVK_IO_EINVAL;
    return TVK_INVALID_SOCKET;
}

// Two nodes that fail in the way the case names, holding each other's
// replicas.
class FailingNodes {
  public:
    explicit FailingNodes(Failure failure) {
        std::vector<std::string> servers;
        if (failure == Failure::no_address) {
            servers = {"no-such-host.invalid:11211", "other-host.invalid:11212"};
        } else {
            servers = {first_.authority(), second_.authority()};
        }
        dp_ = std::make_unique<DatapathInstance>(vbucket_map_json(servers, 4, 1));
        // Every call connects anew, so each meets its failure at once rather
        // than waiting out a reconnect delay.
        tvk_behavior_set_reconnect_backoff(dp_->get(), 0);
        tvk_behavior_set_reconnect_backoff_max(dp_->get(), 0);
        if (failure == Failure::no_socket) {
            dp_->get()->io->socket = refuse_socket;
        }
    }
    DatapathInstance &dp() { return *dp_; }

  private:
    RefusedPort first_;
    RefusedPort second_;
    std::unique_ptr<DatapathInstance> dp_;
};

class ImmediateFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(ImmediateFailure, EndsThroughTheLoopOncePerCommand) {
    const FailureCase &c = GetParam();
    FailingNodes nodes(c.failure);
    DatapathInstance &dp = nodes.dp();
    if (c.sync) {
        tvk_behavior_set_syncmode(dp.get(), TVK_SYNCHRONOUS);
    }
    // Two cookies of its own per operation for the probes.
    const std::vector<int> probe_cookies(2 * operation_cases().size());
    int n = 0;
    for (const OperationCase &op : operation_cases()) {
        SCOPED_TRACE(op.name);
        const void *cookie = &op;
        const int *probes = &probe_cookies[2 * static_cast<std::size_t>(n)];
        if (c.failure == Failure::refused) {
            for (int s = 0; s < 2; ++s) {
                Request probe;
                probe.opcode = PROTOCOL_BINARY_CMD_GET;
                probe.key = "probe";
                probe.server = s;
                dp.queue(probe, &probes[s]);
            }
        }
        dp.expect(cookie, op.callbacks);
        const tvk_error_t rc = op.call(dp.get(), cookie);
        if (c.sync) {
            // The call waited for its commands and returns how they ended.
            EXPECT_EQ(rc, TVK_CONNECTION_FAILURE);
        } else {
            EXPECT_EQ(rc, TVK_SUCCESS);
            EXPECT_TRUE(dp.calls_for(cookie).empty()) << "ended inside the call";
            EXPECT_EQ(dp.wait(), TVK_SUCCESS);
        }
        const auto calls = dp.calls_for(cookie);
        ASSERT_EQ(calls.size(), static_cast<std::size_t>(op.callbacks));
        for (const CallbackRecord &call : calls) {
            EXPECT_EQ(call.error, TVK_CONNECTION_FAILURE);
        }
        for (int s = 0; s < 2; ++s) {
            EXPECT_EQ(queued_bytes(dp.server(s)), 0u) << "record " << s;
            if (c.failure == Failure::refused) {
                EXPECT_EQ(dp.calls_for(&probes[s]).size(), 1u) << "probe of record " << s;
            }
        }
        ++n;
    }
    EXPECT_EQ(n, static_cast<int>(operation_cases().size()));
}

const FailureCase kFailureCases[] = {
    {"no address for the node", Failure::no_address, false},
    {"connect refused to a later call", Failure::refused, false},
    {"no socket", Failure::no_socket, false},
    {"no address for the node, synchronous", Failure::no_address, true},
    {"connect refused to a later call, synchronous", Failure::refused, true},
    {"no socket, synchronous", Failure::no_socket, true},
};

INSTANTIATE_TEST_SUITE_P(Paths, ImmediateFailure, ::testing::ValuesIn(kFailureCases), CaseName());

// The get callback of the test below: passes the call on to the recorder,
// then, at the first failure, queues another get on the failed record.
struct Reissue {
    tvk_get_callback recorded = nullptr;
    const void *trigger = nullptr;
    const void *reissued = nullptr;
    tvk_error_t reissue_rc = TVK_GENERIC_ERROR;
    bool done = false;
};
Reissue *reissue = nullptr;

void reissuing_get(tvk_t instance, const void *cookie, tvk_error_t error,
                   const tvk_get_resp_t *resp) {
    reissue->recorded(instance, cookie, error, resp);
    if (cookie == reissue->trigger && !reissue->done) {
        reissue->done = true;
        reissue->reissue_rc = public_get(instance, reissue->reissued, {"k2"});
    }
}

// A record whose failure is known but not yet delivered takes more commands:
// they end with it, after the ones queued before, each once. A command queued
// from a failure's callback ends later, not inside that call either.
TEST(ImmediateFailure, RecordAlreadyFailedEndsLaterCommandsInOrder) {
    RefusedPort refused;
    DatapathInstance dp(vbucket_map_json({refused.authority()}));
    const int first = 1;
    const int second = 2;
    const int third = 3;
    Reissue state;
    state.trigger = &first;
    state.reissued = &third;
    reissue = &state;
    state.recorded = tvk_set_get_callback(dp.get(), reissuing_get);

    dp.expect(&first, 1);
    dp.expect(&second, 1);
    dp.expect(&third, 1);
    EXPECT_EQ(public_get(dp.get(), &first, {"k0"}), TVK_SUCCESS);
    EXPECT_EQ(public_get(dp.get(), &second, {"k1"}), TVK_SUCCESS);
    EXPECT_TRUE(dp.calls().empty());
    EXPECT_EQ(dp.wait(), TVK_SUCCESS);
    reissue = nullptr;

    EXPECT_EQ(state.reissue_rc, TVK_SUCCESS);
    const auto &calls = dp.calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].cookie, &first);
    EXPECT_EQ(calls[0].key, "k0");
    EXPECT_EQ(calls[1].cookie, &second);
    EXPECT_EQ(calls[1].key, "k1");
    EXPECT_EQ(calls[2].cookie, &third);
    EXPECT_EQ(calls[2].key, "k2");
    for (const CallbackRecord &call : calls) {
        EXPECT_EQ(call.error, TVK_CONNECTION_FAILURE);
    }
    EXPECT_EQ(queued_bytes(dp.server(0)), 0u);
}

// An application that runs the loop of its own I/O table and never calls
// tvk_wait gets the deferred endings from that loop.
TEST(ImmediateFailure, DeliveredByTheApplicationsOwnLoop) {
    RefusedPort refused;
    DatapathInstance dp(vbucket_map_json({refused.authority()}));
    const int cookie = 0;
    dp.expect(&cookie, 1);
    EXPECT_EQ(public_get(dp.get(), &cookie, {"k0"}), TVK_SUCCESS);
    EXPECT_TRUE(dp.calls().empty());
    tvk_io_opt_t *io = dp.get()->io;
    // With the failure delivered nothing is left to watch, and the loop
    // returns on its own.
    io->run_event_loop(io);
    const auto calls = dp.calls_for(&cookie);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].error, TVK_CONNECTION_FAILURE);
}

// The select table's own connect, which connect_at_once finishes before it
// returns.
int (*table_connect)(tvk_io_opt_t *, tvk_socket_t, const struct sockaddr *, unsigned int) = nullptr;

// A connect that succeeds on the spot, as a local socket may: waits for the
// connection and answers 0.
int connect_at_once(tvk_io_opt_t *io, tvk_socket_t sock, const struct sockaddr *name,
                    unsigned int namelen) {
    if (table_connect(io, sock, name, namelen) == 0) {
        return 0;
    }
    if (io->error != TVK_IO_EINPROGRESS && io->error != TVK_IO_EWOULDBLOCK) {
        return -1;
    }
    pollfd writable{static_cast<int>(sock), POLLOUT, 0};
    poll(&writable, 1, 5000);
    const int rc = table_connect(io, sock, name, namelen);
    return rc == 0 || io->error == TVK_IO_EISCONN ? 0 : -1;
}

tvk_ssize_t reset_on_send(tvk_io_opt_t *io, tvk_socket_t, tvk_iovec_t *, size_t) {
    io->error = TVK_IO_ECONNRESET;
    return -1;
}

// A connect to a protected bucket that succeeds on the spot starts the
// authentication exchange, whose first write fails: the commands end with
// TVK_NETWORK_ERROR from the loop, and a synchronous call returns it.
TEST(ImmediateFailure, ConnectedAtOnceThenTheFirstWriteFails) {
    FakeNode node;
    for (const bool sync : {false, true}) {
        SCOPED_TRACE(sync ? "synchronous" : "asynchronous");
        const std::string servers = node.authority();
        tvk_memcached_options_t options{servers.c_str(), "bucket", "password"};
        tvk_t instance = nullptr;
        ASSERT_EQ(tvk_create_compat(TVK_MEMCACHED_CLUSTER, &options, &instance, nullptr),
                  TVK_SUCCESS);
        {
            OperationRecorder recorder(instance);
            tvk_io_opt_t *io = instance->io;
            table_connect = io->connect;
            io->connect = connect_at_once;
            io->sendv = reset_on_send;
            if (sync) {
                tvk_behavior_set_syncmode(instance, TVK_SYNCHRONOUS);
            }
            const int cookie = 0;
            recorder.expect(&cookie, 1);
            const tvk_error_t rc =
                run_operation(tvk_get, instance, &cookie, std::vector{get_cmd("k0")});
            if (sync) {
                EXPECT_EQ(rc, TVK_NETWORK_ERROR);
            } else {
                EXPECT_EQ(rc, TVK_SUCCESS);
                EXPECT_TRUE(recorder.calls().empty()) << "ended inside the call";
                EXPECT_EQ(tvk_wait(instance), TVK_SUCCESS);
            }
            const auto calls = recorder.calls_for(&cookie);
            ASSERT_EQ(calls.size(), 1u);
            EXPECT_EQ(calls[0].error, TVK_NETWORK_ERROR);
        }
        tvk_destroy(instance);
    }
}

}  // namespace
}  // namespace tvk::test
