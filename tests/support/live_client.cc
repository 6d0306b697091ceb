/*
 * Drives a library instance against a live server and keeps what its callbacks deliver. The
 * instance cookie leads the C callbacks back to the LiveClient, while the cookie of a single-key
 * request points at the KeyTally that its answers update. After requests are issued, run_until
 * turns the event loop until a condition such as all_answered() holds. Call create() or adopt()
 * before issuing requests or running the loop, and leave the client where it is, because the
 * instance holds its address.
 */
#include "live_client.h"

#include "operation_recorder.h"

namespace tvk::test {

namespace {

LiveClient *owner(tvk_t instance) {
    return static_cast<LiveClient *>(const_cast<void *>(tvk_get_cookie(instance)));
}

KeyTally *tally(const void *cookie) {
    return static_cast<KeyTally *>(const_cast<void *>(cookie));
}

const char *absent_if_empty(const std::string &text) {
    return text.empty() ? nullptr : text.c_str();
}

// The condition of run_until, checked by a periodic timer.
struct Watch {
    // Points at the function passed to run_until. The watch itself lives for one turn of the loop
    // there, so no timer may keep its address longer.
    const std::function<bool()> *done;
    std::chrono::steady_clock::time_point deadline;
    // Null once check_watch has destroyed the timer, which tells run_until not to destroy it a
    // second time.
    tvk_timer_t timer;
};

// Reaching the deadline ends the wait just as the condition does; run_until evaluates the
// condition again afterwards to tell the two apart.
void check_watch(tvk_timer_t timer, tvk_t instance, const void *cookie) {
    auto *watch = static_cast<Watch *>(const_cast<void *>(cookie));
    if ((*watch->done)() || std::chrono::steady_clock::now() >= watch->deadline) {
        tvk_timer_destroy(instance, timer);
        watch->timer = nullptr;
        tvk_breakout(instance);
    }
}

}  // namespace

LiveClient::~LiveClient() {
    if (instance_ != nullptr) {
        tvk_destroy(instance_);
    }
}

// When tvk_create fails, its code is returned and neither the settings nor the callbacks are
// applied.
tvk_error_t LiveClient::create(const LiveClientOptions &options) {
    tvk_create_options_t create{};
    create.version = 1;
    create.v.v1.host = absent_if_empty(options.hosts);
    create.v.v1.user = absent_if_empty(options.user);
    create.v.v1.password = absent_if_empty(options.password);
    create.v.v1.bucket = absent_if_empty(options.bucket);
    create.v.v1.type = options.type;
    create.v.v1.io = options.loop == nullptr ? nullptr : options.loop->table();
    loop_ = options.loop;
    const tvk_error_t rc = tvk_create(&instance_, &create);
    if (rc != TVK_SUCCESS) {
        return rc;
    }
    if (options.timeout != 0) {
        tvk_set_timeout(instance_, options.timeout);
    }
    tvk_behavior_set_syncmode(instance_, options.syncmode);
    install_callbacks();
    return TVK_SUCCESS;
}

// The client owns the instance from here on and destroys it in its destructor. Adopt into a client
// that holds none, since the pointer is simply replaced.
void LiveClient::adopt(tvk_t instance, TestLoop *loop) {
    instance_ = instance;
    loop_ = loop;
    install_callbacks();
}

void LiveClient::install_callbacks() {
    tvk_set_cookie(instance_, this);
    tvk_set_configuration_callback(instance_, [](tvk_t instance, tvk_configuration_t config) {
        owner(instance)->configs.push_back(config);
    });
    tvk_set_error_callback(instance_, [](tvk_t instance, tvk_error_t error, const char *info) {
        owner(instance)->errors.emplace_back(error, info == nullptr ? "" : info);
    });
    tvk_set_get_callback(instance_, [](tvk_t instance, const void *cookie, tvk_error_t error,
                                       const tvk_get_resp_t *resp) {
        expect_no_request_call_on_stack("get");
        LiveClient *self = owner(instance);
        KeyTally *t = tally(cookie);
        // The batch cookie is the address of a plain char, not of a KeyTally, so the pointer cast
        // above must be replaced before it is used.
        if (cookie == self->batch_cookie()) {
            t = &self->gets[std::string(static_cast<const char *>(resp->v.v0.key),
                                        resp->v.v0.nkey)];
        }
        ++t->calls;
        t->error = error;
        // Null bytes become an empty text of length zero, which clears the value left by an
        // earlier answer for the same key.
        t->value.assign(
            resp->v.v0.bytes == nullptr ? "" : static_cast<const char *>(resp->v.v0.bytes),
            resp->v.v0.bytes == nullptr ? 0 : resp->v.v0.nbytes);
    });
    tvk_set_store_callback(instance_, [](tvk_t, const void *cookie, tvk_storage_t,
                                         tvk_error_t error, const tvk_store_resp_t *) {
        expect_no_request_call_on_stack("store");
        KeyTally *t = tally(cookie);
        ++t->calls;
        t->error = error;
    });
}

// The tally doubles as the request cookie. std::map keeps its elements in place when others are
// added, so the address stays good until forget_commands().
tvk_error_t LiveClient::store(const std::string &key, const std::string &value) {
    KeyTally &t = stores[key];
    const tvk_store_cmd_t command = store_cmd(TVK_SET, key, value);
    const tvk_store_cmd_t *commands[] = {&command};
    // Counted before the call, because a synchronous instance may run the callback inside
    // tvk_store; a refused call takes the count back.
    ++t.issued;
    const RequestCall call(instance_);
    const tvk_error_t rc = tvk_store(instance_, &t, 1, commands);
    if (rc != TVK_SUCCESS) {
        --t.issued;
    }
    return rc;
}

tvk_error_t LiveClient::fetch(const std::string &key) {
    KeyTally &t = gets[key];
    const tvk_get_cmd_t command = get_cmd(key);
    const tvk_get_cmd_t *commands[] = {&command};
    ++t.issued;
    const RequestCall call(instance_);
    const tvk_error_t rc = tvk_get(instance_, &t, 1, commands);
    if (rc != TVK_SUCCESS) {
        --t.issued;
    }
    return rc;
}

// Counts each occurrence of a key: for the keys a, a, b the tally of a gains 2 issued and that of
// b gains 1, and a refused call undoes the same amounts.
tvk_error_t LiveClient::fetch_many(const std::vector<std::string> &keys) {
    // The call takes one cookie for all its commands, so every key of the
    // batch reports to one tally per call, and the key in the answer says
    // which one it is.
    std::vector<tvk_get_cmd_t> commands(keys.size());
    // These point into commands, which was sized up front and does not grow, so they stay valid
    // for the call.
    std::vector<const tvk_get_cmd_t *> pointers;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        commands[i] = get_cmd(keys[i]);
        pointers.push_back(&commands[i]);
        ++gets[keys[i]].issued;
    }
    const RequestCall call(instance_);
    const tvk_error_t rc = tvk_get(instance_, &batch_, pointers.size(), pointers.data());
    if (rc != TVK_SUCCESS) {
        for (const std::string &key : keys) {
            --gets[key].issued;
        }
    }
    return rc;
}

bool LiveClient::run_until(const std::function<bool()> &done, std::chrono::milliseconds limit) {
    if (loop_ != nullptr && loop_->drive() == Drive::kAppLoop) {
        return loop_->run_app_loop(done, limit);
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Each turn installs a new timer, because tvk_wait can return before the condition holds or
    // the limit has passed. A condition that holds at the start skips the loop.
    while (!done() && std::chrono::steady_clock::now() < deadline) {
        Watch watch{&done, deadline, nullptr};
        watch.timer = tvk_timer_create(instance_, &watch, 5000, 1, check_watch, nullptr);
        if (watch.timer == nullptr) {
            return false;
        }
        // The wait may also end on its own (nothing left to watch); the
        // timer must then not outlive the watch it points to.
        tvk_wait(instance_);
        if (watch.timer != nullptr) {
            tvk_timer_destroy(instance_, watch.timer);
        }
    }
    return done();
}

void LiveClient::run_for(std::chrono::milliseconds period) {
    run_until([] { return false; }, period);
}

// Compares key by key, so extra callbacks for one key cannot hide a missing one for another. With
// no tallies the answer is true.
bool LiveClient::all_answered() const {
    for (const auto *tallies : {&gets, &stores}) {
        for (const auto &[key, t] : *tallies) {
            if (t.calls < t.issued) {
                return false;
            }
        }
    }
    return true;
}

// Destroys the tallies whose addresses serve as request cookies, so call it only when no callback
// is outstanding.
void LiveClient::forget_commands() {
    gets.clear();
    stores.clear();
}

std::vector<std::string> numbered_keys(const std::string &prefix, int count) {
    std::vector<std::string> keys;
    for (int i = 0; i < count; ++i) {
        keys.push_back(prefix + std::to_string(i));
    }
    return keys;
}

}  // namespace tvk::test
