/* Key-value operations and node-wide commands.
 *
 * Every operation takes the instance, a command cookie, the number of
 * commands and an array of that many pointers to command records
 * (records.h). The records belong to the application and are copied into
 * request packets before the call returns. The cookie comes back in every
 * callback the call causes (callbacks.h says how many there are per slot).
 *
 * Results common to every operation:
 * - TVK_SUCCESS: every command is queued; the callbacks run during a later
 *   tvk_wait. In synchronous mode the operation first waits for them and
 *   returns the error code of the last callback delivered.
 * - A call of zero commands (`num` 0) queues nothing, reads nothing of
 *   `commands` (which may be null) and causes no callback: it answers
 *   TVK_INVALID_HANDLE_TYPE or TVK_CLIENT_TEMPORARY_FAILURE as below when the
 *   instance has no cluster map, and TVK_SUCCESS otherwise, also in
 *   synchronous mode, without waiting.
 * - TVK_INVALID_ARGUMENTS: the call itself is malformed: a null instance, a
 *   null array or a null entry in it, a record `version` the
 *   library does not read, a null or empty key, a key or statistics group
 *   over 65535 bytes, a length given without its bytes. Every command is
 *   checked before any is queued, so nothing of the call is queued.
 * - TVK_INVALID_HANDLE_TYPE (cluster instance) or
 *   TVK_CLIENT_TEMPORARY_FAILURE (no cluster map yet): nothing is queued.
 * - TVK_CLIENT_OUT_OF_MEMORY: nothing of the call is queued.
 * Operations that name other codes say so below. */
#ifndef TARVIK_OPERATIONS_H
#define TARVIK_OPERATIONS_H

#include <tarvik/error.h>
#include <tarvik/records.h>
#include <tarvik/types.h>
#include <tarvik/visibility.h>

TVK_BEGIN_DECLS

/* Get, get-and-touch (`exptime` not 0) and get-and-lock (`lock` set), for one
 * key or many: the get callback runs once per command, with TVK_NO_SUCH_KEY
 * for a missing key. Several keys go out as one batch per node.
 * TVK_NETWORK_ERROR: a key's vbucket has no node; nothing is queued. */
TVK_API tvk_error_t tvk_get(tvk_t instance, const void *command_cookie, size_t num,
                            const tvk_get_cmd_t *const *commands) TVK_NOEXCEPT;

/* Unlocks keys locked by get-and-lock, with the CAS that get returned; the
 * unlock callback runs once per command. TVK_NETWORK_ERROR: a key's vbucket
 * has no node; nothing is queued. */
TVK_API tvk_error_t tvk_unlock(tvk_t instance, const void *command_cookie, size_t num,
                               const tvk_unlock_cmd_t *const *commands) TVK_NOEXCEPT;

/* Reads keys from their replicas: the first replica first, the next one when
 * a replica answers with an error; the get callback runs once per command.
 * TVK_NOT_SUPPORTED on a ketama (memcached) bucket, which keeps no replicas;
 * TVK_NETWORK_ERROR when a key's first replica has no node. Nothing is queued
 * on either. */
TVK_API tvk_error_t tvk_get_replica(tvk_t instance, const void *command_cookie, size_t num,
                                    const tvk_get_replica_cmd_t *const *commands) TVK_NOEXCEPT;

/* Set, add, replace, append and prepend: the store callback runs once per
 * command with the command's operation. An `operation` outside the
 * tvk_storage_t values returns TVK_INVALID_ARGUMENTS and is also reported to
 * the error callback ("Invalid value passed as storage operation"); a value
 * whose key, extras and bytes exceed 4 GiB returns TVK_INVALID_ARGUMENTS too.
 * TVK_NETWORK_ERROR: a key's vbucket has no node. Nothing is queued in any of
 * these cases. */
TVK_API tvk_error_t tvk_store(tvk_t instance, const void *command_cookie, size_t num,
                              const tvk_store_cmd_t *const *commands) TVK_NOEXCEPT;

/* Adds `delta` to a counter (subtracts for a negative one); the arithmetic
 * callback runs once per command with the new value. TVK_NETWORK_ERROR as for
 * tvk_store. */
TVK_API tvk_error_t tvk_arithmetic(tvk_t instance, const void *command_cookie, size_t num,
                                   const tvk_arithmetic_cmd_t *const *commands) TVK_NOEXCEPT;

/* Deletes keys; the remove callback runs once per command. TVK_NETWORK_ERROR
 * as for tvk_store. */
TVK_API tvk_error_t tvk_remove(tvk_t instance, const void *command_cookie, size_t num,
                               const tvk_remove_cmd_t *const *commands) TVK_NOEXCEPT;

/* Sets new expiry times; the touch callback runs once per command.
 * TVK_NETWORK_ERROR: a key's vbucket has no node; nothing is queued. */
TVK_API tvk_error_t tvk_touch(tvk_t instance, const void *command_cookie, size_t num,
                              const tvk_touch_cmd_t *const *commands) TVK_NOEXCEPT;

/* Flushes every node, once per command. */
TVK_API tvk_error_t tvk_flush(tvk_t instance, const void *command_cookie, size_t num,
                              const tvk_flush_cmd_t *const *commands) TVK_NOEXCEPT;

/* Asks every node for a statistics group, once per command. */
TVK_API tvk_error_t tvk_server_stats(tvk_t instance, const void *command_cookie, size_t num,
                                     const tvk_server_stats_cmd_t *const *commands) TVK_NOEXCEPT;

/* Asks every node for its version text, once per command. */
TVK_API tvk_error_t tvk_server_versions(tvk_t instance, const void *command_cookie, size_t num,
                                        const tvk_server_version_cmd_t *const *commands)
    TVK_NOEXCEPT;

/* Sets the logging level of every node (`server` null) or of the nodes whose
 * "host:port" text starts with `server`. TVK_UNKNOWN_HOST: no node matches a
 * command's `server`; nothing is queued. */
TVK_API tvk_error_t tvk_set_verbosity(tvk_t instance, const void *command_cookie, size_t num,
                                      const tvk_verbosity_cmd_t *const *commands) TVK_NOEXCEPT;

/* Asks the master and every replica node of each key where its copy stands:
 * one packet per node for the whole call; the observe callback runs once per
 * copy reported, then once more with a null key after the last node has
 * answered. TVK_NOT_SUPPORTED on a ketama (memcached) bucket;
 * TVK_NETWORK_ERROR when a key's vbucket has no master; nothing is queued on
 * either. */
TVK_API tvk_error_t tvk_observe(tvk_t instance, const void *command_cookie, size_t num,
                                const tvk_observe_cmd_t *const *commands) TVK_NOEXCEPT;

TVK_END_DECLS

#endif
