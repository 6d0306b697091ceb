/* The built-in event loop: bootstrap from a cluster, store ten keys in one
 * call, read them back in one multi-get, each step run by tvk_wait.
 *
 *     builtin_loop HOSTS        (e.g. 127.0.0.1:8091) */
#include "example.h"

/* Sends the ten stores as one batch and waits for them, then does the same with the gets. The
   callbacks count the answers, and main compares both counts with the number of keys for its exit
   status. */
#define NKEYS 10

static int stored = 0;
static int fetched = 0;

static void on_store(tvk_t instance, const void *cookie, tvk_storage_t operation, tvk_error_t error,
                     const tvk_store_resp_t *resp) {
    (void)cookie;
    (void)operation;
    (void)resp;
    /* check ends the program on any error, so the counter holds successful stores only. */
    check(instance, error, "store");
    ++stored;
}

static void on_get(tvk_t instance, const void *cookie, tvk_error_t error,
                   const tvk_get_resp_t *resp) {
    (void)cookie;
    check(instance, error, "get");
    /* Key and value come with lengths, so the precision bounds the output and no terminator is
       needed. */
    printf("%.*s = %.*s\n", (int)resp->v.v0.nkey, (const char *)resp->v.v0.key,
           (int)resp->v.v0.nbytes, (const char *)resp->v.v0.bytes);
    ++fetched;
}

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s HOSTS\n", argv[0]);
        return 2;
    }
    tvk_t instance = connect_cluster(argv[1], NULL);
    tvk_set_store_callback(instance, on_store);
    tvk_set_get_callback(instance, on_get);
    printf("%d nodes\n", tvk_get_num_nodes(instance));

    /* The commands point into `keys` and the lists point to the commands, so all of these arrays
       live in main until both waits are over. */
    char keys[NKEYS][16];
    tvk_store_cmd_t stores[NKEYS];
    tvk_get_cmd_t gets[NKEYS];
    const tvk_store_cmd_t *store_list[NKEYS];
    const tvk_get_cmd_t *get_list[NKEYS];
    for (int i = 0; i < NKEYS; ++i) {
        snprintf(keys[i], sizeof keys[i], "key-%d", i);
        stores[i] = set_command(keys[i], "a value");
        store_list[i] = &stores[i];
        /* Clears the fields that are not set below, which would otherwise hold stack garbage. */
        memset(&gets[i], 0, sizeof gets[i]);
        gets[i].v.v0.key = keys[i];
        gets[i].v.v0.nkey = strlen(keys[i]);
        get_list[i] = &gets[i];
    }
    check(instance, tvk_store(instance, NULL, NKEYS, store_list), "tvk_store");
    /* Every store has to be answered before the gets go out, so that they find their keys. */
    check(instance, tvk_wait(instance), "tvk_wait");
    check(instance, tvk_get(instance, NULL, NKEYS, get_list), "tvk_get");
    check(instance, tvk_wait(instance), "tvk_wait");
    tvk_destroy(instance);
    if (stored != NKEYS || fetched != NKEYS) {
        fprintf(stderr, "%d stores and %d gets answered of %d\n", stored, fetched, NKEYS);
        return 1;
    }
    return 0;
}
