/*
 * Parses HTTP/1.x requests from a buffer the caller owns and builds response text, without
 * touching a socket or keeping state between calls. parse_http_request() starts from the front
 * each time: after kNeedMore the caller appends bytes and tries again, after kRequest it drops
 * `consumed` bytes before parsing the next. Basic credentials are decoded from a header value
 * passed in separately. A response is either one string of known length, or a chunked head
 * followed by http_chunk() pieces that end with an empty one.
 */
#include "http.h"

#include <cstdio>
#include <cstdlib>

namespace devcluster {

namespace {

// Changes ASCII letters only, whatever the locale, and leaves other bytes alone.
std::string lower(std::string_view text) {
    std::string out(text);
    for (char &c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
        text.remove_suffix(1);
    }
    return text;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Turns %XX into one byte: %2F gives 2 * 16 + 15 = 47, a slash. A plus sign stays a plus. A
// cut-off or non-hex escape fails and may leave `out` partly filled.
bool percent_decode(std::string_view text, std::string &out) {
    out.clear();
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        if (i + 2 >= text.size()) {
            return false;
        }
        const int high = hex_digit(text[i + 1]);
        const int low = hex_digit(text[i + 2]);
        if (high < 0 || low < 0) {
            return false;
        }
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
    }
    return true;
}

int base64_value(char c) {
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

// Standard Base64 with padding; anything else is refused.
bool base64_decode(std::string_view text, std::string &out) {
    if (text.size() % 4 != 0) {
        return false;
    }
    out.clear();
    for (size_t i = 0; i < text.size(); i += 4) {
        int v[4];
        int padding = 0;
        for (int j = 0; j < 4; ++j) {
            const char c = text[i + j];
            // Padding may take only the last one or two places of the final group, and nothing
            // else may follow it: QQ== passes, while Q=== and QQ=Q are refused.
            if (c == '=' && i + 4 == text.size() && j >= 2) {
                v[j] = 0;
                ++padding;
            } else if (padding > 0 || (v[j] = base64_value(c)) < 0) {
                return false;
            }
        }
        // Four 6-bit values form 24 bits, or up to three bytes. QQ== gives 16, 16, 0, 0, so triple
        // is 0x410000, and with two paddings only the byte 0x41 is kept.
        const unsigned triple = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
        out.push_back(static_cast<char>(triple >> 16));
        if (padding < 2)
            out.push_back(static_cast<char>((triple >> 8) & 0xff));
        if (padding < 1)
            out.push_back(static_cast<char>(triple & 0xff));
    }
    return true;
}

}  // namespace

// The parser stores names in lower case and this compares exactly, so `name` must be lower case
// too. The first match wins; the pointer refers into the request.
const std::string *HttpRequest::header(std::string_view name) const {
    for (const auto &[key, value] : headers) {
        if (key == name) {
            return &value;
        }
    }
    return nullptr;
}

// Returns the first match, still percent-encoded. `present` tells a missing parameter from an
// empty one: for "a&b=2", a is present with an empty value and c is absent.
std::string HttpRequest::query_param(std::string_view name, bool &present) const {
    present = false;
    std::string_view rest = query;
    while (!rest.empty()) {
        const size_t amp = rest.find('&');
        std::string_view pair = rest.substr(0, amp);
        rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
        const size_t eq = pair.find('=');
        if (pair.substr(0, eq) == name) {
            present = true;
            return std::string(eq == std::string_view::npos ? std::string_view()
                                                            : pair.substr(eq + 1));
        }
    }
    return {};
}

HttpParse parse_http_request(std::string_view data, HttpRequest &request, size_t &consumed,
                             int &error_status) {
    consumed = 0;
    size_t head_end = data.find("\r\n\r\n");
    size_t body_start = head_end == std::string_view::npos ? head_end : head_end + 4;
    const size_t lf_end = data.find("\n\n");
    // Bare line feeds are accepted as well as CRLF. The earlier blank line wins, so one inside the
    // body is not taken for the end of the head.
    if (lf_end != std::string_view::npos &&
        (head_end == std::string_view::npos || lf_end < head_end)) {
        head_end = lf_end;
        body_start = lf_end + 2;
    }
    if (head_end == std::string_view::npos) {
        // Checked before the end of the head is seen, so a peer that never sends it cannot make
        // the caller buffer without limit.
        if (data.size() > kMaxHttpHeader) {
            error_status = 431;
            return HttpParse::kError;
        }
        return HttpParse::kNeedMore;
    }
    if (head_end > kMaxHttpHeader) {
        error_status = 431;
        return HttpParse::kError;
    }
    // The default for the syntax errors below; branches with a more specific status overwrite it.
    // The value matters only when kError is returned.
    error_status = 400;
    request = HttpRequest{};
    std::string_view head = data.substr(0, head_end);

    const size_t line_end = head.find('\n');
    std::string_view line = trim(head.substr(0, line_end));
    head = line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 1);
    const size_t sp1 = line.find(' ');
    // In "GET /a?b=1 HTTP/1.1" the spaces are at 3 and 10, so the target is the 6 characters from
    // 4. An empty method or target is refused, and a third space ends up in the version, which
    // then fails to match.
    const size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp1 == 0 || sp2 == std::string_view::npos || sp2 == sp1 + 1) {
        return HttpParse::kError;
    }
    request.method = std::string(line.substr(0, sp1));
    const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    const std::string_view version = line.substr(sp2 + 1);
    if (version != "HTTP/1.1" && version != "HTTP/1.0") {
        error_status = version.substr(0, 5) == "HTTP/" ? 505 : 400;
        return HttpParse::kError;
    }
    for (char c : request.method) {
        if (c < 'A' || c > 'Z') {
            return HttpParse::kError;
        }
    }
    if (target.empty() || target.front() != '/') {
        return HttpParse::kError;
    }
    const size_t question = target.find('?');
    // The split at the question mark comes before decoding, so an encoded %3F stays part of the
    // path. The query is stored undecoded.
    if (!percent_decode(target.substr(0, question), request.path)) {
        return HttpParse::kError;
    }
    if (question != std::string_view::npos) {
        request.query = std::string(target.substr(question + 1));
    }

    while (!head.empty()) {
        const size_t end = head.find('\n');
        line = head.substr(0, end);
        head = end == std::string_view::npos ? std::string_view() : head.substr(end + 1);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        const size_t colon = line.find(':');
        // A leading blank would mark a folded continuation of the previous header, which is not
        // supported.
        if (colon == std::string_view::npos || colon == 0 || line.front() == ' ' ||
            line.front() == '\t') {
            return HttpParse::kError;
        }
        request.headers.emplace_back(lower(trim(line.substr(0, colon))),
                                     std::string(trim(line.substr(colon + 1))));
        if (request.headers.size() > 100) {
            error_status = 431;
            return HttpParse::kError;
        }
    }

    // Body length comes from Content-Length alone; a chunked body would otherwise be read as the
    // next request.
    if (request.header("transfer-encoding") != nullptr) {
        error_status = 501;
        return HttpParse::kError;
    }
    size_t body_length = 0;
    if (const std::string *length = request.header("content-length")) {
        // At most 12 digits, so the conversion below cannot overflow 64 bits. Longer values count
        // as too large, even with leading zeros.
        if (length->empty() || length->size() > 12) {
            error_status = length->empty() ? 400 : 413;
            return HttpParse::kError;
        }
        // strtoull() would accept signs and leading spaces, so anything but digits is refused
        // first.
        for (char c : *length) {
            if (c < '0' || c > '9') {
                return HttpParse::kError;
            }
        }
        body_length = std::strtoull(length->c_str(), nullptr, 10);
        if (body_length > kMaxHttpBody) {
            error_status = 413;
            return HttpParse::kError;
        }
    }
    // Nothing is consumed while the body is incomplete, so the head is parsed again on the next
    // call. Bytes beyond the body are left for the following request.
    if (data.size() - body_start < body_length) {
        return HttpParse::kNeedMore;
    }
    request.body = std::string(data.substr(body_start, body_length));
    consumed = body_start + body_length;
    error_status = 0;
    return HttpParse::kRequest;
}

bool parse_basic_credentials(std::string_view value, std::string &user, std::string &password) {
    value = trim(value);
    const size_t space = value.find(' ');
    if (space == std::string_view::npos || lower(value.substr(0, space)) != "basic") {
        return false;
    }
    std::string decoded;
    if (!base64_decode(trim(value.substr(space + 1)), decoded)) {
        return false;
    }
    // Splits at the first colon, so a password may contain colons but a user name cannot: "a:b:c"
    // gives "a" and "b:c".
    const size_t colon = decoded.find(':');
    if (colon == std::string::npos) {
        return false;
    }
    user = decoded.substr(0, colon);
    password = decoded.substr(colon + 1);
    return true;
}

const char *http_reason(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 404:
            return "Object Not Found";
        case 405:
            return "Method Not Allowed";
        case 413:
            return "Payload Too Large";
        case 431:
            return "Request Header Fields Too Large";
        case 501:
            return "Not Implemented";
        case 505:
            return "HTTP Version Not Supported";
        default:
            return "Error";
    }
}

namespace {

std::string status_line(int status) {
    return "HTTP/1.1 " + std::to_string(status) + " " + http_reason(status) + "\r\n";
}

}  // namespace

// `extra_headers` goes in verbatim, so each header in it must end with CRLF. An empty content type
// leaves that header out; Content-Length is sent even for an empty body.
std::string http_response(int status, std::string_view content_type, std::string_view body,
                          std::string_view extra_headers) {
    std::string out = status_line(status);
    out += "Server: tvk-devcluster\r\n";
    if (!content_type.empty()) {
        out += "Content-Type: ";
        out += content_type;
        out += "\r\n";
    }
    out += extra_headers;
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    out += body;
    return out;
}

// For a body whose length is not known in advance: no Content-Length is sent, and the body must
// follow as http_chunk() pieces.
std::string http_chunked_head(int status, std::string_view content_type) {
    std::string out = status_line(status);
    out += "Server: tvk-devcluster\r\n";
    out += "Content-Type: ";
    out += content_type;
    out += "\r\nTransfer-Encoding: chunked\r\n\r\n";
    return out;
}

// The size line is hexadecimal, so 26 bytes are preceded by "1a". Empty data yields the
// zero-length chunk that ends the body, so it must be sent once, last.
std::string http_chunk(std::string_view data) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    std::string out = size;
    out += data;
    out += "\r\n";
    return out;
}

}  // namespace devcluster
