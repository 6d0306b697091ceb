#include <tarvik/callbacks.h>
#include <tarvik/http.h>
#include <tarvik/instance.h>
#include <tarvik/operations.h>
#include <tarvik/timer.h>
#include <tarvik/vbucket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/install_config.h"
#include "conn/server.h"
#include "core/instance.h"
#include "devcluster.h"
#include "http/http.h"
#include "http_server.h"
#include "util/alloc.h"
#include "util/hashset.h"

namespace {

using tvk::test::http_chunk;
using tvk::test::http_chunked_head;
using tvk::test::http_response;
using tvk::test::HttpScript;
using tvk::test::HttpServer;
using tvk::test::RefusedPort;
using namespace std::chrono_literals;

constexpr char kAgentAndAccept[] = "User-Agent: dovavurar/2.0.2\r\nAccept: application/json\r\n";

std::vector<std::string> texts_of(const char *const *list) {
    std::vector<std::string> out;
    for (; list != nullptr && *list != nullptr; ++list) {
        out.emplace_back(*list);
    }
    return out;
}

std::string text_of(const ringbuffer_t &buffer) {
    std::string out(ringbuffer_get_nbytes(&buffer), '\0');
    ringbuffer_peek(&buffer, out.data(), out.size());
    return out;
}

// ---------------------------------------------------------------------------
// The request text, built without any socket.

struct Composed {
    tvk_error_t rc;
    std::string text;
    std::string host;
    std::string port;
};

struct ComposeInput {
    const char *base;
    std::string path = {};
    tvk_http_method_t method = TVK_HTTP_METHOD_GET;
    const char *user = nullptr;
    const char *password = nullptr;
    std::string body = {};
    const char *content_type = nullptr;
};

Composed compose(const ComposeInput &in) {
    auto *request =
        static_cast<tvk_http_request_t>(tvk::mem_calloc(1, sizeof(tvk_http_request_st)));
    request->path = tvk::mem_strndup(in.path.data(), in.path.size());
    request->npath = in.path.size();
    request->method = in.method;
    Composed out;
    out.rc = tvk_http_request_compose(request, in.base, in.user, in.password, in.body.data(),
                                      in.body.size(), in.content_type);
    out.text = text_of(request->output);
    out.host = request->host != nullptr ? request->host : "";
    out.port = request->port != nullptr ? request->port : "";
    tvk_http_request_destroy(request);
    return out;
}

TEST(HttpCompose, RequestTextsByteForByte) {
    const std::string head = std::string(" HTTP/1.1\r\n") + kAgentAndAccept;
    struct Case {
        const char *name;
        ComposeInput in;
        std::string text;
    };
    const Case cases[] = {
        {"management GET", {"h:8091", "pools"}, "GET /pools" + head + "Host: h:8091\r\n\r\n"},
        {"credentials",
         {"h:8091", "pools", TVK_HTTP_METHOD_GET, "Administrator", "password"},
         "GET /pools" + head +
             "Authorization: Basic QWRtaW5pc3RyYXRvcjpwYXNzd29yZA==\r\nHost: h:8091\r\n\r\n"},
        {"password without user",
         {"h:8091", "pools", TVK_HTTP_METHOD_GET, nullptr, "password"},
         "GET /pools" + head + "Host: h:8091\r\n\r\n"},
        {"empty user",
         {"h:8091", "pools", TVK_HTTP_METHOD_GET, "", "password"},
         "GET /pools" + head + "Host: h:8091\r\n\r\n"},
        {"path with its own slash",
         {"h:8091", "/pools"},
         "GET /pools" + head + "Host: h:8091\r\n\r\n"},
        {"empty path", {"h:8091", ""}, "GET /" + head + "Host: h:8091\r\n\r\n"},
        {"base with scheme",
         {"http://h:8091", "pools"},
         "GET /pools" + head + "Host: h:8091\r\n\r\n"},
        {"base with a path",
         {"http://h:8092/default", "_design/d/_view/v"},
         "GET /default/_design/d/_view/v" + head + "Host: h:8092\r\n\r\n"},
        {"query kept, fragment dropped",
         {"h:8092", "_view/v?limit=10&skip=2#part"},
         "GET /_view/v?limit=10&skip=2" + head + "Host: h:8092\r\n\r\n"},
        {"IPv6 authority",
         {"[::1]:8091", "pools"},
         "GET /pools" + head + "Host: [::1]:8091\r\n\r\n"},
        {"POST with content type",
         {"h:8091", "p", TVK_HTTP_METHOD_POST, nullptr, nullptr, "{}", "application/json"},
         "POST /p" + head +
             "Host: h:8091\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}"},
        {"PUT with empty content type",
         {"h:8091", "p", TVK_HTTP_METHOD_PUT, nullptr, nullptr, "abc", ""},
         "PUT /p" + head + "Host: h:8091\r\nContent-Length: 3\r\n\r\nabc"},
        {"POST without body",
         {"h:8091", "p", TVK_HTTP_METHOD_POST},
         "POST /p" + head + "Host: h:8091\r\nContent-Length: 0\r\n\r\n"},
        {"DELETE",
         {"h:8091", "p", TVK_HTTP_METHOD_DELETE, nullptr, nullptr, "ignored"},
         "DELETE /p" + head + "Host: h:8091\r\n\r\n"},
    };
    for (const auto &c : cases) {
        const Composed out = compose(c.in);
        EXPECT_EQ(out.rc, TVK_SUCCESS) << c.name;
        EXPECT_EQ(out.text, c.text) << c.name;
    }
}

TEST(HttpCompose, HostAndPortAreTheUrlFields) {
    Composed out = compose({"http://[::1]:8092/base", "x"});
    EXPECT_EQ(out.host, "::1");
    EXPECT_EQ(out.port, "8092");
    out = compose({"example:80", "x"});
    EXPECT_EQ(out.host, "example");
    EXPECT_EQ(out.port, "80");
}

TEST(HttpCompose, RefusedTargetsAndTexts) {
    const std::string long_path(70000, 'a');
    struct Case {
        const char *name;
        ComposeInput in;
    };
    const Case cases[] = {
        {"no port", {"h", "pools"}},
        {"empty base", {"", "pools"}},
        {"other scheme", {"https://h:443", "pools"}},
        {"CR LF in the path", {"h:8091", "pools HTTP/1.1\r\nX-Injected: 1\r\n\r\nGET /"}},
        {"LF in the path", {"h:8091", "pools\nX: 1"}},
        {"CR in the base", {"h:8091\rX: 1", "pools"}},
        {"NUL in the path", {"h:8091", std::string("po\0ls", 5)}},
        {"line break in the content type",
         {"h:8091", "p", TVK_HTTP_METHOD_POST, nullptr, nullptr, "{}", "text/plain\r\nX: 1"}},
        {"URL beyond the parser's 16-bit offsets", {"h:8091", long_path}},
    };
    for (const auto &c : cases) {
        const Composed out = compose(c.in);
        EXPECT_EQ(out.rc, TVK_INVALID_ARGUMENTS) << c.name;
        EXPECT_EQ(out.text, "") << c.name;
    }
}

TEST(HttpCompose, CredentialsUpTo189Characters) {
    const std::string user = "u";
    const std::string fits(189 - 2, 'p');  // "u" ":" and 187 characters
    const std::string too_long(188, 'p');
    EXPECT_EQ(compose({"h:1", "p", TVK_HTTP_METHOD_GET, user.c_str(), fits.c_str()}).rc,
              TVK_SUCCESS);
    EXPECT_EQ(compose({"h:1", "p", TVK_HTTP_METHOD_GET, user.c_str(), too_long.c_str()}).rc,
              TVK_INVALID_ARGUMENTS);
}

// ---------------------------------------------------------------------------
// What the application sees of requests and their callbacks.

struct Outcome {
    int completions = 0;
    int data_calls = 0;
    tvk_http_request_t request = nullptr;
    tvk_error_t error = TVK_SUCCESS;
    int status = -1;
    std::string path = {};
    bool headers_null = true;
    std::vector<std::string> headers;
    bool body_null = true;
    std::string body = {};
    std::string streamed;
    std::vector<std::vector<std::string>> data_headers;
    std::vector<tvk_error_t> errors;  // reported to the error callback
    std::function<void(tvk_http_request_t, tvk_t)> on_data;
    std::function<void(tvk_http_request_t, tvk_t)> on_complete;

    static Outcome &of(const void *cookie) {
        return *static_cast<Outcome *>(const_cast<void *>(cookie));
    }
    static void complete(tvk_http_request_t request, tvk_t instance, const void *cookie,
                         tvk_error_t error, const tvk_http_resp_t *resp) {
        Outcome &o = of(cookie);
        ++o.completions;
        o.request = request;
        o.error = error;
        o.status = resp->v.v0.status;
        o.path.assign(resp->v.v0.path, resp->v.v0.npath);
        o.headers_null = resp->v.v0.headers == nullptr;
        o.headers = texts_of(resp->v.v0.headers);
        o.body_null = resp->v.v0.bytes == nullptr;
        o.body.assign(static_cast<const char *>(resp->v.v0.bytes), resp->v.v0.nbytes);
        if (o.on_complete) {
            o.on_complete(request, instance);
        }
    }
    static void data(tvk_http_request_t request, tvk_t instance, const void *cookie,
                     tvk_error_t error, const tvk_http_resp_t *resp) {
        Outcome &o = of(cookie);
        EXPECT_EQ(error, TVK_SUCCESS);
        EXPECT_EQ(o.completions, 0) << "data after completion";
        ++o.data_calls;
        o.request = request;
        o.status = resp->v.v0.status;
        o.streamed.append(static_cast<const char *>(resp->v.v0.bytes), resp->v.v0.nbytes);
        o.data_headers.push_back(texts_of(resp->v.v0.headers));
        if (o.on_data) {
            o.on_data(request, instance);
        }
    }
};

// Errors reported through the error callback land in the Outcome that the
// test put into the instance cookie.
void record_error(tvk_t instance, tvk_error_t error, const char *) {
    Outcome::of(tvk_get_cookie(instance)).errors.push_back(error);
}

// ---------------------------------------------------------------------------
// The response parser, fed without any socket.

class HttpParse : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(tvk_create(&instance_, nullptr), TVK_SUCCESS);
        tvk_set_cookie(instance_, &outcome_);
        tvk_set_error_callback(instance_, record_error);
    }
    void TearDown() override {
        for (tvk_http_request_t request : requests_) {
            hashset_remove(instance_->http_requests, request);
            tvk_http_request_destroy(request);
        }
        tvk_destroy(instance_);
    }

    // A live request whose parser is ready for a response; no connection.
    tvk_http_request_t make_request(bool chunked) {
        auto *request =
            static_cast<tvk_http_request_t>(tvk::mem_calloc(1, sizeof(tvk_http_request_st)));
        request->sock = TVK_INVALID_SOCKET;
        request->instance = instance_;
        request->path = tvk::mem_strdup("/v");
        request->npath = 2;
        request->chunked = chunked ? 1 : 0;
        request->command_cookie = &outcome_;
        request->on_complete = Outcome::complete;
        request->on_data = Outcome::data;
        http_parser_init(&request->parser, HTTP_RESPONSE);
        request->parser.data = request;
        EXPECT_EQ(hashset_add(instance_->http_requests, request), 1);
        requests_.push_back(request);
        return request;
    }

    tvk_t instance_ = nullptr;
    Outcome outcome_;
    std::vector<tvk_http_request_t> requests_;
};

const std::string kResponse =
    "HTTP/1.1 200 OK\r\nA: 1\r\nContent-Type: application/json\r\nEmpty:\r\nB:   2\r\n"
    "Content-Length: 11\r\n\r\n{\"rows\":[]}";
const std::vector<std::string> kResponseHeaders = {
    "A", "1", "Content-Type", "application/json", "Empty", "", "B", "2", "Content-Length", "11"};

TEST_F(HttpParse, HeadersInArrivalOrderAndTheWholeBodyOnce) {
    tvk_http_request_t request = make_request(false);
    ASSERT_TRUE(tvk_http_request_parse(request, kResponse.data(), kResponse.size()));
    EXPECT_TRUE(request->completed);
    EXPECT_EQ(outcome_.completions, 1);
    EXPECT_EQ(outcome_.data_calls, 0);
    EXPECT_EQ(outcome_.error, TVK_SUCCESS);
    EXPECT_EQ(outcome_.status, 200);
    EXPECT_EQ(outcome_.path, "/v");
    EXPECT_EQ(outcome_.headers, kResponseHeaders);
    EXPECT_EQ(outcome_.body, "{\"rows\":[]}");
}

TEST_F(HttpParse, ResponseCutAnywhereParsesTheSame) {
    // Every cut point, and one byte at a time: a name or value that reaches
    // the parser in pieces is still one text.
    for (std::size_t cut = 1; cut < kResponse.size(); ++cut) {
        outcome_ = Outcome{};
        tvk_http_request_t request = make_request(false);
        ASSERT_TRUE(tvk_http_request_parse(request, kResponse.data(), cut)) << cut;
        ASSERT_TRUE(tvk_http_request_parse(request, kResponse.data() + cut, kResponse.size() - cut))
            << cut;
        EXPECT_EQ(outcome_.headers, kResponseHeaders) << "cut at " << cut;
        EXPECT_EQ(outcome_.body, "{\"rows\":[]}") << "cut at " << cut;
    }
    outcome_ = Outcome{};
    tvk_http_request_t request = make_request(false);
    for (char byte : kResponse) {
        ASSERT_TRUE(tvk_http_request_parse(request, &byte, 1));
    }
    EXPECT_EQ(outcome_.completions, 1);
    EXPECT_EQ(outcome_.headers, kResponseHeaders);
    EXPECT_EQ(outcome_.body, "{\"rows\":[]}");
}

TEST_F(HttpParse, FoldedHeaderValueStaysOneValue) {
    // An obsolete continuation line belongs to the value before it; as a text
    // of its own it would pair every later name with the wrong value.
    const std::string response =
        "HTTP/1.1 200 OK\r\nA: 1\r\n 2\r\n\tthree\r\nB: x\r\nContent-Length: 0\r\n\r\n";
    for (std::size_t cut = 1; cut <= response.size(); ++cut) {
        outcome_ = Outcome{};
        tvk_http_request_t request = make_request(false);
        ASSERT_TRUE(tvk_http_request_parse(request, response.data(), cut)) << cut;
        ASSERT_TRUE(tvk_http_request_parse(request, response.data() + cut, response.size() - cut))
            << cut;
        ASSERT_EQ(outcome_.completions, 1) << cut;
        EXPECT_EQ(outcome_.headers,
                  (std::vector<std::string>{"A", "1 2 three", "B", "x", "Content-Length", "0"}))
            << "cut at " << cut;
    }
}

TEST_F(HttpParse, StreamingHandsOverEachPieceWithTheHeaders) {
    tvk_http_request_t request = make_request(true);
    const std::string head = http_chunked_head(200, "OK", {"X: y"});
    const std::string first = head + http_chunk("abc");
    const std::string second = http_chunk("defg") + http_chunk("");
    ASSERT_TRUE(tvk_http_request_parse(request, first.data(), first.size()));
    EXPECT_EQ(outcome_.data_calls, 1);
    ASSERT_TRUE(tvk_http_request_parse(request, second.data(), second.size()));
    EXPECT_EQ(outcome_.data_calls, 2);
    EXPECT_EQ(outcome_.streamed, "abcdefg");
    const std::vector<std::string> headers = {"X", "y", "Transfer-Encoding", "chunked"};
    for (const auto &seen : outcome_.data_headers) {
        EXPECT_EQ(seen, headers);
    }
    EXPECT_EQ(outcome_.completions, 1);
    EXPECT_TRUE(outcome_.body_null);
    EXPECT_EQ(outcome_.body, "");
    EXPECT_EQ(outcome_.headers, headers);
}

TEST_F(HttpParse, ChunkedTransferWithoutStreamingGivesTheWholeBody) {
    tvk_http_request_t request = make_request(false);
    const std::string response =
        http_chunked_head(200, "OK") + http_chunk("abc") + http_chunk("defg") + http_chunk("");
    ASSERT_TRUE(tvk_http_request_parse(request, response.data(), response.size()));
    EXPECT_EQ(outcome_.data_calls, 0);
    EXPECT_EQ(outcome_.completions, 1);
    EXPECT_EQ(outcome_.body, "abcdefg");
}

TEST_F(HttpParse, EndOfConnection) {
    // A body that runs until the connection ends is complete then.
    tvk_http_request_t request = make_request(false);
    const std::string until_close = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nabc";
    ASSERT_TRUE(tvk_http_request_parse(request, until_close.data(), until_close.size()));
    EXPECT_EQ(outcome_.completions, 0);
    ASSERT_TRUE(tvk_http_request_parse(request, nullptr, 0));
    EXPECT_EQ(outcome_.completions, 1);
    EXPECT_EQ(outcome_.body, "abc");

    // A body cut short is not.
    outcome_ = Outcome{};
    request = make_request(false);
    const std::string cut = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc";
    ASSERT_TRUE(tvk_http_request_parse(request, cut.data(), cut.size()));
    EXPECT_FALSE(tvk_http_request_parse(request, nullptr, 0));
    EXPECT_FALSE(request->completed);
    EXPECT_EQ(outcome_.completions, 0);
}

TEST_F(HttpParse, MalformedResponseStopsTheParser) {
    tvk_http_request_t request = make_request(false);
    const std::string garbage = "SMTP ready\r\n\r\n";
    EXPECT_FALSE(tvk_http_request_parse(request, garbage.data(), garbage.size()));
    EXPECT_EQ(outcome_.completions, 0);
}

TEST_F(HttpParse, AllocationFailureOfTheHeadersArrayStopsTheParser) {
    // Eight headers fill the first 16 entries; the terminator needs more room.
    std::string head = "HTTP/1.1 200 OK\r\n";
    for (int i = 0; i < 7; ++i) {
        head += "H" + std::to_string(i) + ": v\r\n";
    }
    head += "Content-Length: 0\r\n";
    tvk_http_request_t request = make_request(false);
    ASSERT_TRUE(tvk_http_request_parse(request, head.data(), head.size()));
    ASSERT_EQ(request->nheaders, request->header_capacity);
    tvk::mem_fail_after(1);
    EXPECT_FALSE(tvk_http_request_parse(request, "\r\n", 2));
    tvk::mem_fail_after(0);
    EXPECT_FALSE(request->headers_complete);
    EXPECT_EQ(outcome_.completions, 0);
    EXPECT_EQ(outcome_.errors, std::vector<tvk_error_t>{TVK_CLIENT_OUT_OF_MEMORY});
}

TEST_F(HttpParse, AllocationFailureOfAHeaderTextStopsTheParser) {
    tvk_http_request_t request = make_request(false);
    const std::string head = "HTTP/1.1 200 OK\r\nA: 1\r\n";
    tvk::mem_fail_after(1, true);
    EXPECT_FALSE(tvk_http_request_parse(request, head.data(), head.size()));
    tvk::mem_fail_after(0);
    EXPECT_EQ(outcome_.errors, std::vector<tvk_error_t>{TVK_CLIENT_OUT_OF_MEMORY});
}

// ---------------------------------------------------------------------------
// Requests over loopback to the test server.

// A bucket instance with a cluster map of no nodes: enough for raw and
// management requests, which need a map but no data node.
constexpr char kEmptyMap[] = R"({"name": "default", "nodeLocator": "vbucket",
  "vBucketServerMap": {"hashAlgorithm": "CRC", "numReplicas": 0,
    "serverList": ["127.0.0.1:1"], "vBucketMap": [[0]]}})";

class HttpRequests : public ::testing::Test {
  protected:
    void SetUp() override { create_instance(nullptr); }
    void TearDown() override {
        if (instance_ != nullptr) {
            EXPECT_EQ(hashset_num_items(instance_->http_requests), 0u) << "request left live";
            tvk_destroy(instance_);
        }
    }

    void create_instance(const tvk_create_options_t *options) {
        if (instance_ != nullptr) {
            tvk_destroy(instance_);
        }
        ASSERT_EQ(tvk_create(&instance_, options), TVK_SUCCESS);
        tvk_set_cookie(instance_, &outcome_);
        tvk_set_http_complete_callback(instance_, Outcome::complete);
        tvk_set_http_data_callback(instance_, Outcome::data);
        tvk_set_error_callback(instance_, record_error);
    }

    // After a call that failed at once: no handle, nothing registered,
    // nothing that keeps a wait running, and no callback.
    void expect_nothing_started(tvk_http_request_t handle) {
        EXPECT_EQ(handle, nullptr);
        EXPECT_EQ(hashset_num_items(instance_->http_requests), 0u);
        EXPECT_EQ(tvk_wait(instance_), TVK_SUCCESS);
        EXPECT_EQ(outcome_.completions, 0);
    }

    // As if the configuration stream had delivered `map`.
    void install_map(const std::string &map = kEmptyMap) {
        tvk_config_received(instance_, map.c_str());
        ASSERT_NE(instance_->vbucket_config, nullptr) << outcome_.errors.size();
    }

    // A protected bucket of two nodes, of which only the second offers views,
    // at the test server.
    std::string view_map() const {
        return R"({"name": "users", "saslPassword": "s3cret", "nodeLocator": "vbucket",
          "nodes": [
            {"hostname": "127.0.0.1:8091", "ports": {"direct": 11210}},
            {"hostname": "127.0.0.2:8091", "ports": {"direct": 11210},
             "quorvApiBase": "http://)" +
               server_.authority() + R"(/users"}],
          "vBucketServerMap": {"hashAlgorithm": "CRC", "numReplicas": 0,
            "serverList": ["127.0.0.1:11210", "127.0.0.2:11210"],
            "vBucketMap": [[0], [1]]}})";
    }

    tvk_error_t view(const std::string &path) {
        tvk_http_cmd_t cmd{};
        cmd.version = 0;
        cmd.v.v0.path = path.data();
        cmd.v.v0.npath = path.size();
        cmd.v.v0.method = TVK_HTTP_METHOD_GET;
        return tvk_make_http_request(instance_, &outcome_, TVK_HTTP_TYPE_VIEW, &cmd, nullptr);
    }

    // A raw request to `host`.
    tvk_error_t raw(const std::string &host, const std::string &path, int chunked = 0,
                    tvk_http_method_t method = TVK_HTTP_METHOD_GET, const std::string &body = "",
                    tvk_http_request_t *handle = nullptr) {
        tvk_http_cmd_t cmd{};
        cmd.version = 1;
        cmd.v.v1.path = path.data();
        cmd.v.v1.npath = path.size();
        cmd.v.v1.body = body.data();
        cmd.v.v1.nbody = body.size();
        cmd.v.v1.method = method;
        cmd.v.v1.chunked = chunked;
        cmd.v.v1.content_type = "text/plain";
        cmd.v.v1.host = host.c_str();
        return tvk_make_http_request(instance_, &outcome_, TVK_HTTP_TYPE_RAW, &cmd, handle);
    }

    tvk_t instance_ = nullptr;
    Outcome outcome_;
    HttpServer server_;
};

TEST_F(HttpRequests, RawRequestAnsweredWhole) {
    install_map();
    server_.set_script({{http_response(200, "OK", "hello", {"Content-Type: text/plain"})}});
    tvk_http_request_t handle = nullptr;
    ASSERT_EQ(raw(server_.authority(), "greet?who=me", 0, TVK_HTTP_METHOD_GET, "", &handle),
              TVK_SUCCESS);
    EXPECT_NE(handle, nullptr);
    EXPECT_EQ(tvk_wait(instance_), TVK_SUCCESS);

    EXPECT_EQ(outcome_.completions, 1);
    EXPECT_EQ(outcome_.request, handle);
    EXPECT_EQ(outcome_.error, TVK_SUCCESS);
    EXPECT_EQ(outcome_.status, 200);
    EXPECT_EQ(outcome_.path, "greet?who=me");
    EXPECT_EQ(outcome_.headers,
              (std::vector<std::string>{"Content-Type", "text/plain", "Content-Length", "5"}));
    EXPECT_EQ(outcome_.body, "hello");
    EXPECT_EQ(outcome_.data_calls, 0);
    EXPECT_TRUE(outcome_.errors.empty());
    ASSERT_EQ(server_.requests().size(), 1u);
    EXPECT_EQ(server_.requests()[0], std::string("GET /greet?who=me HTTP/1.1\r\n") +
                                         kAgentAndAccept + "Host: " + server_.authority() +
                                         "\r\n\r\n");
}

TEST_F(HttpRequests, RawPostCarriesItsBody) {
    install_map();
    server_.set_script({{http_response(201, "Created", "")}});
    const std::string body(20000, 'b');
    ASSERT_EQ(raw(server_.authority(), "/items", 0, TVK_HTTP_METHOD_POST, body), TVK_SUCCESS);
    EXPECT_EQ(tvk_wait(instance_), TVK_SUCCESS);
    EXPECT_EQ(outcome_.status, 201);
    ASSERT_EQ(server_.requests().size(), 1u);
    const std::string seen = server_.requests()[0];
    EXPECT_NE(seen.find("\r\nContent-Type: text/plain\r\nContent-Length: 20000\r\n\r\n"),
              std::string::npos);
    EXPECT_EQ(seen.substr(seen.size() - body.size()), body);
}

TEST_F(HttpRequests, StreamedResponseArrivesPieceByPiece) {
    install_map();
    // Each piece leaves the server only after the previous one was handed
    // to the data callback.
    server_.set_script({{http_chunked_head(200, "OK") + http_chunk("one,"), http_chunk("two,"),
                         http_chunk("three") + http_chunk("")},
                        true});
    outcome_.on_data = [&](tvk_http_request_t, tvk_t) { server_.release(); };
    ASSERT_EQ(raw(server_.authority(), "rows", 1), TVK_SUCCESS);
    EXPECT_EQ(tvk_wait(instance_), TVK_SUCCESS);
    EXPECT_EQ(outcome_.data_calls, 3);
    EXPECT_EQ(outcome_.streamed, "one,two,three");
    for (const auto &headers : outcome_.data_headers) {
        EXPECT_EQ(headers, (std::vector<std::string>{"Transfer-Encoding", "chunked"}));
    }
    EXPECT_EQ(outcome_.completions, 1);
    EXPECT_EQ(outcome_.error, TVK_SUCCESS);
    EXPECT_TRUE(outcome_.body_null);
}

TEST_F(HttpRequests, CancelInTheMiddleOfAStreamEndsAllCallbacks) {
    install_map();
    server_.set_script({{http_chunked_head(200, "OK") + http_chunk("one,"), http_chunk("two,"),
                         http_chunk("three") + http_chunk("")},
                        true});
    outcome_.on_data = [&](tvk_http_request_t request, tvk_t instance) {
        tvk_cancel_http_request(instance, request);
        server_.release();
        server_.release();
    };
    ASSERT_EQ(raw(server_.authority(), "rows", 1), TVK_SUCCESS);
    EXPECT_EQ(tvk_wait(instance_), TVK_SUCCESS);
    EXPECT_EQ(outcome_.data_calls, 1);
    EXPECT_EQ(outcome_.completions, 0);
    EXPECT_EQ(hashset_num_items(instance_->http_requests), 0u);
}

TEST_F(HttpRequests, CancelWhileWaitingForTheAnswer) {
    install_map();
    server_.set_script({{}, false, false});  // never answers
    tvk_http_request_t handle = nullptr;
    ASSERT_EQ(raw(server_.authority(), "slow", 0, TVK_HTTP_METHOD_GET, "", &handle), TVK_SUCCESS);
    tvk_cancel_http_request(instance_, handle);
    // Cancelling again, or a handle that is not live, changes nothing.
    tvk_cancel_http_request(instance_, handle);
    tvk_cancel_http_request(instance_, reinterpret_cast<tvk_http_request_t>(&outcome_));
    EXPECT_EQ(tvk_wait(instance_), TVK_SUCCESS);
    EXPECT_EQ(outcome_.completions, 0);
    EXPECT_EQ(hashset_num_items(instance_->http_requests), 0u);
}

TEST_F(HttpRequests, SilentHostTimesOut) {
    install_map();
    server_.set_script({{}, false, false});
    tvk_set_timeout(instance_, 100000);
    ASSERT_EQ(raw(server_.authority(), "slow"), TVK_SUCCESS);
    EXPECT_EQ(tvk_wait(instance_), TVK_SUCCESS);
    EXPECT_EQ(outcome_.completions, 1);
    EXPECT_EQ(outcome_.error, TVK_TIMED_OUT);
    EXPECT_EQ(outcome_.status, 0);
    EXPECT_TRUE(outcome_.body_null);
    EXPECT_EQ(server_.wait_for_requests(1, 5s), 1u);
}

TEST_F(HttpRequests, ResponseThatKeepsArrivingDoesNotTimeOut) {
    install_map();
    // Eight pieces 60 ms apart: the response takes three timeouts as a
    // whole, but bytes never stop for one.
    std::vector<std::string> pieces = {"HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\n"};
    for (const char c : std::string("abcdefgh")) {
        pieces.emplace_back(1, c);
    }
    server_.set_script({pieces, true});
    tvk_set_timeout(instance_, 150000);
    ASSERT_EQ(raw(server_.authority(), "slow"), TVK_SUCCESS);
    std::thread pacer([&] {
        for (int i = 0; i < 8; ++i) {
            std::this_thread::sleep_for(60ms);
            server_.release();
        }
    });
    EXPECT_EQ(tvk_wait(instance_), TVK_SUCCESS);
    pacer.join();
    EXPECT_EQ(outcome_.completions, 1);
    EXPECT_EQ(outcome_.error, TVK_SUCCESS);
    EXPECT_EQ(outcome_.body, "abcdefgh");
}

TEST_F(HttpRequests, WholeBodyOverTheLimitEndsOnceWithObjectTooBig) {
    install_map();
    constexpr std::size_t kLimit = 64 * 1024;
    tvk_behavior_set_max_http_body(instance_, kLimit);
    const std::string half(kLimit / 2 + 1, 'h');
    struct Case {
        const char *name;
        std::string response;
        int chunked;  // the command's: stream to the data callback
        tvk_error_t error;
        std::size_t body;  // bytes handed over, whole or streamed
    };
    const Case cases[] = {
        {"announced length over the limit", http_response(200, "OK", std::string(kLimit + 1, 'a')),
         0, TVK_OBJECT_TOO_BIG, 0},
        // Refused on its header alone, while the peer goes on sending.
        {"announced length of 2^31 bytes",
         "HTTP/1.1 200 OK\r\nContent-Length: 2147483648\r\n\r\n" + std::string(100000, 'b'), 0,
         TVK_OBJECT_TOO_BIG, 0},
        {"chunked transfer over the limit",
         http_chunked_head(200, "OK") + http_chunk(half) + http_chunk(half) + http_chunk(""), 0,
         TVK_OBJECT_TOO_BIG, 0},
        {"body that runs until the close over the limit",
         "HTTP/1.1 200 OK\r\n\r\n" + std::string(kLimit + 1, 'c'), 0, TVK_OBJECT_TOO_BIG, 0},
        {"body of exactly the limit", http_response(200, "OK", std::string(kLimit, 'd')), 0,
         TVK_SUCCESS, kLimit},
        {"streamed body over the limit",
         http_chunked_head(200, "OK") + http_chunk(half) + http_chunk(half) + http_chunk(half) +
             http_chunk(""),
         1, TVK_SUCCESS, 3 * half.size()},
    };
    // The first request sets up what every request shares.
    server_.set_script({{http_response(200, "OK", "warm")}});
    ASSERT_EQ(raw(server_.authority(), "warm"), TVK_SUCCESS);
    EXPECT_EQ(tvk_wait(instance_), TVK_SUCCESS);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        outcome_ = Outcome{};
        server_.set_script({{c.response}});
        const std::int64_t live_blocks = tvk::mem_live_blocks();
        ASSERT_EQ(raw(server_.authority(), "big", c.chunked), TVK_SUCCESS);
        tvk_wait(instance_);
        EXPECT_EQ(outcome_.completions, 1);
        EXPECT_EQ(outcome_.error, c.error);
        EXPECT_EQ(c.chunked ? outcome_.streamed.size() : outcome_.body.size(), c.body);
        if (c.error != TVK_SUCCESS) {
            EXPECT_EQ(outcome_.errors, std::vector<tvk_error_t>{c.error});
        }
        EXPECT_EQ(hashset_num_items(instance_->http_requests), 0u);
        EXPECT_EQ(tvk::mem_live_blocks(), live_blocks);
    }
}

TEST_F(HttpRequests, RefusingHostFailsTheCallAndLeavesNothingRegistered) {
    install_map();
    RefusedPort refused;
    tvk_http_request_t handle = reinterpret_cast<tvk_http_request_t>(&outcome_);
    const tvk_error_t rc = raw(refused.authority(), "x", 0, TVK_HTTP_METHOD_GET, "", &handle);
    if (rc == TVK_SUCCESS) {
        // The refusal came after the call: then it reaches the callback.
        EXPECT_EQ(tvk_wait(instance_), TVK_SUCCESS);
        EXPECT_EQ(outcome_.completions, 1);
        EXPECT_EQ(outcome_.error, TVK_CONNECTION_FAILURE);
    } else {
        EXPECT_EQ(rc, TVK_CONNECTION_FAILURE);
        expect_nothing_started(handle);
    }
}

TEST_F(HttpRequests, HostWithoutAddressFailsTheCall) {
    install_map();
    // IPv4 only: an IPv6 literal yields no address at all.
    tvk_behavior_set_ipv6(instance_, TVK_IPV6_DISABLE);
    tvk_http_request_t handle = nullptr;
    EXPECT_EQ(
        raw("[::1]:" + std::to_string(server_.port()), "x", 0, TVK_HTTP_METHOD_GET, "", &handle),
        TVK_CONNECTION_FAILURE);
    expect_nothing_started(handle);
}

TEST_F(HttpRequests, ConnectionClosedBeforeTheAnswerIsComplete) {
    install_map();
    server_.set_script({{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort"}});
    ASSERT_EQ(raw(server_.authority(), "x"), TVK_SUCCESS);
    tvk_wait(instance_);
    EXPECT_EQ(outcome_.completions, 1);
    EXPECT_EQ(outcome_.error, TVK_NETWORK_ERROR);
    EXPECT_EQ(outcome_.status, 200);
    EXPECT_EQ(outcome_.errors, std::vector<tvk_error_t>{TVK_NETWORK_ERROR});
    EXPECT_EQ(tvk_get_last_error(instance_), TVK_NETWORK_ERROR);
}

TEST_F(HttpRequests, BodyThatRunsUntilTheConnectionCloses) {
    install_map();
    server_.set_script({{"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nall of it"}});
    ASSERT_EQ(raw(server_.authority(), "x"), TVK_SUCCESS);
    EXPECT_EQ(tvk_wait(instance_), TVK_SUCCESS);
    EXPECT_EQ(outcome_.completions, 1);
    EXPECT_EQ(outcome_.error, TVK_SUCCESS);
    EXPECT_EQ(outcome_.body, "all of it");
}

TEST_F(HttpRequests, SynchronousModeReturnsOnceTheRequestEnded) {
    install_map();
    server_.set_script({{http_response(200, "OK", "sync")}});
    tvk_behavior_set_syncmode(instance_, TVK_SYNCHRONOUS);
    EXPECT_EQ(raw(server_.authority(), "x"), TVK_SUCCESS);
    EXPECT_EQ(outcome_.completions, 1);
    EXPECT_EQ(outcome_.body, "sync");
    EXPECT_EQ(hashset_num_items(instance_->http_requests), 0u);
}

TEST_F(HttpRequests, CompletionCallbackMayStartTheNextRequest) {
    install_map();
    server_.set_script({{http_response(200, "OK", "again")}});
    outcome_.on_complete = [&](tvk_http_request_t, tvk_t) {
        if (outcome_.completions == 1) {
            EXPECT_EQ(raw(server_.authority(), "second"), TVK_SUCCESS);
        }
    };
    ASSERT_EQ(raw(server_.authority(), "first"), TVK_SUCCESS);
    EXPECT_EQ(tvk_wait(instance_), TVK_SUCCESS);
    EXPECT_EQ(outcome_.completions, 2);
    EXPECT_EQ(outcome_.path, "second");
    EXPECT_EQ(server_.requests().size(), 2u);
}

TEST_F(HttpRequests, ManagementRequestGoesToTheConfigurationEndpoint) {
    // Bucket instance without credentials.
    const std::string host = server_.authority();
    tvk_create_options_t options{};
    options.version = 0;
    options.v.v0.host = host.c_str();
    create_instance(&options);
    install_map();
    server_.set_script({{http_response(200, "OK", "{}")}});
    tvk_http_cmd_t cmd{};
    cmd.version = 0;
    cmd.v.v0.path = "pools";
    cmd.v.v0.npath = 5;
    cmd.v.v0.method = TVK_HTTP_METHOD_GET;
    ASSERT_EQ(tvk_make_http_request(instance_, &outcome_, TVK_HTTP_TYPE_MANAGEMENT, &cmd, nullptr),
              TVK_SUCCESS);
    EXPECT_EQ(tvk_wait(instance_), TVK_SUCCESS);
    EXPECT_EQ(outcome_.status, 200);
    ASSERT_EQ(server_.requests().size(), 1u);
    EXPECT_EQ(server_.requests()[0], std::string("GET /pools HTTP/1.1\r\n") + kAgentAndAccept +
                                         "Host: " + host + "\r\n\r\n");
}

TEST_F(HttpRequests, ManagementRequestOfAClusterInstanceCarriesItsCredentials) {
    const std::string host = server_.authority();
    tvk_create_options_t options{};
    options.version = 1;
    options.v.v1.host = host.c_str();
    options.v.v1.user = "Administrator";
    options.v.v1.password = "password";
    options.v.v1.type = TVK_TYPE_CLUSTER;
    create_instance(&options);
    server_.set_script({{http_response(200, "OK", "{}")}});
    tvk_http_cmd_t cmd{};
    cmd.version = 0;
    cmd.v.v0.path = "/pools/default/buckets";
    cmd.v.v0.npath = std::strlen(cmd.v.v0.path);
    cmd.v.v0.method = TVK_HTTP_METHOD_GET;
    ASSERT_EQ(tvk_make_http_request(instance_, &outcome_, TVK_HTTP_TYPE_MANAGEMENT, &cmd, nullptr),
              TVK_SUCCESS);
    EXPECT_EQ(tvk_wait(instance_), TVK_SUCCESS);
    EXPECT_EQ(outcome_.completions, 1);
    ASSERT_EQ(server_.requests().size(), 1u);
    EXPECT_EQ(server_.requests()[0],
              std::string("GET /pools/default/buckets HTTP/1.1\r\n") + kAgentAndAccept +
                  "Authorization: Basic QWRtaW5pc3RyYXRvcjpwYXNzd29yZA==\r\nHost: " + host +
                  "\r\n\r\n");

    // A cluster instance makes management requests only.
    tvk_http_cmd_t raw_cmd{};
    raw_cmd.version = 1;
    raw_cmd.v.v1.path = "x";
    raw_cmd.v.v1.npath = 1;
    raw_cmd.v.v1.host = host.c_str();
    EXPECT_EQ(tvk_make_http_request(instance_, &outcome_, TVK_HTTP_TYPE_RAW, &raw_cmd, nullptr),
              TVK_INVALID_HANDLE_TYPE);
    cmd.version = 0;
    EXPECT_EQ(tvk_make_http_request(instance_, &outcome_, TVK_HTTP_TYPE_VIEW, &cmd, nullptr),
              TVK_INVALID_ARGUMENTS);
}

TEST_F(HttpRequests, ViewRequestGoesToANodeWithAViewInterface) {
    install_map(view_map());
    ASSERT_EQ(instance_->nservers, 2u);
    server_.set_script({{http_response(200, "OK", "{\"rows\":[]}")}});
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(view("_design/d/_view/v?stale=false"), TVK_SUCCESS);
        // The request belongs to its node, not to the instance.
        EXPECT_EQ(hashset_num_items(instance_->servers[1]->http_requests), 1u);
        EXPECT_EQ(hashset_num_items(instance_->http_requests), 0u);
        EXPECT_EQ(tvk_wait(instance_), TVK_SUCCESS);
        EXPECT_EQ(hashset_num_items(instance_->servers[1]->http_requests), 0u);
    }
    EXPECT_EQ(outcome_.completions, 3);
    EXPECT_EQ(outcome_.body, "{\"rows\":[]}");
    ASSERT_EQ(server_.requests().size(), 3u);
    for (const auto &seen : server_.requests()) {
        EXPECT_EQ(seen, std::string("GET /users/_design/d/_view/v?stale=false HTTP/1.1\r\n") +
                            kAgentAndAccept + "Authorization: Basic dXNlcnM6czNjcmV0\r\nHost: " +
                            server_.authority() + "\r\n\r\n");
    }
}

TEST_F(HttpRequests, ViewRequestOutstandingWhenItsNodeGoes) {
    install_map(view_map());
    server_.set_script({{}, false, false});
    ASSERT_EQ(view("_design/d/_view/v"), TVK_SUCCESS);
    tvk_destroy(instance_);
    instance_ = nullptr;
    EXPECT_EQ(outcome_.completions, 1);
    EXPECT_EQ(outcome_.error, TVK_TEMPORARY_FAILURE);
}

TEST_F(HttpRequests, RefusedCommandsStartNothing) {
    tvk_http_cmd_t good{};
    good.version = 1;
    good.v.v1.path = "x";
    good.v.v1.npath = 1;
    good.v.v1.method = TVK_HTTP_METHOD_GET;
    const std::string host = server_.authority();
    good.v.v1.host = host.c_str();

    // Without a cluster map a bucket instance makes no request at all.
    EXPECT_EQ(tvk_make_http_request(instance_, &outcome_, TVK_HTTP_TYPE_RAW, &good, nullptr),
              TVK_CLIENT_TEMPORARY_FAILURE);
    install_map();

    struct Case {
        const char *name;
        tvk_http_type_t type;
        std::function<void(tvk_http_cmd_t &)> change;
        tvk_error_t rc;
    };
    const Case cases[] = {
        {"version 2", TVK_HTTP_TYPE_RAW, [](tvk_http_cmd_t &c) { c.version = 2; },
         TVK_INVALID_ARGUMENTS},
        {"raw with version 0", TVK_HTTP_TYPE_RAW, [](tvk_http_cmd_t &c) { c.version = 0; },
         TVK_INVALID_ARGUMENTS},
        {"management with version 1", TVK_HTTP_TYPE_MANAGEMENT, [](tvk_http_cmd_t &) {},
         TVK_INVALID_ARGUMENTS},
        {"unknown type", static_cast<tvk_http_type_t>(3), [](tvk_http_cmd_t &) {},
         TVK_INVALID_ARGUMENTS},
        {"unknown method", TVK_HTTP_TYPE_RAW,
         [](tvk_http_cmd_t &c) { c.v.v1.method = static_cast<tvk_http_method_t>(4); },
         TVK_INVALID_ARGUMENTS},
        {"negative method", TVK_HTTP_TYPE_RAW,
         [](tvk_http_cmd_t &c) { c.v.v1.method = static_cast<tvk_http_method_t>(-1); },
         TVK_INVALID_ARGUMENTS},
        {"null path with a length", TVK_HTTP_TYPE_RAW,
         [](tvk_http_cmd_t &c) { c.v.v1.path = nullptr; }, TVK_INVALID_ARGUMENTS},
        {"null body with a length", TVK_HTTP_TYPE_RAW,
         [](tvk_http_cmd_t &c) {
             c.v.v1.method = TVK_HTTP_METHOD_PUT;
             c.v.v1.nbody = 3;
         },
         TVK_INVALID_ARGUMENTS},
        {"header injection through the path", TVK_HTTP_TYPE_RAW,
         [](tvk_http_cmd_t &c) {
             c.v.v1.path = "x HTTP/1.1\r\nHost: elsewhere\r\n\r\nGET /y";
             c.v.v1.npath = std::strlen(c.v.v1.path);
         },
         TVK_INVALID_ARGUMENTS},
        {"header injection through the content type", TVK_HTTP_TYPE_RAW,
         [](tvk_http_cmd_t &c) {
             c.v.v1.method = TVK_HTTP_METHOD_POST;
             c.v.v1.content_type = "text/plain\nX-Injected: 1";
         },
         TVK_INVALID_ARGUMENTS},
        {"header injection through the host", TVK_HTTP_TYPE_RAW,
         [](tvk_http_cmd_t &c) { c.v.v1.host = "127.0.0.1:1\r\nX: 1"; }, TVK_INVALID_ARGUMENTS},
        {"no host", TVK_HTTP_TYPE_RAW, [](tvk_http_cmd_t &c) { c.v.v1.host = nullptr; },
         TVK_INVALID_ARGUMENTS},
        {"host without port", TVK_HTTP_TYPE_RAW,
         [](tvk_http_cmd_t &c) { c.v.v1.host = "127.0.0.1"; }, TVK_INVALID_ARGUMENTS},
        {"credentials too long", TVK_HTTP_TYPE_RAW,
         [](tvk_http_cmd_t &c) {
             static const std::string password(200, 'p');
             c.v.v1.username = "u";
             c.v.v1.password = password.c_str();
         },
         TVK_INVALID_ARGUMENTS},
        {"user name with a colon", TVK_HTTP_TYPE_RAW,
         [](tvk_http_cmd_t &c) {
             c.v.v1.username = "alice:admin";
             c.v.v1.password = "pw";
         },
         TVK_INVALID_ARGUMENTS},
        {"view without a node offering views", TVK_HTTP_TYPE_VIEW,
         [](tvk_http_cmd_t &c) { c.version = 0; }, TVK_NOT_SUPPORTED},
    };
    for (const auto &c : cases) {
        tvk_http_cmd_t cmd = good;
        c.change(cmd);
        tvk_http_request_t handle = reinterpret_cast<tvk_http_request_t>(&outcome_);
        EXPECT_EQ(tvk_make_http_request(instance_, &outcome_, c.type, &cmd, &handle), c.rc)
            << c.name;
        EXPECT_EQ(handle, nullptr) << c.name;
        EXPECT_EQ(hashset_num_items(instance_->http_requests), 0u) << c.name;
    }
    EXPECT_EQ(tvk_make_http_request(instance_, &outcome_, TVK_HTTP_TYPE_RAW, nullptr, nullptr),
              TVK_INVALID_ARGUMENTS);
    EXPECT_EQ(tvk_make_http_request(nullptr, &outcome_, TVK_HTTP_TYPE_RAW, &good, nullptr),
              TVK_INVALID_ARGUMENTS);
    EXPECT_EQ(server_.connections(), 0u);
    EXPECT_EQ(outcome_.completions, 0);
}

TEST_F(HttpRequests, AllocationFailuresWhileStartingLeaveNothingBehind) {
    install_map();
    server_.set_script({{http_response(200, "OK", "ok")}});
    tvk_error_t rc = TVK_CLIENT_OUT_OF_MEMORY;
    int failures = 0;
    for (int n = 1; rc != TVK_SUCCESS && n < 40; ++n) {
        tvk::mem_fail_after(static_cast<std::uint64_t>(n));
        rc = raw(server_.authority(), "x");
        tvk::mem_fail_after(0);
        if (rc != TVK_SUCCESS) {
            ++failures;
            EXPECT_EQ(rc, TVK_CLIENT_OUT_OF_MEMORY) << "allocation " << n;
            EXPECT_EQ(hashset_num_items(instance_->http_requests), 0u) << "allocation " << n;
        }
    }
    ASSERT_EQ(rc, TVK_SUCCESS);
    EXPECT_GE(failures, 5);
    EXPECT_EQ(tvk_wait(instance_), TVK_SUCCESS);
    EXPECT_EQ(outcome_.completions, 1);
    EXPECT_EQ(outcome_.body, "ok");
}

TEST_F(HttpRequests, DestroyEndsOutstandingRequests) {
    install_map();
    server_.set_script({{}, false, false});
    ASSERT_EQ(raw(server_.authority(), "slow"), TVK_SUCCESS);
    ASSERT_EQ(raw(server_.authority(), "slower"), TVK_SUCCESS);
    tvk_destroy(instance_);
    instance_ = nullptr;
    EXPECT_EQ(outcome_.completions, 2);
    EXPECT_EQ(outcome_.error, TVK_GENERIC_ERROR);
}

// ---------------------------------------------------------------------------
// Requests to the development cluster: its view interface and its cluster
// manager, whose cluster-wide resources need the administrator's credentials.

constexpr char kAdmin[] = "Administrator";
constexpr char kAdminPassword[] = "s3cret-admin";

class HttpDevcluster : public ::testing::Test {
  protected:
    HttpDevcluster() : HttpDevcluster(cluster_options()) {}
    explicit HttpDevcluster(tvk::test::DevclusterOptions options) : cluster_(std::move(options)) {}

    static tvk::test::DevclusterOptions cluster_options() {
        tvk::test::DevclusterOptions options;
        options.nodes = 2;
        options.vbuckets = 16;
        options.replicas = 0;
        options.admin_user = kAdmin;
        options.admin_password = kAdminPassword;
        return options;
    }

    void SetUp() override { ASSERT_TRUE(cluster_.ok()) << cluster_.error(); }
    void TearDown() override {
        for (tvk_t instance : instances_) {
            tvk_destroy(instance);
        }
    }

    // An instance on the cluster's manager, with the test's callbacks.
    tvk_t make_instance(tvk_type_t type, const char *user = nullptr, const char *password = nullptr,
                        const char *bucket = nullptr) {
        const std::string host = cluster_.manager_authority();
        tvk_create_options_t options{};
        options.version = 1;
        options.v.v1.host = host.c_str();
        options.v.v1.user = user;
        options.v.v1.password = password;
        options.v.v1.bucket = bucket;
        options.v.v1.type = type;
        tvk_t instance = nullptr;
        EXPECT_EQ(tvk_create(&instance, &options), TVK_SUCCESS);
        if (instance != nullptr) {
            instances_.push_back(instance);
            tvk_set_cookie(instance, &outcome_);
            tvk_set_http_complete_callback(instance, Outcome::complete);
            tvk_set_http_data_callback(instance, Outcome::data);
            tvk_set_error_callback(instance, record_error);
            tvk_set_store_callback(instance, [](tvk_t, const void *cookie, tvk_storage_t,
                                                tvk_error_t error, const tvk_store_resp_t *) {
                auto *stored = static_cast<int *>(const_cast<void *>(cookie));
                EXPECT_EQ(error, TVK_SUCCESS);
                ++*stored;
            });
        }
        return instance;
    }

    // The bucket instance, bootstrapped from the cluster.
    tvk_t bucket() {
        if (bucket_ == nullptr) {
            // A protected bucket is opened with its own name and password.
            const tvk::test::DevclusterOptions &options = cluster_.options();
            const char *password = options.password.empty() ? nullptr : options.password.c_str();
            bucket_ = make_instance(TVK_TYPE_BUCKET, password ? options.bucket.c_str() : nullptr,
                                    password, options.bucket.c_str());
            EXPECT_EQ(tvk_connect(bucket_), TVK_SUCCESS);
            EXPECT_EQ(tvk_wait(bucket_), TVK_SUCCESS);
            EXPECT_EQ(tvk_get_num_nodes(bucket_), 2);
        }
        return bucket_;
    }

    // Stores `count` items "item-<n>" with values of `size` bytes.
    void store_items(int count, std::size_t size) {
        std::vector<std::string> keys;
        const std::string value(size, 'v');
        std::vector<tvk_store_cmd_t> commands(static_cast<std::size_t>(count));
        std::vector<const tvk_store_cmd_t *> pointers;
        for (int i = 0; i < count; ++i) {
            keys.push_back("item-" + std::to_string(1000 + i));
        }
        for (int i = 0; i < count; ++i) {
            tvk_store_cmd_t &cmd = commands[static_cast<std::size_t>(i)];
            cmd.version = 0;
            cmd.v.v0.key = keys[static_cast<std::size_t>(i)].data();
            cmd.v.v0.nkey = keys[static_cast<std::size_t>(i)].size();
            cmd.v.v0.bytes = value.data();
            cmd.v.v0.nbytes = value.size();
            cmd.v.v0.operation = TVK_SET;
            pointers.push_back(&cmd);
        }
        int stored = 0;
        ASSERT_EQ(tvk_store(bucket(), &stored, pointers.size(), pointers.data()), TVK_SUCCESS);
        EXPECT_EQ(tvk_wait(bucket()), TVK_SUCCESS);
        ASSERT_EQ(stored, count);
    }

    static tvk_error_t request(tvk_t instance, Outcome &outcome, tvk_http_type_t type,
                               const std::string &path, int chunked = 0) {
        tvk_http_cmd_t cmd{};
        cmd.version = 0;
        cmd.v.v0.path = path.data();
        cmd.v.v0.npath = path.size();
        cmd.v.v0.method = TVK_HTTP_METHOD_GET;
        cmd.v.v0.chunked = chunked;
        return tvk_make_http_request(instance, &outcome, type, &cmd, nullptr);
    }

    tvk_error_t view(Outcome &outcome, int chunked = 0) {
        return request(bucket(), outcome, TVK_HTTP_TYPE_VIEW, kViewPath, chunked);
    }

    // Runs the view query, answered whole, to its end: one completion, a 200
    // that counts `rows` rows.
    void expect_view_rows(Outcome &outcome, int rows) {
        ASSERT_EQ(view(outcome), TVK_SUCCESS);
        EXPECT_EQ(tvk_wait(bucket()), TVK_SUCCESS);
        EXPECT_EQ(outcome.completions, 1);
        EXPECT_EQ(outcome.status, 200);
        EXPECT_NE(outcome.body.find("\"total_rows\":" + std::to_string(rows)), std::string::npos)
            << outcome.body;
    }

    // Stalls the manager and both view interfaces (they accept connections
    // and answer nothing), then starts a management and a view request on
    // `instance`.
    void start_unanswered(tvk_t instance, Outcome &management, Outcome &views) {
        control("stall-manager");
        control("stall 0");
        control("stall 1");
        ASSERT_EQ(request(instance, management, TVK_HTTP_TYPE_MANAGEMENT, "/pools"), TVK_SUCCESS);
        ASSERT_EQ(view(views), TVK_SUCCESS);
    }

    void control(const std::string &command) {
        const std::string reply = cluster_.control(command);
        ASSERT_NE(reply.find("\"ok\":true"), std::string::npos) << command << ": " << reply;
    }

    static constexpr const char *kViewPath = "_design/all/_view/by_key";

    tvk::test::Devcluster cluster_{cluster_options()};
    Outcome outcome_;
    std::vector<tvk_t> instances_;
    tvk_t bucket_ = nullptr;
};

TEST_F(HttpDevcluster, ViewQueryAnsweredWhole) {
    store_items(3, 8);
    Outcome whole;
    expect_view_rows(whole, 3);
    EXPECT_EQ(whole.data_calls, 0);
    EXPECT_EQ(whole.error, TVK_SUCCESS);
    EXPECT_EQ(whole.path, kViewPath);
    ASSERT_GE(whole.headers.size(), 2u);
    EXPECT_NE(std::find(whole.headers.begin(), whole.headers.end(), "application/json"),
              whole.headers.end());
    for (const char *key : {"item-1000", "item-1001", "item-1002"}) {
        EXPECT_NE(whole.body.find(std::string("\"key\":\"") + key + "\""), std::string::npos)
            << key << " in " << whole.body;
    }
    EXPECT_TRUE(outcome_.errors.empty());
}

TEST_F(HttpDevcluster, ViewQueryStreamedInChunks) {
    // Large enough for the view interface to send it chunked, piece by piece.
    store_items(120, 40);
    Outcome whole;
    expect_view_rows(whole, 120);

    Outcome streamed;
    ASSERT_EQ(view(streamed, 1), TVK_SUCCESS);
    EXPECT_EQ(tvk_wait(bucket()), TVK_SUCCESS);
    EXPECT_GE(streamed.data_calls, 2);
    EXPECT_EQ(streamed.streamed, whole.body);
    for (const auto &headers : streamed.data_headers) {
        EXPECT_NE(std::find(headers.begin(), headers.end(), "chunked"), headers.end());
    }
    EXPECT_EQ(streamed.completions, 1);
    EXPECT_EQ(streamed.error, TVK_SUCCESS);
    EXPECT_EQ(streamed.status, 200);
    EXPECT_TRUE(streamed.body_null);
    EXPECT_TRUE(outcome_.errors.empty());
}

TEST_F(HttpDevcluster, CancelInTheMiddleOfAStreamedView) {
    store_items(120, 40);
    Outcome cancelled;
    cancelled.on_data = [](tvk_http_request_t request, tvk_t instance) {
        tvk_cancel_http_request(instance, request);
    };
    ASSERT_EQ(view(cancelled, 1), TVK_SUCCESS);
    EXPECT_EQ(tvk_wait(bucket()), TVK_SUCCESS);
    EXPECT_EQ(cancelled.data_calls, 1);
    EXPECT_EQ(cancelled.completions, 0);
    for (std::size_t i = 0; i < bucket()->nservers; ++i) {
        EXPECT_EQ(hashset_num_items(bucket()->servers[i]->http_requests), 0u);
    }
    // The instance goes on serving requests.
    Outcome next;
    ASSERT_EQ(view(next), TVK_SUCCESS);
    EXPECT_EQ(tvk_wait(bucket()), TVK_SUCCESS);
    EXPECT_EQ(next.completions, 1);
    EXPECT_EQ(next.status, 200);
    EXPECT_EQ(cancelled.data_calls, 1);
}

TEST_F(HttpDevcluster, ManagementRequestWithCredentialsAnd401Without) {
    struct Case {
        const char *name;
        tvk_type_t type;
        const char *user;
        const char *password;
        int status;
    };
    const Case cases[] = {
        {"administrator", TVK_TYPE_CLUSTER, kAdmin, kAdminPassword, 200},
        {"wrong password", TVK_TYPE_CLUSTER, kAdmin, "not-it", 401},
        {"no credentials", TVK_TYPE_BUCKET, nullptr, nullptr, 401},
    };
    for (const auto &c : cases) {
        tvk_t instance = make_instance(c.type, c.user, c.password);
        ASSERT_NE(instance, nullptr) << c.name;
        if (c.type == TVK_TYPE_BUCKET) {
            ASSERT_EQ(tvk_connect(instance), TVK_SUCCESS);
            ASSERT_EQ(tvk_wait(instance), TVK_SUCCESS) << c.name;
        }
        Outcome outcome;
        ASSERT_EQ(request(instance, outcome, TVK_HTTP_TYPE_MANAGEMENT, "/pools/default"),
                  TVK_SUCCESS)
            << c.name;
        EXPECT_EQ(tvk_wait(instance), TVK_SUCCESS) << c.name;
        EXPECT_EQ(outcome.completions, 1) << c.name;
        EXPECT_EQ(outcome.error, TVK_SUCCESS) << c.name;
        EXPECT_EQ(outcome.status, c.status) << c.name;
        if (c.status == 200) {
            EXPECT_NE(outcome.body.find("\"nodes\""), std::string::npos) << outcome.body;
        }
    }
    EXPECT_TRUE(outcome_.errors.empty());
}

TEST_F(HttpDevcluster, DestroyWithRequestsOutstanding) {
    tvk_t instance = bucket();
    Outcome management;
    Outcome views;
    start_unanswered(instance, management, views);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(view(views), TVK_SUCCESS);
    instances_.erase(std::find(instances_.begin(), instances_.end(), instance));
    bucket_ = nullptr;
    tvk_destroy(instance);
    EXPECT_EQ(management.completions, 1);
    EXPECT_EQ(management.error, TVK_GENERIC_ERROR);
    // A view request ends with its data node, which goes first.
    EXPECT_EQ(views.completions, 2);
    EXPECT_EQ(views.error, TVK_TEMPORARY_FAILURE);
}

TEST_F(HttpDevcluster, NodeThatRefusesFailsTheViewRequest) {
    tvk_t instance = bucket();
    control("stop 0");
    control("stop 1");
    Outcome outcome;
    const tvk_error_t rc = view(outcome);
    if (rc == TVK_SUCCESS) {
        // The refusal came after the call: then it reaches the callback.
        tvk_wait(instance);
        EXPECT_EQ(outcome.completions, 1);
        EXPECT_EQ(outcome.error, TVK_CONNECTION_FAILURE);
    } else {
        EXPECT_EQ(rc, TVK_CONNECTION_FAILURE);
        EXPECT_EQ(outcome.completions, 0);
    }
    for (std::size_t i = 0; i < instance->nservers; ++i) {
        EXPECT_EQ(hashset_num_items(instance->servers[i]->http_requests), 0u);
    }
}

TEST_F(HttpDevcluster, SilentHostsTimeOut) {
    // The stalled manager and view interfaces accept connections and never
    // answer; without a timeout the waits would never end.
    tvk_t instance = bucket();
    tvk_set_timeout(instance, 200000);
    Outcome management;
    Outcome views;
    start_unanswered(instance, management, views);
    ASSERT_FALSE(HasFatalFailure());
    tvk_wait(instance);
    for (const Outcome *outcome : {&management, &views}) {
        EXPECT_EQ(outcome->completions, 1);
        EXPECT_EQ(outcome->error, TVK_TIMED_OUT);
        EXPECT_EQ(outcome->status, 0);
        EXPECT_TRUE(outcome->body_null);
    }
    EXPECT_EQ(hashset_num_items(instance->http_requests), 0u);
}

// A bucket with a password: its views take the bucket's name and password
// from the cluster map, and refuse requests without them.
class HttpProtectedBucket : public HttpDevcluster {
  protected:
    HttpProtectedBucket() : HttpDevcluster(protected_options()) {}
    static tvk::test::DevclusterOptions protected_options() {
        tvk::test::DevclusterOptions options = cluster_options();
        options.bucket = "users";
        options.password = "bucket-pw";
        return options;
    }
};

TEST_F(HttpProtectedBucket, ViewQueryCarriesTheBucketsCredentials) {
    store_items(2, 8);
    Outcome outcome;
    expect_view_rows(outcome, 2);

    // The same query as a raw request without credentials is refused.
    const char *base = bucket()->servers[0]->quorv_api_base;
    ASSERT_NE(base, nullptr);
    tvk_http_cmd_t cmd{};
    cmd.version = 1;
    cmd.v.v1.path = kViewPath;
    cmd.v.v1.npath = std::strlen(kViewPath);
    cmd.v.v1.method = TVK_HTTP_METHOD_GET;
    cmd.v.v1.host = base;
    Outcome refused;
    ASSERT_EQ(tvk_make_http_request(bucket(), &refused, TVK_HTTP_TYPE_RAW, &cmd, nullptr),
              TVK_SUCCESS);
    EXPECT_EQ(tvk_wait(bucket()), TVK_SUCCESS);
    EXPECT_EQ(refused.completions, 1);
    EXPECT_EQ(refused.status, 401);
}

}  // namespace
