// The HTTP request engine: one request per connection, its request text, the
// response parser and its callbacks (the public side is in tarvik/http.h).
#pragma once

#include <cstddef>

#include <http_parser.h>
#include <tarvik/callbacks.h>
#include <tarvik/http.h>
#include <tarvik/io.h>

#include "conn/connector.h"
#include "util/ringbuffer.h"

struct tvk_server_t;

// Where a request is; the state changes in one place (set_state in http.cc).
enum tvk_http_state_t {
    TVK_HTTP_CONNECTING,  // a non-blocking connect is under way; watching for writing
    TVK_HTTP_SENDING,     // connected; the request text is going out
    TVK_HTTP_RECEIVING,   // the request text is out; the response is being parsed
};

// One HTTP request. A request is live while it is a member of a hash set: its
// data node's `http_requests` for a view request, else the instance's. The
// connector part holds its socket, the addresses of its URL's host and port,
// and the I/O event of the socket.
struct tvk_http_request_st : tvk::connector_t {
    tvk_server_t *server;  // view requests: the node whose set holds the request
    tvk_t instance;        // the owner
    char *url;             // the full URL, NUL-terminated
    std::size_t nurl;
    http_parser_url url_info;  // the fields of `url`
    char *host;                // the URL's host (without IPv6 brackets), NUL-terminated
    char *port;                // the URL's port, NUL-terminated
    char *path;                // copy of the command's path, NUL-terminated
    std::size_t npath;
    tvk_http_method_t method;
    http_parser parser;  // `data` points to this record
    // Inactivity timeout, re-armed whenever bytes move; also ends a cancelled
    // request from the event loop.
    void *timer;
    // Asks whether the lookup of the URL's host is done (null unless it did
    // not end at once).
    void *lookup_timer;
    tvk_http_state_t state;
    int chunked;  // non-zero: body pieces go to `on_data`
    // The instance's callbacks as they were when the request was made;
    // `on_complete` is cleared once called or once the request is cancelled.
    tvk_http_complete_callback on_complete;
    tvk_http_data_callback on_data;
    // Request text not yet sent; it may hold the Authorization line, so its
    // block is wiped before release.
    ringbuffer_t output;
    ringbuffer_t input;   // bytes received and not yet parsed
    ringbuffer_t result;  // the body, when not streaming
    const void *command_cookie;
    // The code a parser callback stopped the response with (a whole body
    // over the instance's max_http_body); TVK_SUCCESS otherwise.
    tvk_error_t failure;
    bool cancelled;
    bool completed;  // the response was parsed to its end
    // Header names and values in arrival order, each NUL-terminated; the
    // array is null-terminated once the headers are complete.
    char **headers;
    std::size_t nheaders;
    std::size_t header_capacity;  // entries allocated in `headers`
    bool headers_complete;
    bool last_was_value;      // the newest text is a value (else a name)
    std::size_t last_length;  // length of the newest text
    // The newest text ended where the buffer being parsed ends, so the next
    // buffer may continue it; `may_continue` carries that into the next
    // buffer, for its first header piece only.
    bool piece_open;
    bool may_continue;
    const char *parse_start;  // the buffer being parsed
    const char *parse_end;
};

// Hands bytes of the response to the request's parser, which calls the
// request's callbacks as the response completes; a `length` of 0 tells it
// that the connection has ended. False once the parser has failed (a
// malformed response, or an allocation failure already reported).
bool tvk_http_request_parse(tvk_http_request_t request, const char *data,
                            std::size_t length) noexcept;

// Ends a request: its completion callback if still due (with `error`, the
// status parsed so far and neither headers nor body), removal from its set
// (`server`'s when given, else the instance's), release, and a check whether
// the instance is now idle.
void tvk_http_request_finish(tvk_t instance, tvk_server_t *server, tvk_http_request_t request,
                             tvk_error_t error) noexcept;

// Ends every request of a set with `error` as tvk_http_request_finish does:
// the requests of `server` when given, else the instance's own.
void tvk_http_requests_finish_all(tvk_t instance, tvk_server_t *server, tvk_error_t error) noexcept;

// 1 when `request` is a member of the instance's set or of a data node's.
int tvk_http_request_is_live(tvk_t instance, tvk_http_request_t request) noexcept;

// Releases everything the request owns and the record (null is accepted).
void tvk_http_request_destroy(tvk_http_request_t request) noexcept;

// Builds `url`, `url_info`, `host`, `port` and the request text in `output`
// for a request whose `path`, `npath` and `method` are set, against `base`
// ("host:port", optionally with "http://" in front and a base path after).
// Basic credentials are sent when both `user` (not empty) and `password` are
// given. TVK_INVALID_ARGUMENTS for a URL without host, port or path, a URL or
// content type holding CR or LF, or credentials too long;
// TVK_CLIENT_OUT_OF_MEMORY.
tvk_error_t tvk_http_request_compose(tvk_http_request_t request, const char *base, const char *user,
                                     const char *password, const void *body, std::size_t nbody,
                                     const char *content_type) noexcept;
