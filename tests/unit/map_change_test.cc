// Cluster maps that change while commands are in flight, against real
// memcached nodes behind a scripted cluster manager (and scripted nodes where
// the test must see what was written where). A change must never run a
// command twice, never reorder one key's commands, never leave a wait
// hanging and never starve the queued commands.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <tarvik/tarvik.h>

#include "cluster_map_json.h"
#include "config/install_config.h"
#include "conn/packet.h"
#include "conn/server.h"
#include "core/instance.h"
#include "fake_node.h"
#include "http_server.h"
#include "memcached_server.h"
#include "operation_recorder.h"
#include "proto/protocol.h"
#include "util/ringbuffer.h"

namespace {

using Clock = std::chrono::steady_clock;
using tvk::test::FakeNode;
using tvk::test::HttpScript;
using tvk::test::HttpServer;
using tvk::test::MemcachedServer;
using tvk::test::NodePacket;
using tvk::test::NodeReply;

constexpr std::uint32_t kTimeoutUsec = 1000000;
// The bound on a wait that must end: three operation timeouts. The faults
// made waits last until the configuration stream closed (the watchdog).
constexpr auto kWaitBound = std::chrono::microseconds(3 * kTimeoutUsec);
constexpr auto kWatchdog = std::chrono::seconds(20);

// A vbucket map of the memcached nodes on `ports`; every vbucket on the
// first, so that a change of the server list moves none.
std::string map_of(const std::vector<std::uint16_t> &ports) {
    return tvk::test::map_json({tvk::test::nodes_on(ports), {0, 0, 0, 0}}) + "\n\n\n\n";
}

// A cluster manager whose stream serves the first map, then each further map
// when the test pushes it. A watchdog ends the stream after kWatchdog, so a
// wait that hangs on it ends too, late and visibly.
class Manager {
  public:
    Manager(const std::string &first, const std::vector<std::string> &later) {
        HttpScript script;
        script.pieces.push_back(tvk::test::http_chunked_head(200, "OK") +
                                tvk::test::http_chunk(first));
        for (const std::string &map : later) {
            script.pieces.push_back(tvk::test::http_chunk(map));
        }
        script.pieces.push_back(tvk::test::http_chunk(""));
        script.paced = true;
        script.close_after = true;
        pieces_ = script.pieces.size();
        server_.set_script(script);
        watchdog_ = std::thread([this] {
            std::unique_lock<std::mutex> lock(mutex_);
            if (!done_.wait_for(lock, kWatchdog, [this] { return stopping_; })) {
                for (std::size_t i = 0; i < pieces_; ++i) {
                    server_.release();
                }
            }
        });
    }
    ~Manager() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        done_.notify_all();
        watchdog_.join();
    }
    std::string authority() const { return server_.authority(); }
    // Lets the next map out; false once every map is out.
    bool push() {
        if (pushed_ + 2 >= pieces_) {
            return false;
        }
        ++pushed_;
        server_.release();
        return true;
    }
    // As push, and returns once the map is in the client's socket (or a
    // bound has passed), so that the client's next loop pass reads it:
    // commands still in flight then meet the change whatever the machine's
    // load.
    bool push_and_deliver() {
        if (!push()) {
            return false;
        }
        return server_.wait_for_pieces(pushed_ + 1, std::chrono::seconds(5)) >= pushed_ + 1;
    }

  private:
    HttpServer server_;
    std::size_t pieces_ = 0;
    std::size_t pushed_ = 0;
    std::mutex mutex_;
    std::condition_variable done_;
    bool stopping_ = false;
    std::thread watchdog_;
};

// What one command's callbacks reported.
struct Slot {
    int calls = 0;
    tvk_error_t error = TVK_SUCCESS;
    std::string value;
    std::uint64_t number = 0;
    // Node-wide commands: the nodes that answered, and those whose part
    // ended with an error.
    std::set<std::string> answered;
    std::vector<std::string> failed;
    bool late = false;
};

// A client of the manager's bucket whose callbacks tally per command: the
// cookie of command i is &slots[i].
class Client {
  public:
    explicit Client(const std::string &manager, int nodes = 1,
                    std::uint32_t timeout_usec = kTimeoutUsec) {
        tvk_create_options_t options{};
        options.version = 0;
        options.v.v0.host = manager.c_str();
        EXPECT_EQ(tvk_create(&instance_, &options), TVK_SUCCESS);
        tvk_set_timeout(instance_, timeout_usec);
        tvk_set_cookie(instance_, this);
        tvk_set_configuration_callback(instance_, [](tvk_t instance, tvk_configuration_t c) {
            Client &self = of(instance);
            if (c == TVK_CONFIGURATION_CHANGED) {
                ++self.changes;
                if (self.answers_at_first_change < 0) {
                    self.answers_at_first_change = self.answers;
                }
            }
        });
        tvk_set_error_callback(instance_, [](tvk_t instance, tvk_error_t e, const char *) {
            of(instance).errors.push_back(e);
        });
        tvk_set_arithmetic_callback(instance_,
                                    [](tvk_t instance, const void *cookie, tvk_error_t error,
                                       const tvk_arithmetic_resp_t *resp) {
                                        Slot &slot = of(instance).answer(cookie, error);
                                        slot.number = resp->v.v0.value;
                                    });
        tvk_set_get_callback(instance_, [](tvk_t instance, const void *cookie, tvk_error_t error,
                                           const tvk_get_resp_t *resp) {
            Slot &slot = of(instance).answer(cookie, error);
            if (error == TVK_SUCCESS) {
                slot.value.assign(static_cast<const char *>(resp->v.v0.bytes), resp->v.v0.nbytes);
            }
        });
        tvk_set_store_callback(
            instance_, [](tvk_t instance, const void *cookie, tvk_storage_t, tvk_error_t error,
                          const tvk_store_resp_t *) { of(instance).answer(cookie, error); });
        tvk_set_stat_callback(instance_, [](tvk_t instance, const void *cookie, tvk_error_t error,
                                            const tvk_server_stat_resp_t *resp) {
            Client &self = of(instance);
            Slot &slot = self.slots[self.index_of(cookie)];
            slot.late = slot.late || slot.calls != 0;
            if (resp->v.v0.server_endpoint == nullptr) {
                ++slot.calls;  // the closing call
                ++self.answers;
                self.after_answer();
            } else if (error != TVK_SUCCESS) {
                slot.failed.push_back(resp->v.v0.server_endpoint);
                slot.error = error;
            } else {
                slot.answered.insert(resp->v.v0.server_endpoint);
            }
        });
        EXPECT_EQ(tvk_connect(instance_), TVK_SUCCESS);
        EXPECT_EQ(tvk_wait(instance_), TVK_SUCCESS);
        EXPECT_EQ(tvk_get_num_nodes(instance_), nodes);
    }
    ~Client() { tvk_destroy(instance_); }
    tvk_t get() const { return instance_; }

    static Client &of(tvk_t instance) {
        return *static_cast<Client *>(const_cast<void *>(tvk_get_cookie(instance)));
    }
    std::size_t index_of(const void *cookie) const {
        return std::size_t(static_cast<const Slot *>(cookie) - slots.data());
    }
    Slot &answer(const void *cookie, tvk_error_t error) {
        Slot &slot = slots[index_of(cookie)];
        ++slot.calls;
        slot.error = error;
        ++answers;
        after_answer();
        return slot;
    }
    void after_answer() {
        if (on_answer) {
            on_answer();
        }
    }

    // Queues one increment of `key` per slot from `first` on.
    void increments(const std::string &key, std::size_t first, std::size_t count) {
        const tvk_arithmetic_cmd_t command = tvk::test::arithmetic_cmd(key, 1);
        const tvk_arithmetic_cmd_t *commands[] = {&command};
        for (std::size_t i = first; i < first + count; ++i) {
            ASSERT_EQ(tvk_arithmetic(instance_, &slots[i], 1, commands), TVK_SUCCESS);
        }
    }
    void get(const std::string &key, std::size_t slot) {
        const tvk_get_cmd_t command = tvk::test::get_cmd(key);
        const tvk_get_cmd_t *commands[] = {&command};
        ASSERT_EQ(tvk_get(instance_, &slots[slot], 1, commands), TVK_SUCCESS);
    }
    void set(const std::string &key, const std::string &value, std::size_t slot) {
        const tvk_store_cmd_t command = tvk::test::store_cmd(TVK_SET, key, value);
        const tvk_store_cmd_t *commands[] = {&command};
        ASSERT_EQ(tvk_store(instance_, &slots[slot], 1, commands), TVK_SUCCESS);
    }
    // Runs the wait and tells how long it lasted.
    Clock::duration wait() {
        const Clock::time_point start = Clock::now();
        EXPECT_EQ(tvk_wait(instance_), TVK_SUCCESS);
        return Clock::now() - start;
    }
    // The counter's value, read once everything else is done.
    std::uint64_t counter(const std::string &key) {
        const std::size_t at = slots.size() - 1;
        slots[at] = Slot{};
        get(key, at);
        wait();
        EXPECT_EQ(slots[at].error, TVK_SUCCESS);
        return std::stoull(slots[at].value);
    }

    std::vector<Slot> slots;
    int answers = 0;
    int answers_at_first_change = -1;
    int changes = 0;
    std::vector<tvk_error_t> errors;
    std::function<void()> on_answer;

  private:
    tvk_t instance_ = nullptr;
};

// Load under changing maps: a periodic user timer that, on every tick, queues
// the next batch of commands (`queue` with the first index and the count)
// and, every `push_every` ticks, lets the manager's next map out; it goes
// once every batch is queued and `answers` callbacks came, so the wait can
// end.
struct Churn {
    Manager *manager;
    Client *client;
    std::function<void(std::size_t, std::size_t)> queue;
    std::size_t total;
    std::size_t batch;
    int push_every;
    int answers;
    std::size_t queued = 0;
    int ticks = 0;

    void start(std::uint32_t period_usec) {
        const tvk_timer_t timer = tvk_timer_create(
            client->get(), this, period_usec, 1,
            [](tvk_timer_t t, tvk_t instance, const void *cookie) {
                static_cast<Churn *>(const_cast<void *>(cookie))->tick(t, instance);
            },
            nullptr);
        ASSERT_NE(timer, nullptr);
    }
    void tick(tvk_timer_t timer, tvk_t instance) {
        if (++ticks % push_every == 0) {
            manager->push();
        }
        const std::size_t count = std::min(batch, total - queued);
        queue(queued, count);
        queued += count;
        if (queued == total && client->answers >= answers) {
            tvk_timer_destroy(instance, timer);
        }
    }
};

class MapChange : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(main_.ok()) << main_.error();
        ASSERT_TRUE(spare_.ok()) << spare_.error();
    }
    // Maps alternating between the main node alone and with the spare, the
    // first with the spare when `spare_first`.
    std::vector<std::string> alternating(std::size_t count, bool spare_first = true) {
        std::vector<std::string> maps;
        for (std::size_t i = 0; i < count; ++i) {
            maps.push_back((i % 2 == 0) == spare_first ? map_of({main_.port(), spare_.port()})
                                                       : map_of({main_.port()}));
        }
        return maps;
    }
    static std::function<void(std::size_t, std::size_t)> increments(Client &client,
                                                                    const std::string &key) {
        return [&client, key](std::size_t first, std::size_t count) {
            client.increments(key, first, count);
        };
    }
    // Stores "0" under `key` through slot 0 and forgets that answer.
    void reset_counter(Client &client, const std::string &key) {
        client.set(key, "0", 0);
        client.wait();
        ASSERT_EQ(client.slots[0].error, TVK_SUCCESS);
        client.slots[0] = Slot{};
        client.answers = 0;
    }
    // Every increment had one callback; the counter equals the successes,
    // plus at most the commands whose outcome is unknown.
    void check_increments(Client &client, const std::string &key, std::size_t count) {
        std::size_t successes = 0;
        std::size_t unknown = 0;
        std::size_t wrong_calls = 0;
        for (std::size_t i = 0; i < count; ++i) {
            const Slot &slot = client.slots[i];
            wrong_calls += slot.calls != 1 ? 1 : 0;
            successes += slot.calls == 1 && slot.error == TVK_SUCCESS ? 1 : 0;
            unknown += slot.calls == 1 && slot.error != TVK_SUCCESS ? 1 : 0;
        }
        EXPECT_EQ(wrong_calls, 0u);
        const std::uint64_t counter = client.counter(key);
        std::printf("increments %zu: successes %zu, other endings %zu, counter %llu\n", count,
                    successes, unknown, static_cast<unsigned long long>(counter));
        EXPECT_GE(counter, successes);
        EXPECT_LE(counter, successes + unknown);
    }

    MemcachedServer main_;
    MemcachedServer spare_;
};

TEST_F(MapChange, IncrementsInFlightWhileASpareJoinsRunOnce) {
    constexpr std::size_t kCount = 50000;
    Manager manager(map_of({main_.port()}), {map_of({main_.port(), spare_.port()})});
    // A loaded machine takes more than a second for 50,000 pipelined
    // increments; one that timed out would end the wait before the map is
    // read, and this is about the map change, not the timeout.
    Client client(manager.authority(), 1, 10 * kTimeoutUsec);
    client.slots.resize(kCount + 1);
    reset_counter(client, "joined");
    client.on_answer = [&] {
        if (client.answers == int(kCount / 10)) {
            EXPECT_TRUE(manager.push_and_deliver());
        }
    };
    client.increments("joined", 0, kCount);
    EXPECT_LT(client.wait(), kWaitBound * 10);
    ASSERT_EQ(client.changes, 1);
    // The map arrived with increments still in flight.
    EXPECT_LT(client.answers_at_first_change, int(kCount));
    check_increments(client, "joined", kCount);
    // Nothing failed: the node stayed in the map.
    EXPECT_EQ(client.counter("joined"), kCount);
}

TEST_F(MapChange, IncrementsWhileTheMapChangesEvery50msRunOnce) {
    constexpr std::size_t kCount = 50000;
    Manager manager(map_of({main_.port()}), alternating(400));
    Client client(manager.authority());
    client.slots.resize(kCount + 1);
    reset_counter(client, "churned");
    // 500 increments every 5 ms, a map every 50 ms.
    Churn churn{&manager, &client, increments(client, "churned"), kCount, 500, 10, int(kCount)};
    churn.start(5000);
    client.wait();
    EXPECT_GE(client.changes, 5);
    check_increments(client, "churned", kCount);
    EXPECT_EQ(client.counter("churned"), kCount);
}

TEST_F(MapChange, ReadsAndWritesOfOneKeyKeepTheirOrder) {
    // Rounds of get, set, get of one key, all pipelined: the first get of
    // round r sees round r - 1's value, the second one round r's.
    constexpr std::size_t kRounds = 20000;
    Manager manager(map_of({main_.port()}), alternating(100));
    Client client(manager.authority());
    client.slots.resize(3 * kRounds + 1);
    client.set("ordered", "none", 0);
    client.wait();
    client.slots[0] = Slot{};
    client.answers = 0;
    // 2,500 rounds and a new map (the spare joining or leaving) every 5 ms:
    // more than an event pass answers, so each change finds many in flight.
    const auto rounds = [&client](std::size_t first, std::size_t count) {
        for (std::size_t r = first; r < first + count; ++r) {
            client.get("ordered", 3 * r);
            client.set("ordered", "v" + std::to_string(r), 3 * r + 1);
            client.get("ordered", 3 * r + 2);
        }
    };
    Churn churn{&manager, &client, rounds, kRounds, 2500, 1, int(3 * kRounds)};
    churn.start(5000);
    client.wait();
    ASSERT_GE(client.changes, 2);
    // A round is judged when its three commands and the set before them
    // were answered: on a loaded machine some time out, and a set that timed
    // out may or may not have run.
    std::size_t out_of_order = 0;
    std::size_t judged = 0;
    for (std::size_t r = 0; r < kRounds; ++r) {
        const std::string before = r == 0 ? "none" : "v" + std::to_string(r - 1);
        const Slot &first = client.slots[3 * r];
        const Slot &set = client.slots[3 * r + 1];
        const Slot &second = client.slots[3 * r + 2];
        ASSERT_EQ(first.calls, 1) << r;
        ASSERT_EQ(set.calls, 1) << r;
        ASSERT_EQ(second.calls, 1) << r;
        if (first.error != TVK_SUCCESS || set.error != TVK_SUCCESS || second.error != TVK_SUCCESS ||
            (r > 0 && client.slots[3 * r - 2].error != TVK_SUCCESS)) {
            continue;
        }
        ++judged;
        out_of_order += first.value != before ? 1 : 0;
        out_of_order += second.value != "v" + std::to_string(r) ? 1 : 0;
    }
    EXPECT_EQ(out_of_order, 0u) << "of " << judged << " rounds judged";
    EXPECT_GE(judged, kRounds / 20);
}

TEST_F(MapChange, NodeWideCommandsQueuedDuringChangesCloseOnceAndTheWaitEnds) {
    // Statistics of every node queued, then maps pushed after the 10th and
    // the 100th closing call. Only a node that leaves may end its parts with
    // an error; nodes that stay answer every command.
    const std::vector<std::uint16_t> main{main_.port()};
    const std::vector<std::uint16_t> both{main_.port(), spare_.port()};
    const std::vector<std::uint16_t> swapped{spare_.port(), main_.port()};
    struct Case {
        const char *name;
        std::vector<std::uint16_t> first;
        std::vector<std::vector<std::uint16_t>> later;
        bool spare_leaves;
    };
    const Case cases[] = {
        {"the spare joins", main, {both, both}, false},
        {"the nodes swap places", both, {swapped, both}, false},
        {"the spare leaves and joins again", both, {main, both}, true},
    };
    constexpr std::size_t kCount = 300;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> later;
        for (const auto &ports : c.later) {
            later.push_back(map_of(ports));
        }
        // (Pushing one map twice is one change.)
        Manager manager(map_of(c.first), later);
        Client client(manager.authority(), int(c.first.size()));
        client.slots.resize(kCount + 1);
        client.on_answer = [&] {
            if (client.answers == 10 || client.answers == 100) {
                manager.push_and_deliver();
            }
        };
        const tvk_server_stats_cmd_t command = tvk::test::stats_cmd();
        const tvk_server_stats_cmd_t *commands[] = {&command};
        for (std::size_t i = 0; i < kCount; ++i) {
            ASSERT_EQ(tvk_server_stats(client.get(), &client.slots[i], 1, commands), TVK_SUCCESS);
        }
        EXPECT_LT(client.wait(), kWaitBound);
        EXPECT_GE(client.changes, 1);
        const bool spare_asked = c.first.size() == 2;
        std::size_t failed_parts = 0;
        for (std::size_t i = 0; i < kCount; ++i) {
            SCOPED_TRACE(i);
            const Slot &slot = client.slots[i];
            // One closing call, after every part.
            ASSERT_EQ(slot.calls, 1);
            EXPECT_FALSE(slot.late);
            EXPECT_EQ(slot.answered.count(main_.authority()), 1u);
            // A spare that leaves with the command written to it (maybe with
            // some of its statistics already in) ends its part once, with
            // the code of an unknown outcome.
            EXPECT_EQ(slot.answered.count(spare_.authority()) + slot.failed.size() >= 1,
                      spare_asked);
            EXPECT_LE(slot.failed.size(), c.spare_leaves ? 1u : 0u);
            for (const std::string &node : slot.failed) {
                EXPECT_EQ(node, spare_.authority());
                EXPECT_EQ(slot.error, TVK_NETWORK_ERROR);
            }
            failed_parts += slot.failed.size();
        }
        std::printf("%s: node parts failed by the changes: %zu of %zu commands\n", c.name,
                    failed_parts, kCount);
    }
}

TEST_F(MapChange, QueuedCommandsProgressWhileMapsChangeEveryFewMs) {
    // 200,000 increments, 4,000 more and a new map every 3 ms.
    constexpr std::size_t kCount = 200000;
    Manager manager(map_of({main_.port()}), alternating(4000));
    Client client(manager.authority());
    client.slots.resize(kCount + 1);
    reset_counter(client, "starved");
    Churn churn{&manager, &client, increments(client, "starved"), kCount, 4000, 1, int(kCount)};
    churn.start(3000);
    const Clock::duration took = client.wait();
    std::printf(
        "%zu increments under a map every 3 ms: %lld ms, %d changes\n", kCount,
        static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()),
        client.changes);
    // A generous bound that tells "it ended" from "it starved".
    EXPECT_LT(took, kWaitBound * 4);
    EXPECT_GE(client.changes, 10);
    check_increments(client, "starved", kCount);
}

// A node leaves the map: what it was sent fails as "outcome unknown", what it
// was never sent goes to the new owner of the vbucket, in order.
TEST(MapChangeDeparture, WrittenCommandsFailUnwrittenOnesMoveInOrder) {
    FakeNode leaving;
    FakeNode staying;
    staying.set_script([](const NodePacket &packet, std::size_t) {
        NodeReply reply;
        reply.pieces.push_back(
            FakeNode::answer(packet, 0, FakeNode::be32(0), {}, "at " + packet.key));
        return reply;
    });
    tvk_t instance = nullptr;
    tvk_create_options_t options{};
    options.version = 0;
    options.v.v0.host = "127.0.0.1:1";
    ASSERT_EQ(tvk_create(&instance, &options), TVK_SUCCESS);
    tvk::test::OperationRecorder recorder(instance);
    auto map = [](const std::vector<std::uint16_t> &ports, int master) {
        return tvk::test::map_json({tvk::test::nodes_on(ports), {master, master}});
    };
    tvk_config_received(instance, map({leaving.port(), staying.port()}, 0).c_str());
    ASSERT_EQ(instance->nservers, 2u);

    // Three gets written to the leaving node, which never answers.
    const char cookies[6] = {};
    for (int i = 0; i < 3; ++i) {
        recorder.expect(&cookies[i], 1);
        const std::string key = "k" + std::to_string(i);
        const tvk_get_cmd_t command = tvk::test::get_cmd(key);
        const tvk_get_cmd_t *commands[] = {&command};
        ASSERT_EQ(tvk_get(instance, &cookies[i], 1, commands), TVK_SUCCESS);
    }
    tvk_timer_create(
        instance, nullptr, 300000, 0,
        [](tvk_timer_t, tvk_t instance, const void *) { tvk_breakout(instance); }, nullptr);
    tvk_wait(instance);
    ASSERT_TRUE(leaving.wait_for_packets(3));
    ASSERT_TRUE(recorder.calls().empty());

    // Three more framed on it without being sent; the first of them counts as
    // partly written.
    tvk_server_t *server = instance->servers[0];
    for (int i = 3; i < 6; ++i) {
        recorder.expect(&cookies[i], 1);
        const std::string key = "k" + std::to_string(i);
        protocol_binary_request_header header;
        ASSERT_EQ(tvk_request_header_init(instance, &header, PROTOCOL_BINARY_CMD_GET, 1, 0,
                                          key.size(), 0),
                  TVK_SUCCESS);
        ASSERT_EQ(tvk_server_start_packet(server, &cookies[i], header.bytes, 24), TVK_SUCCESS);
        tvk_server_write_packet(server, key.data(), key.size());
        tvk_server_end_packet(server);
    }
    ASSERT_EQ(server->connected, 1);
    // 10 bytes of them written.
    ASSERT_EQ(tvk_server_unwritten(server), 3u * 26);
    server->unwritten -= 10;

    tvk_config_received(instance, map({staying.port()}, 0).c_str());
    ASSERT_EQ(instance->nservers, 1u);
    for (int i = 0; i < 4; ++i) {
        const auto calls = recorder.calls_for(&cookies[i]);
        ASSERT_EQ(calls.size(), 1u) << i;
        EXPECT_EQ(calls[0].error, TVK_NETWORK_ERROR) << i;
        EXPECT_EQ(calls[0].key, "k" + std::to_string(i));
    }
    tvk_wait(instance);
    for (int i = 4; i < 6; ++i) {
        const auto calls = recorder.calls_for(&cookies[i]);
        ASSERT_EQ(calls.size(), 1u) << i;
        EXPECT_EQ(calls[0].error, TVK_SUCCESS) << i;
        EXPECT_EQ(calls[0].value, "at k" + std::to_string(i));
    }
    const std::vector<NodePacket> received = staying.received();
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0].key, "k4");
    EXPECT_EQ(received[1].key, "k5");
    EXPECT_EQ(leaving.received().size(), 3u);
    recorder.check_callbacks();
    tvk_destroy(instance);
}

// Holds a fake node's thread until the test lets it go; never longer than a
// few seconds, so a test that fails early still ends.
class Gate {
  public:
    void wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        opened_.wait_for(lock, std::chrono::seconds(5), [this] { return open_; });
    }
    void open() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            open_ = true;
        }
        opened_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable opened_;
    bool open_ = false;
};

// Runs the loop until `done` holds, for at most two seconds.
bool run_until(tvk_t instance, const std::function<bool()> &done) {
    struct Poll {
        const std::function<bool()> *done;
        Clock::time_point give_up;
    } poll{&done, Clock::now() + std::chrono::seconds(2)};
    tvk_timer_t timer = tvk_timer_create(
        instance, &poll, 1000, 1,
        [](tvk_timer_t, tvk_t instance, const void *cookie) {
            const auto *p = static_cast<const Poll *>(cookie);
            if ((*p->done)() || Clock::now() > p->give_up) {
                tvk_breakout(instance);
            }
        },
        nullptr);
    tvk_wait(instance);
    tvk_timer_destroy(instance, timer);
    return done();
}

// Three nodes of one vbucket: its old owner and the node after it (the
// guess when the old owner refuses a command and the map has no forward
// map), scripted by each test, and its new owner, which runs what it gets in
// the order it gets it. A get, a set and a get of one key are checked: the
// first get misses, the set succeeds, the second get reads the set's value,
// and the new owner got them in that order.
class MapChangeReroute : public ::testing::Test {
  protected:
    MapChangeReroute() {
        new_owner_.set_script([this](const NodePacket &p, std::size_t) {
            if (p.opcode == PROTOCOL_BINARY_CMD_SET) {
                stored_ = p.value;
                present_ = true;
                return NodeReply{{FakeNode::answer(p, 0, {}, {}, {}, 1)}};
            }
            if (!present_) {
                return NodeReply{{FakeNode::answer(p, PROTOCOL_BINARY_RESPONSE_KEY_ENOENT)}};
            }
            return NodeReply{{FakeNode::answer(p, 0, FakeNode::be32(0), {}, stored_)}};
        });
        tvk_create_options_t options{};
        options.version = 0;
        options.v.v0.host = "127.0.0.1:1";
        EXPECT_EQ(tvk_create(&instance_, &options), TVK_SUCCESS);
        recorder_ = std::make_unique<tvk::test::OperationRecorder>(instance_);
        for (const char &cookie : cookies_) {
            recorder_->expect(&cookie, 1);
        }
    }
    ~MapChangeReroute() override {
        // A node thread still held would hold its destruction.
        release_old_owner_.open();
        release_guess_.open();
        recorder_.reset();
        tvk_destroy(instance_);
    }

    // Refuses every command with NOT_MY_VBUCKET, those of index
    // [held_from, held_to) once `gate` opens.
    static tvk::test::NodeScript refuse(Gate *gate, std::size_t held_from, std::size_t held_to) {
        return [=](const NodePacket &p, std::size_t index) {
            if (index >= held_from && index < held_to) {
                gate->wait();
            }
            return NodeReply{{FakeNode::answer(p, PROTOCOL_BINARY_RESPONSE_NOT_MY_VBUCKET)}};
        };
    }
    void install(const std::vector<std::uint16_t> &ports, int master) {
        tvk_config_received(
            instance_, tvk::test::map_json({tvk::test::nodes_on(ports), {master, master}}).c_str());
        ASSERT_EQ(instance_->nservers, ports.size());
    }
    void queue(int i) {
        const tvk_error_t rc =
            i == 1
                ? tvk::test::run_operation(tvk_store, instance_, &cookies_[1],
                                           std::vector{tvk::test::store_cmd(TVK_SET, "k", "new")})
                : tvk::test::run_operation(tvk_get, instance_, &cookies_[i],
                                           std::vector{tvk::test::get_cmd("k")});
        ASSERT_EQ(rc, TVK_SUCCESS);
    }
    void expect_the_order_kept() {
        const auto first = recorder_->calls_for(&cookies_[0]);
        const auto set = recorder_->calls_for(&cookies_[1]);
        const auto second = recorder_->calls_for(&cookies_[2]);
        ASSERT_EQ(first.size(), 1u);
        ASSERT_EQ(set.size(), 1u);
        ASSERT_EQ(second.size(), 1u);
        EXPECT_EQ(first[0].error, TVK_NO_SUCH_KEY) << first[0].value;
        EXPECT_EQ(set[0].error, TVK_SUCCESS);
        EXPECT_EQ(second[0].error, TVK_SUCCESS);
        EXPECT_EQ(second[0].value, "new");
        std::vector<std::uint8_t> order;
        for (const NodePacket &p : new_owner_.received()) {
            order.push_back(p.opcode);
        }
        EXPECT_EQ(order,
                  (std::vector<std::uint8_t>{PROTOCOL_BINARY_CMD_GET, PROTOCOL_BINARY_CMD_SET,
                                             PROTOCOL_BINARY_CMD_GET}));
        recorder_->check_callbacks();
    }

    Gate release_old_owner_;
    Gate release_guess_;
    // The new owner's key, on its thread.
    std::string stored_;
    bool present_ = false;
    FakeNode old_owner_;
    FakeNode guess_;
    FakeNode new_owner_;
    tvk_t instance_ = nullptr;
    std::unique_ptr<tvk::test::OperationRecorder> recorder_;
    const char cookies_[3] = {};
};

// The three are queued together on the old owner, which refuses them all:
// the first while the map still names that node, so it goes to the guess; a
// map naming the new owner arrives before the other two are refused. They
// must not reach the new owner ahead of the first get (which would then read
// the value of the set queued after it): they follow it to the guess and
// leave it behind it.
TEST_F(MapChangeReroute, CommandsOfAVbucketSentOnAcrossAMapChangeKeepTheirOrder) {
    const std::vector<std::uint16_t> ports{old_owner_.port(), guess_.port(), new_owner_.port()};
    // The old owner refuses the first get at once and the rest once let go;
    // the guess holds the first get until let go.
    old_owner_.set_script(refuse(&release_old_owner_, 1, 3));
    guess_.set_script(refuse(&release_guess_, 0, 1));
    install(ports, 0);
    for (int i = 0; i < 3; ++i) {
        queue(i);
    }
    ASSERT_TRUE(run_until(instance_, [&] { return !guess_.received().empty(); }));

    install(ports, 2);
    release_old_owner_.open();
    ASSERT_TRUE(run_until(
        instance_, [&] { return ringbuffer_get_nbytes(&instance_->servers[0]->cmd_log) == 0; }));
    release_guess_.open();
    tvk_wait(instance_);
    expect_the_order_kept();
}

// The same when the old owner leaves the map with the set and the second get
// never written to it: moved to the new owner at the change, they would
// overtake the first get, still held by the guess; they follow it instead.
TEST_F(MapChangeReroute, CommandsMovedOffADepartedNodeFollowTheOneSentOnBeforeThem) {
    old_owner_.set_script(refuse(nullptr, 0, 0));
    guess_.set_script(refuse(&release_guess_, 0, 1));
    install({old_owner_.port(), guess_.port(), new_owner_.port()}, 0);
    queue(0);
    ASSERT_TRUE(run_until(instance_, [&] { return !guess_.received().empty(); }));

    // The set and the second get framed on the old owner, not sent before
    // the map without it arrives.
    int vbucket = -1;
    int master = -1;
    vbucket_map(instance_->vbucket_config, "k", 1, &vbucket, &master);
    tvk_server_t *server = instance_->servers[0];
    const std::string extras(8, '\0');
    for (int i = 1; i < 3; ++i) {
        const bool set = i == 1;
        const std::string value = set ? "new" : "";
        protocol_binary_request_header header;
        ASSERT_EQ(tvk_request_header_init(
                      instance_, &header, set ? PROTOCOL_BINARY_CMD_SET : PROTOCOL_BINARY_CMD_GET,
                      std::uint16_t(vbucket), set ? extras.size() : 0, 1, value.size()),
                  TVK_SUCCESS);
        ASSERT_EQ(tvk_server_start_packet(server, &cookies_[i], header.bytes, 24), TVK_SUCCESS);
        if (set) {
            tvk_server_write_packet(server, extras.data(), extras.size());
        }
        tvk_server_write_packet(server, "k", 1);
        tvk_server_write_packet(server, value.data(), value.size());
        tvk_server_end_packet(server);
    }
    install({guess_.port(), new_owner_.port()}, 1);
    release_guess_.open();
    tvk_wait(instance_);
    expect_the_order_kept();
}

}  // namespace
