// HTTP/1.1 as the cluster manager and the view interface serve it: a request
// framer with limits, HTTP Basic credentials, and the response texts (whole
// or chunked). Bytes in, results out; no socket here.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace devcluster {

inline constexpr size_t kMaxHttpHeader = 16 * 1024;
inline constexpr size_t kMaxHttpBody = 1024 * 1024;

struct HttpRequest {
    std::string method;
    std::string path;                                          // percent-decoded, without the query
    std::string query;                                         // the text after '?', undecoded
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
    std::string body;

    // The first header of that lower-case name, or null.
    const std::string *header(std::string_view name) const;
    // The value of one query parameter (undecoded), or null.
    std::string query_param(std::string_view name, bool &present) const;
};

enum class HttpParse {
    kNeedMore,  // nothing consumed
    kRequest,   // one request framed; `consumed` bytes belong to it
    kError,     // malformed or over a limit; `error_status` says how to answer
};

// Frames one request at the front of `data`. Header lines may end in CRLF or
// a bare LF. A body is taken by Content-Length only; a request that sends
// Transfer-Encoding is refused (501), as are a header block over
// kMaxHttpHeader (431) and a body over kMaxHttpBody (413).
HttpParse parse_http_request(std::string_view data, HttpRequest &request, size_t &consumed,
                             int &error_status);

// The user and password of an "Authorization: Basic" value. False when the
// value is not Basic or its Base64 text is malformed.
bool parse_basic_credentials(std::string_view value, std::string &user, std::string &password);

// A whole response with Content-Length.
std::string http_response(int status, std::string_view content_type, std::string_view body,
                          std::string_view extra_headers = {});
// The head of a chunked response; the chunks follow with http_chunk().
std::string http_chunked_head(int status, std::string_view content_type);
// One chunk; `data` must not be empty, since an empty chunk ends the body.
std::string http_chunk(std::string_view data);
inline constexpr std::string_view kHttpLastChunk = "0\r\n\r\n";

const char *http_reason(int status);

}  // namespace devcluster
