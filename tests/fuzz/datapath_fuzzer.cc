// Plays the fuzzer's bytes as the answers of two data nodes to a queue of
// mixed commands on an instance with a map installed: every kind of key
// command, a multi-get, replica reads, observe and the node-wide commands,
// some of them queued again from inside callbacks. Whatever the nodes send,
// every command must get its callbacks exactly as promised, nothing may call
// back after destroy, and every socket, event and timer must be given back.
//
// Input: one knob byte for the I/O behaviour, one for the commands, then the
// byte stream of node 0 (16-bit length first) and the stream of node 1 (the
// rest).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <tarvik/tarvik.h>

#include "config/install_config.h"
#include "fuzz_io.h"

namespace {

using tvk::fuzz::Ledger;

// The index is the node number: the streams are routed by it and the map lists the ports in the
// same order, so node 0 answers on 5001 and node 1 on 5002.
constexpr std::uint16_t kPorts[] = {5001, 5002};

// State of one input, reached from every counting callback through the instance cookie. It sits on
// the stack of the entry function and has to stay alive until finish has destroyed the instance.
struct Run {
    Ledger ledger;
    tvk_t instance = nullptr;
    // Taken from two bits of the knob, so 0 to 3; the array below therefore has room to spare.
    int requeue_budget = 0;
    // Cookies of commands queued from callbacks.
    char requeued[8] = {};
    // Only grows, so each requeued command gets an address of its own and its ledger entry cannot
    // merge with an earlier one.
    int nrequeued = 0;
};

// Valid only once tvk_set_cookie has stored a Run. The const_cast undoes the const of the getter;
// the Run itself was never const.
Run &run_of(tvk_t instance) {
    return *static_cast<Run *>(const_cast<void *>(tvk_get_cookie(instance)));
}

// Reads every byte of the key, so a pointer or length that reaches outside the buffer shows up
// under a sanitizer. A length of zero reads nothing, which lets calls without a key pass through
// here too.
template <class Resp>
void touch_key(const Resp *resp) {
    tvk::fuzz::touch(resp->v.v0.key, resp->v.v0.nkey);
}

// Queues one more get from inside a callback, which lands behind whatever the
// read path is handling.
void requeue(Run &run) {
    if (run.requeue_budget <= 0 || run.nrequeued >= static_cast<int>(sizeof(run.requeued))) {
        return;
    }
    // Spent before the call and not given back when the get is refused. As on_get itself requeues,
    // this countdown is what ends the chain of gets.
    --run.requeue_budget;
    const void *cookie = &run.requeued[run.nrequeued++];
    // The entry has to exist before the library sees the cookie, since record aborts on a cookie
    // it does not know.
    run.ledger.expect(cookie, Ledger::Kind::kSingle);
    tvk_get_cmd_t cmd{};
    cmd.v.v0.key = "again";
    cmd.v.v0.nkey = 5;
    const tvk_get_cmd_t *cmds[] = {&cmd};
    if (tvk_get(run.instance, cookie, 1, cmds) != TVK_SUCCESS) {
        run.ledger.forget(cookie);
    }
}

// Takes the answers of the batch, of the lone get and of the gets added by requeue; the cookie
// tells them apart in the ledger.
void on_get(tvk_t instance, const void *cookie, tvk_error_t, const tvk_get_resp_t *resp) {
    touch_key(resp);
    tvk::fuzz::touch(resp->v.v0.bytes, resp->v.v0.nbytes);
    Run &run = run_of(instance);
    run.ledger.record(cookie, false);
    requeue(run);
}
void on_store(tvk_t instance, const void *cookie, tvk_storage_t, tvk_error_t,
              const tvk_store_resp_t *resp) {
    touch_key(resp);
    Run &run = run_of(instance);
    run.ledger.record(cookie, false);
    requeue(run);
}
void on_arithmetic(tvk_t instance, const void *cookie, tvk_error_t,
                   const tvk_arithmetic_resp_t *resp) {
    touch_key(resp);
    run_of(instance).ledger.record(cookie, false);
}
void on_remove(tvk_t instance, const void *cookie, tvk_error_t, const tvk_remove_resp_t *resp) {
    touch_key(resp);
    run_of(instance).ledger.record(cookie, false);
}
void on_touch(tvk_t instance, const void *cookie, tvk_error_t, const tvk_touch_resp_t *resp) {
    touch_key(resp);
    run_of(instance).ledger.record(cookie, false);
}
void on_unlock(tvk_t instance, const void *cookie, tvk_error_t, const tvk_unlock_resp_t *resp) {
    touch_key(resp);
    run_of(instance).ledger.record(cookie, false);
}
void on_observe(tvk_t instance, const void *cookie, tvk_error_t, const tvk_observe_resp_t *resp) {
    touch_key(resp);
    // A null key marks the closing call of the whole observe. The calls before it, one or many,
    // are not counted against a number.
    run_of(instance).ledger.record(cookie, resp->v.v0.key == nullptr);
}
void on_stat(tvk_t instance, const void *cookie, tvk_error_t, const tvk_server_stat_resp_t *resp) {
    touch_key(resp);
    tvk::fuzz::touch(resp->v.v0.bytes, resp->v.v0.nbytes);
    if (resp->v.v0.server_endpoint != nullptr) {
        tvk::fuzz::touch(resp->v.v0.server_endpoint, std::strlen(resp->v.v0.server_endpoint));
    }
    // For the node-wide commands a null endpoint marks the closing call; answers of single nodes
    // carry their endpoint and may come in any number before it.
    run_of(instance).ledger.record(cookie, resp->v.v0.server_endpoint == nullptr);
}
void on_version(tvk_t instance, const void *cookie, tvk_error_t,
                const tvk_server_version_resp_t *resp) {
    tvk::fuzz::touch(resp->v.v0.vstring, resp->v.v0.nvstring);
    run_of(instance).ledger.record(cookie, resp->v.v0.server_endpoint == nullptr);
}
void on_flush(tvk_t instance, const void *cookie, tvk_error_t, const tvk_flush_resp_t *resp) {
    run_of(instance).ledger.record(cookie, resp->v.v0.server_endpoint == nullptr);
}
void on_verbosity(tvk_t instance, const void *cookie, tvk_error_t,
                  const tvk_verbosity_resp_t *resp) {
    run_of(instance).ledger.record(cookie, resp->v.v0.server_endpoint == nullptr);
}
void on_error(tvk_t, tvk_error_t, const char *detail) {
    if (detail != nullptr) {
        tvk::fuzz::touch(detail, std::strlen(detail));
    }
}
void on_configuration(tvk_t, tvk_configuration_t) {}

// One cookie per call; its address says nothing, only its identity counts.
char cookies[16];

// Enters the promise in the ledger, then makes the call. The meaning of expected depends on the
// kind: callbacks for kSingle, closing calls for the others. The batch of three gets thus passes 3
// and 3, but the observe of two keys passes 1 and 2.
template <class Cmd, class Op>
void queue(Run &run, Op op, int slot, Ledger::Kind kind, int expected, std::size_t num,
           const Cmd *const *cmds) {
    const void *cookie = &cookies[slot];
    run.ledger.expect(cookie, kind, expected);
    // A refused call is held to no callbacks at all: with its entry gone, a late one makes record
    // abort.
    if (op(run.instance, cookie, num, cmds) != TVK_SUCCESS) {
        run.ledger.forget(cookie);
    }
}

// Each call uses its own slot, since expect would add up the counts of a shared one. Knob bits 0
// to 3 vary the commands here and bits 4 and 5 set the requeue budget: 0x29 gives the
// get-and-touch, the three extra commands at the end and a budget of 2.
void queue_commands(Run &run, std::uint8_t knob) {
    const auto single = Ledger::Kind::kSingle;
    const auto node_wide = Ledger::Kind::kNodeWide;

    tvk_get_cmd_t g1{}, g2{}, g3{};
    g1.v.v0.key = "alpha";
    g1.v.v0.nkey = 5;
    g2.v.v0.key = "beta";
    g2.v.v0.nkey = 4;
    g2.v.v0.exptime = (knob & 1) != 0 ? 10 : 0;  // a quiet get-and-touch in the batch
    g3.v.v0.key = "gamma";
    g3.v.v0.nkey = 5;
    const tvk_get_cmd_t *batch[] = {&g1, &g2, &g3};
    // One cookie covers three keys, so the ledger waits for three callbacks, whichever order they
    // come in.
    queue(run, tvk_get, 0, single, 3, 3, batch);

    tvk_store_cmd_t s{};
    s.v.v0.key = "alpha";
    s.v.v0.nkey = 5;
    s.v.v0.bytes = "value";
    s.v.v0.nbytes = 5;
    s.v.v0.operation = (knob & 2) != 0 ? TVK_APPEND : TVK_SET;
    const tvk_store_cmd_t *stores[] = {&s};
    queue(run, tvk_store, 1, single, 1, 1, stores);

    tvk_get_cmd_t one{};
    one.v.v0.key = "delta";
    one.v.v0.nkey = 5;
    // The unlock of the same key hangs on bit 3, so a lock without an unlock, an unlock without a
    // lock, and both together all occur.
    one.v.v0.lock = (knob & 4) != 0;
    const tvk_get_cmd_t *ones[] = {&one};
    queue(run, tvk_get, 2, single, 1, 1, ones);

    tvk_arithmetic_cmd_t a{};
    a.v.v0.key = "counter";
    a.v.v0.nkey = 7;
    a.v.v0.delta = -3;
    a.v.v0.create = 1;
    const tvk_arithmetic_cmd_t *ariths[] = {&a};
    queue(run, tvk_arithmetic, 3, single, 1, 1, ariths);

    tvk_observe_cmd_t o1{}, o2{};
    o1.v.v0.key = "alpha";
    o1.v.v0.nkey = 5;
    o2.v.v0.key = "gamma";
    o2.v.v0.nkey = 5;
    const tvk_observe_cmd_t *observes[] = {&o1, &o2};
    // Two keys, yet one closing call for the pair, hence an expected count of 1.
    queue(run, tvk_observe, 4, Ledger::Kind::kObserve, 1, 2, observes);

    tvk_server_stats_cmd_t st{};
    const tvk_server_stats_cmd_t *stats[] = {&st};
    queue(run, tvk_server_stats, 5, node_wide, 1, 1, stats);

    tvk_get_replica_cmd_t r{};
    r.v.v0.key = "beta";
    r.v.v0.nkey = 4;
    const tvk_get_replica_cmd_t *replicas[] = {&r};
    // The map has one replica for each vbucket, and the read is held to exactly one callback.
    queue(run, tvk_get_replica, 6, single, 1, 1, replicas);

    tvk_remove_cmd_t rm{};
    rm.v.v0.key = "gamma";
    rm.v.v0.nkey = 5;
    const tvk_remove_cmd_t *removes[] = {&rm};
    queue(run, tvk_remove, 7, single, 1, 1, removes);

    tvk_server_version_cmd_t v{};
    const tvk_server_version_cmd_t *versions[] = {&v};
    queue(run, tvk_server_versions, 8, node_wide, 1, 1, versions);

    tvk_touch_cmd_t t{};
    t.v.v0.key = "beta";
    t.v.v0.nkey = 4;
    t.v.v0.exptime = 30;
    const tvk_touch_cmd_t *touches[] = {&t};
    queue(run, tvk_touch, 9, single, 1, 1, touches);

    // Slots 10 to 12 stay without a ledger entry when the bit is clear, so nothing is awaited for
    // them.
    if ((knob & 8) != 0) {
        tvk_unlock_cmd_t u{};
        u.v.v0.key = "delta";
        u.v.v0.nkey = 5;
        const tvk_unlock_cmd_t *unlocks[] = {&u};
        queue(run, tvk_unlock, 10, single, 1, 1, unlocks);

        tvk_flush_cmd_t f{};
        const tvk_flush_cmd_t *flushes[] = {&f};
        queue(run, tvk_flush, 11, node_wide, 1, 1, flushes);

        tvk_verbosity_cmd_t vb{};
        vb.v.v0.level = TVK_VERBOSITY_DEBUG;
        const tvk_verbosity_cmd_t *verbosities[] = {&vb};
        queue(run, tvk_set_verbosity, 12, node_wide, 1, 1, verbosities);
    }
}

}  // namespace

// The reads from input must keep this order, as each one moves the position. An input that is too
// short still runs: missing knobs read as 0 and missing streams are empty, which a connection sees
// as a peer that closes at once.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    tvk::fuzz::InputReader input(data, size);
    tvk::fuzz::FuzzIo io(tvk::fuzz::IoBehaviour::from_knob(input.byte()));
    const std::uint8_t knob = input.byte();
    io.route(kPorts[0], input.stream());
    io.route(kPorts[1], input.rest());

    Run run;
    run.requeue_budget = (knob >> 4) & 3;
    run.instance = tvk::fuzz::offline_instance(io);
    tvk_t instance = run.instance;
    // Must come before anything that can call back, because the callbacks find the ledger through
    // it.
    tvk_set_cookie(instance, &run);
    tvk_set_get_callback(instance, on_get);
    tvk_set_store_callback(instance, on_store);
    tvk_set_arithmetic_callback(instance, on_arithmetic);
    tvk_set_remove_callback(instance, on_remove);
    tvk_set_touch_callback(instance, on_touch);
    tvk_set_unlock_callback(instance, on_unlock);
    tvk_set_observe_callback(instance, on_observe);
    tvk_set_stat_callback(instance, on_stat);
    tvk_set_version_callback(instance, on_version);
    tvk_set_flush_callback(instance, on_flush);
    tvk_set_verbosity_callback(instance, on_verbosity);
    tvk_set_error_callback(instance, on_error);
    tvk_set_configuration_callback(instance, on_configuration);

    const std::string map = tvk::fuzz::map_json({kPorts[0], kPorts[1]}, 8, 1);
    // Hands the map straight to the instance, so no configuration connection is needed and the
    // whole input is left for the data nodes.
    tvk_config_received(instance, map.c_str());
    // The map is fixed and does not depend on the input; without its two nodes the commands below
    // would not test the data path.
    if (tvk_get_num_nodes(instance) != 2) {
        std::abort();
    }
    queue_commands(run, knob);

    tvk::fuzz::finish(instance, run.ledger, io);
    return 0;
}
