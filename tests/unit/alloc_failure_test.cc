// The allocation-failure walk: a whole session (create, connect to a scripted
// cluster manager, install the map it streams, get, store and observe against
// a scripted data node, destroy) is run once for every allocation it makes,
// with exactly that allocation refused, and once more with every allocation
// from that one on refused. For each run: nothing crashes (the sanitizer
// build catches the rest), no block stays allocated, each call either queues
// its commands or returns TVK_CLIENT_OUT_OF_MEMORY, every command queued gets
// its callbacks, and a callback that reports a failure comes with an
// out-of-memory report (in its own code or through the error callback).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <tarvik/tarvik.h>

#include "fake_node.h"
#include "http_server.h"
#include "util/alloc.h"

namespace tvk::test {
namespace {

using namespace std::chrono_literals;

// A map for the bucket "default" on one data node, whose REST address is the
// scripted manager itself, so that a reconnection goes nowhere else.
std::string one_node_map(const std::string &node, const std::string &manager) {
    const std::string port = node.substr(node.find(':') + 1);
    std::ostringstream json;
    json << R"({"name": "default", "nodeLocator": "vbucket", "nodes": [{"hostname": ")" << manager
         << R"(", "ports": {"direct": )" << port << R"(}}], "vBucketServerMap": )"
         << R"({"hashAlgorithm": "CRC", "numReplicas": 0, "serverList": [")" << node
         << R"("], "vBucketMap": [[0], [0], [0], [0]]}})";
    return json.str();
}

// Answers like a healthy node: hits for every get, success for the rest,
// and an observe answer with one entry per key asked about.
NodeReply healthy(const NodePacket &p, std::size_t) {
    switch (p.opcode) {
        case 0x00:  // GET
        case 0x09:  // GETQ
            return {{FakeNode::answer(p, 0, FakeNode::be32(7), {}, "value-of-" + p.key, 0x55)}};
        case 0x92: {  // OBSERVE: the request body lists vbucket, key length, key
            std::string body;
            for (std::size_t at = 0; at + 4 <= p.value.size();) {
                const std::size_t nkey = (static_cast<unsigned char>(p.value[at + 2]) << 8) |
                                         static_cast<unsigned char>(p.value[at + 3]);
                body += p.value.substr(at, 4 + nkey);
                body += '\x01';                  // persisted
                body += std::string(8, '\x22');  // the key's CAS
                at += 4 + nkey;
            }
            return {{FakeNode::answer(p, 0, {}, {}, body)}};
        }
        default:
            return {{FakeNode::answer(p, 0, {}, {}, {}, 0x99)}};
    }
}

struct Calls {
    int count = 0;
    bool last_closing = false;
    std::vector<tvk_error_t> errors;
};

// What one session saw.
struct Session {
    std::map<const void *, Calls> calls;
    std::vector<tvk_error_t> reported;
    bool closed = false;  // set before tvk_destroy: nothing may call back after
    bool unexpected = false;

    static Session &of(tvk_t instance) {
        return *static_cast<Session *>(const_cast<void *>(tvk_get_cookie(instance)));
    }
    void record(const void *cookie, tvk_error_t error, bool closing) {
        if (closed) {
            unexpected = true;
        }
        Calls &c = calls[cookie];
        ++c.count;
        c.last_closing = closing;
        c.errors.push_back(error);
    }
    bool out_of_memory_reported() const {
        for (tvk_error_t e : reported) {
            if (e == TVK_CLIENT_OUT_OF_MEMORY) {
                return true;
            }
        }
        return false;
    }
};

void on_get(tvk_t instance, const void *cookie, tvk_error_t error, const tvk_get_resp_t *) {
    Session::of(instance).record(cookie, error, false);
}
void on_store(tvk_t instance, const void *cookie, tvk_storage_t, tvk_error_t error,
              const tvk_store_resp_t *) {
    Session::of(instance).record(cookie, error, false);
}
void on_observe(tvk_t instance, const void *cookie, tvk_error_t error,
                const tvk_observe_resp_t *resp) {
    Session::of(instance).record(cookie, error, resp->v.v0.key == nullptr);
}
void on_error(tvk_t instance, tvk_error_t error, const char *) {
    Session::of(instance).reported.push_back(error);
}

// The cookies of the session's calls and how many callbacks each is owed
// (-1: observe, any number ending with the closing call).
char kBatch, kSingle, kStore, kObserve;

struct Fixture {
    FakeNode node;
    HttpServer manager;

    Fixture() {
        node.set_script(healthy);
        HttpScript stream;
        stream.pieces = {
            http_chunked_head(200, "OK") +
            http_chunk(one_node_map(node.authority(), manager.authority()) + "\n\n\n\n")};
        stream.close_after = false;
        manager.set_script(stream);
    }
};

// Runs the session; `failing` says whether allocations are being refused
// (then failures are allowed, with their report). Adds gtest failures for
// every broken promise, labelled with `label`.
void run_session(Fixture &fx, const std::string &label, bool failing) {
    SCOPED_TRACE(label);
    Session session;
    const std::string host = fx.manager.authority();
    tvk_create_options_t options{};
    options.version = 0;
    options.v.v0.host = host.c_str();
    tvk_t instance = nullptr;
    tvk_error_t rc = tvk_create(&instance, &options);
    if (rc != TVK_SUCCESS) {
        EXPECT_TRUE(failing);
        EXPECT_EQ(rc, TVK_CLIENT_OUT_OF_MEMORY);
        EXPECT_EQ(instance, nullptr);
        return;
    }
    tvk_set_cookie(instance, &session);
    tvk_set_get_callback(instance, on_get);
    tvk_set_store_callback(instance, on_store);
    tvk_set_observe_callback(instance, on_observe);
    tvk_set_error_callback(instance, on_error);
    // A stream that stalls on a refused allocation is given up quickly.
    tvk_set_timeout(instance, 300000);

    rc = tvk_connect(instance);
    if (rc == TVK_SUCCESS) {
        tvk_wait(instance);
    }
    std::map<const void *, int> owed;
    if (rc != TVK_SUCCESS || tvk_get_num_nodes(instance) != 1) {
        // No map: only a refused allocation explains it.
        EXPECT_TRUE(failing);
        EXPECT_TRUE(rc == TVK_CLIENT_OUT_OF_MEMORY || session.out_of_memory_reported())
            << "connect returned " << rc;
    } else {
        auto queued = [&](tvk_error_t result, const void *cookie, int callbacks) {
            if (result == TVK_SUCCESS) {
                owed[cookie] = callbacks;
            } else {
                EXPECT_TRUE(failing);
                EXPECT_EQ(result, TVK_CLIENT_OUT_OF_MEMORY);
            }
        };
        tvk_get_cmd_t g1{}, g2{}, g3{};
        g1.v.v0.key = "k1";
        g1.v.v0.nkey = 2;
        g2.v.v0.key = "k2";
        g2.v.v0.nkey = 2;
        g3.v.v0.key = "a-longer-single-key";
        g3.v.v0.nkey = 19;
        const tvk_get_cmd_t *batch[] = {&g1, &g2};
        const tvk_get_cmd_t *single[] = {&g3};
        queued(tvk_get(instance, &kBatch, 2, batch), &kBatch, 2);
        queued(tvk_get(instance, &kSingle, 1, single), &kSingle, 1);

        tvk_store_cmd_t s{};
        s.v.v0.key = "k1";
        s.v.v0.nkey = 2;
        s.v.v0.bytes = "stored value";
        s.v.v0.nbytes = 12;
        s.v.v0.operation = TVK_SET;
        const tvk_store_cmd_t *stores[] = {&s};
        queued(tvk_store(instance, &kStore, 1, stores), &kStore, 1);

        tvk_observe_cmd_t o1{}, o2{};
        o1.v.v0.key = "k1";
        o1.v.v0.nkey = 2;
        o2.v.v0.key = "k2";
        o2.v.v0.nkey = 2;
        const tvk_observe_cmd_t *observes[] = {&o1, &o2};
        queued(tvk_observe(instance, &kObserve, 2, observes), &kObserve, -1);

        auto settled = [&] {
            for (const auto &[cookie, n] : owed) {
                const Calls &c = session.calls[cookie];
                if (n >= 0 ? c.count < n : !c.last_closing) {
                    return false;
                }
            }
            return true;
        };
        for (int i = 0; i < 5 && !settled(); ++i) {
            tvk_wait(instance);
        }
        for (const auto &[cookie, n] : owed) {
            const Calls &c = session.calls[cookie];
            if (n >= 0) {
                EXPECT_EQ(c.count, n) << "callbacks of one call";
            } else {
                EXPECT_TRUE(c.last_closing) << "observe without its closing call";
            }
            for (tvk_error_t e : c.errors) {
                if (e != TVK_SUCCESS) {
                    EXPECT_TRUE(failing) << "error " << e << " without a refused allocation";
                    EXPECT_TRUE(e == TVK_CLIENT_OUT_OF_MEMORY || session.out_of_memory_reported())
                        << "error " << e << " without an out-of-memory report";
                }
            }
        }
        for (const auto &[cookie, c] : session.calls) {
            EXPECT_EQ(owed.count(cookie), 1u) << "a callback for a call that was refused";
        }
    }
    session.closed = true;
    tvk_destroy(instance);
    EXPECT_FALSE(session.unexpected) << "a callback after destroy";
}

// Allocations one clean session makes, which bounds the walk.
std::uint64_t allocations_of_clean_session(Fixture &fx) {
    const std::uint64_t before = tvk::mem_allocation_count();
    run_session(fx, "clean", false);
    return tvk::mem_allocation_count() - before;
}

TEST(AllocationFailureWalk, EveryAllocationOfASessionMayFail) {
    Fixture fx;
    const std::int64_t live = tvk::mem_live_blocks();
    const std::int64_t bytes = tvk::mem_live_bytes();
    const std::uint64_t total = allocations_of_clean_session(fx);
    ASSERT_EQ(tvk::mem_live_blocks(), live) << "a clean session leaks";
    ASSERT_EQ(tvk::mem_live_bytes(), bytes) << "a clean session leaks";
    ASSERT_GT(total, 20u);
    for (const bool sticky : {false, true}) {
        for (std::uint64_t n = 1; n <= total + 2; ++n) {
            const std::string label =
                std::string(sticky ? "from allocation " : "allocation ") + std::to_string(n);
            tvk::mem_fail_after(n, sticky);
            run_session(fx, label, true);
            tvk::mem_fail_after(0);
            ASSERT_EQ(tvk::mem_live_blocks(), live) << label << ": blocks left allocated";
            ASSERT_EQ(tvk::mem_live_bytes(), bytes) << label << ": bytes left allocated";
            if (HasFailure()) {
                return;  // the first broken run says it all
            }
        }
    }
    // The instance must still work after all of that.
    run_session(fx, "clean again", false);
    EXPECT_EQ(tvk::mem_live_blocks(), live);
}

}  // namespace
}  // namespace tvk::test
