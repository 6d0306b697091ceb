/* Callbacks and waiting.
 *
 * An instance has one table of 15 slots; each setter installs a function and
 * returns the one it replaced. A null argument leaves the slot unchanged, so
 * a setter called with null is a query. Until the application installs its
 * own, every slot holds a function that does nothing, except the error slot
 * (see tvk_set_error_callback).
 *
 * The contract every per-command slot keeps (get, store, arithmetic,
 * observe, remove, stat, version, touch, flush, unlock, verbosity, and the
 * two HTTP slots where they say so):
 * - Thread: a callback runs on the thread that runs the instance's event
 *   loop (tvk_wait, a synchronous operation's own wait, or the application's
 *   loop when it supplied the I/O table), one at a time, never concurrently
 *   with another call on the same instance.
 * - When: from a handler of the event loop, never inside the request call
 *   that queued the command. A failure known while that call still runs (no
 *   address for the node, a connect refused or unreachable on the spot, no
 *   socket to be had, a node whose connection has already failed and not
 *   yet reported it) is queued on the instance and delivered when the loop
 *   next runs (a timer of zero delay on the I/O table): in the order the
 *   failures were found, each node's commands in the order they were queued,
 *   exactly once. A connect that succeeds at once also goes on from the
 *   loop. tvk_flush_buffers runs one pass of that loop's socket work inside
 *   itself, so answers to commands queued before it arrive there.
 * - Synchronous mode (tvk_behavior_set_syncmode): the call runs the loop
 *   itself once every command is queued, and the callbacks arrive during
 *   that wait; the call returns the error of the last callback delivered, so
 *   a command failed by any path returns its failure. Called from inside a
 *   callback, a synchronous call does not wait (waits do not nest); its
 *   callbacks come later, from the running loop.
 * - How often: as each setter says; every queued command ends exactly once.
 * - No call at all: for a call that returns anything but TVK_SUCCESS (it
 *   queued nothing); for the commands still queued when tvk_destroy runs,
 *   except quiet gets that the node already passed over, which the destroy
 *   reports as TVK_NO_SUCH_KEY from inside tvk_destroy; for anything after a
 *   tvk_destroy from a callback (HTTP completions excepted); for an HTTP
 *   request that the application cancelled.
 * - Memory: `cookie` is the command cookie given to the call; the library
 *   never touches what it points to. The response record and everything it
 *   points to (key, value, endpoint, statistics) are the library's and valid
 *   only until the callback returns; copy what you need.
 * - Re-entry: a callback may queue new commands, change callbacks or the
 *   instance cookie, call tvk_breakout, and destroy the instance. A destroy
 *   from a callback is carried out once the library's code that called back
 *   has unwound (the loop handler, tvk_wait, the synchronous call), also when
 *   the application runs the loop itself; meanwhile the handle refuses every
 *   call. tvk_wait inside a callback returns at once.
 * - Whether a failed command ran: a node's own answer (TVK_NO_SUCH_KEY,
 *   TVK_KEY_EXISTS, TVK_NOT_STORED, ...) tells that it changed nothing, and
 *   TVK_CLIENT_TEMPORARY_FAILURE (a command never sent, whose node left a
 *   ketama map) that it was not run: issuing it again is safe.
 *   TVK_CONNECTION_FAILURE from a connect that never succeeded also means
 *   the command was never sent. Every other error that does not come from
 *   the node, TVK_NETWORK_ERROR and TVK_TIMED_OUT in particular, means the
 *   outcome is unknown: the command may have reached its node and been
 *   applied. The library sends a command to a node once; only a node's
 *   answer that it did not run it (NOT_MY_VBUCKET, a replica refusing a
 *   replica read) sends it on. When a node leaves the cluster map, the
 *   commands it was sent and had not answered end with TVK_NETWORK_ERROR,
 *   and those it was never sent go to the node that now owns their key, in
 *   their order. */
#ifndef TARVIK_CALLBACKS_H
#define TARVIK_CALLBACKS_H

#include <tarvik/error.h>
#include <tarvik/records.h>
#include <tarvik/types.h>
#include <tarvik/visibility.h>

TVK_BEGIN_DECLS

/* What the configuration callback is told. */
typedef enum {
    TVK_CONFIGURATION_NEW = 0x00,      /* the first cluster map was installed */
    TVK_CONFIGURATION_CHANGED = 0x01,  /* a different map replaced the current one */
    TVK_CONFIGURATION_UNCHANGED = 0x02 /* the map received equals the current one */
} tvk_configuration_t;

typedef void (*tvk_get_callback)(tvk_t instance, const void *cookie, tvk_error_t error,
                                 const tvk_get_resp_t *resp);
typedef void (*tvk_store_callback)(tvk_t instance, const void *cookie, tvk_storage_t operation,
                                   tvk_error_t error, const tvk_store_resp_t *resp);
typedef void (*tvk_arithmetic_callback)(tvk_t instance, const void *cookie, tvk_error_t error,
                                        const tvk_arithmetic_resp_t *resp);
typedef void (*tvk_observe_callback)(tvk_t instance, const void *cookie, tvk_error_t error,
                                     const tvk_observe_resp_t *resp);
typedef void (*tvk_remove_callback)(tvk_t instance, const void *cookie, tvk_error_t error,
                                    const tvk_remove_resp_t *resp);
typedef void (*tvk_stat_callback)(tvk_t instance, const void *cookie, tvk_error_t error,
                                  const tvk_server_stat_resp_t *resp);
typedef void (*tvk_version_callback)(tvk_t instance, const void *cookie, tvk_error_t error,
                                     const tvk_server_version_resp_t *resp);
typedef void (*tvk_touch_callback)(tvk_t instance, const void *cookie, tvk_error_t error,
                                   const tvk_touch_resp_t *resp);
typedef void (*tvk_flush_callback)(tvk_t instance, const void *cookie, tvk_error_t error,
                                   const tvk_flush_resp_t *resp);
typedef void (*tvk_error_callback)(tvk_t instance, tvk_error_t error, const char *errinfo);
typedef void (*tvk_http_complete_callback)(tvk_http_request_t request, tvk_t instance,
                                           const void *cookie, tvk_error_t error,
                                           const tvk_http_resp_t *resp);
typedef void (*tvk_http_data_callback)(tvk_http_request_t request, tvk_t instance,
                                       const void *cookie, tvk_error_t error,
                                       const tvk_http_resp_t *resp);
typedef void (*tvk_unlock_callback)(tvk_t instance, const void *cookie, tvk_error_t error,
                                    const tvk_unlock_resp_t *resp);
typedef void (*tvk_configuration_callback)(tvk_t instance, tvk_configuration_t config);
typedef void (*tvk_verbosity_callback)(tvk_t instance, const void *cookie, tvk_error_t error,
                                       const tvk_verbosity_resp_t *resp);

/* Get, get-and-touch, get-and-lock and replica reads: exactly once per key,
 * when the node answers or the command fails. A key that a multi-key get
 * finds missing is reported with TVK_NO_SUCH_KEY and its key; `bytes` is then
 * null. `key`, `bytes` and the rest of the record are valid until the
 * callback returns. */
TVK_API tvk_get_callback tvk_set_get_callback(tvk_t instance, tvk_get_callback cb) TVK_NOEXCEPT;

/* Set, add, replace, append, prepend: exactly once per command, when the
 * node answers or the command fails, with the command's operation; the
 * record (key, CAS) is valid until the callback returns. */
TVK_API tvk_store_callback tvk_set_store_callback(tvk_t instance,
                                                  tvk_store_callback cb) TVK_NOEXCEPT;

/* Increment and decrement: exactly once per command, when the node answers
 * or the command fails; `value` is the counter after the operation, 0 when it
 * failed. The record is valid until the callback returns. */
TVK_API tvk_arithmetic_callback
tvk_set_arithmetic_callback(tvk_t instance, tvk_arithmetic_callback cb) TVK_NOEXCEPT;

/* Observe: once for every copy of every key that an answering node reports
 * (a node that fails reports each copy it was asked about once, with the
 * error), then exactly once more per call with `key` null, after the last
 * node has answered or failed: TVK_SUCCESS, or the error of a node that
 * failed last. The record is valid until the callback returns. */
TVK_API tvk_observe_callback tvk_set_observe_callback(tvk_t instance,
                                                      tvk_observe_callback cb) TVK_NOEXCEPT;

/* Remove: exactly once per command, when the node answers or the command
 * fails; the record is valid until the callback returns. */
TVK_API tvk_remove_callback tvk_set_remove_callback(tvk_t instance,
                                                    tvk_remove_callback cb) TVK_NOEXCEPT;

/* Server statistics: once per statistic of every node, with the node's
 * `server_endpoint` (a node that fails the command is reported once with its
 * error), then exactly once more per call with `server_endpoint` null, after
 * the last node has answered or failed (TVK_SUCCESS, or the error of a node
 * that failed last). Endpoint, name and value are valid until the callback
 * returns. */
TVK_API tvk_stat_callback tvk_set_stat_callback(tvk_t instance, tvk_stat_callback cb) TVK_NOEXCEPT;

/* Server versions: once per node, then exactly once more per call with
 * `server_endpoint` null after the last node has answered or failed, as for
 * statistics. The version text is valid until the callback returns. */
TVK_API tvk_version_callback tvk_set_version_callback(tvk_t instance,
                                                      tvk_version_callback cb) TVK_NOEXCEPT;

/* Touch: exactly once per command, when the node answers or the command
 * fails; the record is valid until the callback returns. */
TVK_API tvk_touch_callback tvk_set_touch_callback(tvk_t instance,
                                                  tvk_touch_callback cb) TVK_NOEXCEPT;

/* Flush: once per node, then exactly once more per call with
 * `server_endpoint` null after the last node has answered or failed, as for
 * statistics. */
TVK_API tvk_flush_callback tvk_set_flush_callback(tvk_t instance,
                                                  tvk_flush_callback cb) TVK_NOEXCEPT;

/* Errors that belong to no single command (a lost configuration connection,
 * a failed lookup, an unparsable map...): once per report, with a non-zero
 * code and a detail text that may be null and lives only during the call.
 * It runs on the loop's thread, mostly from the loop; it also runs inside
 * tvk_connect for a bootstrap failure found at once, and inside a store call
 * that it refuses for an operation outside tvk_storage_t, to say why. In
 * synchronous mode a report during an operation's wait becomes that
 * operation's result if it comes last. The default stops a running tvk_wait,
 * which then returns the code, so an application without an error callback
 * never waits on after a failure. */
TVK_API tvk_error_callback tvk_set_error_callback(tvk_t instance,
                                                  tvk_error_callback cb) TVK_NOEXCEPT;

/* HTTP requests: exactly once per request, from the loop, when it ends
 * (answered, failed, timed out), or from inside tvk_destroy with
 * TVK_GENERIC_ERROR or TVK_TEMPORARY_FAILURE for a request still in flight;
 * never for a request that the application cancelled
 * (tvk_cancel_http_request), nor for a call that returned an error (a host
 * that refuses at once is such a call). `resp->v.v0.bytes` holds the whole
 * body of a request that does not stream; the record and the headers are
 * valid until the callback returns, and the request handle is invalid once
 * it has returned. The callback in the slot when the request was made is
 * the one called. */
TVK_API tvk_http_complete_callback
tvk_set_http_complete_callback(tvk_t instance, tvk_http_complete_callback cb) TVK_NOEXCEPT;

/* Streaming HTTP requests: from the loop, once per piece of body as it
 * arrives, before the completion callback; each piece is valid until the
 * callback returns. */
TVK_API tvk_http_data_callback tvk_set_http_data_callback(tvk_t instance,
                                                          tvk_http_data_callback cb) TVK_NOEXCEPT;

/* Unlock: exactly once per command, when the node answers or the command
 * fails; the record is valid until the callback returns. */
TVK_API tvk_unlock_callback tvk_set_unlock_callback(tvk_t instance,
                                                    tvk_unlock_callback cb) TVK_NOEXCEPT;

/* Cluster maps: from the loop, once for every map document the
 * configuration connection delivers, after the map has been installed (NEW,
 * CHANGED) or found equal to the current one (UNCHANGED). Synchronous mode
 * leaves this slot alone. */
TVK_API tvk_configuration_callback
tvk_set_configuration_callback(tvk_t instance, tvk_configuration_callback cb) TVK_NOEXCEPT;

/* Verbosity: once per addressed node, then exactly once more per call with
 * `server_endpoint` null after the last node has answered or failed, as for
 * statistics. */
TVK_API tvk_verbosity_callback tvk_set_verbosity_callback(tvk_t instance,
                                                          tvk_verbosity_callback cb) TVK_NOEXCEPT;

/* Runs the event loop until nothing is outstanding (no queued command, HTTP
 * request or live user timer; before the first cluster map, until it
 * arrives), until tvk_breakout, or until the error callback's default stops
 * it. Returns the last error reported during the wait, TVK_SUCCESS if none.
 * Called from inside a callback it returns the last error at once. */
TVK_API tvk_error_t tvk_wait(tvk_t instance) TVK_NOEXCEPT;

/* Makes a running tvk_wait return once the current loop pass ends; does
 * nothing outside a wait. */
TVK_API void tvk_breakout(tvk_t instance) TVK_NOEXCEPT;

/* 1 while tvk_wait runs the event loop, else 0. */
TVK_API int tvk_is_waiting(tvk_t instance) TVK_NOEXCEPT;

TVK_END_DECLS

#endif
