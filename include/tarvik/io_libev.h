/* An I/O table that runs libtarvik on an application's libev loop
 * (libtarvik_libev, a module of its own: link it and libev beside
 * libtarvik). */
#ifndef TARVIK_IO_LIBEV_H
#define TARVIK_IO_LIBEV_H

#include <ev.h>
#include <tarvik/io.h>

TVK_BEGIN_DECLS

/* A table whose events and timers are libev io and timer watchers on `loop`,
 * and whose sockets are the library's own (tvk_io_use_posix_sockets). Null
 * for a null loop or when memory is exhausted. Give it to tvk_create in the
 * options' `io`; it stays the application's (destroy it with
 * tvk_destroy_io_ops after every instance using it is destroyed, and before
 * ev_loop_destroy).
 *
 * Both ways of running are supported:
 * - tvk_wait runs ev_run(loop, 0) until the instance has nothing
 *   outstanding; the application's own watchers on the loop are served
 *   meanwhile.
 * - the application runs the loop itself (ev_run in any mode) and never calls
 *   tvk_wait; callbacks then run from inside its ev_run, where tvk_wait must
 *   not be called. */
TVK_API tvk_io_opt_t *tvk_create_libev_io_opts(struct ev_loop *loop) TVK_NOEXCEPT;

TVK_END_DECLS

#endif
