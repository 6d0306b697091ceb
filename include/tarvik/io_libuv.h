/* An I/O table that runs libtarvik on an application's libuv loop
 * (libtarvik_libuv, a module of its own: link it and libuv beside
 * libtarvik). */
#ifndef TARVIK_IO_LIBUV_H
#define TARVIK_IO_LIBUV_H

#include <tarvik/io.h>
#include <uv.h>

TVK_BEGIN_DECLS

/* A table whose events and timers are libuv poll and timer handles on
 * `loop`, and whose sockets are the library's own (tvk_io_use_posix_sockets).
 * Null for a null loop or when memory is exhausted. Give it to tvk_create in
 * the options' `io`; it stays the application's (destroy it with
 * tvk_destroy_io_ops after every instance using it is destroyed).
 *
 * Both ways of running are supported:
 * - tvk_wait runs uv_run(loop, UV_RUN_DEFAULT) until the instance has
 *   nothing outstanding; the application's own handles on the loop are served
 *   meanwhile.
 * - the application runs the loop itself (uv_run in any mode) and never calls
 *   tvk_wait; callbacks then run from inside its uv_run. tvk_wait must not be
 *   called from a libuv callback, since libuv's loop cannot be run within
 *   itself.
 * libuv closes handles asynchronously: after destroying the instances and
 * the table, run the loop once more (uv_run(loop, UV_RUN_NOWAIT)) before
 * uv_loop_close, so that the handles the library closed are released. */
TVK_API tvk_io_opt_t *tvk_create_libuv_io_opts(uv_loop_t *loop) TVK_NOEXCEPT;

TVK_END_DECLS

#endif
