/* Compatibility mode: plain memcached servers, spread by ketama, without a
 * cluster manager.
 *
 *     compat SERVERS            (e.g. "127.0.0.1:11211;127.0.0.1:11212") */
#include "example.h"

/* Creates an instance straight from the server list, then runs one store and one get, each
   finished by its own tvk_wait. Both callbacks raise the same counter, which decides the exit
   status. */
static int answers = 0;

static void on_store(tvk_t instance, const void *cookie, tvk_storage_t operation, tvk_error_t error,
                     const tvk_store_resp_t *resp) {
    (void)cookie;
    (void)operation;
    (void)resp;
    check(instance, error, "store");
    ++answers;
}

static void on_get(tvk_t instance, const void *cookie, tvk_error_t error,
                   const tvk_get_resp_t *resp) {
    (void)cookie;
    /* Any code but TVK_SUCCESS ends the program here, before the response is read or the answer
       counted. */
    check(instance, error, "get");
    printf("%.*s = %.*s\n", (int)resp->v.v0.nkey, (const char *)resp->v.v0.key,
           (int)resp->v.v0.nbytes, (const char *)resp->v.v0.bytes);
    ++answers;
}

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s SERVERS\n", argv[0]);
        return 2;
    }
    const tvk_memcached_options_t servers = {argv[1], NULL, NULL};
    tvk_t instance = NULL;
    /* No instance exists yet, so check gets NULL for it. */
    check(NULL, tvk_create_compat(TVK_MEMCACHED_CLUSTER, &servers, &instance, NULL),
          "tvk_create_compat");
    tvk_set_store_callback(instance, on_store);
    tvk_set_get_callback(instance, on_get);

    const tvk_store_cmd_t store = set_command("greeting", "hello from compat mode");
    const tvk_store_cmd_t *stores[] = {&store};
    check(instance, tvk_store(instance, NULL, 1, stores), "tvk_store");
    /* Waiting here keeps the get from being sent before the store is answered. */
    check(instance, tvk_wait(instance), "tvk_wait");
    tvk_get_cmd_t get = {0};
    get.v.v0.key = "greeting";
    get.v.v0.nkey = strlen("greeting");
    const tvk_get_cmd_t *gets[] = {&get};
    check(instance, tvk_get(instance, NULL, 1, gets), "tvk_get");
    check(instance, tvk_wait(instance), "tvk_wait");
    tvk_destroy(instance);
    /* One store and one get make two answers; fewer means that a callback did not run. */
    return answers == 2 ? 0 : 1;
}
