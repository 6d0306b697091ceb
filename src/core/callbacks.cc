#include "core/callbacks.h"

#include "core/instance.h"

namespace {

// The default of every slot but the error slot: the application asked for
// nothing, so nothing happens.
template <class... Args>
void ignore_callback(Args...) noexcept {}

// Without an error callback of its own, an application would otherwise wait
// on after a failure that no command callback will ever report.
void default_error_callback(tvk_t instance, tvk_error_t, const char *) noexcept {
    tvk_breakout(instance);
}

}  // namespace

void tvk_install_default_callbacks(tvk_callbacks_t *table) noexcept {
#define TVK_CALLBACK_DEFAULT_(slot, type, wrapped) table->slot = ignore_callback;
    TVK_CALLBACK_SLOTS(TVK_CALLBACK_DEFAULT_)
#undef TVK_CALLBACK_DEFAULT_
    table->error = default_error_callback;
}

// tvk_set_<slot>_callback: installs `cb` unless it is null and returns what
// the slot held before.
#define TVK_CALLBACK_SETTER_(slot, type, wrapped)                                         \
    extern "C" TVK_API type tvk_set_##slot##_callback(tvk_t instance, type cb) noexcept { \
        if (!tvk_instance_usable(instance)) {                                             \
            return nullptr;                                                               \
        }                                                                                 \
        const type previous = instance->callbacks.slot;                                   \
        if (cb != nullptr) {                                                              \
            instance->callbacks.slot = cb;                                                \
        }                                                                                 \
        return previous;                                                                  \
    }
TVK_CALLBACK_SLOTS(TVK_CALLBACK_SETTER_)
#undef TVK_CALLBACK_SETTER_
