// Private state of the select-based I/O plug-in (the table's `cookie`),
// visible to its tests.
#pragma once

#include <cstdint>

#include <tarvik/io.h>

#include "plugins/io/win32/socket_layer.h"

// The sets start with room for this many sockets and double when full, and
// always hold one slot per event record, so that every watched socket is
// entered in every pass: a fixed capacity would leave the same sockets out of
// every pass, and their connections would never progress. Doubling keeps the
// cost of the growth O(1) per event made.
constexpr unsigned int SELECT_SET_CAPACITY = 64;

// Both record lists are doubly linked through the records themselves
// (plugins/io/common/record_list.h).

struct select_event_t {
    tvk_socket_t sock;
    short flags;  // TVK_READ_EVENT / TVK_WRITE_EVENT; 0 = watching nothing
    void *cb_data;
    tvk_event_handler_t handler;
    select_event_t *next;
    select_event_t *prev;
};

struct select_timer_t {
    int active;            // 1 while armed
    int fired;             // 1 once the handler ran for the current expiry
    std::uint64_t expiry;  // absolute, on the gethrtime() clock
    void *cb_data;
    tvk_event_handler_t handler;
    select_timer_t *next;
    select_timer_t *prev;
};

struct select_loop_state_t {
    select_event_t *events;  // every event record, newest first
    // Every timer record, newest first. A pass looks at each one to find the
    // next expiry and to fire the due ones, as it looks at each event.
    select_timer_t *timers;
    tvk::socket_layer::socket_set_t readfds;
    tvk::socket_layer::socket_set_t writefds;
    tvk::socket_layer::socket_set_t exceptfds;  // always empty
    int running;           // 1 while run_event_loop runs, until stop_event_loop
    unsigned int nevents;  // records in `events`; the sets have room for all
    tvk::socket_layer::select_scratch_t scratch;  // poll entries for both sets
    // The record that the pass in progress visits next. Destroying that record
    // moves the cursor on first, so a handler may destroy any record, the next
    // one and its own included, without the pass reading freed memory.
    select_event_t *next_event;
    select_timer_t *next_timer;
    unsigned long passes;  // passes that reached select(), for diagnostics
};
