// Helpers shared by the data-path tests: an instance whose records are built
// from a map naming scripted fake nodes, and the public get and store calls in
// one line each.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <tarvik/tarvik.h>

#include "conn/server.h"
#include "core/instance.h"
#include "datapath_fixture.h"
#include "fake_node.h"
#include "operation_recorder.h"
#include "proto/protocol.h"
#include "util/ringbuffer.h"

namespace tvk::test {

// `n` fake nodes and an instance whose map names them in order (declared in
// this order, so the instance goes away before the nodes).
class Nodes {
  public:
    explicit Nodes(int n = 1, int nvbuckets = 4, int replicas = 0) {
        std::vector<std::string> authorities;
        for (int i = 0; i < n; ++i) {
            nodes_.push_back(std::make_unique<FakeNode>());
            authorities.push_back(nodes_.back()->authority());
        }
        instance_ =
            std::make_unique<DatapathInstance>(vbucket_map_json(authorities, nvbuckets, replicas));
    }
    // An instance over the given map text instead; `n` nodes are started and
    // "@0", "@1"... in `map` are replaced by their authorities first.
    Nodes(int n, std::string map) {
        for (int i = 0; i < n; ++i) {
            nodes_.push_back(std::make_unique<FakeNode>());
            const std::string mark = "@" + std::to_string(i);
            for (std::size_t at; (at = map.find(mark)) != std::string::npos;) {
                map.replace(at, mark.size(), nodes_.back()->authority());
            }
        }
        instance_ = std::make_unique<DatapathInstance>(map);
    }

    FakeNode &node(int i = 0) { return *nodes_[static_cast<std::size_t>(i)]; }
    DatapathInstance &dp() { return *instance_; }
    tvk_t instance() { return instance_->get(); }
    tvk_server_t *server(int i = 0) { return instance_->server(i); }

  private:
    std::vector<std::unique_ptr<FakeNode>> nodes_;
    std::unique_ptr<DatapathInstance> instance_;
};

// A key that the map places on record `server` (keys "k0", "k1", ...).
inline std::string key_on(DatapathInstance &dp, int server, int skip = 0) {
    for (int i = 0;; ++i) {
        std::string key = "k" + std::to_string(i);
        if (dp.master_of(key) == server && skip-- == 0) {
            return key;
        }
    }
}

inline tvk_error_t public_get(tvk_t instance, const void *cookie,
                              const std::vector<std::string> &keys) {
    std::vector<tvk_get_cmd_t> commands(keys.size());
    std::vector<const tvk_get_cmd_t *> pointers;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        commands[i].version = 0;
        commands[i].v.v0.key = keys[i].data();
        commands[i].v.v0.nkey = keys[i].size();
        pointers.push_back(&commands[i]);
    }
    const RequestCall call(instance);
    return tvk_get(instance, cookie, pointers.size(), pointers.data());
}

inline tvk_error_t public_set(tvk_t instance, const void *cookie, std::string_view key,
                              std::string_view value, std::uint32_t flags = 0,
                              std::size_t nbytes_override = 0) {
    tvk_store_cmd_t command{};
    command.v.v0.key = key.data();
    command.v.v0.nkey = key.size();
    command.v.v0.bytes = value.data();
    command.v.v0.nbytes = nbytes_override != 0 ? nbytes_override : value.size();
    command.v.v0.flags = flags;
    command.v.v0.operation = TVK_SET;
    const tvk_store_cmd_t *pointers[] = {&command};
    const RequestCall call(instance);
    return tvk_store(instance, cookie, 1, pointers);
}

// The bytes queued on a record, for checks that nothing was left behind.
inline std::size_t queued_bytes(const tvk_server_t *server) {
    return ringbuffer_get_nbytes(&server->cmd_log) + server->unwritten +
           ringbuffer_get_nbytes(&server->output) + ringbuffer_get_nbytes(&server->output_cookies) +
           ringbuffer_get_nbytes(&server->pending_cookies);
}

// A script that answers every GET, GETQ and NOOP: hits with value "v:" + key
// and flags 7, except for keys listed as misses (a GETQ miss is silence).
inline NodeScript answer_gets(std::vector<std::string> misses = {}) {
    return [misses](const NodePacket &p, std::size_t) {
        NodeReply reply;
        const bool miss = std::find(misses.begin(), misses.end(), p.key) != misses.end();
        if (p.opcode == PROTOCOL_BINARY_CMD_NOOP) {
            reply.pieces.push_back(FakeNode::answer(p, 0));
        } else if (!miss) {
            reply.pieces.push_back(FakeNode::answer(p, 0, FakeNode::be32(7), {}, "v:" + p.key));
        } else if (p.opcode != PROTOCOL_BINARY_CMD_GETQ) {
            reply.pieces.push_back(FakeNode::answer(p, PROTOCOL_BINARY_RESPONSE_KEY_ENOENT));
        }
        return reply;
    };
}

// A case's name as a test name, which takes only letters, digits and '_'.
inline std::string param_name(std::string name) {
    for (char &ch : name) {
        if (!std::isalnum(static_cast<unsigned char>(ch))) {
            ch = '_';
        }
    }
    return name;
}

// Answers gets with answer_gets() and connects the first record with one
// answered get, for tests that start from a connected record; true when the
// get was answered.
inline bool connect_with_a_get(Nodes &nodes) {
    // A cookie of its own: one on the caller's stack could share its address
    // with a cookie the test uses later.
    static const int kWarm = 0;
    nodes.node().set_script(answer_gets());
    nodes.dp().get("warm", &kWarm);
    return nodes.dp().wait() == TVK_SUCCESS;
}

// After the node's connection failed: a get of `key` is answered `value`
// on the node's second connection.
inline void expect_served_on_second_connection(Nodes &nodes, const std::string &key,
                                               const std::string &value) {
    // A cookie of its own, as in connect_with_a_get().
    static const int kNext = 0;
    nodes.dp().get(key, &kNext);
    EXPECT_EQ(nodes.dp().wait(), TVK_SUCCESS);
    const auto calls = nodes.dp().calls_for(&kNext);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].error, TVK_SUCCESS);
    EXPECT_EQ(calls[0].value, value);
    EXPECT_EQ(nodes.node().connections_accepted(), 2);
}

}  // namespace tvk::test
