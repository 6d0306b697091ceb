/* User timers: a one-shot and a periodic timer on an instance. A live timer
 * keeps tvk_wait running, so the wait ends when the periodic one destroys
 * itself after its fifth call.
 *
 *     timers SERVERS            (memcached servers; no command is sent) */
#include "example.h"

static int once = 0;
static int ticks = 0;

static void on_once(tvk_timer_t timer, tvk_t instance, const void *cookie) {
    (void)timer;
    (void)instance;
    printf("%s\n", (const char *)cookie);
    ++once;
}

static void on_tick(tvk_timer_t timer, tvk_t instance, const void *cookie) {
    (void)cookie;
    printf("tick %d\n", ++ticks);
    if (ticks == 5) {
        tvk_timer_destroy(instance, timer);
    }
}

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s SERVERS\n", argv[0]);
        return 2;
    }
    const tvk_memcached_options_t servers = {argv[1], NULL, NULL};
    tvk_t instance = NULL;
    check(NULL, tvk_create_compat(TVK_MEMCACHED_CLUSTER, &servers, &instance, NULL),
          "tvk_create_compat");
    tvk_error_t rc = TVK_SUCCESS;
    if (tvk_timer_create(instance, "once, after 30 ms", 30000, 0, on_once, &rc) == NULL ||
        tvk_timer_create(instance, NULL, 10000, 1, on_tick, &rc) == NULL) {
        check(instance, rc, "tvk_timer_create");
    }
    check(instance, tvk_wait(instance), "tvk_wait");
    tvk_destroy(instance);
    return once == 1 && ticks == 5 ? 0 : 1;
}
