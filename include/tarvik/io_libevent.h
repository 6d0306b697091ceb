/* An I/O table that runs libtarvik on an application's libevent base
 * (libtarvik_libevent, a module of its own: link it and libevent beside
 * libtarvik). */
#ifndef TARVIK_IO_LIBEVENT_H
#define TARVIK_IO_LIBEVENT_H

#include <event2/event.h>
#include <tarvik/io.h>

TVK_BEGIN_DECLS

/* A table whose events and timers are libevent events on `base`, and whose
 * sockets are the library's own (tvk_io_use_posix_sockets). Null for a null
 * base or when memory is exhausted. Give it to tvk_create in the options'
 * `io`; it stays the application's (destroy it with tvk_destroy_io_ops after
 * every instance using it is destroyed, and before event_base_free).
 *
 * Both ways of running are supported:
 * - tvk_wait runs event_base_loop(base, 0) until the instance has nothing
 *   outstanding; the application's own events on the base are served
 *   meanwhile.
 * - the application runs the base itself (event_base_dispatch or
 *   event_base_loop) and never calls tvk_wait; callbacks then run from inside
 *   its loop, where tvk_wait must not be called. */
TVK_API tvk_io_opt_t *tvk_create_libevent_io_opts(struct event_base *base) TVK_NOEXCEPT;

TVK_END_DECLS

#endif
