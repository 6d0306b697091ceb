#include "http/http.h"

#include <sys/socket.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>

#include "conn/resolver.h"
#include "conn/server.h"
#include "core/error.h"
#include "core/instance.h"
#include "core/sync.h"
#include "core/transport.h"
#include "core/wait.h"
#include "util/alloc.h"
#include "util/barrier.h"
#include "util/base64.h"
#include "util/gethrtime.h"
#include "util/hashset.h"

namespace {

// Room made in `input` before every receive.
constexpr std::size_t kReadChunk = 8192;
constexpr char kScheme[] = "http://";
constexpr std::size_t kSchemeLength = sizeof kScheme - 1;
// "user:password" and its Base64 text each fit 256 bytes; the encoder's size
// rule then allows at most 189 characters of credentials.
constexpr std::size_t kCredentialArea = 256;
constexpr char kAllocationFailed[] = "Failed to allocate buffer";

using request_t = tvk_http_request_st;

struct RequestDeleter {
    void operator()(request_t *request) const noexcept { tvk_http_request_destroy(request); }
};
using OwnedRequest = std::unique_ptr<request_t, RequestDeleter>;

const char *method_text(tvk_http_method_t method) {
    static const char *const texts[] = {"GET ", "POST ", "PUT ", "DELETE "};
    return texts[method];
}

// The number an application passed for an enumeration. A C caller may pass
// any int, and C++ must not load a value outside the enumeration's range as
// that type, so it is read as its bytes.
template <class Enum>
int enum_value(const Enum &value) {
    std::underlying_type_t<Enum> number;
    static_assert(sizeof number == sizeof value);
    std::memcpy(&number, &value, sizeof number);
    return static_cast<int>(number);
}

bool has_line_break(const char *text, std::size_t length) {
    return std::memchr(text, '\r', length) != nullptr || std::memchr(text, '\n', length) != nullptr;
}

bool append(ringbuffer_t *buffer, const void *data, std::size_t length) {
    return length == 0 || (ringbuffer_ensure_capacity(buffer, length) != 0 &&
                           ringbuffer_write(buffer, data, length) == length);
}

bool append(ringbuffer_t *buffer, const char *text) {
    return append(buffer, text, std::strlen(text));
}

request_t *request_of(http_parser *parser) {
    return static_cast<request_t *>(parser->data);
}

tvk_http_resp_t make_response(const request_t *request, const void *bytes, std::size_t nbytes,
                              bool with_headers) {
    tvk_http_resp_t response{};
    response.version = 0;
    response.v.v0.status = static_cast<int>(request->parser.status_code);
    response.v.v0.path = request->path;
    response.v.v0.npath = request->npath;
    response.v.v0.headers = with_headers && request->headers_complete ? request->headers : nullptr;
    response.v.v0.bytes = bytes;
    response.v.v0.nbytes = nbytes;
    return response;
}

// Stops the parser after an allocation failure, which is reported first.
int fail_allocation(request_t *request) {
    tvk_raise_error(request->instance, TVK_CLIENT_OUT_OF_MEMORY, kAllocationFailed);
    return -1;
}

bool reserve_headers(request_t *request, std::size_t count) {
    if (count <= request->header_capacity) {
        return true;
    }
    std::size_t capacity = request->header_capacity == 0 ? 16 : request->header_capacity * 2;
    while (capacity < count) {
        capacity *= 2;
    }
    void *grown = tvk::mem_realloc(request->headers, capacity * sizeof(char *));
    if (grown == nullptr) {
        return false;
    }
    request->headers = static_cast<char **>(grown);
    request->header_capacity = capacity;
    return true;
}

bool push_header_text(request_t *request, const char *at, std::size_t length, bool value) {
    if (!reserve_headers(request, request->nheaders + 1)) {
        return false;
    }
    char *text = tvk::mem_strndup(at, length);
    if (text == nullptr) {
        return false;
    }
    request->headers[request->nheaders++] = text;
    request->last_was_value = value;
    request->last_length = length;
    return true;
}

// Appends to the newest text.
bool extend_last_text(request_t *request, const char *at, std::size_t length) {
    char *last = request->headers[request->nheaders - 1];
    auto *grown = static_cast<char *>(tvk::mem_realloc(last, request->last_length + length + 1));
    if (grown == nullptr) {
        return false;
    }
    std::memcpy(grown + request->last_length, at, length);
    request->last_length += length;
    grown[request->last_length] = '\0';
    request->headers[request->nheaders - 1] = grown;
    return true;
}

// Names and values alternate in `headers`. Three things would break that: the
// parser hands a name or value that arrived in two reads (or in the two
// segments of `input`) over in two calls, it makes no call at all for an
// empty value, and it hands the continuation line of an obsolete folded value
// over as a value of its own. A piece that starts exactly where the buffer
// starts, right after a piece of the same kind that ended exactly where the
// previous buffer ended, therefore extends that text; a name that follows a
// name gets an empty value in between; any other value that follows a value
// is a continuation line, which joins the value with one space in place of
// the line break and the blanks.
int add_header_text(http_parser *parser, const char *at, std::size_t length, bool value) {
    request_t *request = request_of(parser);
    if (request->headers_complete) {
        // Trailers of a chunked body: the array handed out is final.
        return 0;
    }
    const bool continues = request->may_continue && at == request->parse_start &&
                           request->nheaders > 0 && request->last_was_value == value;
    request->may_continue = false;
    request->piece_open = at + length == request->parse_end;
    if (continues) {
        return extend_last_text(request, at, length) ? 0 : fail_allocation(request);
    }
    if (value && request->nheaders > 0 && request->last_was_value) {
        std::size_t blanks = 0;
        while (blanks < length && (at[blanks] == ' ' || at[blanks] == '\t')) {
            ++blanks;
        }
        return extend_last_text(request, " ", 1) &&
                       extend_last_text(request, at + blanks, length - blanks)
                   ? 0
                   : fail_allocation(request);
    }
    if (!value && request->nheaders > 0 && !request->last_was_value &&
        !push_header_text(request, "", 0, true)) {
        return fail_allocation(request);
    }
    return push_header_text(request, at, length, value) ? 0 : fail_allocation(request);
}

int on_header_field(http_parser *parser, const char *at, std::size_t length) {
    return add_header_text(parser, at, length, false);
}

int on_header_value(http_parser *parser, const char *at, std::size_t length) {
    return add_header_text(parser, at, length, true);
}

// A whole body past the instance's limit ends the request with
// TVK_OBJECT_TOO_BIG; a streamed body is not held and has no limit.
int body_too_big(request_t *request) {
    request->failure = TVK_OBJECT_TOO_BIG;
    return -1;
}

bool over_body_limit(const request_t *request, std::uint64_t bytes) {
    return !request->chunked && bytes > request->instance->max_http_body;
}

int on_headers_complete(http_parser *parser) {
    request_t *request = request_of(parser);
    // The announced length is refused before a byte of the body is held.
    if (parser->content_length != ULLONG_MAX && over_body_limit(request, parser->content_length)) {
        return body_too_big(request);
    }
    if (request->nheaders % 2 != 0 && !push_header_text(request, "", 0, true)) {
        return fail_allocation(request);
    }
    if (!reserve_headers(request, request->nheaders + 1)) {
        return fail_allocation(request);
    }
    request->headers[request->nheaders] = nullptr;
    request->headers_complete = true;
    return 0;
}

int on_body(http_parser *parser, const char *at, std::size_t length) {
    request_t *request = request_of(parser);
    if (!tvk_http_request_is_live(request->instance, request) || request->completed) {
        return 0;
    }
    if (request->cancelled) {
        request->on_complete = nullptr;
        return 0;
    }
    if (request->chunked) {
        const tvk_http_resp_t response = make_response(request, at, length, true);
        request->on_data(request, request->instance, request->command_cookie, TVK_SUCCESS,
                         &response);
        return 0;
    }
    if (over_body_limit(request, std::uint64_t{ringbuffer_get_nbytes(&request->result)} + length)) {
        return body_too_big(request);
    }
    return append(&request->result, at, length) ? 0 : fail_allocation(request);
}

int on_message_complete(http_parser *parser) {
    request_t *request = request_of(parser);
    if (!tvk_http_request_is_live(request->instance, request) || request->completed) {
        return 0;
    }
    const void *body = nullptr;
    std::size_t nbody = 0;
    char *copy = nullptr;
    if (!request->chunked && ringbuffer_get_nbytes(&request->result) > 0) {
        nbody = ringbuffer_get_nbytes(&request->result);
        if (ringbuffer_is_contiguous(&request->result, RINGBUFFER_READ, nbody)) {
            body = ringbuffer_get_read_pos(&request->result);
        } else {
            copy = static_cast<char *>(tvk::mem_malloc(nbody));
            if (copy == nullptr) {
                return fail_allocation(request);
            }
            ringbuffer_peek(&request->result, copy, nbody);
            body = copy;
        }
    }
    request->completed = true;
    if (request->on_complete != nullptr) {
        tvk_http_complete_callback callback = request->on_complete;
        request->on_complete = nullptr;
        const tvk_http_resp_t response = make_response(request, body, nbody, true);
        callback(request, request->instance, request->command_cookie, TVK_SUCCESS, &response);
    }
    ringbuffer_consumed(&request->result, nbody);
    tvk::mem_free(copy);
    return 0;
}

http_parser_settings make_parser_settings() {
    http_parser_settings settings{};
    settings.on_header_field = on_header_field;
    settings.on_header_value = on_header_value;
    settings.on_headers_complete = on_headers_complete;
    settings.on_body = on_body;
    settings.on_message_complete = on_message_complete;
    return settings;
}

const http_parser_settings kParserSettings = make_parser_settings();

void timeout_handler(tvk_socket_t, short, void *data);

// Inactivity timeout: armed when the request starts and again whenever bytes
// move. A cancelled request keeps the immediate expiry that cancelling set.
void rearm_timeout(request_t *request) {
    if (!request->cancelled) {
        request->transport->update_timer(request->transport, request->timer,
                                         request->instance->timeout, request, timeout_handler);
    }
}

// The one place where a connected request changes state and its event its
// watch; until then the connector watches for the connect to complete.
void set_state(request_t *request, tvk_http_state_t state, short flags,
               tvk_event_handler_t handler) {
    request->state = state;
    request->transport->update_event(request->transport, request->sock, request->event, flags,
                                     request, handler);
}

void io_handler(tvk_socket_t sock, short which, void *data);
void connect_handler(tvk_socket_t sock, short which, void *data);

// Once connected: send the request text, and read whatever the peer answers
// meanwhile, so that an early answer (an error before the whole body went out)
// is not lost to a failed send.
void watch_transfer(request_t *request) {
    if (ringbuffer_get_nbytes(&request->output) > 0) {
        set_state(request, TVK_HTTP_SENDING, TVK_RW_EVENT, io_handler);
    } else {
        set_state(request, TVK_HTTP_RECEIVING, TVK_READ_EVENT, io_handler);
    }
}

void connected(request_t *request) {
    watch_transfer(request);
    rearm_timeout(request);
}

// Runs the connect: TVK_SUCCESS once it is connected or under way,
// TVK_CONNECTION_FAILURE when no address is left.
tvk_error_t connect_step(request_t *request) {
    const tvk::connect_result_t result =
        tvk::connector_step(request, request->transport, connect_handler, request);
    switch (result.status) {
        case tvk::connect_status_t::connected:
            connected(request);
            return TVK_SUCCESS;
        case tvk::connect_status_t::in_progress:
            return TVK_SUCCESS;
        case tvk::connect_status_t::failed: {
            char text[512];
            const tvk_error_t code = tvk::connector_describe_failure(
                request, result, request->host, request->port, text, sizeof(text));
            if (code == TVK_SSL_ERROR || code == TVK_SSL_CANTVERIFY) {
                tvk_raise_error(request->instance, code, text);
                return code;
            }
            break;
        }
    }
    return TVK_CONNECTION_FAILURE;
}

void connect_handler(tvk_socket_t, short, void *data) {
    auto *request = static_cast<request_t *>(data);
    const tvk_frame_t frame(request->instance);
    const tvk_error_t error = connect_step(request);
    if (error != TVK_SUCCESS) {
        tvk_http_request_finish(request->instance, request->server, request, error);
    }
}

// The URL's host is being looked up on a resolver thread: the loop asks
// shortly whether it is done, and connects then.
void lookup_due(tvk_socket_t, short, void *data) {
    auto *request = static_cast<request_t *>(data);
    if (tvk::connector_resolve(request, request->instance, request->host, request->port)) {
        connect_handler(TVK_INVALID_SOCKET, 0, request);
        return;
    }
    request->transport->update_timer(request->transport, request->lookup_timer, tvk::kLookupPollUsec, request,
                              lookup_due);
}

void timeout_handler(tvk_socket_t, short, void *data) {
    auto *request = static_cast<request_t *>(data);
    const tvk_frame_t frame(request->instance);
    tvk_http_request_finish(request->instance, request->server, request,
                            request->cancelled ? TVK_SUCCESS : TVK_TIMED_OUT);
}

// Receives and parses: 1 while more of the response is expected, 0 once the
// request is over (response complete, or cancelled), -1 on a receive or parse
// error and when the peer closes before the response is complete.
int read_step(request_t *request) {
    tvk_io_opt_t *io = request->transport;
    ringbuffer_t *input = &request->input;
    if (ringbuffer_ensure_capacity(input, kReadChunk) == 0) {
        return fail_allocation(request);
    }
    tvk_iovec_t iov[2];
    ringbuffer_get_iov(input, RINGBUFFER_WRITE, iov);
    const tvk_ssize_t received = io->recvv(io, request->sock, iov, 2);
    if (received < 0) {
        return io->error == TVK_IO_EINTR || io->error == TVK_IO_EWOULDBLOCK ? 1 : -1;
    }
    const bool closed = received == 0;
    if (!closed) {
        ringbuffer_produced(input, static_cast<std::size_t>(received));
        rearm_timeout(request);
    }
    tvk_iovec_t stored[2];
    ringbuffer_get_iov(input, RINGBUFFER_READ, stored);
    bool parsed = true;
    for (const auto &segment : stored) {
        if (parsed && segment.iov_len > 0) {
            parsed = tvk_http_request_parse(request, segment.iov_base, segment.iov_len);
        }
    }
    ringbuffer_consumed(input, ringbuffer_get_nbytes(input));
    if (request->cancelled || request->completed) {
        return 0;
    }
    if (!parsed) {
        return -1;
    }
    if (closed) {
        // The end of the connection ends a body that runs until then; any
        // other response is cut short.
        tvk_http_request_parse(request, nullptr, 0);
        return request->cancelled || request->completed ? 0 : -1;
    }
    return 1;
}

// Sends what `output` holds until it is empty or the socket would block: 0,
// or -1 on a send error.
int write_step(request_t *request) {
    tvk_io_opt_t *io = request->transport;
    ringbuffer_t *output = &request->output;
    while (ringbuffer_get_nbytes(output) > 0) {
        tvk_iovec_t iov[2];
        ringbuffer_get_iov(output, RINGBUFFER_READ, iov);
        const tvk_ssize_t sent = io->sendv(io, request->sock, iov, 2);
        if (sent < 0) {
            if (io->error == TVK_IO_EINTR) {
                continue;
            }
            return io->error == TVK_IO_EWOULDBLOCK ? 0 : -1;
        }
        if (sent == 0) {
            return 0;
        }
        ringbuffer_consumed(output, static_cast<std::size_t>(sent));
        rearm_timeout(request);
    }
    return 0;
}

void io_handler(tvk_socket_t, short which, void *data) {
    auto *request = static_cast<request_t *>(data);
    tvk_t instance = request->instance;
    const tvk_frame_t frame(instance);
    bool ended = false;
    tvk_error_t error = TVK_SUCCESS;
    if ((which & TVK_READ_EVENT) != 0) {
        const int result = read_step(request);
        if (result <= 0) {
            ended = true;
            if (result < 0) {
                error = request->failure != TVK_SUCCESS ? request->failure : TVK_NETWORK_ERROR;
            }
        }
    }
    if (!ended && (which & TVK_WRITE_EVENT) != 0 && write_step(request) < 0) {
        ended = true;
        error = TVK_NETWORK_ERROR;
    }
    if (!ended) {
        watch_transfer(request);
        return;
    }
    const bool cancelled = request->cancelled;
    tvk_http_request_finish(instance, request->server, request, error);
    if (!cancelled) {
        tvk_raise_error(instance, error, nullptr);
    }
}

// A NUL-terminated copy of a password, wiped when it goes.
class Secret {
  public:
    Secret() = default;
    Secret(const Secret &) = delete;
    Secret &operator=(const Secret &) = delete;
    ~Secret() { explicit_bzero(text_, sizeof text_); }
    // False when the text does not fit; such a password cannot be sent anyway.
    bool assign(const char *text, std::size_t length) {
        if (length >= sizeof text_) {
            return false;
        }
        std::memcpy(text_, text, length);
        text_[length] = '\0';
        set_ = true;
        return true;
    }
    const char *get() const { return set_ ? text_ : nullptr; }

  private:
    char text_[kCredentialArea] = {};
    bool set_ = false;
};

tvk_error_t check_command(tvk_t instance, int type, const tvk_http_cmd_t *cmd) {
    if (cmd == nullptr) {
        return TVK_INVALID_ARGUMENTS;
    }
    bool combination = false;
    if (cmd->version == 0) {
        combination = type == TVK_HTTP_TYPE_MANAGEMENT ||
                      (type == TVK_HTTP_TYPE_VIEW && instance->type == TVK_TYPE_BUCKET);
    } else if (cmd->version == 1) {
        combination = type == TVK_HTTP_TYPE_RAW;
    }
    if (!combination) {
        return TVK_INVALID_ARGUMENTS;
    }
    if (instance->type == TVK_TYPE_BUCKET && instance->vbucket_config == nullptr) {
        return TVK_CLIENT_TEMPORARY_FAILURE;
    }
    if (instance->type == TVK_TYPE_CLUSTER && type != TVK_HTTP_TYPE_MANAGEMENT) {
        return TVK_INVALID_HANDLE_TYPE;
    }
    // Versions 0 and 1 share the layout of these fields.
    const auto &v0 = cmd->v.v0;
    const int method = enum_value(v0.method);
    const bool with_body = method == TVK_HTTP_METHOD_POST || method == TVK_HTTP_METHOD_PUT;
    if (method < TVK_HTTP_METHOD_GET || method > TVK_HTTP_METHOD_DELETE ||
        (v0.path == nullptr && v0.npath > 0) || (with_body && v0.body == nullptr && v0.nbody > 0)) {
        return TVK_INVALID_ARGUMENTS;
    }
    // The path and the header texts are the application's: a line break in
    // them would add headers or a second request.
    if ((v0.npath > 0 && has_line_break(v0.path, v0.npath)) ||
        (with_body && v0.content_type != nullptr &&
         has_line_break(v0.content_type, std::strlen(v0.content_type)))) {
        return TVK_INVALID_ARGUMENTS;
    }
    if (type == TVK_HTTP_TYPE_RAW && (cmd->v.v1.host == nullptr || *cmd->v.v1.host == '\0' ||
                                      !tvk_basic_user_valid(cmd->v.v1.username))) {
        return TVK_INVALID_ARGUMENTS;
    }
    return TVK_SUCCESS;
}

// The data node of a view request: the first with a view interface, walking
// from a start that changes with the clock, so that requests spread over the
// nodes. Null when no node has one.
tvk_server_t *pick_view_node(tvk_t instance) {
    if (instance->nservers == 0) {
        return nullptr;
    }
    const auto start = static_cast<std::uint32_t>(gethrtime() / 1024) % instance->nservers;
    for (std::size_t step = 0; step < instance->nservers; ++step) {
        tvk_server_t *server = instance->servers[(start + step) % instance->nservers];
        if (server->quorv_api_base != nullptr) {
            return server;
        }
    }
    return nullptr;
}

tvk_error_t start_request(tvk_t instance, const void *cookie, int type, const tvk_http_cmd_t *cmd,
                          tvk_http_request_t *handle) {
    tvk_error_t rc = check_command(instance, type, cmd);
    if (rc != TVK_SUCCESS) {
        return rc;
    }
    const auto &v0 = cmd->v.v0;
    OwnedRequest request(static_cast<request_t *>(tvk::mem_calloc(1, sizeof(request_t))));
    if (request == nullptr) {
        return TVK_CLIENT_OUT_OF_MEMORY;
    }
    request->sock = TVK_INVALID_SOCKET;
    request->state = TVK_HTTP_CONNECTING;
    request->instance = instance;
    request->on_complete = instance->callbacks.http_complete;
    request->on_data = instance->callbacks.http_data;

    using text = std::basic_string<char, std::char_traits<char>, tvk::Allocator<char>>;
    text base;
    const char *user = nullptr;
    Secret password;
    switch (type) {
        case TVK_HTTP_TYPE_VIEW: {
            tvk_server_t *server = pick_view_node(instance);
            if (server == nullptr) {
                return TVK_NOT_SUPPORTED;
            }
            request->server = server;
            base = server->quorv_api_base;
            user = instance->sasl.name;
            // The secret area holds a 32-bit length and the text after it.
            const auto &area = instance->sasl.secret;
            constexpr std::size_t kTextOffset = offsetof(tvk::sasl_secret_t, data);
            const std::size_t length = area.secret.len;
            if (length > sizeof area.bytes - kTextOffset ||
                (length != 0 &&
                 !password.assign(reinterpret_cast<const char *>(area.bytes + kTextOffset),
                                  length))) {
                return TVK_INVALID_ARGUMENTS;
            }
            break;
        }
        case TVK_HTTP_TYPE_MANAGEMENT:
            base = instance->host;
            base += ':';
            base += instance->port;
            user = instance->username;
            if (instance->password != nullptr &&
                !password.assign(instance->password, std::strlen(instance->password))) {
                return TVK_INVALID_ARGUMENTS;
            }
            break;
        default:
            base = cmd->v.v1.host;
            user = cmd->v.v1.username;
            if (cmd->v.v1.password != nullptr &&
                !password.assign(cmd->v.v1.password, std::strlen(cmd->v.v1.password))) {
                return TVK_INVALID_ARGUMENTS;
            }
            break;
    }

    request->command_cookie = cookie;
    request->chunked = v0.chunked;
    request->method = v0.method;
    request->npath = v0.npath;
    request->path = tvk::mem_strndup(v0.npath > 0 ? v0.path : "", v0.npath);
    if (request->path == nullptr) {
        return TVK_CLIENT_OUT_OF_MEMORY;
    }
    rc = tvk_http_request_compose(request.get(), base.c_str(), user, password.get(), v0.body,
                                  v0.nbody, v0.content_type);
    if (rc != TVK_SUCCESS) {
        return rc;
    }
    http_parser_init(&request->parser, HTTP_RESPONSE);
    request->parser.data = request.get();

    request->transport = tvk::transport_open(instance, tvk::peer_kind_t::manager, request->host);
    if (request->transport == nullptr) {
        return TVK_CLIENT_OUT_OF_MEMORY;
    }
    tvk_io_opt_t *io = request->transport;
    request->event = io->create_event(io);
    request->timer = io->create_timer(io);
    if (request->event == nullptr || request->timer == nullptr) {
        return TVK_CLIENT_OUT_OF_MEMORY;
    }
    const bool looked_up =
        tvk::connector_resolve(request.get(), instance, request->host, request->port);
    if (!looked_up) {
        request->lookup_timer = io->create_timer(io);
        if (request->lookup_timer == nullptr) {
            return TVK_CLIENT_OUT_OF_MEMORY;
        }
    }

    hashset_t *set =
        request->server != nullptr ? request->server->http_requests : instance->http_requests;
    if (hashset_add(set, request.get()) != 1) {
        return TVK_CLIENT_OUT_OF_MEMORY;
    }
    if (looked_up) {
        // A request that cannot even start to connect is not left
        // registered: it would keep every later wait running.
        rc = connect_step(request.get());
        if (rc != TVK_SUCCESS) {
            hashset_remove(set, request.get());
            return rc;
        }
    } else {
        io->update_timer(io, request->lookup_timer, tvk::kLookupPollUsec, request.get(),
                         lookup_due);
    }
    rearm_timeout(request.get());
    if (handle != nullptr) {
        *handle = request.get();
    }
    request.release();
    return TVK_SUCCESS;
}

}  // namespace

tvk_error_t tvk_http_request_compose(tvk_http_request_t request, const char *base, const char *user,
                                     const char *password, const void *body, std::size_t nbody,
                                     const char *content_type) noexcept {
    const std::size_t nbase = std::strlen(base);
    const bool has_scheme = std::strncmp(base, kScheme, kSchemeLength) == 0;
    const bool has_slash = request->npath > 0 && request->path[0] == '/';
    const std::size_t nurl =
        (has_scheme ? 0 : kSchemeLength) + nbase + (has_slash ? 0 : 1) + request->npath;
    // The parser's field offsets and lengths are 16 bits wide.
    if (nurl > UINT16_MAX) {
        return TVK_INVALID_ARGUMENTS;
    }
    char *url = static_cast<char *>(tvk::mem_malloc(nurl + 1));
    if (url == nullptr) {
        return TVK_CLIENT_OUT_OF_MEMORY;
    }
    char *at = url;
    if (!has_scheme) {
        at = static_cast<char *>(std::memcpy(at, kScheme, kSchemeLength)) + kSchemeLength;
    }
    at = static_cast<char *>(std::memcpy(at, base, nbase)) + nbase;
    if (!has_slash) {
        *at++ = '/';
    }
    std::memcpy(at, request->path, request->npath);
    url[nurl] = '\0';
    request->url = url;
    request->nurl = nurl;

    if (has_line_break(url, nurl) ||
        (content_type != nullptr && has_line_break(content_type, std::strlen(content_type)))) {
        return TVK_INVALID_ARGUMENTS;
    }
    http_parser_url &info = request->url_info;
    http_parser_url_init(&info);
    constexpr unsigned required = (1u << UF_HOST) | (1u << UF_PORT) | (1u << UF_PATH);
    if (http_parser_parse_url(url, nurl, 0, &info) != 0 ||
        (info.field_set & required) != required) {
        return TVK_INVALID_ARGUMENTS;
    }
    const auto &host = info.field_data[UF_HOST];
    const auto &port = info.field_data[UF_PORT];
    const auto &path = info.field_data[UF_PATH];
    request->host = tvk::mem_strndup(url + host.off, host.len);
    request->port = tvk::mem_strndup(url + port.off, port.len);
    if (request->host == nullptr || request->port == nullptr) {
        return TVK_CLIENT_OUT_OF_MEMORY;
    }

    char authorization[kCredentialArea];
    bool authorize = false;
    if (password != nullptr && user != nullptr && *user != '\0') {
        char joined[kCredentialArea];
        const int length = std::snprintf(joined, sizeof joined, "%s:%s", user, password);
        authorize = length >= 0 && static_cast<std::size_t>(length) < sizeof joined &&
                    base64_encode(joined, authorization, sizeof authorization) == 0;
        explicit_bzero(joined, sizeof joined);
        if (!authorize) {
            return TVK_INVALID_ARGUMENTS;
        }
    }

    ringbuffer_t *output = &request->output;
    // Room for the whole request at once: a block grown after the
    // authorization line went in would be given up holding a copy of it. The
    // URL bounds the path, query and authority; the rest is the fixed texts.
    constexpr std::size_t kFixedTexts = 256;
    const std::size_t ncontent_type = content_type == nullptr ? 0 : std::strlen(content_type);
    if (nbody > SIZE_MAX - kFixedTexts - 2 * nurl - sizeof authorization - ncontent_type ||
        ringbuffer_ensure_capacity(
            output, kFixedTexts + 2 * nurl + sizeof authorization + ncontent_type + nbody) == 0) {
        explicit_bzero(authorization, sizeof authorization);
        return TVK_CLIENT_OUT_OF_MEMORY;
    }
    bool ok =
        append(output, method_text(request->method)) && append(output, url + path.off, path.len);
    if ((info.field_set & (1u << UF_QUERY)) != 0 && info.field_data[UF_QUERY].len > 0) {
        // The query with the "?" before it; a fragment is never sent.
        const auto &query = info.field_data[UF_QUERY];
        ok = ok && append(output, url + query.off - 1, query.len + 1u);
    }
    ok = ok &&
         append(output, " HTTP/1.1\r\nUser-Agent: dovavurar/2.0.2\r\nAccept: application/json\r\n");
    if (authorize) {
        ok = ok && append(output, "Authorization: Basic ") && append(output, authorization) &&
             append(output, "\r\n");
        explicit_bzero(authorization, sizeof authorization);
    }
    // The authority as the URL writes it, so an IPv6 address keeps its brackets.
    std::size_t authority = host.off;
    if (authority > 0 && url[authority - 1] == '[') {
        --authority;
    }
    ok = ok && append(output, "Host: ") &&
         append(output, url + authority, port.off + port.len - authority);
    if (request->method == TVK_HTTP_METHOD_POST || request->method == TVK_HTTP_METHOD_PUT) {
        if (content_type != nullptr && *content_type != '\0') {
            ok = ok && append(output, "\r\nContent-Type: ") && append(output, content_type);
        }
        char length[64];
        std::snprintf(length, sizeof length, "\r\nContent-Length: %zu\r\n\r\n", nbody);
        ok = ok && append(output, length) && append(output, body, nbody);
    } else {
        ok = ok && append(output, "\r\n\r\n");
    }
    return ok ? TVK_SUCCESS : TVK_CLIENT_OUT_OF_MEMORY;
}

bool tvk_http_request_parse(tvk_http_request_t request, const char *data,
                            std::size_t length) noexcept {
    request->parse_start = data;
    request->parse_end = data + length;
    request->may_continue = request->piece_open;
    request->piece_open = false;
    http_parser_execute(&request->parser, &kParserSettings, data, length);
    return HTTP_PARSER_ERRNO(&request->parser) == HPE_OK;
}

void tvk_http_request_finish(tvk_t instance, tvk_server_t *server, tvk_http_request_t request,
                             tvk_error_t error) noexcept {
    if (request->on_complete != nullptr) {
        tvk_http_complete_callback callback = request->on_complete;
        request->on_complete = nullptr;
        const tvk_http_resp_t response = make_response(request, nullptr, 0, false);
        callback(request, instance, request->command_cookie, error, &response);
    }
    request->cancelled = true;
    hashset_remove(server != nullptr ? server->http_requests : instance->http_requests, request);
    tvk_http_request_destroy(request);
    tvk_stop_if_idle(instance);
}

void tvk_http_requests_finish_all(tvk_t instance, tvk_server_t *server,
                                  tvk_error_t error) noexcept {
    hashset_t *set = server != nullptr ? server->http_requests : instance->http_requests;
    if (set == nullptr) {
        return;
    }
    // A completion callback may start new requests, which can grow the set,
    // so the walk starts over after every request.
    for (;;) {
        void *member = nullptr;
        for (unsigned int i = 0; i < set->size && set->nitems > 0; ++i) {
            if (set->items[i] > 1) {
                member = reinterpret_cast<void *>(set->items[i]);
                break;
            }
        }
        if (member == nullptr) {
            return;
        }
        tvk_http_request_finish(instance, server, static_cast<tvk_http_request_t>(member), error);
    }
}

int tvk_http_request_is_live(tvk_t instance, tvk_http_request_t request) noexcept {
    if (instance->http_requests != nullptr && hashset_is_member(instance->http_requests, request)) {
        return 1;
    }
    for (std::size_t i = 0; i < instance->nservers; ++i) {
        const hashset_t *set = instance->servers[i]->http_requests;
        if (set != nullptr && hashset_is_member(set, request)) {
            return 1;
        }
    }
    return 0;
}

void tvk_http_request_destroy(tvk_http_request_t request) noexcept {
    if (request == nullptr) {
        return;
    }
    tvk_io_opt_t *io = request->transport;
    if (io != nullptr) {
        if (request->event != nullptr) {
            io->destroy_event(io, request->event);
        }
        if (request->timer != nullptr) {
            io->delete_timer(io, request->timer);
            io->destroy_timer(io, request->timer);
        }
        if (request->lookup_timer != nullptr) {
            io->delete_timer(io, request->lookup_timer);
            io->destroy_timer(io, request->lookup_timer);
        }
        if (request->sock != TVK_INVALID_SOCKET) {
            io->close(io, request->sock);
        }
        tvk::transport_close(io);
    }
    tvk::connector_release_addresses(request);
    tvk::mem_free(request->path);
    tvk::mem_free(request->url);
    tvk::mem_free(request->host);
    tvk::mem_free(request->port);
    if (ringbuffer_get_storage(&request->output) != nullptr) {
        explicit_bzero(ringbuffer_get_storage(&request->output),
                       ringbuffer_get_size(&request->output));
    }
    ringbuffer_destruct(&request->output);
    ringbuffer_destruct(&request->input);
    ringbuffer_destruct(&request->result);
    for (std::size_t i = 0; i < request->nheaders; ++i) {
        tvk::mem_free(request->headers[i]);
    }
    tvk::mem_free(request->headers);
    tvk::mem_free(request);
}

extern "C" TVK_API tvk_error_t tvk_make_http_request(tvk_t instance, const void *cookie,
                                                     tvk_http_type_t type,
                                                     const tvk_http_cmd_t *cmd,
                                                     tvk_http_request_t *request) noexcept {
    if (request != nullptr) {
        *request = nullptr;
    }
    if (!tvk_instance_usable(instance)) {
        return TVK_INVALID_ARGUMENTS;
    }
    const int type_value = enum_value(type);
    const tvk_error_t rc =
        tvk::guard([&] { return start_request(instance, cookie, type_value, cmd, request); });
    return tvk_sync_return(instance, rc);
}

extern "C" TVK_API void tvk_cancel_http_request(tvk_t instance,
                                                tvk_http_request_t request) noexcept {
    if (instance == nullptr || request == nullptr || !tvk_http_request_is_live(instance, request)) {
        return;
    }
    request->cancelled = true;
    request->on_complete = nullptr;
    // The request may be in use further up the stack (this may be its own
    // data callback), so it ends from the event loop: at once if it is being
    // read right now, else on the next pass through its timer.
    request->transport->update_timer(request->transport, request->timer, 0, request,
                                     timeout_handler);
}
