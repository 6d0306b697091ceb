/* What the examples share: failing loudly on an error code. */
#ifndef TARVIK_EXAMPLE_H
#define TARVIK_EXAMPLE_H

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <tarvik/tarvik.h>

/* Ends the program when `rc` is not TVK_SUCCESS, naming what failed. */
static inline void check(tvk_t instance, tvk_error_t rc, const char *what) {
    if (rc != TVK_SUCCESS) {
        fprintf(stderr, "%s: %s\n", what, tvk_strerror(instance, rc));
        exit(EXIT_FAILURE);
    }
}

/* A bucket instance on the cluster managers `hosts`, bootstrapped with
 * tvk_wait on its I/O table (`io`, or the default one when null). */
static inline tvk_t connect_cluster(const char *hosts, tvk_io_opt_t *io) {
    tvk_create_options_t options = {0};
    options.version = 1;
    options.v.v1.host = hosts;
    options.v.v1.io = io;
    options.v.v1.type = TVK_TYPE_BUCKET;
    tvk_t instance = NULL;
    check(NULL, tvk_create(&instance, &options), "tvk_create");
    check(instance, tvk_connect(instance), "tvk_connect");
    check(instance, tvk_wait(instance), "bootstrap");
    return instance;
}

/* One store command for `key` and `value` (NUL-terminated texts). */
static inline tvk_store_cmd_t set_command(const char *key, const char *value) {
    tvk_store_cmd_t command = {0};
    command.v.v0.key = key;
    command.v.v0.nkey = strlen(key);
    command.v.v0.bytes = value;
    command.v.v0.nbytes = strlen(value);
    command.v.v0.operation = TVK_SET;
    return command;
}

#endif
