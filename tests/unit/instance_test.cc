#include <tarvik/tarvik.h>

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/instance.h"
#include "fake_io.h"
#include "util/alloc.h"

namespace {

using tvk::test::FakeIo;

struct Options {
    const char *host = nullptr;
    const char *user = nullptr;
    const char *password = nullptr;
    const char *bucket = nullptr;
};

tvk_create_options_t v0(const Options &o, tvk_io_opt_t *io) {
    tvk_create_options_t options{};
    options.version = 0;
    options.v.v0.host = o.host;
    options.v.v0.user = o.user;
    options.v.v0.password = o.password;
    options.v.v0.bucket = o.bucket;
    options.v.v0.io = io;
    return options;
}

tvk_create_options_t v1(tvk_type_t type, const Options &o, tvk_io_opt_t *io) {
    tvk_create_options_t options{};
    options.version = 1;
    options.v.v1.type = type;
    options.v.v1.host = o.host;
    options.v.v1.user = o.user;
    options.v.v1.password = o.password;
    options.v.v1.bucket = o.bucket;
    options.v.v1.io = io;
    return options;
}

std::vector<std::string> server_list(tvk_t instance) {
    std::vector<std::string> entries;
    for (const char *const *p = tvk_get_server_list(instance); *p != nullptr; ++p) {
        entries.emplace_back(*p);
    }
    return entries;
}

// Lines of a request text, each without its CRLF; the empty line that ends
// the header shows up as an empty string.
std::vector<std::string> request_lines(const char *request) {
    std::vector<std::string> lines;
    std::string text = request;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2) {
        lines.push_back(text.substr(start, end - start));
    }
    EXPECT_EQ(start, text.size()) << "bytes after the last CRLF";
    return lines;
}

std::string local_host_name() {
    char name[256] = {};
    EXPECT_EQ(gethostname(name, sizeof(name) - 1), 0);
    return name;
}

// Creates an instance on `io` and returns it, failing the test if that fails.
class InstanceTest : public ::testing::Test {
  protected:
    tvk_t create(const tvk_create_options_t &options) {
        tvk_t instance = nullptr;
        EXPECT_EQ(tvk_create(&instance, &options), TVK_SUCCESS);
        instances_.push_back(instance);
        return instance;
    }
    void TearDown() override {
        for (tvk_t instance : instances_) {
            tvk_destroy(instance);
        }
    }
    FakeIo io_;

  private:
    std::vector<tvk_t> instances_;
};

TEST_F(InstanceTest, NullOptionsGiveTheDefaults) {
    tvk_t instance = nullptr;
    ASSERT_EQ(tvk_create(&instance, nullptr), TVK_SUCCESS);
    ASSERT_NE(instance, nullptr);

    const std::string host = local_host_name();
    EXPECT_EQ(server_list(instance), std::vector<std::string>{host});
    EXPECT_EQ(tvk_get_host(instance), host);
    EXPECT_STREQ(tvk_get_port(instance), "8091");
    EXPECT_STREQ(instance->rest_request,
                 "GET /pools/default/bucketsStreaming/default HTTP/1.1\r\n\r\n");
    EXPECT_EQ(instance->username, nullptr);
    EXPECT_EQ(instance->password, nullptr);
    EXPECT_EQ(tvk_get_num_nodes(instance), -1);
    EXPECT_EQ(tvk_get_num_replicas(instance), -1);
    EXPECT_EQ(tvk_get_timeout(instance), 2500000u);
    EXPECT_EQ(tvk_behavior_get_config_errors_threshold(instance), 100u);
    EXPECT_EQ(tvk_behavior_get_max_value_size(instance), 64u << 20);
    EXPECT_EQ(tvk_behavior_get_max_config_size(instance), 100u << 20);
    EXPECT_EQ(tvk_behavior_get_max_http_body(instance), 64u << 20);
    EXPECT_EQ(tvk_behavior_get_max_reroutes(instance), 3u);
    EXPECT_EQ(tvk_behavior_get_reconnect_backoff(instance), 100000u);
    EXPECT_EQ(tvk_behavior_get_reconnect_backoff_max(instance), 1000000u);
    EXPECT_EQ(tvk_behavior_get_syncmode(instance), TVK_ASYNCHRONOUS);
    EXPECT_EQ(tvk_behavior_get_ipv6(instance), TVK_IPV6_DISABLE);
    EXPECT_EQ(tvk_get_last_error(instance), TVK_SUCCESS);
    EXPECT_EQ(tvk_is_waiting(instance), 0);
    EXPECT_EQ(instance->type, TVK_TYPE_BUCKET);
    EXPECT_EQ(instance->sock, TVK_INVALID_SOCKET);
    EXPECT_NE(instance->timer, nullptr);
    // The default table is the instance's own, destroyed with it (the leak
    // checker of the sanitizer build sees it otherwise).
    ASSERT_NE(instance->io, nullptr);
    EXPECT_EQ(instance->io->destroy_with_instance, 1);
    tvk_destroy(instance);
}

TEST_F(InstanceTest, EmptyTextsCountAsAbsent) {
    tvk_t instance = create(v0({"", "", "", ""}, io_.table()));
    EXPECT_EQ(server_list(instance), std::vector<std::string>{local_host_name()});
    EXPECT_STREQ(instance->rest_request,
                 "GET /pools/default/bucketsStreaming/default HTTP/1.1\r\n\r\n");
    EXPECT_EQ(instance->io, io_.table());
}

TEST_F(InstanceTest, ApplicationTableIsUsedAndLeftAlive) {
    tvk_t instance = nullptr;
    const auto options = v0({"127.0.0.1"}, io_.table());
    ASSERT_EQ(tvk_create(&instance, &options), TVK_SUCCESS);
    EXPECT_EQ(instance->io, io_.table());
    EXPECT_EQ(io_.live_timers.size(), 2u) << "the connection timer and the delivery timer";
    EXPECT_EQ(io_.run_calls, 0) << "creating runs no loop";
    tvk_destroy(instance);
    EXPECT_TRUE(io_.live_timers.empty());
    EXPECT_EQ(io_.table()->destroy_with_instance, 0);
}

TEST_F(InstanceTest, RefusedOptionsAllocateNothing) {
    struct Case {
        const char *name;
        tvk_create_options_t options;
    };
    tvk_create_options_t version3 = v0({"h"}, io_.table());
    version3.version = 3;
    // TLS settings that cannot work are refused before anything is made.
    const auto with_tls = [this](const tvk_tls_options_t *tls, const char *user,
                                 const char *password) {
        tvk_create_options_t o{};
        o.version = 2;
        o.v.v2.host = "h";
        o.v.v2.user = user;
        o.v.v2.password = password;
        o.v.v2.io = io_.table();
        o.v.v2.tls = tls;
        return o;
    };
    tvk_tls_options_t tls_version1{};
    tls_version1.version = 1;
    tvk_tls_options_t cert_alone{};
    cert_alone.v.v0.nodes = 1;
    cert_alone.v.v0.cert_file = "client.pem";
    tvk_tls_options_t key_alone{};
    key_alone.v.v0.manager = 1;
    key_alone.v.v0.key_file = "client.key";
    tvk_tls_options_t clear_refused{};
    clear_refused.v.v0.nodes = 1;
    clear_refused.v.v0.refuse_clear_credentials = 1;
    tvk_create_options_t negative = v0({"h"}, io_.table());
    negative.version = -1;
    const Case cases[] = {
        {"version 3", version3},
        {"TLS options of version 1", with_tls(&tls_version1, nullptr, nullptr)},
        {"client certificate without its key", with_tls(&cert_alone, nullptr, nullptr)},
        {"client key without its certificate", with_tls(&key_alone, nullptr, nullptr)},
        {"Basic credentials in clear, refused", with_tls(&clear_refused, "admin", "pw")},
        {"version -1", negative},
        {"type 7", v1(static_cast<tvk_type_t>(7), {"h"}, io_.table())},
        {"type -1", v1(static_cast<tvk_type_t>(-1), {"h"}, io_.table())},
        {"cluster, no credentials", v1(TVK_TYPE_CLUSTER, {"h"}, io_.table())},
        {"cluster, empty password", v1(TVK_TYPE_CLUSTER, {"h", "admin", ""}, io_.table())},
        {"cluster, no user", v1(TVK_TYPE_CLUSTER, {"h", nullptr, "pw"}, io_.table())},
        // The first colon of "user:password" ends the user name, so a name
        // holding one would authenticate as another user.
        {"user with a colon", v0({"h", "alice:admin", "pw"}, io_.table())},
        {"user with a colon, no password", v0({"h", "alice:", nullptr}, io_.table())},
        {"bucket, user with a colon", v1(TVK_TYPE_BUCKET, {"h", ":admin", "pw"}, io_.table())},
        {"cluster, user with a colon",
         v1(TVK_TYPE_CLUSTER, {"h", "alice:admin", "pw"}, io_.table())},
        // Without an I/O table the default one would be made: the checks come
        // before it.
        {"version 3, default table",
         [] {
             tvk_create_options_t o{};
             o.version = 3;
             return o;
         }()},
    };
    for (const Case &c : cases) {
        tvk_t instance = reinterpret_cast<tvk_t>(&io_);  // must be overwritten
        const auto before = tvk::mem_allocation_count();
        EXPECT_EQ(tvk_create(&instance, &c.options), TVK_INVALID_ARGUMENTS) << c.name;
        EXPECT_EQ(tvk::mem_allocation_count(), before) << c.name;
        EXPECT_EQ(instance, nullptr) << c.name;
    }
    EXPECT_TRUE(io_.live_timers.empty());
    EXPECT_EQ(tvk_create(nullptr, nullptr), TVK_INVALID_ARGUMENTS);
}

TEST_F(InstanceTest, ClusterInstanceAsksForThePools) {
    tvk_t instance = create(v1(TVK_TYPE_CLUSTER, {"h", "alice", "s3cret", "ignored"}, io_.table()));
    EXPECT_EQ(instance->type, TVK_TYPE_CLUSTER);
    const auto lines = request_lines(instance->rest_request);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "GET /pools/ HTTP/1.1");
    EXPECT_TRUE(lines[1] == "Authorization: Basic YWxpY2U6czNjcmV0")
        << "authorization line differs";
    EXPECT_EQ(lines[2], "");
}

TEST_F(InstanceTest, Version1BucketReadsTheBucket) {
    tvk_t instance = create(v1(TVK_TYPE_BUCKET, {"h", nullptr, nullptr, "beer"}, io_.table()));
    EXPECT_STREQ(instance->rest_request,
                 "GET /pools/default/bucketsStreaming/beer HTTP/1.1\r\n\r\n");
}

TEST_F(InstanceTest, RequestCarriesCredentialsOnlyWhenBothAreGiven) {
    // The test never prints request texts that carry credentials.
    tvk_t both = create(v0({"h", "Administrator", "password", "beer"}, io_.table()));
    const auto lines = request_lines(both->rest_request);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "GET /pools/default/bucketsStreaming/beer HTTP/1.1");
    EXPECT_TRUE(lines[1] == "Authorization: Basic QWRtaW5pc3RyYXRvcjpwYXNzd29yZA==")
        << "authorization line differs";
    EXPECT_EQ(lines[2], "");
    EXPECT_STREQ(both->username, "Administrator");
    EXPECT_TRUE(both->password != nullptr && std::strcmp(both->password, "password") == 0);

    for (const Options &only_one :
         {Options{"h", "Administrator", nullptr, "beer"}, Options{"h", nullptr, "password", "beer"},
          Options{"h", "Administrator", "", "beer"}}) {
        tvk_t instance = create(v0(only_one, io_.table()));
        EXPECT_EQ(request_lines(instance->rest_request).size(), 2u);
        EXPECT_EQ(instance->username, nullptr);
        EXPECT_EQ(instance->password, nullptr);
    }
}

TEST_F(InstanceTest, CredentialsUpTo189CharactersFit) {
    const std::string user(100, 'u');
    const std::string fits(88, 'p');      // 100 + 1 + 88 = 189
    const std::string too_long(89, 'p');  // 190
    const std::string far_too_long(400, 'p');

    tvk_t instance = create(v0({"h", user.c_str(), fits.c_str()}, io_.table()));
    const auto lines = request_lines(instance->rest_request);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1].size(), std::strlen("Authorization: Basic ") + 252);

    for (const std::string *password : {&too_long, &far_too_long}) {
        tvk_t refused = nullptr;
        const auto options = v0({"h", user.c_str(), password->c_str()}, io_.table());
        EXPECT_EQ(tvk_create(&refused, &options), TVK_INTERNAL_ERROR) << password->size();
        EXPECT_EQ(refused, nullptr);
    }
    EXPECT_EQ(io_.live_timers.size(), 2u) << "refused instances released their timers";
}

TEST_F(InstanceTest, BucketNameCannotChangeTheRequest) {
    struct Case {
        const char *bucket;
        const char *request_line;
    };
    const Case cases[] = {
        {"beer-sample_1.0~x", "GET /pools/default/bucketsStreaming/beer-sample_1.0~x HTTP/1.1"},
        {"a b\r\nX-Injected: 1",
         "GET /pools/default/bucketsStreaming/a%20b%0D%0AX-Injected%3A%201 HTTP/1.1"},
        {"../x/y?z#w%", "GET /pools/default/bucketsStreaming/..%2Fx%2Fy%3Fz%23w%25 HTTP/1.1"},
        {"\t\x7f\xc3\xa9", "GET /pools/default/bucketsStreaming/%09%7F%C3%A9 HTTP/1.1"},
    };
    for (const Case &c : cases) {
        tvk_t instance = create(v0({"h", nullptr, nullptr, c.bucket}, io_.table()));
        const auto lines = request_lines(instance->rest_request);
        ASSERT_EQ(lines.size(), 2u) << c.bucket;
        EXPECT_EQ(lines[0], c.request_line);
        EXPECT_EQ(lines[1], "");
    }
}

TEST_F(InstanceTest, RequestMustFitItsWorkArea) {
    // "GET /pools/default/bucketsStreaming/" + name + " HTTP/1.1\r\n" + "\r\n"
    // is 49 characters besides the name, and the area holds 1023 and a NUL.
    const std::string longest(1023 - 49, 'b');
    const std::string one_more(longest.size() + 1, 'b');
    const std::string encoded_too_long(longest.size() / 3 + 1, ' ');  // each one becomes %20

    tvk_t instance = create(v0({"h", nullptr, nullptr, longest.c_str()}, io_.table()));
    EXPECT_EQ(std::strlen(instance->rest_request), 1023u);

    for (const std::string *bucket : {&one_more, &encoded_too_long}) {
        tvk_t refused = nullptr;
        const auto options = v0({"h", nullptr, nullptr, bucket->c_str()}, io_.table());
        EXPECT_EQ(tvk_create(&refused, &options), TVK_INVALID_ARGUMENTS) << bucket->size();
        EXPECT_EQ(refused, nullptr);
    }
    // Credentials count against the same area.
    const std::string almost(1023 - 49 - 30, 'b');
    tvk_t refused = nullptr;
    const auto options = v0({"h", "user", "pass", almost.c_str()}, io_.table());
    EXPECT_EQ(tvk_create(&refused, &options), TVK_INVALID_ARGUMENTS);
}

TEST_F(InstanceTest, HostListKeepsEveryPiece) {
    struct Case {
        const char *hosts;
        std::vector<std::string> entries;
        const char *host;
        const char *port;
    };
    const Case cases[] = {
        {"a.example:9000;b.example", {"a.example:9000", "b.example"}, "a.example", "9000"},
        {"b.example;a.example:9000", {"b.example", "a.example:9000"}, "b.example", "8091"},
        {"a;", {"a", ""}, "a", "8091"},
        {";;", {"", "", ""}, "", "8091"},
        {"h:1:2", {"h:1:2"}, "h", "1:2"},
        {"h:", {"h:"}, "h", ""},
        {"::1", {"::1"}, "", ":1"},
        // A bracketed IPv6 literal keeps its colons and its brackets.
        {"[::1]:9000;b", {"[::1]:9000", "b"}, "[::1]", "9000"},
        {"[::1]", {"[::1]"}, "[::1]", "8091"},
        {"[fe80::1%lo]:1", {"[fe80::1%lo]:1"}, "[fe80::1%lo]", "1"},
    };
    for (const Case &c : cases) {
        tvk_t instance = create(v0({c.hosts}, io_.table()));
        EXPECT_EQ(server_list(instance), c.entries) << c.hosts;
        EXPECT_STREQ(tvk_get_host(instance), c.host) << c.hosts;
        EXPECT_STREQ(tvk_get_port(instance), c.port) << c.hosts;
        EXPECT_EQ(instance->server_list_pos, 0u);
        EXPECT_TRUE(instance->owns_server_list_strings);
    }
}

TEST_F(InstanceTest, HostPiecesOverTheirLimitsAreRefused) {
    const std::string name_max(1025, 'n');
    const std::string port_max(32, '9');
    const std::string piece_max = name_max + ":" + port_max;  // 1058
    struct Case {
        std::string hosts;
        tvk_error_t expected;
    };
    const Case cases[] = {
        {piece_max, TVK_SUCCESS},
        {piece_max + ";b", TVK_SUCCESS},
        {"b;" + piece_max, TVK_SUCCESS},
        {name_max + "n", TVK_INVALID_ARGUMENTS},
        {name_max + "n:1", TVK_INVALID_ARGUMENTS},
        {"h:" + port_max + "9", TVK_INVALID_ARGUMENTS},
        {piece_max + "9;b", TVK_INVALID_ARGUMENTS},
        {"b;" + piece_max + "9", TVK_INVALID_ARGUMENTS},
        {"b;" + std::string(5000, 'x'), TVK_INVALID_ARGUMENTS},
        // An IPv6 literal whose brackets are not closed, or that is followed
        // by anything but its port.
        {"[::1", TVK_INVALID_ARGUMENTS},
        {"b;[::1]9000", TVK_INVALID_ARGUMENTS},
        {"[::1]x:9000", TVK_INVALID_ARGUMENTS},
    };
    for (const Case &c : cases) {
        tvk_t instance = nullptr;
        const auto options = v0({c.hosts.c_str()}, io_.table());
        ASSERT_EQ(tvk_create(&instance, &options), c.expected) << c.hosts.size();
        if (instance == nullptr) {
            continue;
        }
        const std::string first = c.hosts.substr(0, c.hosts.find(';'));
        EXPECT_EQ(tvk_get_host(instance), first.substr(0, first.find(':')));
        tvk_destroy(instance);
    }
    EXPECT_TRUE(io_.live_timers.empty());
}

TEST_F(InstanceTest, BehavioursStoreWhatTheyAreGiven) {
    tvk_t instance = create(v0({"h"}, io_.table()));
    for (int mode : {1, 255, 0, 7}) {
        tvk_behavior_set_syncmode(instance, static_cast<tvk_syncmode_t>(mode));
        EXPECT_EQ(static_cast<int>(tvk_behavior_get_syncmode(instance)), mode);
    }
    for (int mode : {1, 2, 9, 0}) {
        tvk_behavior_set_ipv6(instance, static_cast<tvk_ipv6_t>(mode));
        EXPECT_EQ(static_cast<int>(tvk_behavior_get_ipv6(instance)), mode);
    }
    tvk_behavior_set_config_errors_threshold(instance, 3);
    EXPECT_EQ(tvk_behavior_get_config_errors_threshold(instance), 3u);
    tvk_behavior_set_max_value_size(instance, 0);
    EXPECT_EQ(tvk_behavior_get_max_value_size(instance), 0u);
    tvk_behavior_set_max_config_size(instance, 17);
    EXPECT_EQ(tvk_behavior_get_max_config_size(instance), 17u);
    tvk_behavior_set_max_http_body(instance, 0xffffffffu);
    EXPECT_EQ(tvk_behavior_get_max_http_body(instance), 0xffffffffu);
    tvk_behavior_set_max_reroutes(instance, 0);
    EXPECT_EQ(tvk_behavior_get_max_reroutes(instance), 0u);
    tvk_behavior_set_reconnect_backoff(instance, 0);
    EXPECT_EQ(tvk_behavior_get_reconnect_backoff(instance), 0u);
    tvk_behavior_set_reconnect_backoff_max(instance, 0xffffffffu);
    EXPECT_EQ(tvk_behavior_get_reconnect_backoff_max(instance), 0xffffffffu);
    tvk_set_timeout(instance, 0xffffffffu);
    EXPECT_EQ(tvk_get_timeout(instance), 0xffffffffu);
    int cookie = 0;
    EXPECT_EQ(tvk_get_cookie(instance), nullptr);
    tvk_set_cookie(instance, &cookie);
    EXPECT_EQ(tvk_get_cookie(instance), &cookie);
}

TEST_F(InstanceTest, NodeCountsFollowTheInstalledMap) {
    tvk_t instance = create(v0({"h"}, io_.table()));
    instance->nservers = 3;
    instance->num_replicas = 2;
    EXPECT_EQ(tvk_get_num_nodes(instance), -1) << "no map yet";
    EXPECT_EQ(tvk_get_num_replicas(instance), -1) << "no map yet";
    instance->vbucket_config = vbucket_config_create();
    ASSERT_NE(instance->vbucket_config, nullptr);
    EXPECT_EQ(tvk_get_num_nodes(instance), 3);
    EXPECT_EQ(tvk_get_num_replicas(instance), 2);
    instance->nservers = 0;  // no records were built; the map goes with the instance
}

TEST(InstanceVersion, TextAndNumber) {
    EXPECT_STREQ(tvk_get_version(nullptr), "2.0.2");
    uint32_t version = 0;
    EXPECT_STREQ(tvk_get_version(&version), "2.0.2");
    EXPECT_EQ(version, 0x020002u);
}

TEST(InstanceNullHandle, IsHarmless) {
    tvk_destroy(nullptr);
    EXPECT_EQ(tvk_get_host(nullptr), nullptr);
    EXPECT_EQ(tvk_get_port(nullptr), nullptr);
    EXPECT_EQ(tvk_get_server_list(nullptr), nullptr);
    EXPECT_EQ(tvk_get_num_nodes(nullptr), -1);
    EXPECT_EQ(tvk_get_num_replicas(nullptr), -1);
    tvk_set_timeout(nullptr, 1);
    tvk_set_cookie(nullptr, nullptr);
    tvk_behavior_set_syncmode(nullptr, TVK_SYNCHRONOUS);
    EXPECT_EQ(tvk_get_cookie(nullptr), nullptr);
    EXPECT_EQ(tvk_get_last_error(nullptr), TVK_SUCCESS);
    EXPECT_EQ(tvk_wait(nullptr), TVK_INVALID_ARGUMENTS);
    tvk_breakout(nullptr);
    EXPECT_EQ(tvk_is_waiting(nullptr), 0);
}

// Every allocation of a full creation fails in turn: the result is then
// TVK_CLIENT_OUT_OF_MEMORY with no handle, and nothing stays allocated (the
// sanitizer build's leak checker and the fake table's live timers tell).
TEST(InstanceAllocationFailure, EveryFailureIsReportedAndReleased) {
    FakeIo io;
    struct Case {
        const char *name;
        bool own_table;
    };
    for (const Case c : {Case{"application table", true}, Case{"default table", false}}) {
        const auto options = v0({"a.example:1;b.example;", "user", "pw", "beer"},
                                c.own_table ? io.table() : nullptr);
        bool succeeded = false;
        for (std::uint64_t n = 1; n < 200 && !succeeded; ++n) {
            tvk_t instance = nullptr;
            tvk::mem_fail_after(n);
            const tvk_error_t rc = tvk_create(&instance, &options);
            tvk::mem_fail_after(0);
            if (rc == TVK_SUCCESS) {
                succeeded = true;
                EXPECT_GT(n, 1u) << c.name << ": no allocation was refused";
                tvk_destroy(instance);
            } else {
                EXPECT_EQ(rc, TVK_CLIENT_OUT_OF_MEMORY) << c.name << ", allocation " << n;
                EXPECT_EQ(instance, nullptr) << c.name << ", allocation " << n;
            }
            EXPECT_TRUE(io.live_timers.empty()) << c.name << ", allocation " << n;
        }
        EXPECT_TRUE(succeeded) << c.name;
    }
}

// Creating and destroying many instances with the default table leaves
// nothing behind; the sanitizer build turns any leak into a failure.
TEST(InstanceLifecycle, CreateDestroyCycles) {
    for (int i = 0; i < 50; ++i) {
        tvk_t instance = nullptr;
        const auto options = v0({"127.0.0.1:8091;localhost", "user", "pw", "beer"}, nullptr);
        ASSERT_EQ(tvk_create(&instance, &options), TVK_SUCCESS);
        tvk_destroy(instance);
    }
}

}  // namespace
