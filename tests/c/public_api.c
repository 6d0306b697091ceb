/* A C11 program that uses only the public header. Built twice by the tests:
 * once for syntax alone under -pedantic, once linked to the shared library. */
#include <tarvik/tarvik.h>

#include <stdio.h>
#include <string.h>

/* Failed checks are counted instead of ending the program, so one run reports them all; main turns
   the count into the exit status. */
static int failures = 0;

/* The do-while wrapper makes the macro a single statement, usable in an unbraced if with a
   semicolon after it. The condition is evaluated once, so calls with side effects can stand inside
   it. */
#define CHECK(condition)                                                    \
    do {                                                                    \
        if (!(condition)) {                                                 \
            fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #condition); \
            ++failures;                                                     \
        }                                                                   \
    } while (0)

static int errors_seen = 0;

/* The casts mark the parameters as used, which keeps unused-parameter warnings quiet. */
static void on_error(tvk_t instance, tvk_error_t error, const char *errinfo) {
    (void)instance;
    (void)error;
    (void)errinfo;
    ++errors_seen;
}

/* No get is issued in this program, so only the address of this function matters: the setter has
   to hand it back. */
static void on_get(tvk_t instance, const void *cookie, tvk_error_t error,
                   const tvk_get_resp_t *resp) {
    (void)instance;
    (void)cookie;
    (void)error;
    (void)resp;
}

/* The library agrees with this compiler on the layout of every record. */
static void check_struct_sizes(void) {
    CHECK(tvk_verify_struct_size(TVK_STRUCT_CREATE_OPTIONS, 1, sizeof(tvk_create_options_t)) ==
          TVK_SUCCESS);
    CHECK(tvk_verify_struct_size(TVK_STRUCT_CREATE_IO_OPS, 0, sizeof(tvk_create_io_ops_t)) ==
          TVK_SUCCESS);
    CHECK(tvk_verify_struct_size(TVK_STRUCT_GET_CMD, 0, sizeof(tvk_get_cmd_t)) == TVK_SUCCESS);
    CHECK(tvk_verify_struct_size(TVK_STRUCT_STORE_CMD, 0, sizeof(tvk_store_cmd_t)) == TVK_SUCCESS);
    CHECK(tvk_verify_struct_size(TVK_STRUCT_ARITHMETIC_CMD, 0, sizeof(tvk_arithmetic_cmd_t)) ==
          TVK_SUCCESS);
    CHECK(tvk_verify_struct_size(TVK_STRUCT_HTTP_CMD, 1, sizeof(tvk_http_cmd_t)) == TVK_SUCCESS);
    CHECK(tvk_verify_struct_size(TVK_STRUCT_GET_RESP, 0, sizeof(tvk_get_resp_t)) == TVK_SUCCESS);
    CHECK(tvk_verify_struct_size(TVK_STRUCT_OBSERVE_RESP, 0, sizeof(tvk_observe_resp_t)) ==
          TVK_SUCCESS);
    CHECK(tvk_verify_struct_size(TVK_STRUCT_HTTP_RESP, 0, sizeof(tvk_http_resp_t)) == TVK_SUCCESS);
    CHECK(tvk_verify_struct_size(TVK_STRUCT_FLUSH_RESP, 0, sizeof(tvk_flush_resp_t)) ==
          TVK_SUCCESS);
    /* The same size is accepted for versions 1 and 2 and refused for version 3, which shows that
       the version is judged as well as the size. */
    CHECK(tvk_verify_struct_size(TVK_STRUCT_CREATE_OPTIONS, 2, sizeof(tvk_create_options_t)) ==
          TVK_SUCCESS);
    CHECK(tvk_verify_struct_size(TVK_STRUCT_CREATE_OPTIONS, 3, sizeof(tvk_create_options_t)) ==
          TVK_INVALID_ARGUMENTS);
    CHECK(tvk_verify_struct_size(27, 0, 8) == TVK_INVALID_ARGUMENTS);
}

static void check_instance(void) {
    tvk_create_options_t options;
    tvk_t instance = NULL;
    uint32_t version = 0;

    /* Fields not assigned below stay zero, including any credentials; the cluster attempt at the
       end depends on that. */
    memset(&options, 0, sizeof(options));
    options.version = 1;
    options.v.v1.type = TVK_TYPE_BUCKET;
    options.v.v1.host = "127.0.0.1:8091;localhost";
    options.v.v1.bucket = "default";
    CHECK(tvk_create(&instance, &options) == TVK_SUCCESS);
    /* Everything below needs an instance. The failed check above is already counted, so returning
       early still makes the program fail. */
    if (instance == NULL) {
        return;
    }
    CHECK(strcmp(tvk_get_host(instance), "127.0.0.1") == 0);
    CHECK(strcmp(tvk_get_port(instance), "8091") == 0);
    CHECK(strcmp(tvk_get_server_list(instance)[1], "localhost") == 0);
    CHECK(tvk_get_server_list(instance)[2] == NULL);
    /* Nothing has asked the instance to connect yet, and the expected answer then is -1, not 0. */
    CHECK(tvk_get_num_nodes(instance) == -1);

    /* Each setter returns the callback it found. The first call expects a non-null one although
       none was set here; the second must return the function just installed. */
    CHECK(tvk_set_error_callback(instance, on_error) != NULL);
    CHECK(tvk_set_error_callback(instance, NULL) == on_error);
    CHECK(tvk_set_get_callback(instance, on_get) != NULL);
    CHECK(tvk_set_get_callback(instance, NULL) == on_get);

    tvk_behavior_set_syncmode(instance, TVK_SYNCHRONOUS);
    CHECK(tvk_behavior_get_syncmode(instance) == TVK_SYNCHRONOUS);
    tvk_set_timeout(instance, 1000);
    CHECK(tvk_get_timeout(instance) == 1000);
    /* The address of `version` serves merely as a recognisable pointer; the local outlives the
       instance, which is destroyed further down. */
    tvk_set_cookie(instance, &version);
    CHECK(tvk_get_cookie(instance) == &version);
    CHECK(tvk_is_waiting(instance) == 0);
    /* Breaking out while no wait is running must leave the last error at success. */
    tvk_breakout(instance);
    CHECK(tvk_get_last_error(instance) == TVK_SUCCESS);
    CHECK(errors_seen == 0);
    tvk_destroy(instance);

    CHECK(strcmp(tvk_get_version(&version), "2.0.2") == 0);
    /* Each part of the version takes two hex digits: 2, 0 and 2 give 0x020002. */
    CHECK(version == 0x020002);
    /* The headers and the library come from one build. */
    CHECK(strcmp(tvk_get_version(NULL), TVK_VERSION_TEXT) == 0);
    /* The call just above passed null, so `version` still holds the number stored by the earlier
       call. */
    CHECK(version == TVK_VERSION_HEX);

    options.v.v1.type = TVK_TYPE_CLUSTER; /* without credentials */
    /* The old handle was destroyed above. Clearing it lets the last check tell that a failed
       create leaves no instance behind. */
    instance = NULL;
    CHECK(tvk_create(&instance, &options) == TVK_INVALID_ARGUMENTS);
    CHECK(instance == NULL);
}

int main(void) {
    /* Error texts must be available without an instance, hence the null first argument. */
    CHECK(strcmp(tvk_strerror(NULL, TVK_SUCCESS), "Success") == 0);
    CHECK(strcmp(tvk_strerror(NULL, TVK_NO_SUCH_KEY), "No such key") == 0);
    check_struct_sizes();
    check_instance();
    return failures == 0 ? 0 : 1;
}
