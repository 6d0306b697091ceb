/* What an operator looks at when a node misbehaves: the log sink of an
 * instance and its per-node metrics.
 *
 * Log: the instance reports connection events (a node connected, failed out,
 * reconnected), cluster-map installs (revision and node count), the loss and
 * return of the configuration stream, re-routed commands and what its event
 * loop cannot return to anybody, through one callback. Until the application
 * installs its own, messages of TVK_LOG_WARN and above go to standard error;
 * nothing ever goes to standard output.
 *
 * Metrics: per node (by "host:port", kept across map changes), counters and a
 * latency histogram per opcode class, copied in one call into a record the
 * application owns, and rendered as JSON or as OpenMetrics text. Counting
 * costs a few increments per command and allocates nothing per command. */
#ifndef TARVIK_DIAGNOSTICS_H
#define TARVIK_DIAGNOSTICS_H

#include <tarvik/error.h>
#include <tarvik/types.h>
#include <tarvik/visibility.h>

TVK_BEGIN_DECLS

/* ------------------------------------------------------------------------ */
/* Log sink                                                                  */

typedef enum {
    TVK_LOG_DEBUG = 0, /* maps equal to the current one, bootstrap endpoints that failed */
    TVK_LOG_INFO = 1,  /* connects, map installs, re-routes, the stream regained */
    TVK_LOG_WARN = 2,  /* failouts, the configuration stream lost */
    TVK_LOG_ERROR = 3, /* the event loop failed */
    TVK_LOG_NONE = 4   /* as a threshold: nothing is delivered */
} tvk_log_level_t;

/* One message: `node` is the "host:port" it concerns, or null; `message` is
 * one line without a newline. Both are NUL-terminated and live only during
 * the call. The callback runs inside the event loop like every other; it must
 * not destroy the instance, and is not called once tvk_destroy was. */
typedef void (*tvk_log_callback)(tvk_t instance, tvk_log_level_t level, const char *node,
                                 const char *message);

/* Delivers messages of `level` and above to `callback`, or to the default
 * writer (standard error, "tarvik: LEVEL [node] message") when `callback` is
 * null; TVK_LOG_NONE silences the instance. TVK_INVALID_ARGUMENTS for a level
 * outside the enumeration or an unusable instance. */
TVK_API tvk_error_t tvk_set_log_callback(tvk_t instance, tvk_log_level_t level,
                                         tvk_log_callback callback) TVK_NOEXCEPT;

/* ------------------------------------------------------------------------ */
/* Metrics                                                                   */

/* The classes that commands are timed in. */
typedef enum {
    TVK_OPCLASS_GET = 0,        /* get, get-and-touch, get-and-lock, replica reads */
    TVK_OPCLASS_STORE = 1,      /* set, add, replace, append, prepend */
    TVK_OPCLASS_ARITHMETIC = 2, /* increment, decrement */
    TVK_OPCLASS_REMOVE = 3,
    TVK_OPCLASS_TOUCH = 4, /* touch, unlock */
    TVK_OPCLASS_OBSERVE = 5,
    TVK_OPCLASS_NODE = 6, /* statistics, version, flush, verbosity */
    TVK_OPCLASS_COUNT = 7
} tvk_opclass_t;

/* Bucket i of a histogram counts delays d (in microseconds) with
 * 2^(i-1) <= d < 2^i; bucket 0 those under 1 us, the last one every delay of
 * 2^(TVK_LATENCY_BUCKETS-2) us (about 4.2 s) and more. */
#define TVK_LATENCY_BUCKETS 24

typedef struct {
    uint64_t count;      /* commands ended */
    uint64_t total_usec; /* the sum of their delays */
    uint64_t buckets[TVK_LATENCY_BUCKETS];
} tvk_latency_t;

/* Room for the "host:port" of a node; a longer one is cut. */
#define TVK_METRICS_ENDPOINT_SIZE 256

typedef struct {
    char endpoint[TVK_METRICS_ENDPOINT_SIZE]; /* NUL-terminated */
    int in_map;                               /* 1 when the node is in the current cluster map */
    uint64_t connects;                        /* connections that became usable */
    uint64_t failouts;                        /* connections reset after a failure */
    uint64_t timeouts;                        /* commands ended by the operation timer */
    uint64_t reroutes;  /* commands the node answered with NOT_MY_VBUCKET, sent on */
    uint64_t commands;  /* commands ended, answered or failed */
    uint64_t bytes_in;  /* received from the node */
    uint64_t bytes_out; /* written to the node */
    /* From the moment a command is queued until it ends, by tvk_opclass_t. */
    tvk_latency_t latency[TVK_OPCLASS_COUNT];
} tvk_node_metrics_t;

/* The application's record: it sets `nodes` and `capacity`, the library
 * writes min(capacity, nnodes) entries and sets `nnodes` to the number of
 * nodes it knows, so a short array can be grown and the call repeated. */
typedef struct {
    int version; /* 0 */
    union {
        struct {
            tvk_node_metrics_t *nodes;
            size_t capacity;
            size_t nnodes;
        } v0;
    } v;
} tvk_metrics_t;

/* Copies the metrics of every node the instance has had in a map, in the
 * order it met them: TVK_SUCCESS, or TVK_INVALID_ARGUMENTS (null or unusable
 * instance, null record, another version, null `nodes` with a capacity). */
TVK_API tvk_error_t tvk_get_metrics(tvk_t instance, tvk_metrics_t *metrics) TVK_NOEXCEPT;

/* The delay below which `fraction` (0..1) of the histogram's commands
 * ended, as the upper bound of the bucket reached, in microseconds; 0 for an
 * empty histogram. */
TVK_API uint64_t tvk_latency_percentile(const tvk_latency_t *latency, double fraction) TVK_NOEXCEPT;

/* Render the record filled by tvk_get_metrics (its first min(capacity,
 * nnodes) entries) into `buffer`, NUL-terminated and cut at `size`, like
 * snprintf: the return value is the length of the whole text, so a result of
 * `size` or more means the buffer was too short. JSON: one object with a
 * "nodes" array; OpenMetrics: counters and histograms named tarvik_node_*,
 * labelled by node and class, ending with "# EOF". */
TVK_API size_t tvk_metrics_to_json(const tvk_metrics_t *metrics, char *buffer,
                                   size_t size) TVK_NOEXCEPT;
TVK_API size_t tvk_metrics_to_openmetrics(const tvk_metrics_t *metrics, char *buffer,
                                          size_t size) TVK_NOEXCEPT;

/* The name of an opcode class ("get", "store", ...), or null outside the
 * enumeration. */
TVK_API const char *tvk_opclass_name(tvk_opclass_t opclass) TVK_NOEXCEPT;

TVK_END_DECLS

#endif
