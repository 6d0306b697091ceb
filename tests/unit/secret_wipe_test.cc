// Credentials never stay in memory given back: every block the library
// releases (or may move by reallocating) is searched for the secret texts by
// the allocation hooks while its bytes are still there. Fresh blocks are
// filled first, so that what is found was written by the library and is not
// left over from an earlier owner of the memory. The map parser's own tree is
// allocated through the same hooks for these tests.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <chrono>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <tarvik/tarvik.h>

#include "config/install_config.h"
#include "fake_node.h"
#include "http_server.h"
#include "proto/config_stream.h"
#include "util/alloc.h"

namespace {

using tvk::test::http_response;
using tvk::test::HttpScript;
using tvk::test::HttpServer;

// The texts searched for, and the ones found in a block given back.
std::vector<std::string> secrets;
std::vector<std::string> leaked;

void check_block(const void *block, std::size_t usable) {
    const std::string_view bytes(static_cast<const char *>(block), usable);
    for (const std::string &secret : secrets) {
        if (bytes.find(secret) != std::string_view::npos) {
            leaked.push_back(secret);
        }
    }
}

void fill_block(void *bytes, std::size_t len) {
    std::memset(bytes, 0xa5, len);
}

void *json_malloc(std::size_t size) {
    return tvk::mem_malloc(size);
}
void json_free(void *block) {
    tvk::mem_free(block);
}

// Watches every release while it lives.
class FreedBlocks {
  public:
    explicit FreedBlocks(std::vector<std::string> texts) {
        secrets = std::move(texts);
        leaked.clear();
        cJSON_Hooks hooks{json_malloc, json_free};
        cJSON_InitHooks(&hooks);
        const tvk::MemHooks memory{fill_block, check_block};
        tvk::mem_set_hooks(&memory);
    }
    ~FreedBlocks() {
        tvk::mem_set_hooks(nullptr);
        cJSON_InitHooks(nullptr);
        secrets.clear();
    }
    FreedBlocks(const FreedBlocks &) = delete;
    FreedBlocks &operator=(const FreedBlocks &) = delete;
    const std::vector<std::string> &leaks() const { return leaked; }
};

const char kPassword[] = "pw-7f3c9e1a-never-in-freed-memory";

// A protected bucket's map; `padding` makes it large enough that the
// buffers holding it grow.
std::string protected_map(std::size_t padding) {
    return std::string(R"({"name": "users", "saslPassword": ")") + kPassword +
           R"(", "nodeLocator": "vbucket", "pad": ")" + std::string(padding, 'p') +
           R"(", "vBucketServerMap": {"hashAlgorithm": "CRC", "numReplicas": 0,
             "serverList": ["127.0.0.1:1"], "vBucketMap": [[0]]}})";
}

std::string chunk(std::string_view data) {
    char size[32];
    std::snprintf(size, sizeof(size), "%zx\r\n", data.size());
    return size + std::string(data) + "\r\n";
}

void ignore_document(void *, const char *, std::size_t) {}
void ignore_error(void *, tvk_error_t, const char *) {}

TEST(SecretWipe, ConfigurationStreamBuffers) {
    const std::string stream = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
                               chunk(protected_map(6000) + "\n\n\n\n") +
                               chunk(protected_map(100));  // left incomplete
    for (const std::size_t step : {std::size_t{7}, std::size_t{1000}, stream.size()}) {
        SCOPED_TRACE(step);
        FreedBlocks freed({kPassword});
        tvk_config_stream_t parser{};
        const tvk_config_stream_sink_t sink{nullptr, ignore_document, ignore_error};
        for (std::size_t at = 0; at < stream.size(); at += step) {
            ASSERT_TRUE(tvk_buffer_append(&parser.received, stream.data() + at,
                                          std::min(step, stream.size() - at)));
            ASSERT_EQ(tvk_config_stream_parse(&parser, true, 100u << 20, sink), 0);
        }
        tvk_config_stream_reset(&parser);
        EXPECT_TRUE(freed.leaks().empty()) << freed.leaks().front();
    }
}

TEST(SecretWipe, ParsedMapAndTheParsersTree) {
    FreedBlocks freed({kPassword});
    vbucket_config_t *map = vbucket_config_create();
    ASSERT_NE(map, nullptr);
    const std::string text = protected_map(10);
    ASSERT_EQ(vbucket_config_parse(map, VBUCKET_SOURCE_STRING, text.c_str()), 0);
    EXPECT_STREQ(vbucket_config_get_password(map), kPassword);
    vbucket_config_destroy(map);
    EXPECT_TRUE(freed.leaks().empty());
}

// The completion callback counts the requests that ended.
void count_completion(tvk_http_request_t, tvk_t, const void *cookie, tvk_error_t,
                      const tvk_http_resp_t *) {
    ++*static_cast<int *>(const_cast<void *>(cookie));
}

TEST(SecretWipe, AuthorizationOfHttpRequests) {
    // "admin:<password>" in Base64, as the Authorization line carries it.
    const std::string user = "admin";
    const std::string encoded = "YWRtaW46cHctN2YzYzllMWEtbmV2ZXItaW4tZnJlZWQtbWVtb3J5";
    HttpServer server;
    server.set_script(HttpScript{{http_response(200, "OK", "{}")}});
    const std::string host = server.authority();
    struct Case {
        const char *name;
        tvk_type_t type;
        std::size_t body;  // a large body makes the request text outgrow a first block
    };
    const Case cases[] = {
        {"raw request", TVK_TYPE_BUCKET, 0},
        {"raw request with a large body", TVK_TYPE_BUCKET, 20000},
        {"management request", TVK_TYPE_CLUSTER, 0},
        {"management request with a large body", TVK_TYPE_CLUSTER, 20000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The whole life of the instance is watched: its own copies of the
        // credentials go at its destruction.
        FreedBlocks freed({encoded, kPassword});
        tvk_create_options_t options{};
        options.version = 1;
        options.v.v1.host = host.c_str();
        options.v.v1.type = c.type;
        options.v.v1.user = user.c_str();
        options.v.v1.password = kPassword;
        tvk_t instance = nullptr;
        ASSERT_EQ(tvk_create(&instance, &options), TVK_SUCCESS);
        int completions = 0;
        tvk_set_http_complete_callback(instance, count_completion);
        if (c.type == TVK_TYPE_BUCKET) {
            // Raw requests need a map; this one places no key.
            tvk_config_received(instance, protected_map(0).c_str());
        }
        const std::string body(c.body, 'b');
        tvk_http_cmd_t cmd{};
        cmd.version = c.type == TVK_TYPE_BUCKET ? 1 : 0;
        cmd.v.v1.path = "/p";
        cmd.v.v1.npath = 2;
        cmd.v.v1.method = TVK_HTTP_METHOD_POST;
        cmd.v.v1.body = body.data();
        cmd.v.v1.nbody = body.size();
        cmd.v.v1.host = host.c_str();
        cmd.v.v1.username = user.c_str();
        cmd.v.v1.password = kPassword;
        const tvk_http_type_t type =
            c.type == TVK_TYPE_BUCKET ? TVK_HTTP_TYPE_RAW : TVK_HTTP_TYPE_MANAGEMENT;
        ASSERT_EQ(tvk_make_http_request(instance, &completions, type, &cmd, nullptr), TVK_SUCCESS);
        EXPECT_EQ(tvk_wait(instance), TVK_SUCCESS);
        EXPECT_EQ(completions, 1);
        tvk_destroy(instance);
        EXPECT_TRUE(freed.leaks().empty()) << freed.leaks().front();
    }
    // The server saw the credentials, so the search looked for the right text.
    ASSERT_EQ(server.requests().size(), 4u);
    EXPECT_NE(server.requests()[0].find("Authorization: Basic " + encoded), std::string::npos);
    EXPECT_NE(server.requests()[2].find("Authorization: Basic " + encoded), std::string::npos);
}

// A compatibility instance writes the password into the map text it builds
// from the server list; a long list makes that text outgrow its first block
// after the password is in it.
TEST(SecretWipe, CompatibilityMapText) {
    for (const std::size_t servers : {std::size_t{1}, std::size_t{400}}) {
        SCOPED_TRACE(servers);
        FreedBlocks freed({kPassword});
        std::string list;
        for (std::size_t i = 0; i < servers; ++i) {
            list += (i == 0 ? "" : ";") + std::string("127.0.0.1:") + std::to_string(20000 + i);
        }
        const tvk_memcached_options_t options{list.c_str(), "user", kPassword};
        tvk_t instance = nullptr;
        ASSERT_EQ(tvk_create_compat(TVK_MEMCACHED_CLUSTER, &options, &instance, nullptr),
                  TVK_SUCCESS);
        tvk_destroy(instance);
        EXPECT_TRUE(freed.leaks().empty()) << freed.leaks().front();
    }
}

// While a data connection authenticates, its AUTH request (the password in
// clear) lies in the record's log; commands queued meanwhile make the log
// and the pending buffer outgrow their blocks with it inside.
TEST(SecretWipe, AuthenticationRequestInBuffersThatGrow) {
    using tvk::test::FakeNode;
    using tvk::test::NodePacket;
    using tvk::test::NodeReply;
    const std::string plain = std::string("\0user\0", 6) + kPassword;
    FakeNode node;
    // The AUTH answer comes a while after the request, so the commands that
    // a timer queues meanwhile find the exchange under way.
    node.set_script([](const NodePacket &p, std::size_t) {
        NodeReply reply;
        if (p.opcode == 0x20) {  // LIST MECHS
            reply.pieces.push_back(FakeNode::answer(p, 0, {}, {}, "PLAIN"));
        } else if (p.opcode == 0x21) {  // AUTH
            reply.pieces = {std::string(), FakeNode::answer(p, 0, {}, {}, "Authenticated")};
            reply.pause = std::chrono::milliseconds(300);
        } else {
            reply.pieces.push_back(FakeNode::answer(p, 1));  // not found
        }
        return reply;
    });
    FreedBlocks freed({plain});
    const std::string servers = node.authority();
    const tvk_memcached_options_t options{servers.c_str(), "user", kPassword};
    tvk_t instance = nullptr;
    ASSERT_EQ(tvk_create_compat(TVK_MEMCACHED_CLUSTER, &options, &instance, nullptr), TVK_SUCCESS);
    static int answered = 0;
    answered = 0;
    tvk_set_get_callback(
        instance, [](tvk_t, const void *, tvk_error_t, const tvk_get_resp_t *) { ++answered; });
    constexpr int kGets = 3000;
    const auto get = [](tvk_t inst, const std::string &key) {
        tvk_get_cmd_t command{};
        command.v.v0.key = key.data();
        command.v.v0.nkey = key.size();
        const tvk_get_cmd_t *commands[] = {&command};
        return tvk_get(inst, nullptr, 1, commands);
    };
    ASSERT_EQ(get(instance, "first"), TVK_SUCCESS);
    ASSERT_NE(tvk_timer_create(
                  instance, nullptr, 100 * 1000, 0,
                  [](tvk_timer_t, tvk_t inst, const void *) {
                      for (int i = 0; i < kGets; ++i) {
                          const std::string key = "key-" + std::to_string(i);
                          tvk_get_cmd_t command{};
                          command.v.v0.key = key.data();
                          command.v.v0.nkey = key.size();
                          const tvk_get_cmd_t *commands[] = {&command};
                          tvk_get(inst, nullptr, 1, commands);
                      }
                  },
                  nullptr),
              nullptr);
    tvk_wait(instance);
    EXPECT_EQ(answered, kGets + 1);
    tvk_destroy(instance);
    EXPECT_TRUE(freed.leaks().empty()) << freed.leaks().size() << " blocks";
}

}  // namespace
