// An application that gives up inside a callback and destroys the instance
// while tvk_wait runs: the destroy waits until the wait has unwound (the
// handler, the timer and the loop that called back still use the records),
// the application hears nothing more, every call on the handle meanwhile is
// refused, and once tvk_wait returns everything is released. The sanitizer
// build catches any use of the records after their release.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "datapath_helpers.h"
#include "http_server.h"
#include "util/alloc.h"

namespace tvk::test {
namespace {

using namespace std::chrono_literals;

enum class Slot { get, error, timer, http_complete };

struct DestroyCase {
    const char *name;
    Slot slot;  // the callback that destroys the instance, at its first call
    // The node's answers to the two gets queued on it.
    std::function<NodeReply(const NodePacket &p, std::size_t index)> script;
    std::uint32_t timeout_usec;
    bool timer = false;  // also a user timer of 20 ms
    bool http = false;   // also an HTTP request, answered at once
    bool sync = false;   // the gets are issued in synchronous mode
    // Quiet gets still queued when the destroy runs: as any destroy does, it
    // reports them as misses.
    int settled = 0;
    // The test runs the loop of the I/O table itself instead of tvk_wait, as
    // an application on its own loop does.
    bool own_loop = false;
};

void PrintTo(const DestroyCase &c, std::ostream *os) {
    *os << c.name;
}

std::string hit(const NodePacket &p) {
    return FakeNode::answer(p, 0, FakeNode::be32(0), {}, "v:" + p.key);
}

NodeReply silence(const NodePacket &, std::size_t) {
    return {};
}

// The gets of two keys are two quiet gets and a NOOP (index 2). All three
// answers in one piece, so that the second and the NOOP's are read in the
// same pass of the handler as the first, whose callback destroys the
// instance.
NodeReply both_at_once(const NodePacket &p, std::size_t index) {
    static std::string answers;
    answers = index == 0 ? hit(p) : answers + (index == 1 ? hit(p) : FakeNode::answer(p, 0));
    NodeReply reply;
    if (index == 2) {
        reply.pieces.push_back(answers);
    }
    return reply;
}

NodeReply close_after_both(const NodePacket &, std::size_t index) {
    NodeReply reply;
    reply.close_after = index == 2;
    return reply;
}

NodeReply answer_to_nothing(const NodePacket &p, std::size_t index) {
    NodeReply reply;
    if (index == 2) {
        reply.pieces.push_back(
            FakeNode::response(p.opcode, p.opaque + 1000, 0, FakeNode::be32(0), {}, "x"));
    }
    return reply;
}

// What the callbacks saw; one test at a time.
struct Scene {
    Slot slot = Slot::get;
    bool destroyed = false;
    int callbacks_before = 0;
    // Slot and error of every callback after the destroy was asked for.
    std::vector<std::pair<Slot, tvk_error_t>> after;
    // Results of the calls made on the handle right after tvk_destroy.
    std::int64_t blocks_before_destroy = 0;
    std::int64_t blocks_after_destroy = 0;
    tvk_error_t get_rc = TVK_SUCCESS;
    tvk_error_t wait_rc = TVK_SUCCESS;
    tvk_error_t timer_rc = TVK_SUCCESS;
    bool timer_made = false;
    tvk_error_t http_rc = TVK_SUCCESS;
    bool setter_answered = false;
};
Scene *scene = nullptr;

tvk_http_cmd_t raw_get(const std::string &host) {
    static const char path[] = "/x";
    tvk_http_cmd_t cmd{};
    cmd.version = 1;
    cmd.v.v1.path = path;
    cmd.v.v1.npath = sizeof(path) - 1;
    cmd.v.v1.method = TVK_HTTP_METHOD_GET;
    cmd.v.v1.content_type = "text/plain";
    cmd.v.v1.host = host.c_str();
    return cmd;
}

void ignore_timer(tvk_timer_t, tvk_t, const void *) {}
void get_callback(tvk_t, const void *, tvk_error_t, const tvk_get_resp_t *);

// Every callback of the test comes here first.
void called(tvk_t instance, Slot slot, tvk_error_t error) {
    if (scene->destroyed) {
        scene->after.emplace_back(slot, error);
        return;
    }
    ++scene->callbacks_before;
    if (slot != scene->slot) {
        return;
    }
    scene->blocks_before_destroy = tvk::mem_live_blocks();
    tvk_destroy(instance);
    scene->destroyed = true;
    scene->blocks_after_destroy = tvk::mem_live_blocks();
    // Calls on the handle until the wait returns.
    tvk_destroy(instance);
    scene->get_rc = public_get(instance, nullptr, {"late"});
    scene->wait_rc = tvk_wait(instance);
    scene->timer_made =
        tvk_timer_create(instance, nullptr, 1000, 0, ignore_timer, &scene->timer_rc) != nullptr;
    const std::string host = "127.0.0.1:1";
    const tvk_http_cmd_t cmd = raw_get(host);
    scene->http_rc = tvk_make_http_request(instance, nullptr, TVK_HTTP_TYPE_RAW, &cmd, nullptr);
    scene->setter_answered = tvk_set_get_callback(instance, get_callback) != nullptr;
}

void get_callback(tvk_t instance, const void *, tvk_error_t error, const tvk_get_resp_t *) {
    called(instance, Slot::get, error);
}
void error_callback(tvk_t instance, tvk_error_t error, const char *) {
    called(instance, Slot::error, error);
}
void timer_callback(tvk_timer_t, tvk_t instance, const void *) {
    called(instance, Slot::timer, TVK_SUCCESS);
}
void http_complete(tvk_http_request_t, tvk_t instance, const void *, tvk_error_t error,
                   const tvk_http_resp_t *) {
    called(instance, Slot::http_complete, error);
}

const DestroyCase kDestroyCases[] = {
    {"get callback with the next answers read in the same pass", Slot::get, both_at_once, 2000000},
    {"get callback of a command failed out", Slot::get, close_after_both, 2000000},
    {"get callback of a command timed out", Slot::get, silence, 50000},
    {"get callback in synchronous mode", Slot::get, both_at_once, 2000000, false, false, true},
    {"error callback of an answer to nothing queued", Slot::error, answer_to_nothing, 2000000},
    {"timer callback", Slot::timer, silence, 2000000, true, false, false, 2},
    {"HTTP completion callback", Slot::http_complete, silence, 2000000, false, true, false, 2},
    {"get callback, own loop", Slot::get, both_at_once, 2000000, false, false, false, 0, true},
    {"get callback of a command timed out, own loop", Slot::get, silence, 50000, false, false,
     false, 0, true},
    {"get callback of a command refused at once, own loop", Slot::get, nullptr, 2000000, false,
     false, false, 0, true},
    {"error callback of an answer to nothing queued, own loop", Slot::error, answer_to_nothing,
     2000000, false, false, false, 0, true},
    {"timer callback, own loop", Slot::timer, silence, 2000000, true, false, false, 2, true},
    {"HTTP completion callback, own loop", Slot::http_complete, silence, 2000000, false, true,
     false, 2, true},
};

class DestroyInCallback : public ::testing::TestWithParam<DestroyCase> {};

TEST_P(DestroyInCallback, IsCarriedOutWhenTheWaitReturns) {
    const DestroyCase &c = GetParam();
    HttpServer http;
    http.set_script({{http_response(200, "OK", "body")}});
    FakeNode node;
    RefusedPort refused;
    if (c.script) {
        node.set_script(c.script);
    }
    const std::int64_t baseline = tvk::mem_live_blocks();

    Scene state;
    state.slot = c.slot;
    scene = &state;
    tvk_t instance = nullptr;
    {
        DatapathInstance dp(vbucket_map_json({c.script ? node.authority() : refused.authority()}));
        instance = dp.release();
    }
    // The table the test runs outlives the instance.
    tvk_io_opt_t *io = instance->io;
    if (c.own_loop) {
        io->destroy_with_instance = 0;
    }
    tvk_set_timeout(instance, c.timeout_usec);
    tvk_set_get_callback(instance, get_callback);
    tvk_set_error_callback(instance, error_callback);
    tvk_set_http_complete_callback(instance, http_complete);
    if (c.timer) {
        tvk_error_t rc = TVK_GENERIC_ERROR;
        ASSERT_NE(tvk_timer_create(instance, nullptr, 20000, 0, timer_callback, &rc), nullptr);
        ASSERT_EQ(rc, TVK_SUCCESS);
    }
    if (c.http) {
        const std::string host = http.authority();
        const tvk_http_cmd_t cmd = raw_get(host);
        ASSERT_EQ(tvk_make_http_request(instance, nullptr, TVK_HTTP_TYPE_RAW, &cmd, nullptr),
                  TVK_SUCCESS);
    }
    if (c.sync) {
        tvk_behavior_set_syncmode(instance, TVK_SYNCHRONOUS);
        // Returns once its wait has unwound; the handle is gone then.
        public_get(instance, nullptr, {"k0", "k1"});
    } else {
        ASSERT_EQ(public_get(instance, nullptr, {"k0", "k1"}), TVK_SUCCESS);
        if (c.own_loop) {
            // Returns once the destroy has taken every event and timer away.
            io->run_event_loop(io);
            tvk_destroy_io_ops(io);
        } else {
            tvk_wait(instance);
        }
    }
    scene = nullptr;

    ASSERT_TRUE(state.destroyed);
    // Nothing from the rest of the pass; what the destroy itself reports.
    const std::vector<std::pair<Slot, tvk_error_t>> settled(static_cast<std::size_t>(c.settled),
                                                            {Slot::get, TVK_NO_SUCH_KEY});
    EXPECT_EQ(state.after, settled);
    // Nothing was released inside the callback, everything once the wait
    // returned.
    EXPECT_EQ(state.blocks_after_destroy, state.blocks_before_destroy);
    EXPECT_EQ(tvk::mem_live_blocks(), baseline);
    EXPECT_EQ(state.get_rc, TVK_INVALID_ARGUMENTS);
    EXPECT_EQ(state.wait_rc, TVK_INVALID_ARGUMENTS);
    EXPECT_FALSE(state.timer_made);
    EXPECT_EQ(state.timer_rc, TVK_INVALID_ARGUMENTS);
    EXPECT_EQ(state.http_rc, TVK_INVALID_ARGUMENTS);
    EXPECT_FALSE(state.setter_answered);
}

INSTANTIATE_TEST_SUITE_P(Cases, DestroyInCallback, ::testing::ValuesIn(kDestroyCases),
                         tvk::test::CaseName());

// A connect refused at once fails the commands through the loop, whose
// handler still walks the records after the callback destroyed the instance.
TEST(DestroyInCallback, FromInsideTheOperationThatQueued) {
    RefusedPort refused;
    const std::int64_t baseline = tvk::mem_live_blocks();
    Scene state;
    state.slot = Slot::get;
    scene = &state;
    tvk_t instance = nullptr;
    {
        DatapathInstance dp(vbucket_map_json({refused.authority()}));
        instance = dp.release();
    }
    tvk_set_get_callback(instance, get_callback);
    tvk_set_error_callback(instance, error_callback);
    EXPECT_EQ(public_get(instance, nullptr, {"k0", "k1"}), TVK_SUCCESS);
    if (!state.destroyed) {
        // The system reported the refusal later, through the loop.
        tvk_wait(instance);
    }
    scene = nullptr;
    ASSERT_TRUE(state.destroyed);
    EXPECT_TRUE(state.after.empty());
    EXPECT_EQ(state.blocks_after_destroy, state.blocks_before_destroy);
    EXPECT_EQ(tvk::mem_live_blocks(), baseline);
    EXPECT_EQ(state.get_rc, TVK_INVALID_ARGUMENTS);
    EXPECT_EQ(state.wait_rc, TVK_INVALID_ARGUMENTS);
}

// A destroy outside any callback still happens at once.
TEST(DestroyInCallback, OutsideACallbackReleasesAtOnce) {
    const std::int64_t baseline = tvk::mem_live_blocks();
    FakeNode node;
    tvk_t instance = nullptr;
    {
        DatapathInstance dp(vbucket_map_json({node.authority()}));
        instance = dp.release();
    }
    ASSERT_EQ(public_get(instance, nullptr, {"k0"}), TVK_SUCCESS);
    EXPECT_GT(tvk::mem_live_blocks(), baseline);
    tvk_destroy(instance);
    EXPECT_EQ(tvk::mem_live_blocks(), baseline);
}

}  // namespace
}  // namespace tvk::test
