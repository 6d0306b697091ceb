// TLS to the cluster manager and the data nodes of the dev cluster started
// with --tls-dir: the bootstrap, the map stream across a change, the data
// path and HTTP requests all go through TLS; a clear-text client and a
// client that does not trust the certificate get no map.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <tarvik/tarvik.h>

#include "devcluster.h"
#include "live_client.h"
#include "test_pki.h"

namespace {

using tvk::test::Devcluster;
using tvk::test::DevclusterOptions;
using tvk::test::LiveClient;
using tvk::test::TestPki;

// The dev cluster's certificate, for the name it is reached under, and the
// layout --tls-dir reads.
class TlsCluster {
  public:
    TlsCluster() {
        pki_.make_authority("ca");
        pki_.make_authority("other-ca");
        pki_.make_certificate("server", "ca", "IP:127.0.0.1,DNS:localhost");
        std::error_code error;
        std::filesystem::create_directory(pki_.dir() + "/cluster", error);
        std::filesystem::copy_file(pki_.pem("server"), pki_.dir() + "/cluster/cert.pem", error);
        std::filesystem::copy_file(pki_.key("server"), pki_.dir() + "/cluster/key.pem", error);
        DevclusterOptions options;
        options.extra_args = {"--tls-dir", pki_.dir() + "/cluster"};
        cluster_ = std::make_unique<Devcluster>(options);
    }
    const TestPki &pki() const { return pki_; }
    Devcluster &cluster() { return *cluster_; }

  private:
    TestPki pki_;
    std::unique_ptr<Devcluster> cluster_;
};

// A bucket instance of the cluster with TLS to both kinds of peer, trusting
// `ca` (empty: TLS off).
tvk_error_t create(LiveClient &client, TlsCluster &tls, const std::string &ca) {
    const std::string hosts = tls.cluster().manager_authority();
    const std::string ca_file = ca.empty() ? std::string() : tls.pki().pem(ca);
    tvk_tls_options_t settings{};
    settings.v.v0.nodes = ca.empty() ? 0 : 1;
    settings.v.v0.manager = ca.empty() ? 0 : 1;
    settings.v.v0.ca_file = ca_file.c_str();
    tvk_create_options_t options{};
    options.version = 2;
    options.v.v2.host = hosts.c_str();
    options.v.v2.tls = &settings;
    tvk_t instance = nullptr;
    const tvk_error_t rc = tvk_create(&instance, &options);
    if (rc == TVK_SUCCESS) {
        client.adopt(instance);
        tvk_set_timeout(instance, 1000000);
    }
    return rc;
}

std::vector<std::string> some_keys() {
    std::vector<std::string> keys;
    for (int i = 0; i < 64; ++i) {
        keys.push_back("tls-key-" + std::to_string(i));
    }
    return keys;
}

TEST(TlsDevcluster, BootstrapDataAndMapChangeThroughTls) {
    TlsCluster tls;
    ASSERT_TRUE(tls.pki().ok()) << tls.pki().error();
    ASSERT_TRUE(tls.cluster().ok()) << tls.cluster().error();
    LiveClient client;
    ASSERT_EQ(create(client, tls, "ca"), TVK_SUCCESS);
    ASSERT_EQ(tvk_connect(client.get()), TVK_SUCCESS);
    ASSERT_TRUE(client.run_until([&] { return !client.configs.empty(); }));
    EXPECT_EQ(client.configs.front(), TVK_CONFIGURATION_NEW);

    const std::vector<std::string> keys = some_keys();
    for (const std::string &key : keys) {
        ASSERT_EQ(client.store(key, "value of " + key), TVK_SUCCESS);
    }
    ASSERT_TRUE(client.run_until([&] { return client.all_answered(); }));
    for (const std::string &key : keys) {
        EXPECT_EQ(client.stores[key].error, TVK_SUCCESS) << key;
    }

    // The new map comes down the TLS stream; the keys of the node that left
    // are read from its replicas' new masters, over new TLS connections.
    ASSERT_EQ(tls.cluster().control("failover 1"), "{\"ok\":true}");
    ASSERT_TRUE(client.run_until([&] { return client.configs.size() >= 2; }));
    EXPECT_EQ(client.configs.back(), TVK_CONFIGURATION_CHANGED);
    client.forget_commands();
    ASSERT_EQ(client.fetch_many(keys), TVK_SUCCESS);
    ASSERT_TRUE(client.run_until([&] { return client.all_answered(); }));
    for (const std::string &key : keys) {
        EXPECT_EQ(client.gets[key].error, TVK_SUCCESS) << key;
        EXPECT_EQ(client.gets[key].value, "value of " + key) << key;
    }
    std::string errors;
    for (const auto &[code, detail] : client.errors) {
        errors += detail + "\n";
    }
    EXPECT_TRUE(client.errors.empty()) << errors;
}

struct HttpOutcome {
    int completions = 0;
    tvk_error_t error = TVK_SUCCESS;
    int status = 0;
    std::string body;
};

void on_http_complete(tvk_http_request_t, tvk_t, const void *cookie, tvk_error_t error,
                      const tvk_http_resp_t *resp) {
    auto *outcome = static_cast<HttpOutcome *>(const_cast<void *>(cookie));
    ++outcome->completions;
    outcome->error = error;
    if (resp != nullptr) {
        outcome->status = resp->v.v0.status;
        outcome->body.assign(static_cast<const char *>(resp->v.v0.bytes), resp->v.v0.nbytes);
    }
}

TEST(TlsDevcluster, HttpRequestToTheManagerThroughTls) {
    TlsCluster tls;
    ASSERT_TRUE(tls.cluster().ok()) << tls.cluster().error();
    LiveClient client;
    ASSERT_EQ(create(client, tls, "ca"), TVK_SUCCESS);
    ASSERT_EQ(tvk_connect(client.get()), TVK_SUCCESS);
    ASSERT_TRUE(client.run_until([&] { return !client.configs.empty(); }));
    tvk_set_http_complete_callback(client.get(), on_http_complete);
    HttpOutcome outcome;
    tvk_http_cmd_t cmd{};
    cmd.v.v0.path = "/pools";
    cmd.v.v0.npath = 6;
    cmd.v.v0.method = TVK_HTTP_METHOD_GET;
    ASSERT_EQ(
        tvk_make_http_request(client.get(), &outcome, TVK_HTTP_TYPE_MANAGEMENT, &cmd, nullptr),
        TVK_SUCCESS);
    ASSERT_TRUE(client.run_until([&] { return outcome.completions > 0; }));
    EXPECT_EQ(outcome.completions, 1);
    EXPECT_EQ(outcome.error, TVK_SUCCESS);
    EXPECT_EQ(outcome.status, 200);
    EXPECT_NE(outcome.body.find("pools"), std::string::npos) << outcome.body;
}

// Neither a clear-text client nor one that trusts another authority gets a
// map from the TLS manager; the second says why, naming the manager.
TEST(TlsDevcluster, ClearOrUntrustingClientGetsNoMap) {
    TlsCluster tls;
    ASSERT_TRUE(tls.cluster().ok()) << tls.cluster().error();
    for (const std::string ca : {"", "other-ca"}) {
        SCOPED_TRACE(ca);
        LiveClient client;
        ASSERT_EQ(create(client, tls, ca), TVK_SUCCESS);
        ASSERT_EQ(tvk_connect(client.get()), TVK_SUCCESS);
        EXPECT_NE(tvk_wait(client.get()), TVK_SUCCESS);
        EXPECT_TRUE(client.configs.empty());
        bool named = false;
        for (const auto &[code, detail] : client.errors) {
            named = named || (code == TVK_SSL_CANTVERIFY &&
                              detail.find(tls.cluster().manager_authority()) != std::string::npos);
        }
        EXPECT_EQ(named, !ca.empty());
    }
}

// An HTTP request to a server the client does not trust ends with the
// refusal's code, and the error callback names the server and the reason.
TEST(TlsDevcluster, HttpRequestToAnUntrustedServerIsRefused) {
    TlsCluster tls;
    ASSERT_TRUE(tls.cluster().ok()) << tls.cluster().error();
    // A compatibility-mode instance has its map at once, without the
    // manager it could not reach.
    const std::string ca_file = tls.pki().pem("other-ca");
    tvk_tls_options_t settings{};
    settings.v.v0.manager = 1;
    settings.v.v0.ca_file = ca_file.c_str();
    tvk_memcached_options_v1_t compat{{"127.0.0.1:1", nullptr, nullptr}, &settings};
    tvk_t instance = nullptr;
    ASSERT_EQ(tvk_create_compat(TVK_MEMCACHED_CLUSTER_V1, &compat, &instance, nullptr),
              TVK_SUCCESS);
    LiveClient client;
    client.adopt(instance);
    tvk_set_http_complete_callback(client.get(), on_http_complete);
    HttpOutcome outcome;
    const std::string host = tls.cluster().manager_authority();
    tvk_http_cmd_t cmd{};
    cmd.version = 1;
    cmd.v.v1.path = "/pools";
    cmd.v.v1.npath = 6;
    cmd.v.v1.method = TVK_HTTP_METHOD_GET;
    cmd.v.v1.host = host.c_str();
    const tvk_error_t started =
        tvk_make_http_request(client.get(), &outcome, TVK_HTTP_TYPE_RAW, &cmd, nullptr);
    ASSERT_EQ(started, TVK_SUCCESS);
    ASSERT_TRUE(client.run_until([&] { return outcome.completions > 0; }));
    EXPECT_EQ(outcome.completions, 1);
    EXPECT_EQ(outcome.error, TVK_SSL_CANTVERIFY);
    bool named = false;
    for (const auto &[code, detail] : client.errors) {
        named = named || (code == TVK_SSL_CANTVERIFY && detail.find(host) != std::string::npos &&
                          detail.find("certificate verify failed") != std::string::npos);
    }
    EXPECT_TRUE(named);
}

}  // namespace
