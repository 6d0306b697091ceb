/* The timings dump: the latency histogram of a thousand gets, printed as the
 * library reports it, bucket by bucket.
 *
 *     timings SERVERS           (e.g. 127.0.0.1:11211) */
#include "example.h"

/* Turns on timing, queues the gets and waits for all answers, then has the library pass its
   histogram to on_bucket, which prints one bar per bucket. The run succeeds if every get was
   answered and at least one bucket was reported. */
#define NGETS 1000

static int answered = 0;

static void on_get(tvk_t instance, const void *cookie, tvk_error_t error,
                   const tvk_get_resp_t *resp) {
    (void)instance;
    (void)cookie;
    (void)resp;
    (void)error; /* a miss is timed like a hit */
    ++answered;
}

static void on_bucket(tvk_t instance, const void *cookie, tvk_timeunit_t timeunit, uint32_t min,
                      uint32_t max, uint32_t total, uint32_t maxtotal) {
    /* Indexed by `timeunit`, so the order must match the values of tvk_timeunit_t. */
    static const char *const units[] = {"ns", "us", "ms", "s"};
    (void)instance;
    /* The cookie is main's `buckets` counter; the cast drops the const of the callback's
       signature. */
    int *buckets = (int *)cookie;
    ++*buckets;
    /* The bar is scaled to the fullest bucket: a total of 25 with a maximum of 100 gives 10 of 40
       marks. The zero test avoids a division by zero. */
    const int width = maxtotal == 0 ? 0 : (int)(40.0 * total / maxtotal);
    printf("[%4u - %4u]%s %7u %.*s\n", min, max, units[timeunit], total, width,
           "########################################");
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
    tvk_set_get_callback(instance, on_get);
    /* Must come before the gets, so that they are measured. */
    check(instance, tvk_enable_timings(instance), "tvk_enable_timings");
    tvk_get_cmd_t get = {0};
    get.v.v0.key = "timed";
    get.v.v0.nkey = strlen("timed");
    const tvk_get_cmd_t *gets[] = {&get};
    for (int i = 0; i < NGETS; ++i) {
        check(instance, tvk_get(instance, NULL, 1, gets), "tvk_get");
    }
    check(instance, tvk_wait(instance), "tvk_wait");
    int buckets = 0;
    check(instance, tvk_get_timings(instance, &buckets, on_bucket), "tvk_get_timings");
    tvk_destroy(instance);
    return answered == NGETS && buckets > 0 ? 0 : 1;
}
