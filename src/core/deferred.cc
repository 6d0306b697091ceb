#include "core/deferred.h"

#include <tarvik/io.h>

#include "core/instance.h"

namespace {

// The delivery timer's handler. The entries run in the order they were
// queued; each leaves the queue before it runs, so it may queue itself
// again. A callback may destroy the instance meanwhile: the frame keeps the
// records until the round is over, and the rest of the round then reaches
// nobody (the callbacks are the defaults by then).
void deliver_round(tvk_socket_t, short, void *data) noexcept {
    auto *instance = static_cast<tvk_t>(data);
    const tvk_frame_t frame(instance);
    tvk_io_opt_t *io = instance->io;
    io->delete_timer(io, instance->deferred_timer);
    const std::uint64_t round = instance->deferred_round++;
    while (instance->deferred_head != nullptr && instance->deferred_head->round <= round) {
        tvk_deferred_t *entry = instance->deferred_head;
        instance->deferred_head = entry->next;
        if (instance->deferred_head == nullptr) {
            instance->deferred_tail = nullptr;
        }
        entry->next = nullptr;
        entry->queued = false;
        entry->deliver(entry->owner);
    }
}

}  // namespace

tvk_error_t tvk_deferred_init(tvk_t instance) noexcept {
    instance->deferred_timer = instance->io->create_timer(instance->io);
    return instance->deferred_timer != nullptr ? TVK_SUCCESS : TVK_CLIENT_OUT_OF_MEMORY;
}

void tvk_deferred_release(tvk_t instance) noexcept {
    if (instance->deferred_timer != nullptr) {
        instance->io->delete_timer(instance->io, instance->deferred_timer);
        instance->io->destroy_timer(instance->io, instance->deferred_timer);
        instance->deferred_timer = nullptr;
    }
    instance->deferred_head = nullptr;
    instance->deferred_tail = nullptr;
}

void tvk_defer(tvk_t instance, tvk_deferred_t *entry) noexcept {
    if (entry->queued) {
        return;
    }
    entry->queued = true;
    entry->next = nullptr;
    entry->round = instance->deferred_round;
    if (instance->deferred_tail != nullptr) {
        instance->deferred_tail->next = entry;
    } else {
        instance->deferred_head = entry;
    }
    instance->deferred_tail = entry;
    tvk_io_opt_t *io = instance->io;
    io->update_timer(io, instance->deferred_timer, 0, instance, deliver_round);
}

void tvk_cancel_deferred(tvk_t instance, tvk_deferred_t *entry) noexcept {
    if (!entry->queued) {
        return;
    }
    tvk_deferred_t *previous = nullptr;
    for (tvk_deferred_t *at = instance->deferred_head; at != nullptr; at = at->next) {
        if (at == entry) {
            (previous != nullptr ? previous->next : instance->deferred_head) = at->next;
            if (instance->deferred_tail == at) {
                instance->deferred_tail = previous;
            }
            break;
        }
        previous = at;
    }
    entry->next = nullptr;
    entry->queued = false;
}
