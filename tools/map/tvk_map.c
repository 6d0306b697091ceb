/* tvk-map: shows where keys live in a cluster map. For each key it prints
 * the vbucket, the master and the replicas (or, for a ketama map, the
 * server), using only the public interface of libtarvik. */
#include <tarvik/tarvik.h>

#include <stdio.h>
#include <string.h>

#include "sample_map.h"

static const char usage[] = "usage: tvk-map [--sample | --file PATH] KEY...\n";

/* A negative id means that there is no server; it is answered here and does not reach the
   library's lookup. */
static const char *server_name(const vbucket_config_t *vb, int id) {
    return id < 0 ? "(none)" : vbucket_config_get_server(vb, id);
}

/* Maps the key once, then picks one of three output forms. The ketama test comes before the
   vbucket count, so a ketama map is reported by server whatever its vbucket count is. */
static void print_key(const vbucket_config_t *vb, const char *key) {
    int vbucket = 0;
    int server = -1;
    vbucket_map(vb, key, strlen(key), &vbucket, &server);
    if (vbucket_config_get_distribution_type(vb) == VBUCKET_DISTRIBUTION_KETAMA) {
        printf("\"%s\": server %s\n", key, server_name(vb, server));
        return;
    }
    if (vbucket_config_get_num_vbuckets(vb) == 0) {
        printf("\"%s\": no server (the map has no vbuckets)\n", key);
        return;
    }
    printf("\"%s\": vbucket %d, master %s, replicas", key, vbucket, server_name(vb, server));
    int replicas = vbucket_config_get_num_replicas(vb);
    if (replicas == 0) {
        printf(" (none)");
    }
    for (int i = 0; i < replicas; ++i) {
        /* The format supplies the space and the first argument the comma: replicas a and b print
           as "replicas a, b". A replica without a server prints as "(none)". */
        printf("%s %s", i == 0 ? "" : ",", server_name(vb, vbucket_get_replica(vb, vbucket, i)));
    }
    printf("\n");
}

int main(int argc, char **argv) {
    const char *path = NULL; /* NULL: the sample map */
    int first_key = 1;
    if (argc > 1 && strcmp(argv[1], "--help") == 0) {
        fputs(usage, stdout);
        fputs("Without --file, the sample map shipped with the tool is used.\n", stdout);
        return 0;
    }
    if (argc > 1 && strcmp(argv[1], "--sample") == 0) {
        first_key = 2;
    } else if (argc > 1 && strcmp(argv[1], "--file") == 0) {
        if (argc < 3) {
            fputs(usage, stderr);
            return 2;
        }
        path = argv[2];
        first_key = 3;
    }
    /* Options are read only in front of the keys. After "--" a key may itself start with two
       dashes: "tvk-map -- --x" looks up "--x". */
    if (first_key < argc && strcmp(argv[first_key], "--") == 0) {
        ++first_key;
    } else if (first_key < argc && strncmp(argv[first_key], "--", 2) == 0) {
        fprintf(stderr, "tvk-map: unknown option %s\n", argv[first_key]);
        fputs(usage, stderr);
        return 2;
    }
    /* Also reached by "--file PATH" without a key, before the map is read. */
    if (first_key >= argc) {
        fputs(usage, stderr);
        return 2;
    }

    vbucket_config_t *vb =
        path == NULL ? vbucket_config_parse_string(sample_map) : vbucket_config_parse_file(path);
    /* The library may leave no message, and a null must not reach %s. */
    if (vb == NULL) {
        const char *message = vbucket_get_error();
        fprintf(stderr, "tvk-map: %s\n", message != NULL ? message : "cannot read the map");
        return 1;
    }
    for (int i = first_key; i < argc; ++i) {
        print_key(vb, argv[i]);
    }
    vbucket_config_destroy(vb);
    return 0;
}
