// Subcommands that work on keys: get, the five stores, rm, incr, decr, touch,
// lock, unlock, replica-get and observe.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "commands.h"
#include "output.h"

namespace tvk_cli {

namespace {

// What came back for one key.
struct KeyResult {
    // The key starts as the one asked for. deliver replaces the whole slot with the answer, so the
    // key printed later comes from that answer.
    std::string key;
    // The default reads as success even before an answer exists, so filled has to be checked
    // first; finish_keys gives unfilled slots an error before it looks at this field.
    tvk_error_t error = TVK_SUCCESS;
    std::string value;
    uint32_t flags = 0;
    // Kept unconverted on the way in; finish_keys passes it through cas_to_number wherever it is
    // shown, and cas_from_number turns a number typed by the user back for a command.
    uint64_t cas = 0;     // the raw bytes of the response
    uint64_t number = 0;  // the counter after incr or decr
    std::string node;     // the node that answered or failed, when named
    bool filled = false;
};

// The results of one call, kept in the order of the keys asked for: a
// multi-key get answers node by node, and a reader expects its own order.
class KeyCollector {
  public:
    // Makes one empty slot per requested key, repeats included: "get a b a" gives three slots, in
    // that order. The number of slots is also the number of answers that done() waits for.
    explicit KeyCollector(const std::vector<std::string> &keys) {
        for (const auto &key : keys) {
            KeyResult result;
            result.key = key;
            results_.push_back(std::move(result));
        }
    }

    // Files one answer under its key. A key asked for twice has two slots, and since filled ones
    // are skipped, the first answer for it takes the earlier slot and the second answer the later
    // one.
    void deliver(KeyResult result) {
        // Counted before a slot is looked for, so failures and answers that find no slot still
        // bring the wait closer to its end.
        ++arrived_;
        KeyResult *slot = nullptr;
        for (auto &candidate : results_) {
            if (!candidate.filled && candidate.key == result.key) {
                slot = &candidate;
                break;
            }
        }
        for (auto &candidate : results_) {
            if (slot == nullptr && !candidate.filled) {
                // An answer without its key (some failures carry none).
                result.key = candidate.key;
                slot = &candidate;
            }
        }
        // With all slots taken the answer is dropped; it has been counted but changes no result.
        if (slot != nullptr) {
            result.filled = true;
            *slot = std::move(result);
        }
    }

    // Compares counts and does not look at the slots. With three keys it turns true at the third
    // answer, whether the answers are values or errors.
    bool done() const { return arrived_ >= results_.size(); }
    std::vector<KeyResult> &results() { return results_; }

  private:
    // Does not grow or shrink after the constructor, so its size can serve as the expected number
    // of answers.
    std::vector<KeyResult> results_;
    size_t arrived_ = 0;
};

// Shared entry of the callbacks that answer per key. It tells the session that something arrived
// and turns the cookie back into the collector. The cast holds only for calls made through
// send_keys, which passes a KeyCollector as cookie; observe passes another type and must not come
// through here. The collector is a local of send_keys, so the reference must not be kept.
KeyCollector &collector_of(tvk_t instance, const void *cookie) {
    session_of(instance).note_progress();
    return *static_cast<KeyCollector *>(const_cast<void *>(cookie));
}

// The key of any answer, and its CAS where the answer carries one.
template <typename Resp>
KeyResult keyed_result(tvk_error_t error, const Resp *resp) {
    // Without a response the key stays empty, and deliver then has to choose a slot by other means
    // than the key.
    KeyResult result;
    result.error = error;
    if (resp != nullptr) {
        result.key = std::string(bytes_view(resp->v.v0.key, resp->v.v0.nkey));
        // Decided at compile time for each response type: where v0 has no cas member the
        // assignment is not compiled, and cas stays 0. This lets one template serve all the
        // callbacks here that deliver to a KeyCollector.
        if constexpr (requires { resp->v.v0.cas; }) {
            result.cas = resp->v.v0.cas;
        }
        // The endpoint belongs to version 1 of the response, so the version has to be checked
        // before v1 is read. The key above is read through v0 whatever the version, which relies
        // on v1 beginning with the same fields.
        if (resp->version >= 1 && resp->v.v1.server_endpoint != nullptr) {
            result.node = resp->v.v1.server_endpoint;
        }
    }
    return result;
}

void on_get(tvk_t instance, const void *cookie, tvk_error_t error, const tvk_get_resp_t *resp) {
    KeyResult result = keyed_result(error, resp);
    if (resp != nullptr) {
        // Copies the bytes into the result, since the results are printed only after the wait,
        // when the callback has long returned. The length comes from nbytes, so values may contain
        // zero bytes.
        result.value = std::string(bytes_view(resp->v.v0.bytes, resp->v.v0.nbytes));
        result.flags = resp->v.v0.flags;
    }
    collector_of(instance, cookie).deliver(std::move(result));
}

void on_store(tvk_t instance, const void *cookie, tvk_storage_t, tvk_error_t error,
              const tvk_store_resp_t *resp) {
    collector_of(instance, cookie).deliver(keyed_result(error, resp));
}

void on_remove(tvk_t instance, const void *cookie, tvk_error_t error,
               const tvk_remove_resp_t *resp) {
    collector_of(instance, cookie).deliver(keyed_result(error, resp));
}

void on_arithmetic(tvk_t instance, const void *cookie, tvk_error_t error,
                   const tvk_arithmetic_resp_t *resp) {
    KeyResult result = keyed_result(error, resp);
    if (resp != nullptr) {
        // Read only when there is a response; otherwise the number stays 0 and the error tells
        // that it means nothing.
        result.number = resp->v.v0.value;
    }
    collector_of(instance, cookie).deliver(std::move(result));
}

void on_touch(tvk_t instance, const void *cookie, tvk_error_t error, const tvk_touch_resp_t *resp) {
    collector_of(instance, cookie).deliver(keyed_result(error, resp));
}

void on_unlock(tvk_t instance, const void *cookie, tvk_error_t error,
               const tvk_unlock_resp_t *resp) {
    collector_of(instance, cookie).deliver(keyed_result(error, resp));
}

// Selects what finish_keys prints for a successful key, both as text and as JSON. A new shape
// needs a branch in the JSON chain and a case in the switch; in the JSON chain a shape without a
// branch, as kVerb is, yields an object holding just the key.
enum class Shape {
    kValue,    // value, flags and CAS
    kCas,      // a verb and the new CAS
    kCounter,  // the counter's value
    kVerb      // a verb only
};

// Waits for every key's answer, prints them and returns the exit code.
// Commands still unanswered when the loop gives up count as failed with the
// last reported error.
int finish_keys(Context &context, KeyCollector &collector, Shape shape, const char *verb,
                bool value_only = false) {
    Session &session = context.session;
    // The result of the wait is not needed here: if the wait ends early, the slots still unfilled
    // show which keys went without an answer.
    session.wait_for([&] { return collector.done(); });
    int code = kExitOk;
    // Doubles as the mode switch for the rest of the function: a null list means text output.
    cJSON *list = context.common.json ? cJSON_CreateArray() : nullptr;
    for (auto &result : collector.results()) {
        // An unfilled slot still says TVK_SUCCESS, so without this step a key that got no answer
        // would be printed as a success with an empty value. The session's own report is
        // preferred, and TVK_TIMED_OUT stands in when it has none.
        if (!result.filled) {
            result.error =
                session.reported_error() != TVK_SUCCESS ? session.reported_error() : TVK_TIMED_OUT;
        }
        if (list != nullptr) {
            cJSON *item = cJSON_CreateObject();
            add_bytes(item, "key", result.key);
            if (result.error != TVK_SUCCESS) {
                add_error(item, session.instance(), result.error);
                if (!result.node.empty()) {
                    cJSON_AddStringToObject(item, "node", result.node.c_str());
                }
            } else if (shape == Shape::kValue) {
                add_bytes(item, "value", result.value);
                cJSON_AddNumberToObject(item, "flags", result.flags);
                // cJSON holds numbers as doubles, which are exact for whole numbers only up to
                // 2^53. The 32-bit flags fit and are added directly; the 64-bit CAS and counter go
                // through add_u64.
                add_u64(item, "cas", cas_to_number(result.cas));
            } else if (shape == Shape::kCounter) {
                add_u64(item, "value", result.number);
                add_u64(item, "cas", cas_to_number(result.cas));
            } else if (shape == Shape::kCas) {
                add_u64(item, "cas", cas_to_number(result.cas));
            }
            // From here the list owns the item.
            cJSON_AddItemToArray(list, item);
        }
        // Runs in JSON mode too, so a failure appears in the array and also sets the exit code.
        // Later successes do not reset the code: for "get a b" with a missing, b is still printed
        // and the command returns the code set for a. With several failures the last one decides.
        if (result.error != TVK_SUCCESS) {
            code = context.failed(printable(result.key),
                                  session.describe_at(result.error, result.node));
            continue;
        }
        if (list != nullptr) {
            continue;
        }
        const std::string key = printable(result.key);
        switch (shape) {
            case Shape::kValue:
                // With value_only neither the header line nor the closing newline is written, so
                // the output is exactly the stored bytes, and the values of several keys follow
                // each other without a separator. JSON output does not look at this flag.
                if (!value_only) {
                    std::printf("%s flags=%u cas=%llu size=%zu\n", key.c_str(), result.flags,
                                static_cast<unsigned long long>(cas_to_number(result.cas)),
                                result.value.size());
                }
                // The key goes through printable, but the value is written as it is; the size in
                // the header line tells a reader where it ends, even if it contains newlines.
                write_bytes(result.value);
                if (!value_only) {
                    std::fputc('\n', stdout);
                }
                break;
            case Shape::kCas:
                std::printf("%s %s cas=%llu\n", key.c_str(), verb,
                            static_cast<unsigned long long>(cas_to_number(result.cas)));
                break;
            case Shape::kCounter:
                std::printf("%s %llu\n", key.c_str(),
                            static_cast<unsigned long long>(result.number));
                break;
            case Shape::kVerb:
                std::printf("%s %s\n", key.c_str(), verb);
                break;
        }
    }
    if (list != nullptr) {
        print_json(list);
    }
    return code;
}

// A call the library refused before queueing anything.
int refused(Context &context, const std::vector<std::string> &keys, tvk_error_t rc) {
    // The error concerns the call as a whole. It is reported under the key when there is just one,
    // and under the command's name when blaming a single key would mislead.
    std::string what = keys.size() == 1 ? printable(keys[0]) : context.command->name;
    return context.failed(what, context.session.describe(rc));
}

// One command per key; `fill` sets what a command takes besides its key.
template <typename Cmd, typename Fill>
std::vector<Cmd> per_key(const std::vector<std::string> &keys, Fill fill) {
    // The commands store pointers into the key strings and no copies, so keys must stay alive and
    // unchanged until the commands have been submitted. Callers with a single key build a local
    // vector for this reason.
    std::vector<Cmd> cmds(keys.size());
    for (size_t i = 0; i < keys.size(); ++i) {
        cmds[i].version = 0;
        cmds[i].v.v0.key = keys[i].data();
        cmds[i].v.v0.nkey = keys[i].size();
        // Called last, with the key already in place, so a fill function sets only its own fields
        // and may be empty, as for replica-get and observe.
        fill(cmds[i]);
    }
    return cmds;
}

// The library takes an array of pointers to commands. These point into cmds itself, so that vector
// must not be resized or destroyed before the call is made.
template <typename Cmd>
std::vector<const Cmd *> pointers_to(const std::vector<Cmd> &cmds) {
    std::vector<const Cmd *> pointers;
    for (const auto &cmd : cmds) {
        pointers.push_back(&cmd);
    }
    return pointers;
}

// Hands the commands (one per key, in the keys' order) to `submit` and prints
// the answers.
template <typename Cmd, typename Submit>
int send_keys(Context &context, const std::vector<std::string> &keys, Submit submit,
              const std::vector<Cmd> &cmds, Shape shape, const char *verb,
              bool value_only = false) {
    // The pointers, the collector and the commands all live through both the submit call and the
    // wait in finish_keys. The collector's address is the cookie that the callbacks receive, so
    // the callback for this kind of command must be installed beforehand.
    const auto pointers = pointers_to(cmds);
    KeyCollector collector(keys);
    const tvk_error_t rc =
        submit(context.session.instance(), &collector, pointers.size(), pointers.data());
    // A refused call queued nothing, so there are no answers to come; going on to finish_keys
    // would wait for them in vain.
    if (rc != TVK_SUCCESS) {
        return refused(context, keys, rc);
    }
    return finish_keys(context, collector, shape, verb, value_only);
}

// Body of get and lock, which differ in two command fields. With lock set, exptime carries the
// lock time in seconds instead of an expiry.
int get_like(Context &context, bool lock, uint32_t exptime) {
    const auto &keys = context.args.positional();
    if (int rc = context.connect(); rc != kExitOk) {
        return rc;
    }
    tvk_t instance = context.session.instance();
    tvk_set_get_callback(instance, on_get);
    const auto cmds = per_key<tvk_get_cmd_t>(keys, [&](tvk_get_cmd_t &cmd) {
        cmd.v.v0.exptime = exptime;
        cmd.v.v0.lock = lock ? 1 : 0;
    });
    return send_keys(context, keys, tvk_get, cmds, Shape::kValue, "",
                     context.args.has("value-only"));
}

int run_get(Context &context) {
    return get_like(context, false, 0);
}

int run_lock(Context &context) {
    // Stays 0 without --lock-time, which leaves the duration to the node. The option is parsed
    // before get_like connects, so a bad number ends in a usage message without any network
    // traffic.
    uint32_t lock_time = 0;
    std::string error;
    if (!context.args.get_u32("lock-time", 0, lock_time, error)) {
        return context.usage(error);
    }
    return get_like(context, true, lock_time);
}

int run_replica_get(Context &context) {
    const auto &keys = context.args.positional();
    if (int rc = context.connect(); rc != kExitOk) {
        return rc;
    }
    tvk_t instance = context.session.instance();
    // Replica reads arrive through the same callback as plain gets, so on_get and the value output
    // serve both.
    tvk_set_get_callback(instance, on_get);
    const auto cmds = per_key<tvk_get_replica_cmd_t>(keys, [](tvk_get_replica_cmd_t &) {});
    return send_keys(context, keys, tvk_get_replica, cmds, Shape::kValue, "",
                     context.args.has("value-only"));
}

// The value of a store: the second argument, the file of --file ("-" for
// standard input) or, with neither, standard input.
bool read_value(const Context &context, std::string &value, std::string &error) {
    const auto &positional = context.args.positional();
    // Goes by the number of arguments and not by the content: "set k ''" stores an empty value and
    // does not fall back to standard input.
    const bool from_argument = positional.size() > 1;
    if (from_argument && context.args.has("file")) {
        error = "give the value as an argument or with --file, not both";
        return false;
    }
    if (from_argument) {
        value = positional[1];
        return true;
    }
    // The default "-" merges two cases: no --file at all and an explicit "--file -" both read
    // standard input.
    const std::string file = context.args.get("file", "-");
    if (file == "-") {
        // Someone at a terminal would otherwise see the command hang without a reason. The hint
        // goes to standard error, so standard output holds nothing but results.
        if (::isatty(STDIN_FILENO)) {
            std::fputs("tvk: reading the value from standard input (end it with Ctrl-D)\n", stderr);
        }
        if (!read_all(STDIN_FILENO, value, error)) {
            error = "cannot read standard input: " + error;
            return false;
        }
        return true;
    }
    return read_file(file, value, error);
}

// Body of the five store commands; they differ in the operation and in the verb printed on
// success. Options and value are settled before connecting, so a mistake in them or an unreadable
// file is reported without contacting a node, and slow input does not keep a connection waiting.
int store(Context &context, tvk_storage_t operation, const char *verb) {
    const Args &args = context.args;
    std::string error;
    uint32_t flags = 0;
    uint32_t expiry = 0;
    uint64_t cas = 0;
    if (!args.get_u32("flags", 0, flags, error) || !args.get_u32("expiry", 0, expiry, error) ||
        !args.get_u64("cas", 0, UINT64_MAX, cas, error)) {
        return context.usage(error);
    }
    // These operations add to an item that exists and leave its flags and expiry alone, so the
    // options are rejected and not silently ignored. store_options leaves both out of the two
    // commands' help for the same reason.
    if ((operation == TVK_APPEND || operation == TVK_PREPEND) &&
        (args.has("flags") || args.has("expiry"))) {
        return context.usage("append and prepend keep the item's flags and expiry");
    }
    std::string value;
    if (!read_value(context, value, error)) {
        return context.usage(error);
    }
    if (int rc = context.connect(); rc != kExitOk) {
        return rc;
    }
    const std::string &key = args.positional()[0];
    tvk_t instance = context.session.instance();
    tvk_set_store_callback(instance, on_store);
    // Uses key and value from this scope; both outlive the send_keys call below. The temporary
    // {key} passed there serves the collector and the error text.
    tvk_store_cmd_t cmd = store_command(key, value, operation);
    cmd.v.v0.flags = flags;
    cmd.v.v0.exptime = expiry;
    // Without --cas the field is 0, which makes the store unconditional. A given number is
    // converted back from the form in which the commands print it.
    cmd.v.v0.cas = args.has("cas") ? cas_from_number(cas) : 0;
    return send_keys(context, {key}, tvk_store, std::vector<tvk_store_cmd_t>{cmd}, Shape::kCas,
                     verb);
}

int run_set(Context &context) {
    return store(context, TVK_SET, "stored");
}
int run_add(Context &context) {
    return store(context, TVK_ADD, "added");
}
int run_replace(Context &context) {
    return store(context, TVK_REPLACE, "replaced");
}
int run_append(Context &context) {
    return store(context, TVK_APPEND, "appended");
}
int run_prepend(Context &context) {
    return store(context, TVK_PREPEND, "prepended");
}

int run_rm(Context &context) {
    const auto &keys = context.args.positional();
    uint64_t cas = 0;
    std::string error;
    if (!context.args.get_u64("cas", 0, UINT64_MAX, cas, error)) {
        return context.usage(error);
    }
    // A CAS identifies one state of one item, so a single number cannot be the condition for
    // several keys.
    if (context.args.has("cas") && keys.size() != 1) {
        return context.usage("--cas belongs to one key");
    }
    if (int rc = context.connect(); rc != kExitOk) {
        return rc;
    }
    tvk_t instance = context.session.instance();
    tvk_set_remove_callback(instance, on_remove);
    const auto cmds = per_key<tvk_remove_cmd_t>(keys, [&](tvk_remove_cmd_t &cmd) {
        cmd.v.v0.cas = context.args.has("cas") ? cas_from_number(cas) : 0;
    });
    return send_keys(context, keys, tvk_remove, cmds, Shape::kVerb, "removed");
}

int arithmetic(Context &context, bool decrement) {
    const Args &args = context.args;
    const auto &positional = args.positional();
    uint64_t amount = 1;
    // The library takes one signed delta for both directions, so the amount must fit the positive
    // half of int64_t: 9223372036854775807 is accepted and 9223372036854775808 is a usage error.
    // The limit also makes the negation for decr safe from overflow. An amount of 0 passes.
    if (positional.size() > 1 &&
        (!parse_u64(positional[1], amount) || amount > static_cast<uint64_t>(INT64_MAX))) {
        return context.usage("the amount is a whole number from 0 to " + std::to_string(INT64_MAX));
    }
    uint64_t initial = 0;
    uint32_t expiry = 0;
    std::string error;
    if (!args.get_u64("initial", 0, UINT64_MAX, initial, error) ||
        !args.get_u32("expiry", 0, expiry, error)) {
        return context.usage(error);
    }
    // An expiry without --initial would have no effect on an existing counter, so the combination
    // is refused.
    if (args.has("expiry") && !args.has("initial")) {
        return context.usage("--expiry applies to a counter that --initial creates");
    }
    if (int rc = context.connect(); rc != kExitOk) {
        return rc;
    }
    const std::string &key = positional[0];
    tvk_t instance = context.session.instance();
    tvk_set_arithmetic_callback(instance, on_arithmetic);
    // The commands point into the keys, which outlive them here.
    const std::vector<std::string> keys{key};
    const auto cmds = per_key<tvk_arithmetic_cmd_t>(keys, [&](tvk_arithmetic_cmd_t &cmd) {
        // The cast comes before the minus sign, so the negation is done on a signed number: "decr
        // stock 3" sends -3 and "incr stock 3" sends 3.
        cmd.v.v0.delta = decrement ? -static_cast<int64_t>(amount) : static_cast<int64_t>(amount);
        // Follows the presence of the option and not its value, so "--initial 0" does create a
        // missing counter, starting at 0.
        cmd.v.v0.create = args.has("initial") ? 1 : 0;
        cmd.v.v0.initial = initial;
        cmd.v.v0.exptime = expiry;
    });
    return send_keys(context, keys, tvk_arithmetic, cmds, Shape::kCounter, "");
}

int run_incr(Context &context) {
    return arithmetic(context, false);
}
int run_decr(Context &context) {
    return arithmetic(context, true);
}

int run_touch(Context &context) {
    const auto &keys = context.args.positional();
    uint32_t expiry = 0;
    std::string error;
    // Checked apart from the parsing, because get_u32 would quietly supply the default 0, and an
    // expiry of 0 means none: a forgotten option would make the keys permanent. An explicit
    // "--expiry 0" is accepted.
    if (!context.args.has("expiry")) {
        return context.usage("--expiry is required");
    }
    if (!context.args.get_u32("expiry", 0, expiry, error)) {
        return context.usage(error);
    }
    if (int rc = context.connect(); rc != kExitOk) {
        return rc;
    }
    tvk_t instance = context.session.instance();
    tvk_set_touch_callback(instance, on_touch);
    const auto cmds =
        per_key<tvk_touch_cmd_t>(keys, [&](tvk_touch_cmd_t &cmd) { cmd.v.v0.exptime = expiry; });
    return send_keys(context, keys, tvk_touch, cmds, Shape::kVerb, "touched");
}

int run_unlock(Context &context) {
    uint64_t cas = 0;
    std::string error;
    // Without this check the default 0 would be sent as the CAS. The number wanted is the one
    // shown in lock's output, which cas_from_number below turns back into the library's form.
    if (!context.args.has("cas")) {
        return context.usage("--cas is required: the CAS that lock printed");
    }
    if (!context.args.get_u64("cas", 0, UINT64_MAX, cas, error)) {
        return context.usage(error);
    }
    if (int rc = context.connect(); rc != kExitOk) {
        return rc;
    }
    const std::string &key = context.args.positional()[0];
    tvk_t instance = context.session.instance();
    tvk_set_unlock_callback(instance, on_unlock);
    const std::vector<std::string> keys{key};
    const auto cmds = per_key<tvk_unlock_cmd_t>(
        keys, [&](tvk_unlock_cmd_t &cmd) { cmd.v.v0.cas = cas_from_number(cas); });
    return send_keys(context, keys, tvk_unlock, cmds, Shape::kVerb, "unlocked");
}

// ---------------------------------------------------------------------------
// observe

struct Copy {
    // on_observe fills this struct by position, so the order of the fields here must match the
    // list given there.
    std::string key;
    uint64_t cas = 0;
    int status = 0;
    bool master = false;
    uint32_t ttp = 0;
    uint32_t ttr = 0;
};

// Collects the answers of one observe call. KeyCollector does not fit, since it expects one answer
// per key, while observe brings one per copy and their number is not known beforehand; done is
// therefore set by a closing callback and not by counting.
struct ObserveCollector {
    std::vector<Copy> copies;
    std::vector<std::pair<std::string, tvk_error_t>> failures;
    bool done = false;
};

void on_observe(tvk_t instance, const void *cookie, tvk_error_t error,
                const tvk_observe_resp_t *resp) {
    session_of(instance).note_progress();
    auto &collector = *static_cast<ObserveCollector *>(const_cast<void *>(cookie));
    // A callback without a key is the end of the whole call. An error that comes with it belongs
    // to no key and is filed under an empty name, which run_observe prints as "observe".
    if (resp == nullptr || resp->v.v0.key == nullptr) {
        if (error != TVK_SUCCESS) {
            collector.failures.emplace_back("", error);
        }
        collector.done = true;
        return;
    }
    const std::string key(bytes_view(resp->v.v0.key, resp->v.v0.nkey));
    // An error for one key is noted but does not set done, because answers for other copies and
    // keys may still follow.
    if (error != TVK_SUCCESS) {
        collector.failures.emplace_back(key, error);
        return;
    }
    collector.copies.push_back(Copy{key, resp->v.v0.cas, resp->v.v0.status,
                                    resp->v.v0.from_master != 0, resp->v.v0.ttp, resp->v.v0.ttr});
}

// Gives the words used in both the text and the JSON output. The observe help lists the same four,
// so a new status needs a change in both places.
const char *observe_status(int status) {
    switch (status) {
        case 0x00:
            return "not-persisted";
        case 0x01:
            return "persisted";
        case 0x80:
            return "not-found";
        case 0x81:
            return "deleted";
        default:
            return "unknown";
    }
}

int run_observe(Context &context) {
    const auto &keys = context.args.positional();
    if (int rc = context.connect(); rc != kExitOk) {
        return rc;
    }
    tvk_t instance = context.session.instance();
    tvk_set_observe_callback(instance, on_observe);
    const auto cmds = per_key<tvk_observe_cmd_t>(keys, [](tvk_observe_cmd_t &) {});
    const auto pointers = pointers_to(cmds);
    ObserveCollector collector;
    const tvk_error_t rc = tvk_observe(instance, &collector, pointers.size(), pointers.data());
    if (rc != TVK_SUCCESS) {
        return refused(context, keys, rc);
    }
    // Giving up here discards the copies collected so far: a partial list could be taken for the
    // full set of copies. The session's report explains the failure when there is one.
    if (!context.session.wait_for([&] { return collector.done; })) {
        return context.failed("observe", context.session.reported_error() != TVK_SUCCESS
                                             ? context.session.describe_report()
                                             : "not every node answered");
    }
    int code = kExitOk;
    // Failures set the exit code but do not stop the output; the copies that did arrive are
    // printed below. In JSON mode these failures are not part of the array.
    for (const auto &[key, error] : collector.failures) {
        code =
            context.failed(key.empty() ? "observe" : printable(key), tvk_strerror(instance, error));
    }
    // The copies come in the order their nodes answered; people read them
    // per key as asked, the master before its replicas.
    std::map<std::string, size_t> rank;
    // emplace leaves an existing entry alone, so a repeated key keeps its first place: for "b a b"
    // the ranks are b=0 and a=1.
    for (const auto &key : keys) {
        rank.emplace(key, rank.size());
    }
    const auto order = [&](const Copy &copy) {
        const auto it = rank.find(copy.key);
        // Pairs compare by rank first and then by the flag, where false sorts before true;
        // negating master thus puts it first. For keys "b a", a master of a gets (1, false), its
        // replica (1, true) and a master of b (0, false), so b's master leads. A key that was not
        // asked for gets the highest rank and goes last.
        return std::make_pair(it == rank.end() ? rank.size() : it->second, !copy.master);
    };
    // The sort is stable because the replicas of one key compare equal; they stay in the order in
    // which they answered.
    std::stable_sort(collector.copies.begin(), collector.copies.end(),
                     [&](const Copy &a, const Copy &b) { return order(a) < order(b); });
    if (context.common.json) {
        cJSON *list = cJSON_CreateArray();
        for (const auto &copy : collector.copies) {
            cJSON *item = cJSON_CreateObject();
            add_bytes(item, "key", copy.key);
            cJSON_AddStringToObject(item, "copy", copy.master ? "master" : "replica");
            cJSON_AddStringToObject(item, "status", observe_status(copy.status));
            add_u64(item, "cas", cas_to_number(copy.cas));
            cJSON_AddNumberToObject(item, "ttp", copy.ttp);
            cJSON_AddNumberToObject(item, "ttr", copy.ttr);
            cJSON_AddItemToArray(list, item);
        }
        print_json(list);
        return code;
    }
    for (const auto &copy : collector.copies) {
        std::printf("%s %s %s cas=%llu ttp=%u ttr=%u\n", printable(copy.key).c_str(),
                    copy.master ? "master" : "replica", observe_status(copy.status),
                    static_cast<unsigned long long>(cas_to_number(copy.cas)), copy.ttp, copy.ttr);
    }
    return code;
}

// Shared by get, lock and replica-get. Their handlers look the option up by this name, so a change
// here has to be made there too. The null in place of a value name marks an option that takes no
// value.
const OptionInfo kValueOnly{"value-only", nullptr,
                            "print only the value's bytes, nothing around them"};

// Builds the option list for the store commands; append and prepend pass false, in line with the
// check in store that refuses flags and expiry for them.
std::vector<OptionInfo> store_options(bool with_flags) {
    std::vector<OptionInfo> options = {
        {"file", "PATH", "read the value from PATH ('-': standard input)"}};
    if (with_flags) {
        options.push_back({"flags", "N", "item flags kept with the value (default 0)"});
        options.push_back({"expiry", "N", "expiry: seconds, or a Unix time (default 0: none)"});
    }
    options.push_back({"cas", "N", "store only if the item still has this CAS"});
    return options;
}

const char kValueDetails[] =
    "The value is the second argument, the contents of --file, or standard input\n"
    "when neither is given. Prints the key and the item's new CAS.\n";

}  // namespace

// Adds one entry per subcommand: name, arguments, summary, details, example, options, the least
// and greatest number of arguments, and the handler. Several handlers read positional()[0] without
// a check and so depend on the minimum of 1 given here.
void add_key_commands(std::vector<Command> &table) {
    table.push_back({"get",
                     "KEY...",
                     "Print the value, flags and CAS of one or more keys",
                     "Each key is printed as a line 'KEY flags=F cas=C size=N' followed by its\n"
                     "value. A missing key is reported on standard error and the exit code is 1.\n",
                     "tvk get user:1000 user:1001",
                     {kValueOnly},
                     1,
                     kAnyNumber,
                     run_get});
    // The maximum of 2 matches read_value, which looks at the second argument and no further; a
    // value with spaces has to be quoted, as in the example.
    table.push_back({"set", "KEY [VALUE]", "Store a value, whether the key exists or not",
                     kValueDetails, "tvk set greeting 'hello world' --expiry 3600",
                     store_options(true), 1, 2, run_set});
    table.push_back({"add", "KEY [VALUE]", "Store a value only if the key does not exist",
                     kValueDetails, "tvk add lock:job42 worker-7 --expiry 30", store_options(true),
                     1, 2, run_add});
    table.push_back({"replace", "KEY [VALUE]", "Store a value only if the key exists",
                     kValueDetails, "tvk replace greeting --file greeting.txt", store_options(true),
                     1, 2, run_replace});
    table.push_back({"append", "KEY [VALUE]", "Add bytes after an existing value", kValueDetails,
                     "tvk append log:today ' and more'", store_options(false), 1, 2, run_append});
    table.push_back({"prepend", "KEY [VALUE]", "Add bytes before an existing value", kValueDetails,
                     "echo -n 'first ' | tvk prepend log:today", store_options(false), 1, 2,
                     run_prepend});
    table.push_back({"rm",
                     "KEY...",
                     "Remove keys",
                     "",
                     "tvk rm greeting",
                     {{"cas", "N", "remove only if the item still has this CAS"}},
                     1,
                     kAnyNumber,
                     run_rm});
    // With the example, the first call creates the counter and prints 1, and a second call adds
    // the default amount and prints 2.
    table.push_back({"incr",
                     "KEY [AMOUNT]",
                     "Add AMOUNT (default 1) to a counter and print its value",
                     "Without --initial a missing counter is an error; with it the counter is\n"
                     "created with that value (the amount is not added the first time).\n",
                     "tvk incr visits --initial 1",
                     {{"initial", "N", "create a missing counter with this value"},
                      {"expiry", "N", "expiry of a counter that --initial creates"}},
                     1,
                     2,
                     run_incr});
    table.push_back({"decr",
                     "KEY [AMOUNT]",
                     "Subtract AMOUNT (default 1) from a counter and print its value",
                     "A counter does not go below 0. --initial creates a missing counter.\n",
                     "tvk decr stock:apples 3",
                     {{"initial", "N", "create a missing counter with this value"},
                      {"expiry", "N", "expiry of a counter that --initial creates"}},
                     1,
                     2,
                     run_decr});
    table.push_back({"touch",
                     "KEY...",
                     "Give keys a new expiry",
                     "",
                     "tvk touch session:42 --expiry 600",
                     {{"expiry", "N", "the new expiry: seconds, or a Unix time (required)"}},
                     1,
                     kAnyNumber,
                     run_touch});
    table.push_back(
        {"lock",
         "KEY...",
         "Get and lock keys; prints the CAS that unlocks them",
         "While locked, stores without the CAS fail. The lock ends with unlock, with\n"
         "a store that gives the CAS, or after the lock time.\n",
         "tvk lock account:7 --lock-time 15",
         {{"lock-time", "SECONDS", "how long the lock holds (default: the node's)"}, kValueOnly},
         1,
         kAnyNumber,
         run_lock});
    // Takes exactly one key, unlike lock, because each locked key has its own CAS and --cas holds
    // a single number.
    table.push_back({"unlock",
                     "KEY",
                     "Unlock a key locked by lock",
                     "",
                     "tvk unlock account:7 --cas 1608563412345",
                     {{"cas", "N", "the CAS that lock printed (required)"}},
                     1,
                     1,
                     run_unlock});
    table.push_back({"replica-get",
                     "KEY...",
                     "Read keys from their first replica",
                     "The next replica is asked when one fails. Buckets of memcached servers keep\n"
                     "no replicas.\n",
                     "tvk replica-get user:1000",
                     {kValueOnly},
                     1,
                     kAnyNumber,
                     run_replica_get});
    table.push_back({"observe",
                     "KEY...",
                     "Show where the copies of keys stand on their nodes",
                     "One line per copy: the key, master or replica, its status (persisted,\n"
                     "not-persisted, not-found, deleted), its CAS and the persistence and\n"
                     "replication times the node reports.\n",
                     "tvk observe user:1000",
                     {},
                     1,
                     kAnyNumber,
                     run_observe});
}

}  // namespace tvk_cli
