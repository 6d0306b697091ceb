/* libtarvik on an application's libuv loop. The bootstrap runs under tvk_wait,
 * which runs the application's loop until the instance is idle; the stores
 * and gets after it run inside the loop that the application runs itself,
 * and the last answer stops it.
 *
 *     libuv_loop HOSTS */
/* The loop library's header declares POSIX types, hidden by strict C11. */
#define _POSIX_C_SOURCE 200809L

#include <tarvik/io_libuv.h>

#include "example.h"

#define NKEYS 10

static uv_loop_t loop;

static int answers = 0;

/* Every key is stored, then read: 2 * NKEYS answers in all. */
static void answered(void) {
    if (++answers == 2 * NKEYS) {
        uv_stop(&loop);
    }
}

static void on_store(tvk_t instance, const void *cookie, tvk_storage_t operation, tvk_error_t error,
                     const tvk_store_resp_t *resp) {
    (void)operation;
    (void)resp;
    check(instance, error, "store");
    /* The get of a key goes out once its store is answered. */
    const char *key = (const char *)cookie;
    tvk_get_cmd_t get = {0};
    get.v.v0.key = key;
    get.v.v0.nkey = strlen(key);
    const tvk_get_cmd_t *gets[] = {&get};
    check(instance, tvk_get(instance, cookie, 1, gets), "tvk_get");
    answered();
}

static void on_get(tvk_t instance, const void *cookie, tvk_error_t error,
                   const tvk_get_resp_t *resp) {
    (void)cookie;
    check(instance, error, "get");
    printf("%.*s = %.*s\n", (int)resp->v.v0.nkey, (const char *)resp->v.v0.key,
           (int)resp->v.v0.nbytes, (const char *)resp->v.v0.bytes);
    answered();
}

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s HOSTS\n", argv[0]);
        return 2;
    }
    uv_loop_init(&loop);
    tvk_io_opt_t *io = tvk_create_libuv_io_opts(&loop);
    if (io == NULL) {
        fprintf(stderr, "no I/O table\n");
        return 1;
    }
    tvk_t instance = connect_cluster(argv[1], io);
    tvk_set_store_callback(instance, on_store);
    tvk_set_get_callback(instance, on_get);

    static char keys[NKEYS][16];
    for (int i = 0; i < NKEYS; ++i) {
        snprintf(keys[i], sizeof keys[i], "libuv_loop-%d", i);
        const tvk_store_cmd_t store = set_command(keys[i], "stored through libuv");
        const tvk_store_cmd_t *stores[] = {&store};
        check(instance, tvk_store(instance, keys[i], 1, stores), "tvk_store");
    }
    uv_run(&loop, UV_RUN_DEFAULT);

    tvk_destroy(instance);
    tvk_destroy_io_ops(io);
    /* The handles the library closed are released on the next pass. */
    uv_run(&loop, UV_RUN_NOWAIT);
    uv_loop_close(&loop);
    return answers == 2 * NKEYS ? 0 : 1;
}
