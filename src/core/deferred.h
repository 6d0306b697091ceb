// Work that a call of the application finds but must not carry out inside
// that call: a command's ending known at once (a node without an address, a
// connect refused on the spot) would otherwise reach its callback before the
// call that queued it has returned. Such work waits in a queue on the
// instance and is carried out when the event loop next runs, through a timer
// of zero delay on the I/O table, so an application that runs its own loop
// gets it from that loop as well.
#pragma once

#include <cstdint>

#include <tarvik/error.h>
#include <tarvik/types.h>

// One piece of put-off work, kept inside the record it concerns (so queuing
// it never allocates and cannot fail). `deliver(owner)` carries it out. A
// zero-filled entry is not queued.
struct tvk_deferred_t {
    void (*deliver)(void *owner) noexcept;
    void *owner;
    // The next entry of the instance's queue.
    tvk_deferred_t *next;
    // The delivery round the entry waits for (see tvk_defer).
    std::uint64_t round;
    bool queued;
};

// Makes the instance's delivery timer: TVK_CLIENT_OUT_OF_MEMORY when the I/O
// table cannot make one. Called once, at creation.
tvk_error_t tvk_deferred_init(tvk_t instance) noexcept;

// Destroys the delivery timer; whatever is still queued is dropped unrun
// (the records owning the entries go with the instance).
void tvk_deferred_release(tvk_t instance) noexcept;

// Queues `entry` behind every entry already queued and arms the delivery
// timer; an entry already queued keeps its place. Entries queued while a
// delivery runs wait for the next one, so a callback that queues again what
// failed cannot keep one pass of the loop busy.
void tvk_defer(tvk_t instance, tvk_deferred_t *entry) noexcept;

// Takes `entry` out of the queue, unrun; nothing happens when it is not
// queued. Its owner calls this before it goes away or settles the matter
// itself.
void tvk_cancel_deferred(tvk_t instance, tvk_deferred_t *entry) noexcept;

inline bool tvk_is_deferred(const tvk_deferred_t &entry) noexcept {
    return entry.queued;
}
