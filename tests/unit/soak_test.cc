// Fault-injection soak against the development cluster: for a bounded time
// (TVK_SOAK_SECONDS, default 20) one instance keeps about 64 mixed commands
// in flight on a few thousand keys, while the cluster's control port stalls
// and resumes nodes, drops their connections, stops and restarts them, fails
// them over, rebalances nodes in and out, answers NOT_MY_VBUCKET and drops
// the configuration streams or stalls the manager that serves them.
// A spare node also joins and leaves: a map change that moves no vbucket.
// Throughout: every command gets exactly one callback (observe and
// statistics: their closing call last), a read of a key that nothing else
// touches returns the last value acknowledged for it, and the library's live
// memory stays flat. After the cluster settles every
// key is read back: no acknowledged store may be lost. Nothing may call back
// during destroy, and nothing may stay allocated after it.
//
// Callbacks alone do not show a command that ran twice, so two more checks
// count what the nodes applied:
// - counters: a few keys take increments all through the faults; each read
//   back at the end must lie between the increments acknowledged and those
//   plus the ones whose outcome is unknown (a command the node refused, with
//   NOT_MY_VBUCKET for instance, did not run);
// - per-key order: on a few keys a get, a set and a get are queued one after
//   the other without waiting. The first get may never see the set's value;
//   the second must see it once the set was acknowledged.
//
// The cluster keeps one store for all its nodes, so failover and rebalance
// lose nothing by themselves. A store whose outcome the client cannot know
// (it timed out, or its connection went) may or may not have happened; its
// key then accepts either value and is not written again.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <tarvik/tarvik.h>

#include "devcluster.h"
#include "util/alloc.h"

namespace tvk::test {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kKeys = 3000;
constexpr std::size_t kInFlight = 64;
constexpr int kCounters = 8;
constexpr std::size_t kIncrementsInFlight = 16;
constexpr int kOrderKeys = 8;
// The operation timeout: shorter than the longest stall, so some commands
// time out while their node sleeps.
constexpr std::uint32_t kTimeoutUsec = 600000;

int soak_seconds() {
    const char *text = std::getenv("TVK_SOAK_SECONDS");
    const int value = text != nullptr ? std::atoi(text) : 0;
    return value > 0 ? value : 20;
}

std::string key_name(int k) {
    return "soak-" + std::to_string(k);
}

std::string counter_name(int c) {
    return "soak-ctr-" + std::to_string(c);
}

std::string order_key_name(int o) {
    return "soak-ord-" + std::to_string(o);
}

enum class OpKind {
    kStore,
    kRemove,
    kGet,
    kMultiGet,
    kObserve,
    kStat,
    kReadBack,
    kIncrement,  // of one counter
    kOrderGetBefore,
    kOrderSet,
    kOrderGetAfter,
};

// What an operation works on, each with its own share of the commands in
// flight: the mixed traffic on the keys, the counters, the order sequences.
enum Lane { kMixedLane, kCounterLane, kOrderLane, kLanes };

Lane lane_of(OpKind kind) {
    switch (kind) {
        case OpKind::kIncrement:
            return kCounterLane;
        case OpKind::kOrderGetBefore:
        case OpKind::kOrderSet:
        case OpKind::kOrderGetAfter:
            return kOrderLane;
        default:
            return kMixedLane;
    }
}

// What the model knows of a key.
struct KeyState {
    bool busy = false;      // an operation on it is in flight
    bool poisoned = false;  // a mutation's outcome is unknown
    bool reread = false;    // its read-back failed for a passing reason
    // The last acknowledged state: `present` with `value`, or absent.
    bool present = false;
    std::string value;
    // With `poisoned`: states it may also be in.
    std::vector<std::pair<bool, std::string>> maybe;
};

struct Op {
    OpKind kind;
    // Indices of keys, of counters or of one order key, by the lane.
    std::vector<int> keys;
    std::string value;  // of a store
    int callbacks = 0;
    bool closed = false;  // observe, stat: the closing call came
    int sequence = -1;    // the order sequence it belongs to
};

// The increments of one counter by what their callbacks said.
struct Counter {
    int successes = 0;                     // applied exactly once
    int unknown = 0;                       // timed out or lost with the connection: maybe applied
    int not_run = 0;                       // refused, by the node or before it was sent
    long long value = -1;                  // read back at the end; -1: not (yet) read
    tvk_error_t read_error = TVK_SUCCESS;  // of the last read that failed
};

// One get, set, get sequence on an order key. The state of the key when it
// was queued decides what the first get may see; each of the three records
// its outcome, and the three are judged once all have ended.
struct OrderSequence {
    int key = 0;
    std::string value;  // the set's, unique
    KeyState prior;
    int ended = 0;
    tvk_error_t set_error = TVK_SUCCESS;
    struct Read {
        tvk_error_t error = TVK_SUCCESS;
        std::string value;
    } before, after;
};

struct Soak {
    Devcluster *cluster = nullptr;
    tvk_t instance = nullptr;
    std::mt19937 rng{20261221};
    Clock::time_point start, end, hard_end;
    std::vector<KeyState> keys = std::vector<KeyState>(kKeys);
    std::vector<Op> ops;
    std::size_t in_flight = 0;
    std::size_t lane_in_flight[kLanes] = {};
    std::vector<Counter> counters = std::vector<Counter>(kCounters);
    std::vector<KeyState> order_keys = std::vector<KeyState>(kOrderKeys);
    std::vector<OrderSequence> sequences;
    // Forced NOT_MY_VBUCKET answers stay off the order keys' vbuckets: a
    // forced refusal of the set alone sends it on behind the second get,
    // which the node has answered by then, and that is no fault of the
    // client's.
    std::set<int> order_vbuckets;
    std::uint64_t store_seq = 0;
    bool destroying = false;
    bool stuck = false;
    std::vector<std::string> problems;

    // Faults.
    Clock::time_point next_fault;
    std::vector<std::pair<Clock::time_point, std::string>> undo;  // delayed commands
    std::vector<int> active_nodes;
    int spare = -1;  // the node id of the spare in the maps, -1 for none
    std::map<std::string, int> faults;
    int configurations = 0;

    // Memory samples (live blocks and their bytes, taken once per second).
    Clock::time_point next_sample;
    std::vector<std::int64_t> samples;
    std::vector<std::int64_t> byte_samples;
    std::vector<std::int64_t> node_samples;

    // Counters for the report.
    std::map<tvk_error_t, int> errors;
    int reported_errors = 0;
    int reads_checked = 0;
    int sequences_checked = 0;

    void problem(const std::string &text) {
        if (problems.size() < 20) {
            problems.push_back(text);
        }
    }
    static Soak &of(tvk_t instance) {
        return *static_cast<Soak *>(const_cast<void *>(tvk_get_cookie(instance)));
    }
    static const void *cookie_of(std::size_t id) {
        return reinterpret_cast<const void *>(static_cast<std::uintptr_t>(id + 1));
    }
    Op *op_of(const void *cookie) {
        const auto id = reinterpret_cast<std::uintptr_t>(cookie);
        if (id == 0 || id > ops.size()) {
            problem("a callback with a cookie nobody used");
            return nullptr;
        }
        return &ops[id - 1];
    }
    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); }
};

bool transient(tvk_error_t e) {
    return e == TVK_TIMED_OUT || e == TVK_NETWORK_ERROR || e == TVK_CONNECTION_FAILURE ||
           e == TVK_NOT_MY_VBUCKET || e == TVK_TEMPORARY_FAILURE || e == TVK_TOO_BUSY ||
           e == TVK_CLIENT_TEMPORARY_FAILURE || e == TVK_UNKNOWN_HOST;
}

// Marks an operation's keys free again once its one callback (per key for a
// batch) has come.
void finish(Soak &soak, Op &op) {
    const Lane lane = lane_of(op.kind);
    if (lane == kMixedLane) {
        for (int k : op.keys) {
            soak.keys[static_cast<std::size_t>(k)].busy = false;
        }
    }
    --soak.lane_in_flight[lane];
    --soak.in_flight;
}

// Counts one callback of a one-callback-per-key operation; false when it is
// one too many.
bool count_keyed(Soak &soak, Op &op, tvk_error_t error) {
    ++soak.errors[error];
    if (++op.callbacks > static_cast<int>(op.keys.size())) {
        soak.problem("more callbacks than keys for one operation");
        return false;
    }
    if (op.callbacks == static_cast<int>(op.keys.size())) {
        finish(soak, op);
    }
    return true;
}

int key_index(const Op &op, const void *key, std::size_t nkey) {
    const std::string name(static_cast<const char *>(key), nkey);
    for (int k : op.keys) {
        if (key_name(k) == name) {
            return k;
        }
    }
    return -1;
}

// Whether a read that found the key `present` with `value` fits `state`.
bool fits(const KeyState &state, bool present, const std::string &value) {
    bool allowed = present == state.present && (!present || value == state.value);
    for (const auto &[p, v] : state.maybe) {
        allowed = allowed || (present == p && (!present || value == v));
    }
    return allowed;
}

std::string describe(bool present, const std::string &value) {
    return present ? "\"" + value + "\"" : "absent";
}

std::string value_of(const tvk_get_resp_t *resp) {
    return std::string(static_cast<const char *>(resp->v.v0.bytes), resp->v.v0.nbytes);
}

void check_read(Soak &soak, int k, tvk_error_t error, const tvk_get_resp_t *resp, bool final) {
    KeyState &state = soak.keys[static_cast<std::size_t>(k)];
    if (error != TVK_SUCCESS && error != TVK_NO_SUCH_KEY) {
        if (final && !transient(error)) {
            soak.problem("read-back of " + key_name(k) + " failed with " + std::to_string(error));
        }
        return;
    }
    const bool present = error == TVK_SUCCESS;
    const std::string value = present ? value_of(resp) : "";
    ++soak.reads_checked;
    if (!fits(state, present, value)) {
        soak.problem("key " + key_name(k) + " read " + describe(present, value) +
                     ", acknowledged " + describe(state.present, state.value));
    }
}

// A mutation's outcome on `state`: acknowledged, or unknown.
void settle(KeyState &state, bool present, const std::string &value, tvk_error_t error) {
    if (error == TVK_SUCCESS) {
        state.present = present;
        state.value = present ? value : "";
        // A settled write ends any earlier doubt only when none is left.
        if (!state.poisoned) {
            state.maybe.clear();
        }
    } else {
        state.poisoned = true;
        state.maybe.emplace_back(present, present ? value : "");
    }
}

// Whether a command that ended with `error` may have been applied: only
// when the outcome is unknown, which the library promises for every error
// that does not come from the node (a lost configuration stream fails
// written commands with its own code, a connection failure among them).
// Success means applied once; the node's refusals mean it never ran.
bool outcome_unknown(tvk_error_t error) {
    return error == TVK_TIMED_OUT || error == TVK_NETWORK_ERROR ||
           error == TVK_CONNECTION_FAILURE || error == TVK_UNKNOWN_HOST;
}

// Judges an order sequence once its three commands have ended.
void judge_sequence(Soak &soak, OrderSequence &seq) {
    KeyState &state = soak.order_keys[static_cast<std::size_t>(seq.key)];
    const std::string name = order_key_name(seq.key);
    const auto found = [](const OrderSequence::Read &read) {
        return read.error == TVK_SUCCESS || read.error == TVK_NO_SUCH_KEY;
    };
    ++soak.sequences_checked;
    if (found(seq.before)) {
        const bool present = seq.before.error == TVK_SUCCESS;
        if (present && seq.before.value == seq.value) {
            soak.problem(name + ": a get queued before a set returned its value \"" + seq.value +
                         "\"");
        } else if (!fits(seq.prior, present, seq.before.value)) {
            soak.problem(name + ": the get before the set read " +
                         describe(present, seq.before.value) + ", acknowledged " +
                         describe(seq.prior.present, seq.prior.value));
        }
    }
    if (seq.set_error != TVK_SUCCESS && !outcome_unknown(seq.set_error) &&
        !transient(seq.set_error)) {
        soak.problem(name + ": a set failed with " + std::to_string(seq.set_error));
    }
    if (seq.set_error == TVK_SUCCESS || outcome_unknown(seq.set_error)) {
        settle(state, true, seq.value, seq.set_error);
    }
    if (found(seq.after)) {
        const bool present = seq.after.error == TVK_SUCCESS;
        // What the key may hold now: the set's value once acknowledged, and
        // any value an earlier unknown write may still bring.
        if (!fits(state, present, seq.after.value)) {
            soak.problem(name + ": the get after the set read " +
                         describe(present, seq.after.value) + ", the set " +
                         (seq.set_error == TVK_SUCCESS ? "acknowledged \"" + seq.value + "\""
                                                       : "ended " + std::to_string(seq.set_error)));
        }
    }
    state.busy = false;
}

// One of a sequence's three commands ended.
void sequence_step(Soak &soak, const Op &op, tvk_error_t error, const tvk_get_resp_t *resp) {
    OrderSequence &seq = soak.sequences[static_cast<std::size_t>(op.sequence)];
    switch (op.kind) {
        case OpKind::kOrderGetBefore:
        case OpKind::kOrderGetAfter: {
            auto &read = op.kind == OpKind::kOrderGetBefore ? seq.before : seq.after;
            read.error = error;
            read.value = error == TVK_SUCCESS && resp != nullptr ? value_of(resp) : "";
            break;
        }
        default:
            seq.set_error = error;
            break;
    }
    if (++seq.ended == 3) {
        judge_sequence(soak, seq);
    }
}

void count_increment(Soak &soak, int c, tvk_error_t error) {
    Counter &counter = soak.counters[static_cast<std::size_t>(c)];
    if (error == TVK_SUCCESS) {
        ++counter.successes;
    } else if (outcome_unknown(error)) {
        ++counter.unknown;
    } else if (transient(error)) {
        ++counter.not_run;
    } else {
        soak.problem("an increment failed with " + std::to_string(error));
    }
}

void on_get(tvk_t instance, const void *cookie, tvk_error_t error, const tvk_get_resp_t *resp) {
    Soak &soak = Soak::of(instance);
    if (soak.destroying) {
        soak.problem("a get callback during destroy");
        return;
    }
    Op *op = soak.op_of(cookie);
    if (op == nullptr) {
        return;
    }
    if (lane_of(op->kind) == kOrderLane) {
        if (std::string(static_cast<const char *>(resp->v.v0.key), resp->v.v0.nkey) !=
            order_key_name(op->keys[0])) {
            soak.problem("a get callback with a key the command did not ask for");
        }
        if (count_keyed(soak, *op, error)) {
            sequence_step(soak, *op, error, resp);
        }
        return;
    }
    const int k = key_index(*op, resp->v.v0.key, resp->v.v0.nkey);
    if (k < 0) {
        soak.problem("a get callback with a key the command did not ask for");
    }
    if (!count_keyed(soak, *op, error) || k < 0) {
        return;
    }
    check_read(soak, k, error, resp, op->kind == OpKind::kReadBack);
    if (op->kind == OpKind::kReadBack) {
        soak.keys[static_cast<std::size_t>(k)].reread =
            error != TVK_SUCCESS && error != TVK_NO_SUCH_KEY;
    }
}

// A mutation's outcome: acknowledged, refused by the node (nothing changed),
// or unknown.
void settle_mutation(Soak &soak, Op &op, tvk_error_t error) {
    KeyState &state = soak.keys[static_cast<std::size_t>(op.keys[0])];
    const bool store = op.kind == OpKind::kStore;
    if (error == TVK_SUCCESS || (!store && error == TVK_NO_SUCH_KEY)) {
        settle(state, store, op.value, TVK_SUCCESS);
    } else if (transient(error)) {
        settle(state, store, op.value, error);
    } else {
        soak.problem("a mutation failed with " + std::to_string(error));
    }
}

void on_store(tvk_t instance, const void *cookie, tvk_storage_t, tvk_error_t error,
              const tvk_store_resp_t *) {
    Soak &soak = Soak::of(instance);
    if (soak.destroying) {
        soak.problem("a store callback during destroy");
        return;
    }
    Op *op = soak.op_of(cookie);
    if (op == nullptr || !count_keyed(soak, *op, error)) {
        return;
    }
    if (op->kind == OpKind::kOrderSet) {
        sequence_step(soak, *op, error, nullptr);
    } else {
        settle_mutation(soak, *op, error);
    }
}

void on_arithmetic(tvk_t instance, const void *cookie, tvk_error_t error,
                   const tvk_arithmetic_resp_t *) {
    Soak &soak = Soak::of(instance);
    if (soak.destroying) {
        soak.problem("an arithmetic callback during destroy");
        return;
    }
    Op *op = soak.op_of(cookie);
    if (op != nullptr && count_keyed(soak, *op, error)) {
        count_increment(soak, op->keys[0], error);
    }
}

void on_remove(tvk_t instance, const void *cookie, tvk_error_t error, const tvk_remove_resp_t *) {
    Soak &soak = Soak::of(instance);
    if (soak.destroying) {
        soak.problem("a remove callback during destroy");
        return;
    }
    Op *op = soak.op_of(cookie);
    if (op != nullptr && count_keyed(soak, *op, error)) {
        settle_mutation(soak, *op, error);
    }
}

// Observe and statistics end with exactly one closing call; nothing may
// follow it.
void closing_kind(Soak &soak, const void *cookie, tvk_error_t error, bool closing) {
    if (soak.destroying) {
        soak.problem("a callback during destroy");
        return;
    }
    Op *op = soak.op_of(cookie);
    if (op == nullptr) {
        return;
    }
    ++op->callbacks;
    if (op->closed) {
        soak.problem(std::string(op->kind == OpKind::kStat ? "stat" : "observe") +
                     ": a callback after the closing call");
        return;
    }
    if (closing && !op->closed) {
        op->closed = true;
        ++soak.errors[error];
        finish(soak, *op);
    }
}

void on_observe(tvk_t instance, const void *cookie, tvk_error_t error,
                const tvk_observe_resp_t *resp) {
    closing_kind(Soak::of(instance), cookie, error, resp->v.v0.key == nullptr);
}

void on_stat(tvk_t instance, const void *cookie, tvk_error_t error,
             const tvk_server_stat_resp_t *resp) {
    closing_kind(Soak::of(instance), cookie, error, resp->v.v0.server_endpoint == nullptr);
}

void on_error(tvk_t instance, tvk_error_t, const char *) {
    ++Soak::of(instance).reported_errors;
}

void on_configuration(tvk_t instance, tvk_configuration_t config) {
    Soak &soak = Soak::of(instance);
    if (config != TVK_CONFIGURATION_UNCHANGED) {
        ++soak.configurations;
    }
}

std::vector<std::string> names_of(const Op &op) {
    std::vector<std::string> names;
    for (int k : op.keys) {
        switch (lane_of(op.kind)) {
            case kCounterLane:
                names.push_back(counter_name(k));
                break;
            case kOrderLane:
                names.push_back(order_key_name(k));
                break;
            default:
                names.push_back(key_name(k));
                break;
        }
    }
    return names;
}

// Queues `op`; on refusal the keys are freed again and the operation counts
// as done (an order sequence's command as ended with the refusal).
void issue(Soak &soak, Op op) {
    const Lane lane = lane_of(op.kind);
    if (lane == kMixedLane) {
        for (int k : op.keys) {
            soak.keys[static_cast<std::size_t>(k)].busy = true;
        }
    }
    soak.ops.push_back(op);
    const std::size_t id = soak.ops.size() - 1;
    const void *cookie = Soak::cookie_of(id);
    ++soak.in_flight;
    ++soak.lane_in_flight[lane];
    const std::vector<std::string> names = names_of(op);
    tvk_error_t rc = TVK_SUCCESS;
    switch (op.kind) {
        case OpKind::kOrderSet:
        case OpKind::kStore: {
            tvk_store_cmd_t cmd{};
            cmd.v.v0.key = names[0].data();
            cmd.v.v0.nkey = names[0].size();
            cmd.v.v0.bytes = soak.ops[id].value.data();
            cmd.v.v0.nbytes = soak.ops[id].value.size();
            cmd.v.v0.operation = TVK_SET;
            const tvk_store_cmd_t *cmds[] = {&cmd};
            rc = tvk_store(soak.instance, cookie, 1, cmds);
            break;
        }
        case OpKind::kRemove: {
            tvk_remove_cmd_t cmd{};
            cmd.v.v0.key = names[0].data();
            cmd.v.v0.nkey = names[0].size();
            const tvk_remove_cmd_t *cmds[] = {&cmd};
            rc = tvk_remove(soak.instance, cookie, 1, cmds);
            break;
        }
        case OpKind::kIncrement: {
            tvk_arithmetic_cmd_t cmd{};
            cmd.v.v0.key = names[0].data();
            cmd.v.v0.nkey = names[0].size();
            // A missing counter starts at 1: the first increment counts too.
            cmd.v.v0.create = 1;
            cmd.v.v0.initial = 1;
            cmd.v.v0.delta = 1;
            const tvk_arithmetic_cmd_t *cmds[] = {&cmd};
            rc = tvk_arithmetic(soak.instance, cookie, 1, cmds);
            break;
        }
        case OpKind::kGet:
        case OpKind::kMultiGet:
        case OpKind::kReadBack:
        case OpKind::kOrderGetBefore:
        case OpKind::kOrderGetAfter: {
            std::vector<tvk_get_cmd_t> cmds(names.size());
            std::vector<const tvk_get_cmd_t *> pointers;
            for (std::size_t i = 0; i < names.size(); ++i) {
                cmds[i].v.v0.key = names[i].data();
                cmds[i].v.v0.nkey = names[i].size();
                pointers.push_back(&cmds[i]);
            }
            rc = tvk_get(soak.instance, cookie, pointers.size(), pointers.data());
            break;
        }
        case OpKind::kObserve: {
            tvk_observe_cmd_t cmd{};
            cmd.v.v0.key = names[0].data();
            cmd.v.v0.nkey = names[0].size();
            const tvk_observe_cmd_t *cmds[] = {&cmd};
            rc = tvk_observe(soak.instance, cookie, 1, cmds);
            break;
        }
        case OpKind::kStat: {
            tvk_server_stats_cmd_t cmd{};
            const tvk_server_stats_cmd_t *cmds[] = {&cmd};
            rc = tvk_server_stats(soak.instance, cookie, 1, cmds);
            break;
        }
    }
    if (rc != TVK_SUCCESS) {
        // Nothing was queued: no callback may come for it.
        ++soak.errors[rc];
        if (!transient(rc)) {
            soak.problem("an operation was refused with " + std::to_string(rc));
        }
        soak.ops[id].closed = true;
        soak.ops[id].callbacks = -1;  // marks "refused" for the final check
        finish(soak, soak.ops[id]);
        if (lane == kOrderLane) {
            sequence_step(soak, soak.ops[id], rc, nullptr);
        } else if (op.kind == OpKind::kIncrement) {
            count_increment(soak, op.keys[0], rc);
        }
    }
}

// Keeps every counter taking increments, several in flight at a time.
void issue_increments(Soak &soak) {
    // A call refused at once (no master for the key yet, say) is finished
    // by issue() itself, so the lane can stay short however many are
    // issued: a tick issues a bounded number, the next tick more.
    for (std::size_t issued = 0;
         issued < kIncrementsInFlight && soak.lane_in_flight[kCounterLane] < kIncrementsInFlight;
         ++issued) {
        Op op{};
        op.kind = OpKind::kIncrement;
        op.keys = {soak.pick(kCounters)};
        issue(soak, op);
    }
}

// Starts a get, set, get sequence on every order key that has none running.
void issue_sequences(Soak &soak) {
    for (int o = 0; o < kOrderKeys; ++o) {
        KeyState &state = soak.order_keys[static_cast<std::size_t>(o)];
        if (state.busy) {
            continue;
        }
        state.busy = true;
        OrderSequence seq;
        seq.key = o;
        seq.value = "o" + std::to_string(++soak.store_seq);
        seq.prior = state;
        soak.sequences.push_back(seq);
        for (OpKind kind : {OpKind::kOrderGetBefore, OpKind::kOrderSet, OpKind::kOrderGetAfter}) {
            Op op{};
            op.kind = kind;
            op.keys = {o};
            op.sequence = static_cast<int>(soak.sequences.size() - 1);
            if (kind == OpKind::kOrderSet) {
                op.value = seq.value;
            }
            issue(soak, op);
        }
    }
}

// A free key, or -1 after a few tries.
int free_key(Soak &soak, bool for_mutation) {
    for (int attempt = 0; attempt < 8; ++attempt) {
        const int k = soak.pick(kKeys);
        const KeyState &state = soak.keys[static_cast<std::size_t>(k)];
        if (!state.busy && !(for_mutation && state.poisoned)) {
            return k;
        }
    }
    return -1;
}

// The mix, in percent.
constexpr struct {
    OpKind kind;
    int percent;
} kMix[] = {{OpKind::kStore, 30},    {OpKind::kRemove, 10}, {OpKind::kGet, 40},
            {OpKind::kMultiGet, 12}, {OpKind::kObserve, 5}, {OpKind::kStat, 3}};

void issue_random(Soak &soak) {
    int roll = soak.pick(100);
    Op op{};
    for (const auto &entry : kMix) {
        op.kind = entry.kind;
        if ((roll -= entry.percent) < 0) {
            break;
        }
    }
    if (op.kind == OpKind::kStat) {
        issue(soak, op);
        return;
    }
    const bool mutation = op.kind == OpKind::kStore || op.kind == OpKind::kRemove;
    const int count = op.kind == OpKind::kMultiGet ? 5 : 1;
    for (int i = 0; i < count; ++i) {
        const int k = free_key(soak, mutation);
        if (k < 0 || std::find(op.keys.begin(), op.keys.end(), k) != op.keys.end()) {
            return;  // crowded: the next tick tries again
        }
        op.keys.push_back(k);
    }
    if (op.kind == OpKind::kStore) {
        op.value = "v" + std::to_string(++soak.store_seq) + std::string(soak.pick(200), 'x');
    }
    issue(soak, op);
}

// One fault, chosen at random among those the cluster can take now.
void inject_fault(Soak &soak) {
    Devcluster &dc = *soak.cluster;
    const auto now = Clock::now();
    const int node = soak.active_nodes[static_cast<std::size_t>(
        soak.pick(static_cast<int>(soak.active_nodes.size())))];
    const std::string n = std::to_string(node);
    auto later = [&](std::chrono::milliseconds delay, const std::string &command) {
        soak.undo.emplace_back(now + delay, command);
    };
    std::string name;
    switch (soak.pick(10)) {
        case 0:
            name = "stall";
            dc.control("stall " + n);
            later(std::chrono::milliseconds(100 + soak.pick(900)), "resume " + n);
            break;
        case 1:
            name = "close";
            dc.control("close " + n);
            break;
        case 2:
            name = "drop-streams";
            dc.control("drop-streams");
            break;
        case 3: {
            name = "nmvb";
            int vbucket = soak.pick(64);
            while (soak.order_vbuckets.count(vbucket) != 0) {
                vbucket = (vbucket + 1) % 64;
            }
            dc.control("nmvb " + n + " " + std::to_string(vbucket) + " 3");
            break;
        }
        case 4:
            name = "stop";
            dc.control("stop " + n);
            later(std::chrono::milliseconds(200 + soak.pick(400)), "start " + n);
            break;
        case 5: {
            name = "rebalance-add";
            const std::string reply = dc.control("rebalance add 300");
            const auto at = reply.find("\"node\":");
            if (reply.find("\"ok\":true") != std::string::npos && at != std::string::npos) {
                soak.active_nodes.push_back(std::atoi(reply.c_str() + at + 7));
            } else {
                name += "-refused";
            }
            break;
        }
        case 6:
        case 7: {
            const bool failover = soak.pick(2) == 0;
            name = failover ? "failover" : "rebalance-remove";
            if (soak.active_nodes.size() <= 2) {
                name += "-skipped";
                break;
            }
            const std::string reply =
                dc.control(failover ? "failover " + n : "rebalance remove " + n + " 300");
            if (reply.find("\"ok\":true") != std::string::npos) {
                soak.active_nodes.erase(
                    std::find(soak.active_nodes.begin(), soak.active_nodes.end(), node));
            } else {
                name += "-refused";
            }
            break;
        }
        case 8:
            if (soak.spare < 0) {
                name = "spare-join";
                const std::string reply = dc.control("spare add");
                const auto at = reply.find("\"node\":");
                if (reply.find("\"ok\":true") != std::string::npos && at != std::string::npos) {
                    soak.spare = std::atoi(reply.c_str() + at + 7);
                } else {
                    name += "-refused";
                }
            } else {
                name = "spare-leave";
                if (dc.control("spare remove " + std::to_string(soak.spare)).find("\"ok\":true") ==
                    std::string::npos) {
                    name += "-refused";
                }
                soak.spare = -1;
            }
            break;
        default:
            name = "stall-manager";
            dc.control("stall-manager");
            later(std::chrono::milliseconds(200 + soak.pick(300)), "resume-manager");
            break;
    }
    ++soak.faults[name];
}

void tick(tvk_timer_t timer, tvk_t instance, const void *) {
    Soak &soak = Soak::of(instance);
    const auto now = Clock::now();
    for (auto it = soak.undo.begin(); it != soak.undo.end();) {
        if (it->first <= now) {
            soak.cluster->control(it->second);
            it = soak.undo.erase(it);
        } else {
            ++it;
        }
    }
    if (now >= soak.next_sample) {
        soak.samples.push_back(tvk::mem_live_blocks());
        soak.byte_samples.push_back(tvk::mem_live_bytes());
        soak.node_samples.push_back(tvk_get_num_nodes(soak.instance));
        soak.next_sample = now + 1s;
    }
    if (now < soak.end) {
        if (now >= soak.next_fault) {
            inject_fault(soak);
            soak.next_fault = now + std::chrono::milliseconds(150 + soak.pick(350));
        }
        // Bounded per tick for the same reason as the increments.
        for (std::size_t issued = 0;
             issued < kInFlight && soak.lane_in_flight[kMixedLane] < kInFlight; ++issued) {
            const std::size_t before = soak.ops.size();
            issue_random(soak);
            if (soak.ops.size() == before) {
                break;
            }
        }
        issue_increments(soak);
        issue_sequences(soak);
        return;
    }
    // Time is up: let what is in flight finish, then end the wait.
    if (soak.undo.empty() && soak.in_flight == 0) {
        tvk_timer_destroy(instance, timer);
    } else if (now >= soak.hard_end) {
        soak.stuck = true;
        tvk_timer_destroy(instance, timer);
        tvk_breakout(instance);
    }
}

// Runs the instance's loop for `usec` microseconds (maps keep arriving).
void run_loop_for(Soak &soak, std::uint32_t usec) {
    tvk_error_t error = TVK_SUCCESS;
    ASSERT_NE(tvk_timer_create(
                  soak.instance, nullptr, usec, 0, [](tvk_timer_t, tvk_t, const void *) {}, &error),
              nullptr)
        << error;
    tvk_wait(soak.instance);
}

// Reads every counter through an instance of its own, bootstrapped from the
// settled cluster: the soak's instance may still hold a map of the faults
// (a vbucket without master after its streams were dropped, which it only
// leaves once a stream comes back), and refuse the reads at once.
void read_counters_afresh(Soak &soak, const std::string &host) {
    tvk_create_options_t create{};
    create.version = 0;
    create.v.v0.host = host.c_str();
    tvk_t reader = nullptr;
    ASSERT_EQ(tvk_create(&reader, &create), TVK_SUCCESS);
    tvk_set_cookie(reader, &soak);
    tvk_set_get_callback(
        reader, [](tvk_t instance, const void *, tvk_error_t error, const tvk_get_resp_t *resp) {
            Soak &soak = *static_cast<Soak *>(const_cast<void *>(tvk_get_cookie(instance)));
            const std::string name(static_cast<const char *>(resp->v.v0.key), resp->v.v0.nkey);
            for (int c = 0; c < kCounters; ++c) {
                if (counter_name(c) != name) {
                    continue;
                }
                Counter &counter = soak.counters[static_cast<std::size_t>(c)];
                if (error == TVK_SUCCESS) {
                    counter.value = std::atoll(value_of(resp).c_str());
                } else if (error == TVK_NO_SUCH_KEY) {
                    counter.value = 0;
                } else {
                    counter.read_error = error;
                }
            }
        });
    ASSERT_EQ(tvk_connect(reader), TVK_SUCCESS);
    tvk_wait(reader);
    for (int round = 0; round < 5; ++round) {
        std::vector<std::string> names;
        for (int c = 0; c < kCounters; ++c) {
            if (soak.counters[static_cast<std::size_t>(c)].value < 0) {
                names.push_back(counter_name(c));
            }
        }
        if (names.empty()) {
            break;
        }
        if (round > 0) {
            tvk_error_t error = TVK_SUCCESS;
            tvk_timer_create(
                reader, nullptr, 300000, 0, [](tvk_timer_t, tvk_t, const void *) {}, &error);
            tvk_wait(reader);
        }
        std::vector<tvk_get_cmd_t> cmds(names.size());
        std::vector<const tvk_get_cmd_t *> pointers;
        for (std::size_t i = 0; i < names.size(); ++i) {
            cmds[i].v.v0.key = names[i].data();
            cmds[i].v.v0.nkey = names[i].size();
            pointers.push_back(&cmds[i]);
        }
        const tvk_error_t rc = tvk_get(reader, nullptr, pointers.size(), pointers.data());
        if (rc != TVK_SUCCESS) {
            for (int c = 0; c < kCounters; ++c) {
                soak.counters[static_cast<std::size_t>(c)].read_error = rc;
            }
            continue;
        }
        tvk_wait(reader);
    }
    tvk_destroy(reader);
}

// Runs the loop with `tick` until it destroys its timer.
void drive(Soak &soak) {
    tvk_error_t error = TVK_SUCCESS;
    tvk_timer_t timer = tvk_timer_create(soak.instance, nullptr, 5000, 1, tick, &error);
    ASSERT_NE(timer, nullptr) << error;
    tvk_wait(soak.instance);
}

TEST(Soak, MixedTrafficThroughFailoverRebalanceStallsAndDrops) {
    const std::int64_t baseline = tvk::mem_live_blocks();
    const std::int64_t baseline_bytes = tvk::mem_live_bytes();
    DevclusterOptions options;
    options.nodes = 4;
    options.vbuckets = 64;
    options.replicas = 1;
    Devcluster dc(options);
    ASSERT_TRUE(dc.ok()) << dc.error();

    Soak soak;
    soak.cluster = &dc;
    soak.active_nodes = {0, 1, 2, 3};
    const std::string host =
        dc.manager_authority() + ";127.0.0.1:" + std::to_string(dc.rest_ports()[1]);
    tvk_create_options_t create{};
    create.version = 0;
    create.v.v0.host = host.c_str();
    ASSERT_EQ(tvk_create(&soak.instance, &create), TVK_SUCCESS);
    tvk_set_cookie(soak.instance, &soak);
    tvk_set_get_callback(soak.instance, on_get);
    tvk_set_store_callback(soak.instance, on_store);
    tvk_set_remove_callback(soak.instance, on_remove);
    tvk_set_arithmetic_callback(soak.instance, on_arithmetic);
    tvk_set_observe_callback(soak.instance, on_observe);
    tvk_set_stat_callback(soak.instance, on_stat);
    tvk_set_error_callback(soak.instance, on_error);
    tvk_set_configuration_callback(soak.instance, on_configuration);
    tvk_set_timeout(soak.instance, kTimeoutUsec);
    ASSERT_EQ(tvk_connect(soak.instance), TVK_SUCCESS);
    tvk_wait(soak.instance);
    ASSERT_GT(tvk_get_num_nodes(soak.instance), 0);

    for (int o = 0; o < kOrderKeys; ++o) {
        const std::string reply = dc.control("locate " + order_key_name(o));
        const auto at = reply.find("\"vbucket\":");
        ASSERT_NE(at, std::string::npos) << reply;
        soak.order_vbuckets.insert(std::atoi(reply.c_str() + at + 10));
    }

    const int seconds = soak_seconds();
    soak.start = Clock::now();
    soak.end = soak.start + std::chrono::seconds(seconds);
    soak.hard_end = soak.end + 30s;
    soak.next_fault = soak.start + 200ms;
    soak.next_sample = soak.start + 1s;
    drive(soak);
    ASSERT_FALSE(soak.stuck) << soak.in_flight << " operations never got their callbacks";
    const std::size_t traffic_ops = soak.ops.size();

    // Settle: every node back, rebalances done, refusals cleared; then give
    // the instance a moment to take the last map.
    for (int node = 0; node < 16; ++node) {
        dc.control("resume " + std::to_string(node));
        dc.control("start " + std::to_string(node));
    }
    dc.control("resume-manager");
    dc.control("nmvb clear");
    dc.control("rebalance finish");
    // Two failovers in a row leave vbuckets with no copy at all; the store
    // behind the nodes still holds their keys, and a rebalance gives every
    // vbucket a master again.
    dc.control("rebalance add");
    dc.control("rebalance finish");
    run_loop_for(soak, 1000000);

    // Read back every key whose state the model knows, in batches, again for
    // keys whose read failed for a passing reason.
    int unread = 0;
    for (int round = 0; round < 5; ++round) {
        std::vector<int> pending;
        for (int k = 0; k < kKeys; ++k) {
            if (round == 0 || soak.keys[static_cast<std::size_t>(k)].reread) {
                pending.push_back(k);
            }
        }
        unread = static_cast<int>(pending.size());
        if (pending.empty()) {
            break;
        }
        if (round > 0) {
            // A read refused at once (its vbucket had no master yet) would
            // be refused again at once: let the next map come first.
            run_loop_for(soak, 300000);
        }
        for (std::size_t at = 0; at < pending.size(); at += 50) {
            Op op{};
            op.kind = OpKind::kReadBack;
            op.keys.assign(
                pending.begin() + static_cast<std::ptrdiff_t>(at),
                pending.begin() + static_cast<std::ptrdiff_t>(std::min(at + 50, pending.size())));
            issue(soak, op);
        }
        tvk_wait(soak.instance);
    }
    EXPECT_EQ(unread, 0) << "keys that could not be read back after the cluster settled";

    // Every counter holds what was applied: each acknowledged increment
    // once, each unknown one at most once, nothing else.
    read_counters_afresh(soak, host);
    int increments = 0;
    for (int c = 0; c < kCounters; ++c) {
        const Counter &counter = soak.counters[static_cast<std::size_t>(c)];
        increments += counter.successes + counter.unknown + counter.not_run;
        EXPECT_GE(counter.value, 0)
            << counter_name(c) << " could not be read back, last with " << counter.read_error;
        if (counter.value < 0) {
            continue;
        }
        EXPECT_TRUE(counter.value >= counter.successes &&
                    counter.value <= counter.successes + counter.unknown)
            << "counter " << counter_name(c) << ": " << counter.value << " applied, "
            << counter.successes << " successes, " << counter.unknown << " unknown outcomes, "
            << counter.not_run << " not run";
    }
    EXPECT_GT(soak.sequences_checked, 0);

    // Every operation got its callbacks exactly as promised.
    for (std::size_t id = 0; id < soak.ops.size(); ++id) {
        const Op &op = soak.ops[id];
        if (op.callbacks == -1) {
            continue;  // refused at the call
        }
        if (op.kind == OpKind::kObserve || op.kind == OpKind::kStat) {
            EXPECT_TRUE(op.closed) << "operation " << id << " without its closing call";
        } else {
            EXPECT_EQ(op.callbacks, static_cast<int>(op.keys.size())) << "operation " << id;
        }
    }
    for (const std::string &text : soak.problems) {
        ADD_FAILURE() << text;
    }

    // Memory stays flat: the last third of the samples may not rise above the
    // first third by more than a margin for the nodes a rebalance added and
    // buffers still growing to their working size.
    ASSERT_GE(soak.samples.size(), 3u);
    auto grew = [](const std::vector<std::int64_t> &samples, std::int64_t margin) {
        const auto third = static_cast<std::ptrdiff_t>(samples.size() / 3);
        const std::int64_t early = *std::max_element(samples.begin(), samples.begin() + third);
        const std::int64_t late = *std::max_element(samples.end() - third, samples.end());
        return late > early + early / 2 + margin;
    };
    // Each node's record holds about 17 blocks of its own (buffers, timers,
    // texts; measured against the node count sampled beside them), and the
    // nodes come and go with the faults: only the blocks beyond theirs count.
    constexpr std::int64_t kBlocksPerNode = 18;
    std::vector<std::int64_t> beyond_nodes;
    for (std::size_t i = 0; i < soak.samples.size(); ++i) {
        beyond_nodes.push_back(soak.samples[i] - kBlocksPerNode * soak.node_samples[i]);
    }
    EXPECT_FALSE(grew(beyond_nodes, 64)) << "live blocks grew during the soak";
    EXPECT_FALSE(grew(soak.byte_samples, 64 * 1024)) << "live bytes grew during the soak";

    soak.destroying = true;
    tvk_destroy(soak.instance);
    EXPECT_EQ(tvk::mem_live_blocks(), baseline) << "blocks left after destroy";
    EXPECT_EQ(tvk::mem_live_bytes(), baseline_bytes) << "bytes left after destroy";

    std::printf(
        "soak: %d s, %zu operations under faults, %zu read-back batches, %d reads checked, %d "
        "maps\n",
        seconds, traffic_ops, soak.ops.size() - traffic_ops, soak.reads_checked,
        soak.configurations);
    std::printf("soak: %d increments, %d get/set/get sequences checked\n", increments,
                soak.sequences_checked);
    std::printf("soak: nodes sampled");
    for (std::int64_t s : soak.node_samples) {
        std::printf(" %lld", static_cast<long long>(s));
    }
    std::printf("\n");
    std::printf("soak: live blocks sampled");
    for (std::int64_t s : soak.samples) {
        std::printf(" %lld", static_cast<long long>(s));
    }
    std::printf("\nsoak: live KiB sampled");
    for (std::int64_t s : soak.byte_samples) {
        std::printf(" %lld", static_cast<long long>(s / 1024));
    }
    std::printf("\nsoak: faults");
    for (const auto &[name, count] : soak.faults) {
        std::printf(" %s=%d", name.c_str(), count);
    }
    std::printf("\nsoak: results");
    for (const auto &[code, count] : soak.errors) {
        std::printf(" %d:%d", static_cast<int>(code), count);
    }
    std::printf(" (error callback %d)\n", soak.reported_errors);
}

}  // namespace
}  // namespace tvk::test
