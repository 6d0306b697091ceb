// Name lookups off the event-loop thread. A lookup can take seconds (a slow
// or unreachable DNS server), and a map install starts one for every new
// node: run on the loop thread, every callback of the instance would wait
// for them. Each runs on a short-lived thread of its own instead; the loop
// thread takes the result (and joins the thread) when it wants to connect
// and the lookup is done, and keeps waiting (through the loop) otherwise. A
// lookup given up while it runs leaves its thread detached, to end on its
// own.
#pragma once

#include <cstdint>

struct addrinfo;

namespace tvk {

// How often a record that waits for a lookup asks, through the loop,
// whether it is done.
constexpr std::uint32_t kLookupPollUsec = 1000;

// One lookup under way, shared by the record that asked for it and the
// thread that runs it; whichever lets go last releases it.
struct lookup_t;

// The function that looks names up, with getaddrinfo's contract: getaddrinfo
// itself unless a test put another in place.
using lookup_function_t = int (*)(const char *host, const char *port, const struct addrinfo *hints,
                                  struct addrinfo **result);
lookup_function_t lookup_function() noexcept;
// Test hook: replaces the function (null restores getaddrinfo). Set it while
// no lookup is under way.
void set_lookup_function(lookup_function_t function) noexcept;

// Test hook: with `on`, lookup_start starts no thread, so every lookup runs
// on the caller's thread as where no thread can be had: for harnesses that
// replay a run and need it to take the same path each time.
void set_inline_lookups(bool on) noexcept;

// Starts looking up `host` and `port` with `hints` on a resolver thread.
// Null when that cannot be done (no memory, no thread): the caller then looks
// up on its own thread.
lookup_t *lookup_start(const char *host, const char *port, const struct addrinfo &hints) noexcept;

// When the lookup is done: hands its result (null when the name did not
// resolve) to the caller, who frees it with freeaddrinfo, releases the
// lookup and answers true. Otherwise false, and the lookup goes on.
bool lookup_take(lookup_t *lookup, struct addrinfo **result) noexcept;

// Lets go of a lookup whose result nobody wants any more; the thread that
// runs it releases it, and its result, when it is done.
void lookup_cancel(lookup_t *lookup) noexcept;

}  // namespace tvk
