#include "core/sync.h"

#include <type_traits>

#include "core/callbacks.h"
#include "core/instance.h"
#include "core/wait.h"

namespace {

// One per synchronous operation in progress, living on the stack of
// tvk_sync_return. While it is installed the instance cookie points to it and
// every wrapped slot holds a wrapper; it keeps what the application had.
struct tvk_sync_record_t {
    const void *cookie;
    tvk_callbacks_t callbacks;
    tvk_error_t retcode;
};

void install_wrappers(tvk_callbacks_t *table) noexcept;

void install_record(tvk_t instance, tvk_sync_record_t *record, tvk_error_t retcode) noexcept {
    record->callbacks = instance->callbacks;
    install_wrappers(&instance->callbacks);
    record->cookie = instance->cookie;
    record->retcode = retcode;
    instance->cookie = record;
}

// Puts the application's cookie and callbacks back and returns the record
// that held them. There is no separate stack: an outer record, if any, is the
// cookie that comes back.
tvk_sync_record_t *remove_record(tvk_t instance) noexcept {
    auto *record = static_cast<tvk_sync_record_t *>(const_cast<void *>(instance->cookie));
    instance->cookie = record->cookie;
    instance->callbacks = record->callbacks;
    return record;
}

// The argument of type T among a callback's arguments; every wrapped slot has
// exactly one instance and one error argument, wherever they stand.
template <class T, class First, class... Rest>
T argument_of_type(First first, Rest... rest) noexcept {
    if constexpr (std::is_same_v<First, T>) {
        return first;
    } else {
        return argument_of_type<T>(rest...);
    }
}

template <auto Slot, class Callback>
struct SyncWrapper;

// The wrapper of one slot: the application's callback runs with its own
// cookie and callbacks in place, so whatever it changes there survives; then
// the record goes back with the callback's error as the operation's result.
template <auto Slot, class... Args>
struct SyncWrapper<Slot, void (*)(Args...)> {
    static_assert((std::is_same_v<Args, tvk_t> + ...) == 1, "one instance argument");
    static_assert((std::is_same_v<Args, tvk_error_t> + ...) == 1, "one error argument");

    static void call(Args... args) noexcept {
        const tvk_t instance = argument_of_type<tvk_t>(args...);
        tvk_sync_record_t *record = remove_record(instance);
        (instance->callbacks.*Slot)(args...);
        install_record(instance, record, argument_of_type<tvk_error_t>(args...));
        tvk_stop_if_idle(instance);
    }
};

template <bool Wrapped, auto Slot>
void wrap_slot(tvk_callbacks_t *table) noexcept {
    if constexpr (Wrapped) {
        using Callback = std::remove_reference_t<decltype(table->*Slot)>;
        table->*Slot = SyncWrapper<Slot, Callback>::call;
    }
}

void install_wrappers(tvk_callbacks_t *table) noexcept {
#define TVK_SYNC_WRAP_(slot, type, wrapped) wrap_slot<wrapped, &tvk_callbacks_t::slot>(table);
    TVK_CALLBACK_SLOTS(TVK_SYNC_WRAP_)
#undef TVK_SYNC_WRAP_
}

}  // namespace

tvk_error_t tvk_sync_return(tvk_t instance, tvk_error_t rc) noexcept {
    if (instance == nullptr || instance->syncmode == 0 || rc != TVK_SUCCESS) {
        return rc;
    }
    tvk_sync_record_t record;
    // A callback may destroy the instance during the wait; the record still
    // has to come out of it first.
    tvk_enter_frame(instance);
    install_record(instance, &record, TVK_SUCCESS);
    tvk_wait(instance);
    const tvk_error_t retcode = remove_record(instance)->retcode;
    tvk_leave_frame(instance);
    return retcode;
}
