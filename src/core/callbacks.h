// The instance's callback table. One list names the slots; the table, its
// setters, its defaults and the synchronous-mode wrappers are all generated
// from it, so a new slot cannot be added without them.
#pragma once

#include <tarvik/callbacks.h>

// X(slot, callback type, wrapped): one line per slot, in table order.
// `wrapped` says whether synchronous mode records the slot's error argument;
// the configuration callback reports no command's outcome and stays the
// application's own during a synchronous wait.
#define TVK_CALLBACK_SLOTS(X)                           \
    X(get, tvk_get_callback, true)                      \
    X(store, tvk_store_callback, true)                  \
    X(arithmetic, tvk_arithmetic_callback, true)        \
    X(observe, tvk_observe_callback, true)              \
    X(remove, tvk_remove_callback, true)                \
    X(stat, tvk_stat_callback, true)                    \
    X(version, tvk_version_callback, true)              \
    X(touch, tvk_touch_callback, true)                  \
    X(flush, tvk_flush_callback, true)                  \
    X(error, tvk_error_callback, true)                  \
    X(http_complete, tvk_http_complete_callback, true)  \
    X(http_data, tvk_http_data_callback, true)          \
    X(unlock, tvk_unlock_callback, true)                \
    X(configuration, tvk_configuration_callback, false) \
    X(verbosity, tvk_verbosity_callback, true)

// The table itself (the instance's `callbacks`). Every slot always holds a
// callable function: the library calls them without checking for null.
struct tvk_callbacks_t {
#define TVK_CALLBACK_FIELD_(slot, type, wrapped) type slot;
    TVK_CALLBACK_SLOTS(TVK_CALLBACK_FIELD_)
#undef TVK_CALLBACK_FIELD_
};

// Puts the defaults into every slot: functions that do nothing, except the
// error slot, whose default stops a running wait (tvk_breakout).
void tvk_install_default_callbacks(tvk_callbacks_t *table) noexcept;
