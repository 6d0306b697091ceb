/* A streamed view query: the rows arrive in pieces through the data
 * callback as the node sends them, then the completion callback ends the
 * request.
 *
 *     view_query HOSTS          (a cluster whose nodes serve views) */
#include "example.h"

/* The query path asks for limit=10, so 20 documents are more than one reply returns. */
#define NKEYS 20

/* The callbacks run on the thread inside tvk_wait, one at a time, so these counters need no lock.
   main reads them after the waits. */
static int stored = 0;
static int pieces = 0;
static size_t received = 0;
static int completed = 0;

static void on_store(tvk_t instance, const void *cookie, tvk_storage_t operation, tvk_error_t error,
                     const tvk_store_resp_t *resp) {
    (void)cookie;
    (void)operation;
    (void)resp;
    check(instance, error, "store");
    ++stored;
}

static void on_data(tvk_http_request_t request, tvk_t instance, const void *cookie,
                    tvk_error_t error, const tvk_http_resp_t *resp) {
    (void)request;
    (void)cookie;
    check(instance, error, "view data");
    /* The piece is written by length, not as a string, and used up here because its bytes are
       valid only until the callback returns. */
    fwrite(resp->v.v0.bytes, 1, resp->v.v0.nbytes, stdout);
    received += resp->v.v0.nbytes;
    ++pieces;
}

static void on_complete(tvk_http_request_t request, tvk_t instance, const void *cookie,
                        tvk_error_t error, const tvk_http_resp_t *resp) {
    (void)request;
    (void)cookie;
    check(instance, error, "view");
    printf("\nstatus %d, %zu bytes in %d pieces\n", resp->v.v0.status, received, pieces);
    /* Ending is not enough: a 404, for example, leaves this 0 and main returns 1. */
    completed = resp->v.v0.status == 200;
}

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s HOSTS\n", argv[0]);
        return 2;
    }
    tvk_t instance = connect_cluster(argv[1], NULL);
    tvk_set_store_callback(instance, on_store);
    tvk_set_http_data_callback(instance, on_data);
    tvk_set_http_complete_callback(instance, on_complete);

    char keys[NKEYS][16];
    for (int i = 0; i < NKEYS; ++i) {
        snprintf(keys[i], sizeof keys[i], "row-%02d", i);
        const tvk_store_cmd_t store = set_command(keys[i], "{\"n\":1}");
        const tvk_store_cmd_t *stores[] = {&store};
        check(instance, tvk_store(instance, NULL, 1, stores), "tvk_store");
    }
    /* Ends every queued store before the query is made. */
    check(instance, tvk_wait(instance), "tvk_wait");

    const char *path = "_design/all/_view/by_key?limit=10";
    /* Zeroing also sets the version to 0, which a view request requires. */
    tvk_http_cmd_t command = {0};
    command.v.v0.path = path;
    command.v.v0.npath = strlen(path);
    command.v.v0.method = TVK_HTTP_METHOD_GET;
    /* Streams the body to on_data; without it pieces would stay 0 and the exit status would be 1. */
    command.v.v0.chunked = 1;
    check(instance, tvk_make_http_request(instance, NULL, TVK_HTTP_TYPE_VIEW, &command, NULL),
          "tvk_make_http_request");
    check(instance, tvk_wait(instance), "tvk_wait");
    tvk_destroy(instance);
    return stored == NKEYS && completed && pieces > 0 ? 0 : 1;
}
