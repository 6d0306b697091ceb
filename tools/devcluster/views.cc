/*
 * Answers view queries over HTTP straight from the store, without any index. Each accepted socket
 * gets a ViewConnection, whose handler checks the path, bucket, credentials, method and paging
 * values in that order and answers the first failure with a JSON error. A valid query copies the
 * bucket's live items, sorted by key, builds the whole body in memory and sends it in one response
 * or in chunks.
 */
#include "views.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "http_connection.h"
#include "json_text.h"

namespace devcluster {

namespace {

constexpr std::string_view kJson = "application/json";
constexpr size_t kChunkedAbove = 4096;
constexpr size_t kPieceSize = 2048;

// Expects a leading '/', which is dropped unchecked. "/a/b" gives two parts, and a trailing slash
// adds an empty one, so a view path ending in '/' has six parts and gets 404. The parts point into
// `path` and must not outlive it.
std::vector<std::string_view> split_path(std::string_view path) {
    std::vector<std::string_view> parts;
    while (!path.empty()) {
        path.remove_prefix(1);  // the '/'
        const size_t slash = path.find('/');
        parts.push_back(path.substr(0, slash));
        path = slash == std::string_view::npos ? std::string_view() : path.substr(slash);
    }
    return parts;
}

std::string json_error(std::string_view error, std::string_view reason) {
    return "{\"error\":" + json_string(error) + ",\"reason\":" + json_string(reason) + "}";
}

// A non-negative decimal query value; false when malformed.
bool parse_count(const std::string &text, size_t &value) {
    // Nine digits at most keep the value below 10^9, which fits even a 32-bit unsigned long, so
    // strtoul cannot overflow.
    if (text.empty() || text.size() > 9 ||
        text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    value = std::strtoul(text.c_str(), nullptr, 10);
    return true;
}

}  // namespace

class ViewServer::ViewConnection : public HttpConnection {
  public:
    ViewConnection(EventLoop &loop, int fd, ViewServer &server)
        : HttpConnection(loop, fd), server_(server) {}

  protected:
    void handle(const HttpRequest &request) override;

  private:
    // The connection uses the server's cluster, store and credentials through this reference, so
    // the server must outlive it.
    ViewServer &server_;
};

void ViewServer::ViewConnection::handle(const HttpRequest &request) {
    const auto parts = split_path(request.path);
    if (parts.size() != 5 || parts[1] != "_design" || parts[3] != "_view" || parts[2].empty() ||
        parts[4].empty()) {
        send(http_response(404, kJson, json_error("not_found", "missing")));
        return;
    }
    const Bucket *bucket = server_.cluster_.find_bucket(std::string(parts[0]));
    if (bucket == nullptr || bucket->settings.type != BucketType::kVbucket) {
        send(http_response(404, kJson, json_error("not_found", "no such bucket")));
        return;
    }
    // Access depends on the bucket's settings, so this has to follow the lookup.
    if (!may_read_bucket(request, bucket->settings, server_.admin_)) {
        send(http_response(401, kJson, json_error("unauthorized", "wrong credentials"),
                           "WWW-Authenticate: Basic realm=\"tvk-devcluster\"\r\n"));
        return;
    }
    if (request.method != "GET") {
        send(http_response(405, kJson, json_error("method_not_allowed", "use GET"),
                           "Allow: GET\r\n"));
        return;
    }
    size_t skip = 0;
    // All ones stands for no limit.
    size_t limit = ~size_t{0};
    bool present = false;
    const std::string skip_text = request.query_param("skip", present);
    if (present && !parse_count(skip_text, skip)) {
        send(http_response(400, kJson, json_error("query_parse_error", "bad skip")));
        return;
    }
    const std::string limit_text = request.query_param("limit", present);
    if (present && !parse_count(limit_text, limit)) {
        send(http_response(400, kJson, json_error("query_parse_error", "bad limit")));
        return;
    }
    const bool descending = request.query_param("descending", present) == "true";

    // The rows below point into this copy, which must live until the body is built.
    const auto items = server_.store_.snapshot(bucket->settings.name);
    std::vector<const std::pair<const std::string, Item> *> rows;
    for (const auto &entry : items) {
        rows.push_back(&entry);
    }
    if (descending) {
        std::reverse(rows.begin(), rows.end());
    }
    std::string body = "{\"total_rows\":" + std::to_string(items.size()) + ",\"rows\":[";
    size_t emitted = 0;
    // Skip counts from the front after any reversal, so descending with skip=1 leaves out the
    // highest key. Of 10 rows, skip=8 and limit=5 give 2; a skip past the end gives an empty list,
    // while total_rows still says 10.
    for (size_t i = skip; i < rows.size() && emitted < limit; ++i, ++emitted) {
        const std::string key = json_string(rows[i]->first);
        body += emitted == 0 ? "\r\n" : ",\r\n";
        body += "{\"id\":" + key + ",\"key\":" + key +
                ",\"value\":" + json_string(rows[i]->second.value) + "}";
    }
    body += "\r\n]\r\n}\r\n";
    if (body.size() <= kChunkedAbove) {
        send(http_response(200, kJson, body));
        return;
    }
    send(http_chunked_head(200, kJson));
    // A body of 5000 bytes goes out as pieces of 2048, 2048 and 904; substr shortens the last one.
    for (size_t pos = 0; pos < body.size(); pos += kPieceSize) {
        send(http_chunk(std::string_view(body).substr(pos, kPieceSize)));
    }
    send(kHttpLastChunk);
}

std::unique_ptr<Connection> ViewServer::make_connection(int fd) {
    return std::make_unique<ViewConnection>(event_loop(), fd, *this);
}

}  // namespace devcluster
