/*
 * Turns the callbacks of an instance into plain records that tests can search, and builds the
 * command structures they send. Each operation callback copies its response into a CallbackRecord
 * and hands it to the recorder found through the instance cookie, which checks it against the
 * expected cookies and appends it. RequestCall objects mark the request calls on the current
 * thread's stack, so that a callback arriving inside a call that must not wait is reported as a
 * test failure. A table-driven check of the store operations uses all of these together.
 */
#include "operation_recorder.h"

#include <gtest/gtest.h>

namespace tvk::test {

namespace {

// One entry per request call on this thread's stack, innermost last: whether
// that call may wait for its own callbacks.
thread_local std::vector<bool> request_calls;

// Valid only while the instance cookie is the recorder set by the OperationRecorder constructor;
// the cast cannot detect another type.
OperationRecorder *owner(tvk_t instance) {
    return static_cast<OperationRecorder *>(const_cast<void *>(tvk_get_cookie(instance)));
}

// Copies the bytes, so a record does not depend on the response's memory. Null becomes an empty
// text, and callers keep the difference between null and empty in a separate has_ flag.
std::string text(const void *bytes, std::size_t n) {
    return bytes != nullptr ? std::string(static_cast<const char *>(bytes), n) : std::string();
}

CallbackRecord base(const char *slot, const void *cookie, tvk_error_t error) {
    CallbackRecord call;
    call.slot = slot;
    call.cookie = cookie;
    call.error = error;
    return call;
}

// A template because each response has its own v0 type and only the field names are shared. A key
// of length zero with a non-null pointer still counts as present.
template <class V0>
void with_key(CallbackRecord &call, const V0 &v0) {
    call.has_key = v0.key != nullptr;
    call.key = text(v0.key, v0.nkey);
}

// The endpoint is read as a null-terminated string, unlike keys and values, which carry a length.
template <class V0>
void with_endpoint(CallbackRecord &call, const V0 &v0) {
    call.has_endpoint = v0.server_endpoint != nullptr;
    call.endpoint = call.has_endpoint ? v0.server_endpoint : "";
}

// Failed gets are recorded the same way as successful ones, so a test tells a miss by the error
// and an absent value by has_value.
void on_get(tvk_t instance, const void *cookie, tvk_error_t error, const tvk_get_resp_t *resp) {
    CallbackRecord call = base("get", cookie, error);
    with_key(call, resp->v.v0);
    call.has_value = resp->v.v0.bytes != nullptr;
    call.value = text(resp->v.v0.bytes, resp->v.v0.nbytes);
    call.flags = resp->v.v0.flags;
    call.cas = resp->v.v0.cas;
    call.datatype = resp->v.v0.datatype;
    owner(instance)->record(std::move(call));
}

// The operation is kept so that a test can check that the answer names the kind of store it asked
// for.
void on_store(tvk_t instance, const void *cookie, tvk_storage_t operation, tvk_error_t error,
              const tvk_store_resp_t *resp) {
    CallbackRecord call = base("store", cookie, error);
    with_key(call, resp->v.v0);
    call.cas = resp->v.v0.cas;
    call.operation = operation;
    owner(instance)->record(std::move(call));
}

void on_arithmetic(tvk_t instance, const void *cookie, tvk_error_t error,
                   const tvk_arithmetic_resp_t *resp) {
    CallbackRecord call = base("arithmetic", cookie, error);
    with_key(call, resp->v.v0);
    call.number = resp->v.v0.value;
    call.cas = resp->v.v0.cas;
    owner(instance)->record(std::move(call));
}

// The status is stored as an int, so a test comparing it with the library's enumeration has to
// convert one side.
void on_observe(tvk_t instance, const void *cookie, tvk_error_t error,
                const tvk_observe_resp_t *resp) {
    CallbackRecord call = base("observe", cookie, error);
    with_key(call, resp->v.v0);
    call.cas = resp->v.v0.cas;
    call.status = static_cast<int>(resp->v.v0.status);
    call.from_master = resp->v.v0.from_master;
    call.ttp = resp->v.v0.ttp;
    call.ttr = resp->v.v0.ttr;
    owner(instance)->record(std::move(call));
}

void on_remove(tvk_t instance, const void *cookie, tvk_error_t error,
               const tvk_remove_resp_t *resp) {
    CallbackRecord call = base("remove", cookie, error);
    with_key(call, resp->v.v0);
    call.cas = resp->v.v0.cas;
    owner(instance)->record(std::move(call));
}

// Carries both an endpoint and a key, since the same statistic can come from several servers. A
// response with a null key is still recorded, with has_key false.
void on_stat(tvk_t instance, const void *cookie, tvk_error_t error,
             const tvk_server_stat_resp_t *resp) {
    CallbackRecord call = base("stat", cookie, error);
    with_endpoint(call, resp->v.v0);
    with_key(call, resp->v.v0);
    call.has_value = resp->v.v0.bytes != nullptr;
    call.value = text(resp->v.v0.bytes, resp->v.v0.nbytes);
    owner(instance)->record(std::move(call));
}

// The version text goes into the value field; no key is involved, so keyed_calls_for() leaves
// these records out.
void on_version(tvk_t instance, const void *cookie, tvk_error_t error,
                const tvk_server_version_resp_t *resp) {
    CallbackRecord call = base("version", cookie, error);
    with_endpoint(call, resp->v.v0);
    call.has_value = resp->v.v0.vstring != nullptr;
    call.value = text(resp->v.v0.vstring, resp->v.v0.nvstring);
    owner(instance)->record(std::move(call));
}

void on_touch(tvk_t instance, const void *cookie, tvk_error_t error, const tvk_touch_resp_t *resp) {
    CallbackRecord call = base("touch", cookie, error);
    with_key(call, resp->v.v0);
    call.cas = resp->v.v0.cas;
    owner(instance)->record(std::move(call));
}

// Only the endpoint identifies the answer, so has_key keeps its default here.
void on_flush(tvk_t instance, const void *cookie, tvk_error_t error, const tvk_flush_resp_t *resp) {
    CallbackRecord call = base("flush", cookie, error);
    with_endpoint(call, resp->v.v0);
    owner(instance)->record(std::move(call));
}

void on_unlock(tvk_t instance, const void *cookie, tvk_error_t error,
               const tvk_unlock_resp_t *resp) {
    CallbackRecord call = base("unlock", cookie, error);
    with_key(call, resp->v.v0);
    owner(instance)->record(std::move(call));
}

void on_verbosity(tvk_t instance, const void *cookie, tvk_error_t error,
                  const tvk_verbosity_resp_t *resp) {
    CallbackRecord call = base("verbosity", cookie, error);
    with_endpoint(call, resp->v.v0);
    owner(instance)->record(std::move(call));
}

// Errors of the instance come without a request cookie, so they go to a list of their own and do
// not count towards the expected callbacks.
void on_error(tvk_t instance, tvk_error_t error, const char *detail) {
    owner(instance)->record_error(error, detail);
}

}  // namespace

// The mode is sampled once, before the request is made. An asynchronous call pushes false, and so
// does a synchronous one made from a callback during a wait; a synchronous call outside a wait
// pushes true.
RequestCall::RequestCall(tvk_t instance) {
    // A synchronous call waits unless it is made from inside a wait, where
    // waits do not nest.
    request_calls.push_back(tvk_behavior_get_syncmode(instance) != TVK_ASYNCHRONOUS &&
                            tvk_is_waiting(instance) == 0);
}

// Removes this object's own entry only if the objects on a thread end in reverse order of their
// creation, as local variables do. The list is per thread, so an object must also end on the
// thread that made it.
RequestCall::~RequestCall() {
    request_calls.pop_back();
}

// Only the innermost call counts. If a callback of a waiting call issues another request, the list
// is true, false, and a callback is a failure until the inner entry is popped. With an empty list,
// as in a plain tvk_wait, callbacks are accepted.
void expect_no_request_call_on_stack(const char *slot) {
    if (!request_calls.empty() && !request_calls.back()) {
        ADD_FAILURE() << "a " << slot << " callback inside the request call that queued it";
    }
}

// The recorder's address becomes the instance cookie, so it must stay in place while callbacks can
// run. A LiveClient uses the same cookie and some of the same callbacks, so one instance cannot
// serve both.
OperationRecorder::OperationRecorder(tvk_t instance) : instance_(instance) {
    tvk_set_cookie(instance, this);
    tvk_set_get_callback(instance, on_get);
    tvk_set_store_callback(instance, on_store);
    tvk_set_arithmetic_callback(instance, on_arithmetic);
    tvk_set_observe_callback(instance, on_observe);
    tvk_set_remove_callback(instance, on_remove);
    tvk_set_stat_callback(instance, on_stat);
    tvk_set_version_callback(instance, on_version);
    tvk_set_touch_callback(instance, on_touch);
    tvk_set_flush_callback(instance, on_flush);
    tvk_set_unlock_callback(instance, on_unlock);
    tvk_set_verbosity_callback(instance, on_verbosity);
    tvk_set_error_callback(instance, on_error);
}

// Returns copies in order of arrival, so the result stays usable while further callbacks extend
// the list.
std::vector<CallbackRecord> OperationRecorder::calls_for(const void *cookie) const {
    std::vector<CallbackRecord> result;
    for (const CallbackRecord &call : calls_) {
        if (call.cookie == cookie) {
            result.push_back(call);
        }
    }
    return result;
}

// For requests whose answers may include records without a key, such as statistics; the order of
// arrival is kept.
std::vector<CallbackRecord> OperationRecorder::keyed_calls_for(const void *cookie) const {
    std::vector<CallbackRecord> result;
    for (const CallbackRecord &call : calls_for(cookie)) {
        if (call.has_key) {
            result.push_back(call);
        }
    }
    return result;
}

// Looks only at what the error callback reported; the error of an operation is in its own record.
bool OperationRecorder::saw_error(tvk_error_t error) const {
    for (const auto &[code, detail] : errors_) {
        if (code == error) {
            return true;
        }
    }
    return false;
}

// An unknown cookie has to be reported here, because check_callbacks() walks the expected cookies
// only and would pass over it. The failure does not end the test, and the record is kept for
// inspection.
void OperationRecorder::record(CallbackRecord call) {
    expect_no_request_call_on_stack(call.slot.c_str());
    if (expected_.find(call.cookie) == expected_.end()) {
        ADD_FAILURE() << "a " << call.slot << " callback with a cookie nobody queued";
    }
    calls_.push_back(std::move(call));
}

void OperationRecorder::record_error(tvk_error_t error, const char *detail) {
    errors_.emplace_back(error, detail != nullptr ? detail : "");
}

// Requires the exact number, so a missing callback and a surplus one both fail. Records without a
// key count as well: two keyed answers and one without a key make 3.
void OperationRecorder::check_callbacks() const {
    for (const auto &[cookie, count] : expected_) {
        EXPECT_EQ(static_cast<int>(calls_for(cookie).size()), count)
            << "callbacks for cookie " << cookie;
    }
}

CallbackRecord RecordedInstance::fetch(std::string_view key) {
    return one(tvk_get, get_cmd(key));
}

// Runs every row through the same steps: seed the key if it should exist, apply the operation with
// the value "new", then read the key back. The keys have fixed names, so none of them may exist on
// the server beforehand, or the rows for missing keys would not hold.
void check_every_store_operation(OperationRecorder &recorder, std::uint32_t flags) {
    // Selects the CAS sent with the operation: 0 for kNone, the one from the seeding store for
    // kCurrent, and that same one after a further store has replaced it for kStale.
    enum class Cas { kNone, kCurrent, kStale };
    struct Case {
        const char *name;
        bool exists;  // the key holds "old" first
        tvk_storage_t operation;
        Cas cas;
        tvk_error_t error;
        const char *after;  // the value a get finds afterwards; null: a miss
    };
    // Rows that send a CAS need exists to be true, because the CAS is taken from the seeding
    // store. An unsuccessful row expects the old value or a miss afterwards, so a refused
    // operation that still changed data is caught.
    const Case cases[] = {
        {"set new", false, TVK_SET, Cas::kNone, TVK_SUCCESS, "new"},
        {"set existing", true, TVK_SET, Cas::kNone, TVK_SUCCESS, "new"},
        {"add new", false, TVK_ADD, Cas::kNone, TVK_SUCCESS, "new"},
        // A node answers an add of an existing key with KEY_EEXISTS.
        {"add existing", true, TVK_ADD, Cas::kNone, TVK_KEY_EXISTS, "old"},
        {"replace missing", false, TVK_REPLACE, Cas::kNone, TVK_NO_SUCH_KEY, nullptr},
        {"replace existing", true, TVK_REPLACE, Cas::kNone, TVK_SUCCESS, "new"},
        {"append existing", true, TVK_APPEND, Cas::kNone, TVK_SUCCESS, "oldnew"},
        {"prepend existing", true, TVK_PREPEND, Cas::kNone, TVK_SUCCESS, "newold"},
        {"append missing", false, TVK_APPEND, Cas::kNone, TVK_NOT_STORED, nullptr},
        {"prepend missing", false, TVK_PREPEND, Cas::kNone, TVK_NOT_STORED, nullptr},
        {"set with the current cas", true, TVK_SET, Cas::kCurrent, TVK_SUCCESS, "new"},
        {"set with a stale cas", true, TVK_SET, Cas::kStale, TVK_KEY_EXISTS, "old"},
        {"replace with a stale cas", true, TVK_REPLACE, Cas::kStale, TVK_KEY_EXISTS, "old"},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A key of its own for each row, store-0 to store-12, keeps one row's result from becoming
        // the next row's starting state.
        const std::string key = "store-" + std::to_string(n++);
        std::uint64_t cas = 0;
        if (c.exists) {
            const CallbackRecord first = recorder.one(tvk_store, store_cmd(TVK_SET, key, "old"));
            EXPECT_EQ(first.error, TVK_SUCCESS);
            cas = first.cas;
            // Confirms that the CAS returned by the store is the one the node holds, before a row
            // relies on it.
            EXPECT_EQ(recorder.one(tvk_get, get_cmd(key)).cas, cas);
            // Storing the same text again changes the CAS but not the value. If the first store
            // gave 7 and this one 8, the operation sends 7, must fail with TVK_KEY_EXISTS, and the
            // get must still find "old".
            if (c.cas == Cas::kStale) {
                // A new CAS; the one we hold is stale.
                EXPECT_EQ(recorder.one(tvk_store, store_cmd(TVK_SET, key, "old")).error,
                          TVK_SUCCESS);
            }
        }
        // The seeding CAS is held for every existing key, so a kNone row has to send 0 explicitly
        // to stay unconditional.
        const CallbackRecord stored = recorder.one(
            tvk_store, store_cmd(c.operation, key, "new", flags, c.cas == Cas::kNone ? 0 : cas));
        EXPECT_EQ(stored.error, c.error);
        EXPECT_EQ(stored.operation, c.operation);
        EXPECT_EQ(stored.key, key);
        if (c.error == TVK_SUCCESS) {
            EXPECT_NE(stored.cas, 0u);
        }
        // A separate get checks the effect on the node independently of the status that the store
        // callback reported.
        const CallbackRecord found = recorder.one(tvk_get, get_cmd(key));
        if (c.after == nullptr) {
            EXPECT_EQ(found.error, TVK_NO_SUCH_KEY);
        } else {
            EXPECT_EQ(found.error, TVK_SUCCESS);
            EXPECT_EQ(found.value, c.after);
            // Compared only after a success, since a refused operation leaves the CAS of an
            // earlier store in place.
            if (c.error == TVK_SUCCESS) {
                EXPECT_EQ(found.cas, stored.cas);
            }
        }
    }
}

// The command borrows the texts of key and hashkey, so both must live until the request call has
// returned. A default-constructed hashkey view gives a null pointer and length 0.
tvk_get_cmd_t get_cmd(std::string_view key, std::uint32_t exptime, bool lock,
                      std::string_view hashkey) {
    tvk_get_cmd_t cmd{};
    cmd.v.v0.key = key.data();
    cmd.v.v0.nkey = key.size();
    cmd.v.v0.exptime = exptime;
    cmd.v.v0.lock = lock ? 1 : 0;
    cmd.v.v0.hashkey = hashkey.data();
    cmd.v.v0.nhashkey = hashkey.size();
    return cmd;
}

tvk_get_replica_cmd_t replica_cmd(std::string_view key) {
    tvk_get_replica_cmd_t cmd{};
    cmd.v.v0.key = key.data();
    cmd.v.v0.nkey = key.size();
    return cmd;
}

tvk_unlock_cmd_t unlock_cmd(std::string_view key, std::uint64_t cas) {
    tvk_unlock_cmd_t cmd{};
    cmd.v.v0.key = key.data();
    cmd.v.v0.nkey = key.size();
    cmd.v.v0.cas = cas;
    return cmd;
}

tvk_touch_cmd_t touch_cmd(std::string_view key, std::uint32_t exptime) {
    tvk_touch_cmd_t cmd{};
    cmd.v.v0.key = key.data();
    cmd.v.v0.nkey = key.size();
    cmd.v.v0.exptime = exptime;
    return cmd;
}

// The value travels with its length, so it may hold zero bytes or be empty. Like the key it is
// borrowed, not copied.
tvk_store_cmd_t store_cmd(tvk_storage_t operation, std::string_view key, std::string_view value,
                          std::uint32_t flags, std::uint64_t cas, std::uint32_t exptime) {
    tvk_store_cmd_t cmd{};
    cmd.v.v0.key = key.data();
    cmd.v.v0.nkey = key.size();
    cmd.v.v0.bytes = value.data();
    cmd.v.v0.nbytes = value.size();
    cmd.v.v0.flags = flags;
    cmd.v.v0.cas = cas;
    cmd.v.v0.exptime = exptime;
    cmd.v.v0.operation = operation;
    return cmd;
}

// The delta is signed, so one builder covers counting up and down. The initial value is filled in
// even when create is false.
tvk_arithmetic_cmd_t arithmetic_cmd(std::string_view key, std::int64_t delta, std::uint64_t initial,
                                    bool create, std::uint32_t exptime) {
    tvk_arithmetic_cmd_t cmd{};
    cmd.v.v0.key = key.data();
    cmd.v.v0.nkey = key.size();
    cmd.v.v0.delta = delta;
    cmd.v.v0.initial = initial;
    cmd.v.v0.create = create ? 1 : 0;
    cmd.v.v0.exptime = exptime;
    return cmd;
}

tvk_remove_cmd_t remove_cmd(std::string_view key, std::uint64_t cas) {
    tvk_remove_cmd_t cmd{};
    cmd.v.v0.key = key.data();
    cmd.v.v0.nkey = key.size();
    cmd.v.v0.cas = cas;
    return cmd;
}

tvk_observe_cmd_t observe_cmd(std::string_view key) {
    tvk_observe_cmd_t cmd{};
    cmd.v.v0.key = key.data();
    cmd.v.v0.nkey = key.size();
    return cmd;
}

// An empty view can still have a non-null pointer, as one made from "" does; mapping it to null
// gives "no group" a single form.
tvk_server_stats_cmd_t stats_cmd(std::string_view group) {
    tvk_server_stats_cmd_t cmd{};
    cmd.v.v0.name = group.empty() ? nullptr : group.data();
    cmd.v.v0.nname = group.size();
    return cmd;
}

// The server name is passed on as a borrowed pointer, null included, so it must outlive the
// request call.
tvk_verbosity_cmd_t verbosity_cmd(tvk_verbosity_level_t level, const char *server) {
    tvk_verbosity_cmd_t cmd{};
    cmd.v.v0.server = server;
    cmd.v.v0.level = level;
    return cmd;
}

}  // namespace tvk::test
