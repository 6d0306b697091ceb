/* Links against the installed library and one installed adapter (chosen by
 * TVK_ADAPTER_LIBUV, _LIBEVENT or _LIBEV): a user timer held by an instance
 * on the application's loop fires under tvk_wait, then once more inside the
 * loop run by the application itself. */
#include <stdio.h>
#include <tarvik/tarvik.h>

#if defined(TVK_ADAPTER_LIBUV)
#include <tarvik/io_libuv.h>
#elif defined(TVK_ADAPTER_LIBEVENT)
#include <tarvik/io_libevent.h>
#else
#include <tarvik/io_libev.h>
#endif

static int fired = 0;

/* The application's loop, which the second firing stops: the instance keeps
 * timers of its own on it, so it would not end by itself. */
#if defined(TVK_ADAPTER_LIBUV)
static uv_loop_t loop;
static void stop_loop(void) {
    uv_stop(&loop);
}
#elif defined(TVK_ADAPTER_LIBEVENT)
static struct event_base *base;
static void stop_loop(void) {
    event_base_loopbreak(base);
}
#else
static struct ev_loop *loop;
static void stop_loop(void) {
    ev_break(loop, EVBREAK_ONE);
}
#endif

static void on_timer(tvk_timer_t timer, tvk_t instance, const void *cookie) {
    (void)timer;
    (void)instance;
    (void)cookie;
    if (++fired == 2) {
        stop_loop();
    }
}

int main(void) {
#if defined(TVK_ADAPTER_LIBUV)
    uv_loop_init(&loop);
    tvk_io_opt_t *io = tvk_create_libuv_io_opts(&loop);
#elif defined(TVK_ADAPTER_LIBEVENT)
    base = event_base_new();
    tvk_io_opt_t *io = tvk_create_libevent_io_opts(base);
#else
    loop = ev_loop_new(EVFLAG_AUTO);
    tvk_io_opt_t *io = tvk_create_libev_io_opts(loop);
#endif
    tvk_memcached_options_t servers = {"127.0.0.1:1", NULL, NULL};
    tvk_t instance = NULL;
    if (io == NULL ||
        tvk_create_compat(TVK_MEMCACHED_CLUSTER, &servers, &instance, io) != TVK_SUCCESS) {
        fprintf(stderr, "no instance on the adapter\n");
        return 1;
    }
    if (tvk_timer_create(instance, NULL, 1000, 0, on_timer, NULL) == NULL ||
        tvk_wait(instance) != TVK_SUCCESS || fired != 1) {
        fprintf(stderr, "the timer did not fire under tvk_wait (%d)\n", fired);
        return 1;
    }
    if (tvk_timer_create(instance, NULL, 1000, 0, on_timer, NULL) == NULL) {
        return 1;
    }
#if defined(TVK_ADAPTER_LIBUV)
    uv_run(&loop, UV_RUN_DEFAULT);
#elif defined(TVK_ADAPTER_LIBEVENT)
    event_base_dispatch(base);
#else
    ev_run(loop, 0);
#endif
    if (fired != 2) {
        fprintf(stderr, "the timer did not fire in the application's loop (%d)\n", fired);
        return 1;
    }
    tvk_destroy(instance);
    tvk_destroy_io_ops(io);
#if defined(TVK_ADAPTER_LIBUV)
    uv_run(&loop, UV_RUN_NOWAIT);
    return uv_loop_close(&loop) == 0 ? 0 : 1;
#elif defined(TVK_ADAPTER_LIBEVENT)
    event_base_free(base);
    return 0;
#else
    ev_loop_destroy(loop);
    return 0;
#endif
}
