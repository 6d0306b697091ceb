// Installing cluster maps on a real instance: new, changed and unchanged
// maps, the endpoint list, the SASL data, failures that must leave the
// instance as it was, and queued commands moved to their new owners.
//
// The data nodes are loopback sockets that listen and never accept, so a
// record's connect may complete but nothing is ever written or answered: the
// queued packets stay in the records for the test to inspect.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <tarvik/tarvik.h>

#include "cluster_map_json.h"
#include "config/install_config.h"
#include "conn/connector.h"
#include "conn/packet.h"
#include "conn/server.h"
#include "core/instance.h"
#include "datapath_fixture.h"
#include "proto/protocol.h"
#include "util/alloc.h"
#include "util/ringbuffer.h"

namespace {

using tvk::test::SilentNode;

struct MapShape {
    MapShape(std::vector<std::uint16_t> p, std::vector<int> m, std::vector<int> f = {})
        : ports(std::move(p)), masters(std::move(m)), forward(std::move(f)) {}
    std::vector<std::uint16_t> ports;
    std::vector<int> masters;  // one entry per vbucket
    std::vector<int> forward;  // masters of the forward map; empty for none
    std::string name = "default";
    const char *password = nullptr;
    bool ketama = false;
};

// Node i has the memcached port ports[i] and the REST endpoint
// 127.0.0.1:(9000 + i).
std::string map_json(const MapShape &shape) {
    const std::vector<tvk::test::MapNode> nodes = tvk::test::nodes_on(shape.ports);
    if (shape.ketama) {
        return tvk::test::ketama_map_json(nodes);
    }
    return tvk::test::map_json({nodes, shape.masters, shape.forward, shape.name, shape.password});
}

// What one command's callbacks reported.
struct Outcome {
    int calls = 0;
    tvk_error_t error = TVK_SUCCESS;
    std::string key;
};

// A packet found in a record, with the command-data record beside it.
struct Queued {
    std::uint8_t opcode;
    std::uint32_t opaque;
    std::uint16_t vbucket;
    std::string key;
    tvk_command_data_t command;
};

class Install : public ::testing::Test {
  protected:
    void SetUp() override {
        tvk_create_options_t options{};
        options.version = 0;
        options.v.v0.host = "127.0.0.1:8091;localhost:8091";
        ASSERT_EQ(tvk_create(&instance_, &options), TVK_SUCCESS);
        tvk_set_cookie(instance_, this);
        tvk_set_configuration_callback(instance_, [](tvk_t instance, tvk_configuration_t c) {
            self(instance)->configs_.push_back(c);
        });
        tvk_set_error_callback(instance_, [](tvk_t instance, tvk_error_t e, const char *info) {
            self(instance)->errors_.emplace_back(e, info == nullptr ? "" : info);
        });
        tvk_set_get_callback(instance_, [](tvk_t instance, const void *cookie, tvk_error_t error,
                                           const tvk_get_resp_t *resp) {
            Outcome &o = self(instance)->outcomes_[cookie];
            ++o.calls;
            o.error = error;
            o.key.assign(static_cast<const char *>(resp->v.v0.key), resp->v.v0.nkey);
        });
    }
    void TearDown() override { tvk_destroy(instance_); }

    static Install *self(tvk_t instance) {
        return static_cast<Install *>(const_cast<void *>(tvk_get_cookie(instance)));
    }

    void deliver(const MapShape &shape) { tvk_config_received(instance_, map_json(shape).c_str()); }

    std::vector<std::string> server_list() const {
        std::vector<std::string> list;
        for (const char *const *p = tvk_get_server_list(instance_); *p != nullptr; ++p) {
            list.emplace_back(*p);
        }
        return list;
    }

    // A key whose vbucket under the current map is `vbucket`.
    std::string key_for(int vbucket) {
        for (int i = 0;; ++i) {
            std::string key = "key" + std::to_string(i);
            if (vbucket_get_vbucket_by_key(instance_->vbucket_config, key.data(), key.size()) ==
                vbucket) {
                return key;
            }
        }
    }

    // Queues a GET of `key` on record `index`, framed as the get operation
    // frames it, without sending. Returns its opaque.
    std::uint32_t queue_get(std::size_t index, const std::string &key, const void *cookie,
                            std::uint8_t opcode = PROTOCOL_BINARY_CMD_GET) {
        tvk_server_t *server = instance_->servers[index];
        const int vbucket = key.empty() ? 0
                                        : vbucket_get_vbucket_by_key(instance_->vbucket_config,
                                                                     key.data(), key.size());
        protocol_binary_request_header header;
        EXPECT_EQ(tvk_request_header_init(instance_, &header, opcode, std::uint16_t(vbucket), 0,
                                          key.size(), 0),
                  TVK_SUCCESS);
        EXPECT_EQ(tvk_server_start_packet(server, cookie, header.bytes, sizeof(header.bytes)),
                  TVK_SUCCESS);
        tvk_server_write_packet(server, key.data(), key.size());
        tvk_server_end_packet(server);
        return instance_->seqno;
    }

    // Every packet queued on record `index`, in log order.
    std::vector<Queued> queued(std::size_t index) const {
        const tvk_server_t *server = instance_->servers[index];
        const ringbuffer_t *cookies =
            server->connected ? &server->output_cookies : &server->pending_cookies;
        std::vector<Queued> out;
        std::size_t at = 0;
        std::size_t nth = 0;
        while (at < ringbuffer_get_nbytes(&server->cmd_log)) {
            char raw[24];
            EXPECT_EQ(ringbuffer_peek_at(&server->cmd_log, at, raw, 24), 24u);
            const tvk_header_t header = tvk_decode_header(raw);
            std::string packet(header.size(), '\0');
            EXPECT_EQ(ringbuffer_peek_at(&server->cmd_log, at, packet.data(), packet.size()),
                      packet.size());
            Queued q{header.opcode,
                     header.opaque,
                     header.vbucket,
                     packet.substr(24 + header.extlen, header.keylen),
                     {}};
            EXPECT_EQ(ringbuffer_peek_at(cookies, nth * sizeof(tvk_command_data_t), &q.command,
                                         sizeof(q.command)),
                      sizeof(q.command));
            out.push_back(q);
            at += header.size();
            ++nth;
        }
        EXPECT_EQ(ringbuffer_get_nbytes(cookies), nth * sizeof(tvk_command_data_t));
        return out;
    }

    tvk_t instance_ = nullptr;
    std::vector<tvk_configuration_t> configs_;
    std::vector<std::pair<tvk_error_t, std::string>> errors_;
    std::map<const void *, Outcome> outcomes_;
    SilentNode nodes_[3];
    int cookies_[16] = {};
};

TEST_F(Install, NewThenUnchangedThenChanged) {
    MapShape shape{{nodes_[0].port(), nodes_[1].port()}, {0, 0, 1, 1}};
    EXPECT_EQ(tvk_get_num_nodes(instance_), -1);
    deliver(shape);
    ASSERT_EQ(configs_, std::vector<tvk_configuration_t>{TVK_CONFIGURATION_NEW});
    EXPECT_TRUE(instance_->connected);
    EXPECT_EQ(tvk_get_num_nodes(instance_), 2);
    EXPECT_EQ(tvk_get_num_replicas(instance_), 0);
    EXPECT_EQ(instance_->servers[1]->index, 1);

    tvk_server_t **records = instance_->servers;
    vbucket_config_t *map = instance_->vbucket_config;
    instance_->config_errors = 7;
    deliver(shape);
    EXPECT_EQ(configs_.back(), TVK_CONFIGURATION_UNCHANGED);
    EXPECT_EQ(instance_->servers, records);
    EXPECT_EQ(instance_->vbucket_config, map);
    EXPECT_EQ(instance_->config_errors, 7u);

    shape.masters = {0, 1, 1, 1};
    deliver(shape);
    EXPECT_EQ(configs_.back(), TVK_CONFIGURATION_CHANGED);
    EXPECT_NE(instance_->vbucket_config, map);
    EXPECT_EQ(instance_->config_errors, 0u);
    EXPECT_EQ(vbucket_get_master(instance_->vbucket_config, 1), 1);
    EXPECT_TRUE(errors_.empty());
}

TEST_F(Install, DocumentThatDoesNotParseLeavesTheMap) {
    deliver(MapShape{{nodes_[0].port()}, {0, 0}});
    vbucket_config_t *map = instance_->vbucket_config;
    tvk_config_received(instance_, "{\"vBucketServerMap\":{\"numReplicas\":9}}");
    ASSERT_EQ(errors_.size(), 1u);
    EXPECT_EQ(errors_[0].first, TVK_PROTOCOL_ERROR);
    EXPECT_FALSE(errors_[0].second.empty());
    EXPECT_EQ(instance_->vbucket_config, map);
    EXPECT_EQ(configs_.size(), 1u);
}

TEST_F(Install, EndpointListIsTheNodesInShuffledOrder) {
    const std::vector<std::string> before = server_list();
    EXPECT_EQ(before, (std::vector<std::string>{"127.0.0.1:8091", "localhost:8091"}));

    deliver(MapShape{{nodes_[0].port()}, {0}});
    EXPECT_EQ(server_list(), std::vector<std::string>{"127.0.0.1:9000"});

    // With two endpoints the only single cycle is the swap.
    deliver(MapShape{{nodes_[0].port(), nodes_[1].port()}, {0, 1}});
    EXPECT_EQ(server_list(), (std::vector<std::string>{"127.0.0.1:9001", "127.0.0.1:9000"}));

    // With more, no endpoint ever stays at its own position.
    std::vector<std::uint16_t> ports(7);
    for (std::size_t i = 0; i < ports.size(); ++i) {
        ports[i] = std::uint16_t(20001 + i);
    }
    for (int round = 0; round < 20; ++round) {
        // Alternate the vbucket table so that every round is a change.
        deliver(MapShape{ports, {round % 2, 1}});
        const std::vector<std::string> list = server_list();
        ASSERT_EQ(list.size(), ports.size());
        std::set<std::string> distinct(list.begin(), list.end());
        EXPECT_EQ(distinct.size(), ports.size());
        for (std::size_t i = 0; i < list.size(); ++i) {
            EXPECT_NE(list[i], "127.0.0.1:" + std::to_string(9000 + i)) << "round " << round;
        }
    }
}

TEST_F(Install, SaslDataAndCallbacks) {
    const std::string password(251, 'p');
    MapShape shape{{nodes_[0].port()}, {0}};
    shape.name = "bucket1";
    shape.password = password.c_str();
    deliver(shape);
    ASSERT_EQ(configs_, std::vector<tvk_configuration_t>{TVK_CONFIGURATION_NEW});
    EXPECT_STREQ(instance_->sasl.name, "bucket1");
    EXPECT_EQ(instance_->sasl.secret.secret.len, 251u);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(instance_->sasl.secret.secret.data), 251),
              password);

    // The installed table: user, authname, pass, end.
    const tvk::sasl_callback_t *table = instance_->sasl.callbacks;
    EXPECT_EQ(table[0].id, tvk::SASL_CB_USER);
    EXPECT_EQ(table[1].id, tvk::SASL_CB_AUTHNAME);
    EXPECT_EQ(table[2].id, tvk::SASL_CB_PASS);
    EXPECT_EQ(table[3].id, tvk::SASL_CB_LIST_END);
    auto *get_user = reinterpret_cast<tvk::sasl_getsimple_t *>(table[0].proc);
    auto *get_pass = reinterpret_cast<tvk::sasl_getsecret_t *>(table[2].proc);

    const char *name = nullptr;
    unsigned len = 0;
    EXPECT_EQ(get_user(table[0].context, tvk::SASL_CB_USER, &name, &len), tvk::SASL_OK);
    EXPECT_STREQ(name, "bucket1");
    EXPECT_EQ(len, 7u);
    EXPECT_EQ(get_user(table[1].context, tvk::SASL_CB_AUTHNAME, &name, nullptr), tvk::SASL_OK);
    EXPECT_EQ(get_user(table[0].context, tvk::SASL_CB_PASS, &name, &len), tvk::SASL_BADPARAM);
    EXPECT_EQ(get_user(nullptr, tvk::SASL_CB_USER, &name, &len), tvk::SASL_BADPARAM);
    EXPECT_EQ(get_user(table[0].context, tvk::SASL_CB_USER, nullptr, &len), tvk::SASL_BADPARAM);

    auto *conn = reinterpret_cast<tvk::sasl_conn_t *>(this);  // only tested for null
    tvk::sasl_secret_t *secret = nullptr;
    EXPECT_EQ(get_pass(conn, table[2].context, tvk::SASL_CB_PASS, &secret), tvk::SASL_OK);
    EXPECT_EQ(secret, &instance_->sasl.secret.secret);
    EXPECT_EQ(get_pass(nullptr, table[2].context, tvk::SASL_CB_PASS, &secret), tvk::SASL_BADPARAM);
    EXPECT_EQ(get_pass(conn, table[2].context, tvk::SASL_CB_USER, &secret), tvk::SASL_BADPARAM);
    EXPECT_EQ(get_pass(conn, table[2].context, tvk::SASL_CB_PASS, nullptr), tvk::SASL_BADPARAM);

    // The bucket named default has no user, and no password is left over.
    deliver(MapShape{{nodes_[0].port(), nodes_[1].port()}, {0}});
    EXPECT_EQ(configs_.back(), TVK_CONFIGURATION_CHANGED);
    EXPECT_EQ(instance_->sasl.name, nullptr);
    EXPECT_EQ(instance_->sasl.secret.secret.len, 0u);
    EXPECT_EQ(instance_->sasl.secret.bytes[4], 0);
    EXPECT_EQ(get_user(table[0].context, tvk::SASL_CB_USER, &name, &len), tvk::SASL_OK);
    EXPECT_EQ(name, nullptr);
    EXPECT_EQ(len, 0u);
}

TEST_F(Install, PasswordTooLongLeavesTheInstanceAsItWas) {
    const std::string password(252, 'p');
    MapShape shape{{nodes_[0].port()}, {0}};
    shape.name = "bucket1";
    shape.password = password.c_str();

    // As the first map: the instance stays unconfigured.
    deliver(shape);
    ASSERT_EQ(errors_.size(), 1u);
    EXPECT_EQ(errors_[0].first, TVK_INVALID_ARGUMENTS);
    EXPECT_EQ(errors_[0].second, "Password too long");
    EXPECT_TRUE(configs_.empty());
    EXPECT_EQ(instance_->vbucket_config, nullptr);
    EXPECT_EQ(instance_->servers, nullptr);
    EXPECT_FALSE(instance_->connected);
    EXPECT_EQ(tvk_get_num_nodes(instance_), -1);
    EXPECT_EQ(server_list(), (std::vector<std::string>{"127.0.0.1:8091", "localhost:8091"}));

    // As an update: the map and records in force stay.
    deliver(MapShape{{nodes_[0].port()}, {0}});
    vbucket_config_t *map = instance_->vbucket_config;
    tvk_server_t **records = instance_->servers;
    const void *cookie = &cookies_[0];
    queue_get(0, "k", cookie);
    shape.ports.push_back(nodes_[1].port());
    deliver(shape);
    EXPECT_EQ(errors_.back().second, "Password too long");
    EXPECT_EQ(instance_->vbucket_config, map);
    EXPECT_EQ(instance_->servers, records);
    EXPECT_EQ(queued(0).size(), 1u);
    EXPECT_TRUE(outcomes_.empty());
}

TEST_F(Install, AllocationFailuresLeaveThePreviousMapAndRecords) {
    // The first map, failing at every allocation in turn.
    const MapShape first{{nodes_[0].port(), nodes_[1].port()}, {0, 1}};
    for (std::uint64_t n = 1;; ++n) {
        tvk::mem_fail_after(n);
        deliver(first);
        tvk::mem_fail_after(0);
        if (!configs_.empty()) {
            break;
        }
        ASSERT_EQ(instance_->vbucket_config, nullptr) << n;
        ASSERT_EQ(instance_->servers, nullptr) << n;
        ASSERT_EQ(server_list().size(), 2u) << n;
        ASSERT_LT(n, 1000u);
    }
    EXPECT_EQ(configs_, std::vector<tvk_configuration_t>{TVK_CONFIGURATION_NEW});

    // An update, likewise: until it succeeds, the queued command stays put.
    // A comparison that runs out of memory reads as an unchanged map. Node 1
    // leaves, node 2 takes its vbucket.
    queue_get(1, key_for(1), &cookies_[0]);
    const MapShape second{{nodes_[0].port(), nodes_[2].port()}, {0, 1}};
    for (std::uint64_t n = 1;; ++n) {
        vbucket_config_t *map = instance_->vbucket_config;
        tvk_server_t **records = instance_->servers;
        const std::size_t reported = configs_.size();
        tvk::mem_fail_after(n);
        deliver(second);
        tvk::mem_fail_after(0);
        ASSERT_LE(configs_.size(), reported + 1) << n;
        if (configs_.back() == TVK_CONFIGURATION_CHANGED) {
            break;
        }
        ASSERT_EQ(instance_->vbucket_config, map) << n;
        ASSERT_EQ(instance_->servers, records) << n;
        ASSERT_EQ(instance_->nservers, 2u) << n;
        ASSERT_EQ(queued(1).size(), 1u) << n;
        ASSERT_EQ(instance_->ndeparted, 0u) << n;
        ASSERT_LT(n, 1000u);
    }
    EXPECT_EQ(configs_.back(), TVK_CONFIGURATION_CHANGED);
    // Some round failed inside the comparison itself.
    EXPECT_NE(std::find(configs_.begin(), configs_.end(), TVK_CONFIGURATION_UNCHANGED),
              configs_.end());
    EXPECT_EQ(instance_->nservers, 2u);
    EXPECT_EQ(std::string(instance_->servers[1]->authority),
              "127.0.0.1:" + std::to_string(nodes_[2].port()));
    // The command either moved to its new owner or reached its callback.
    const std::size_t moved = queued(1).size();
    EXPECT_EQ(moved + outcomes_.size(), 1u);
}

TEST_F(Install, KeptNodesKeepTheirRecordsAndDepartedOnesHandOverTheirQueues) {
    deliver(MapShape{{nodes_[0].port(), nodes_[1].port()}, {0, 0, 1, 1}});
    struct Sent {
        std::string key;
        std::uint32_t opaque;
    };
    std::vector<Sent> sent;
    for (int v = 0; v < 4; ++v) {
        const std::string key = key_for(v);
        sent.push_back({key, queue_get(v < 2 ? 0 : 1, key, &cookies_[v])});
    }
    const std::vector<tvk_command_data_t> before = {queued(0)[0].command, queued(0)[1].command,
                                                    queued(1)[0].command, queued(1)[1].command};
    tvk_server_t *kept = instance_->servers[0];
    // The addresses its first connect would look up.
    ASSERT_TRUE(tvk::connector_resolve(kept, instance_, kept->hostname, kept->port));
    ASSERT_NE(kept->addrinfo_root, nullptr);
    const struct addrinfo *addresses = kept->addrinfo_root;
    void *event = kept->event;

    // Node 0 stays, now second; node 1 leaves and node 2 takes its vbuckets,
    // while node 0's vbuckets move to node 2 as well.
    deliver(MapShape{{nodes_[2].port(), nodes_[0].port()}, {0, 0, 0, 0}});
    ASSERT_EQ(configs_.back(), TVK_CONFIGURATION_CHANGED);
    EXPECT_TRUE(outcomes_.empty());
    EXPECT_EQ(instance_->ndeparted, 0u);

    // The kept record: same record, connection state, address list and
    // event, at its new index with its new REST address; its commands stay
    // as they were (their node answers NOT_MY_VBUCKET for the moved ones).
    ASSERT_EQ(instance_->servers[1], kept);
    EXPECT_EQ(kept->index, 1);
    EXPECT_EQ(kept->addrinfo_root, addresses);
    EXPECT_EQ(kept->event, event);
    EXPECT_STREQ(kept->rest_api_server, "127.0.0.1:9001");
    const std::vector<Queued> stayed = queued(1);
    ASSERT_EQ(stayed.size(), 2u);
    for (int v = 0; v < 2; ++v) {
        EXPECT_EQ(stayed[v].opaque, sent[v].opaque);
        EXPECT_EQ(stayed[v].command.cookie, &cookies_[v]);
    }

    // The departed node's commands, never written, are on node 2 in their
    // order, with new opaques newer than anything before.
    const std::vector<Queued> moved = queued(0);
    ASSERT_EQ(moved.size(), 2u);
    for (int v = 2; v < 4; ++v) {
        const Queued &q = moved[v - 2];
        EXPECT_EQ(q.key, sent[v].key);
        EXPECT_GT(q.opaque, sent[3].opaque);
        EXPECT_EQ(q.vbucket, v);
        EXPECT_EQ(q.opcode, PROTOCOL_BINARY_CMD_GET);
        // Cookie and start time travel unchanged.
        EXPECT_EQ(q.command.cookie, &cookies_[v]);
        EXPECT_EQ(q.command.start, before[v].start);
    }
    EXPECT_LT(moved[0].opaque, moved[1].opaque);
    // The moved packets are also waiting to go out.
    const tvk_server_t *s = instance_->servers[0];
    if (s->connected) {
        EXPECT_EQ(s->unwritten, ringbuffer_get_nbytes(&s->cmd_log));
    } else {
        // Every packet of the log waits, each with its record.
        std::size_t packets = 0;
        char raw[24];
        for (std::size_t at = 0; ringbuffer_peek_at(&s->cmd_log, at, raw, 24) == 24; ++packets) {
            at += tvk_decode_header(raw).size();
        }
        EXPECT_EQ(packets * sizeof(tvk_command_data_t), ringbuffer_get_nbytes(&s->pending_cookies));
    }
}

TEST_F(Install, NodeWideCommandOfDepartedNodesClosesOnce) {
    struct Call {
        tvk_error_t error;
        std::string endpoint;  // empty for the closing call
    };
    static std::vector<Call> calls;
    calls.clear();
    tvk_set_stat_callback(
        instance_, [](tvk_t, const void *, tvk_error_t error, const tvk_server_stat_resp_t *resp) {
            const char *endpoint = resp->v.v0.server_endpoint;
            calls.push_back({error, endpoint == nullptr ? "" : endpoint});
        });
    deliver(MapShape{{nodes_[0].port(), nodes_[1].port(), nodes_[2].port()}, {0, 1}});
    // One STAT on every record, with one opaque, as the operation queues it.
    protocol_binary_request_header header;
    ASSERT_EQ(tvk_request_header_init(instance_, &header, PROTOCOL_BINARY_CMD_STAT, 0, 0, 0, 0),
              TVK_SUCCESS);
    for (std::size_t s = 0; s < 3; ++s) {
        ASSERT_EQ(tvk_server_complete_packet(instance_->servers[s], &cookies_[0], header.bytes,
                                             sizeof(header.bytes)),
                  TVK_SUCCESS);
    }
    // Nodes 0 and 1 leave: each ends its part, and the closing call waits
    // for node 2, which stays and still holds the command.
    deliver(MapShape{{nodes_[2].port()}, {0, 0}});
    ASSERT_EQ(calls.size(), 2u);
    std::set<std::string> ended;
    for (const Call &call : calls) {
        EXPECT_EQ(call.error, TVK_NETWORK_ERROR);
        ended.insert(call.endpoint);
    }
    EXPECT_EQ(ended, (std::set<std::string>{"127.0.0.1:" + std::to_string(nodes_[0].port()),
                                            "127.0.0.1:" + std::to_string(nodes_[1].port())}));
    ASSERT_EQ(queued(0).size(), 1u);
    EXPECT_EQ(queued(0)[0].opcode, PROTOCOL_BINARY_CMD_STAT);

    // Then node 2 leaves too, for a new node: the last part closes.
    calls.clear();
    deliver(MapShape{{nodes_[0].port()}, {0, 0}});
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].endpoint, "127.0.0.1:" + std::to_string(nodes_[2].port()));
    EXPECT_EQ(calls[1].endpoint, "");
    EXPECT_EQ(calls[1].error, TVK_NETWORK_ERROR);
    EXPECT_TRUE(queued(0).empty());
}

TEST_F(Install, NodeWideCommandOfSeveralDepartedNodesClosesOnce) {
    static int closing = 0;
    static int parts = 0;
    closing = parts = 0;
    tvk_set_stat_callback(instance_,
                          [](tvk_t, const void *, tvk_error_t, const tvk_server_stat_resp_t *resp) {
                              ++(resp->v.v0.server_endpoint == nullptr ? closing : parts);
                          });
    deliver(MapShape{{nodes_[0].port(), nodes_[1].port()}, {0, 1}});
    protocol_binary_request_header header;
    ASSERT_EQ(tvk_request_header_init(instance_, &header, PROTOCOL_BINARY_CMD_STAT, 0, 0, 0, 0),
              TVK_SUCCESS);
    for (std::size_t s = 0; s < 2; ++s) {
        ASSERT_EQ(tvk_server_complete_packet(instance_->servers[s], &cookies_[0], header.bytes,
                                             sizeof(header.bytes)),
                  TVK_SUCCESS);
    }
    // Both nodes leave at once: two parts, one closing call, after them.
    deliver(MapShape{{nodes_[2].port()}, {0, 0}});
    EXPECT_EQ(parts, 2);
    EXPECT_EQ(closing, 1);
}

TEST_F(Install, MovedCommandsKeepTheirOrderAcrossDepartedNodes) {
    // A command queued on record 1 first and one queued on record 0 later
    // meet on record 2; the read path pairs answers in opaque order.
    deliver(MapShape{{nodes_[0].port(), nodes_[1].port()}, {0, 1}});
    queue_get(1, key_for(1), &cookies_[0]);
    queue_get(0, key_for(0), &cookies_[1]);
    deliver(MapShape{{nodes_[2].port()}, {0, 0}});
    const std::vector<Queued> on = queued(0);
    ASSERT_EQ(on.size(), 2u);
    EXPECT_EQ(on[0].command.cookie, &cookies_[0]);
    EXPECT_EQ(on[1].command.cookie, &cookies_[1]);
    EXPECT_LT(on[0].opaque, on[1].opaque);
}

TEST_F(Install, CommandWithoutDestinationFailsWithNetworkError) {
    deliver(MapShape{{nodes_[0].port(), nodes_[1].port()}, {0, 0, 1, 1}});
    const std::string lost = key_for(1);
    const std::string kept = key_for(2);
    queue_get(0, lost, &cookies_[0]);
    queue_get(1, kept, &cookies_[1]);
    // Node 0 leaves; vbucket 1 has no master, and the forward map has none
    // either. Node 1 stays, with its command.
    deliver(MapShape{{nodes_[1].port(), nodes_[2].port()}, {0, -1, 0, 1}, {0, -1, 0, 1}});
    ASSERT_EQ(configs_.back(), TVK_CONFIGURATION_CHANGED);
    ASSERT_EQ(outcomes_.size(), 1u);
    const Outcome &o = outcomes_[&cookies_[0]];
    EXPECT_EQ(o.calls, 1);
    EXPECT_EQ(o.error, TVK_NETWORK_ERROR);
    EXPECT_EQ(o.key, lost);
    ASSERT_EQ(queued(0).size(), 1u);
    EXPECT_EQ(queued(0)[0].key, kept);
    EXPECT_TRUE(queued(1).empty());

    // A map with fewer vbuckets has no row at all for the higher ones.
    queue_get(0, kept, &cookies_[2]);
    deliver(MapShape{{nodes_[2].port(), nodes_[0].port()}, {0, 1}});
    EXPECT_EQ(outcomes_[&cookies_[1]].error, TVK_NETWORK_ERROR);
    EXPECT_EQ(outcomes_[&cookies_[2]].error, TVK_NETWORK_ERROR);
    EXPECT_EQ(outcomes_.size(), 3u);
}

TEST_F(Install, CommandWithForwardDestinationMovesThere) {
    deliver(MapShape{{nodes_[0].port(), nodes_[1].port()}, {0, 0}});
    queue_get(0, key_for(1), &cookies_[0]);
    deliver(MapShape{{nodes_[2].port(), nodes_[1].port()}, {0, -1}, {0, 1}});
    EXPECT_TRUE(outcomes_.empty());
    ASSERT_EQ(queued(1).size(), 1u);
    EXPECT_EQ(queued(1)[0].command.cookie, &cookies_[0]);
}

TEST_F(Install, KetamaMapFailsTheQueuesOfDepartedNodes) {
    deliver(MapShape{{nodes_[0].port(), nodes_[1].port()}, {0, 1}});
    queue_get(0, key_for(0), &cookies_[0]);
    queue_get(1, key_for(1), &cookies_[1]);
    queue_get(1, key_for(1), &cookies_[2]);
    // (With the same servers a change of distribution alone counts as
    // unchanged.) Node 0 stays and keeps its command; node 1 leaves.
    MapShape ketama{{nodes_[0].port(), nodes_[2].port()}, {}};
    ketama.ketama = true;
    deliver(ketama);
    ASSERT_EQ(configs_.back(), TVK_CONFIGURATION_CHANGED);
    EXPECT_EQ(instance_->distribution, VBUCKET_DISTRIBUTION_KETAMA);
    ASSERT_EQ(outcomes_.size(), 2u);
    for (const void *cookie : {&cookies_[1], &cookies_[2]}) {
        EXPECT_EQ(outcomes_[cookie].calls, 1);
        EXPECT_EQ(outcomes_[cookie].error, TVK_CLIENT_TEMPORARY_FAILURE);
    }
    // The ketama server list need not keep the document's order.
    const std::string kept = "127.0.0.1:" + std::to_string(nodes_[0].port());
    const std::size_t at = kept == instance_->servers[0]->authority ? 0 : 1;
    ASSERT_EQ(kept, instance_->servers[at]->authority);
    ASSERT_EQ(queued(at).size(), 1u);
    EXPECT_EQ(queued(at)[0].command.cookie, &cookies_[0]);
    EXPECT_TRUE(queued(1 - at).empty());
}

TEST_F(Install, AuthenticationPacketsStayBehind) {
    deliver(MapShape{{nodes_[0].port(), nodes_[1].port()}, {0, 1}});
    tvk_server_t *server = instance_->servers[0];
    // A record in the middle of its handshake: the authentication packet sits
    // in `output` with its own record, the gets wait in the log.
    queue_get(0, key_for(0), &cookies_[0]);
    protocol_binary_request_header auth{};
    auth.request.magic = PROTOCOL_BINARY_REQ;
    auth.request.opcode = PROTOCOL_BINARY_CMD_SASL_AUTH;
    int auth_cookie = 0;
    ASSERT_EQ(tvk_server_buffer_start_packet(server, &auth_cookie, &server->output,
                                             &server->output_cookies, auth.bytes, 24),
              TVK_SUCCESS);
    queue_get(0, key_for(0), &cookies_[1]);

    // Its node leaves.
    deliver(MapShape{{nodes_[2].port(), nodes_[1].port()}, {1, 1}});
    const std::vector<Queued> on = queued(1);
    ASSERT_EQ(on.size(), 2u);
    EXPECT_EQ(on[0].opcode, PROTOCOL_BINARY_CMD_GET);
    EXPECT_EQ(on[0].command.cookie, &cookies_[0]);
    EXPECT_EQ(on[1].command.cookie, &cookies_[1]);
    EXPECT_TRUE(outcomes_.empty());
}

TEST_F(Install, AllocationFailureWhileMovingStillEndsEveryCommand) {
    const MapShape from{{nodes_[0].port(), nodes_[1].port()}, {0, 0, 1, 1}};
    const MapShape to{{nodes_[2].port()}, {0, 0, 0, 0}};
    bool succeeded_clean = false;
    for (std::uint64_t n = 1; !succeeded_clean; ++n) {
        ASSERT_LT(n, 2000u);
        // Start each round from the first map with six queued commands.
        tvk_destroy(instance_);
        instance_ = nullptr;
        configs_.clear();
        outcomes_.clear();
        SetUp();
        deliver(from);
        std::set<const void *> issued;
        for (int i = 0; i < 6; ++i) {
            queue_get(std::size_t(i % 2), key_for(i % 4), &cookies_[i]);
            issued.insert(&cookies_[i]);
        }
        tvk::mem_fail_after(n);
        deliver(to);
        tvk::mem_fail_after(0);

        // Every command is queued exactly once or got exactly one callback.
        std::multiset<const void *> seen;
        for (std::size_t s = 0; s < instance_->nservers; ++s) {
            for (const Queued &q : queued(s)) {
                seen.insert(q.command.cookie);
            }
        }
        for (const auto &[cookie, o] : outcomes_) {
            ASSERT_EQ(o.calls, 1) << n;
            seen.insert(cookie);
        }
        ASSERT_EQ(seen, std::multiset<const void *>(issued.begin(), issued.end())) << n;
        EXPECT_EQ(instance_->ndeparted, 0u) << n;
        succeeded_clean = instance_->nservers == 1 && outcomes_.empty();
    }
}

TEST_F(Install, MovedQuietGetsGetABatchEndOnEveryNewOwner) {
    deliver(MapShape{{nodes_[0].port(), nodes_[1].port()}, {0, 0, 1, 1}});
    // One multi-get batch on record 0: two quiet gets and their NOOP.
    const std::string keys[] = {key_for(0), key_for(1)};
    queue_get(0, keys[0], &cookies_[0], PROTOCOL_BINARY_CMD_GETQ);
    const std::uint32_t second = queue_get(0, keys[1], &cookies_[1], PROTOCOL_BINARY_CMD_GETQ);
    queue_get(0, "", &cookies_[2], PROTOCOL_BINARY_CMD_NOOP);
    // Node 0 leaves; its vbuckets now belong to two different nodes.
    deliver(MapShape{{nodes_[1].port(), nodes_[2].port()}, {0, 1, 0, 1}});
    ASSERT_EQ(configs_.back(), TVK_CONFIGURATION_CHANGED);
    EXPECT_TRUE(outcomes_.empty());
    for (std::size_t s = 0; s <= 1; ++s) {
        SCOPED_TRACE(s);
        const std::vector<Queued> on = queued(s);
        // Each new owner has its quiet get, then a NOOP that ends its batch,
        // with a newer opaque than anything moved.
        ASSERT_EQ(on.size(), 2u);
        EXPECT_EQ(on[0].opcode, PROTOCOL_BINARY_CMD_GETQ);
        EXPECT_EQ(on[0].key, keys[s]);
        EXPECT_GT(on[0].opaque, second);
        EXPECT_EQ(on[1].opcode, PROTOCOL_BINARY_CMD_NOOP);
        EXPECT_GT(on[1].opaque, on[0].opaque);
    }
    EXPECT_GT(queued(1)[1].opaque, queued(0)[0].opaque);
}

TEST_F(Install, MovedReplicaReadStaysWithTheReplica) {
    const std::string two =
        tvk::test::vbucket_map_json({"127.0.0.1:" + std::to_string(nodes_[0].port()),
                                     "127.0.0.1:" + std::to_string(nodes_[1].port())},
                                    4, 1);
    tvk_config_received(instance_, two.c_str());
    ASSERT_EQ(configs_, std::vector<tvk_configuration_t>{TVK_CONFIGURATION_NEW});
    // Vbucket 1: master record 1, first replica record 0.
    ASSERT_EQ(vbucket_get_replica(instance_->vbucket_config, 1, 0), 0);
    queue_get(0, key_for(1), &cookies_[0], PROTOCOL_BINARY_CMD_GET_REPLICA);

    // Node 0 leaves: vbucket 1 has its master on node 2 (record 1) and its
    // replica on node 1 (record 0).
    const std::string next =
        tvk::test::vbucket_map_json({"127.0.0.1:" + std::to_string(nodes_[1].port()),
                                     "127.0.0.1:" + std::to_string(nodes_[2].port())},
                                    4, 1);
    tvk_config_received(instance_, next.c_str());
    ASSERT_EQ(configs_.back(), TVK_CONFIGURATION_CHANGED);
    ASSERT_EQ(vbucket_get_replica(instance_->vbucket_config, 1, 0), 0);
    EXPECT_TRUE(outcomes_.empty());
    EXPECT_TRUE(queued(1).empty());
    const std::vector<Queued> on = queued(0);
    ASSERT_EQ(on.size(), 1u);
    EXPECT_EQ(on[0].opcode, PROTOCOL_BINARY_CMD_GET_REPLICA);
    EXPECT_EQ(on[0].command.cookie, &cookies_[0]);
}

}  // namespace
