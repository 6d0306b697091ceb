/* HTTP requests to a data node's view interface, to the cluster manager the
 * instance is using, or to a host the application names. */
#ifndef TARVIK_HTTP_H
#define TARVIK_HTTP_H

#include <tarvik/error.h>
#include <tarvik/records.h>
#include <tarvik/types.h>
#include <tarvik/visibility.h>

TVK_BEGIN_DECLS

/* Sends one HTTP/1.1 request over a connection of its own and reports the
 * answer through the instance's HTTP callbacks as they were installed at
 * this call (tvk_set_http_complete_callback, tvk_set_http_data_callback), with
 * `cookie`.
 *
 * `type` and `cmd->version` go together: version 0 for TVK_HTTP_TYPE_VIEW
 * (bucket instances only) and TVK_HTTP_TYPE_MANAGEMENT, version 1 for
 * TVK_HTTP_TYPE_RAW. The path is relative to the target's base; a path,
 * content type or host containing CR or LF is refused. The timeout is one of
 * inactivity: a request for which no data moves during the instance's
 * timeout (tvk_set_timeout) ends with TVK_TIMED_OUT, however long a response
 * that keeps arriving takes as a whole.
 *
 * A body handed over whole (the command's `chunked` not set) may hold
 * at most the instance's max_http_body bytes (tvk_behavior_set_max_http_body):
 * a response that announces or delivers more ends the request, once, through
 * its completion callback with TVK_OBJECT_TOO_BIG, and what it held is
 * released. A body streamed to the data callback has no limit.
 *
 * Returns TVK_SUCCESS once the request is under way, and then stores its
 * handle through `request` when that is not null. Any other code means that
 * nothing was started and no callback will come (the handle stored is then
 * null): TVK_INVALID_ARGUMENTS (bad version, type, method, path, header text,
 * URL without host, port or path, credentials too long), TVK_CLIENT_TEMPORARY_FAILURE
 * (no cluster map yet), TVK_INVALID_HANDLE_TYPE (a cluster instance and not
 * a management request), TVK_NOT_SUPPORTED (no node offers views),
 * TVK_CONNECTION_FAILURE (no address of the host could be connected),
 * TVK_CLIENT_OUT_OF_MEMORY. In synchronous mode the call returns once the
 * request has ended. */
TVK_API tvk_error_t tvk_make_http_request(tvk_t instance, const void *cookie, tvk_http_type_t type,
                                          const tvk_http_cmd_t *cmd,
                                          tvk_http_request_t *request) TVK_NOEXCEPT;

/* Cancels a request in flight: from now on neither of its callbacks is
 * called, and the library releases it from the event loop, so its handle
 * must not be used after this call. A handle that is not live any more is
 * ignored. */
TVK_API void tvk_cancel_http_request(tvk_t instance, tvk_http_request_t request) TVK_NOEXCEPT;

TVK_END_DECLS

#endif
