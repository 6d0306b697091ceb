// TLS to data nodes against Debian's memcached serving TLS (`memcached -Z`),
// reached in compatibility mode, with certificates made for each run: the
// operations and a large batch go through, SASL rides inside TLS, and every
// handshake that must not succeed (a stranger's certificate, another name, a
// missing client certificate, a peer that closes or stalls, a clear-text
// peer) fails the commands with its own code and a detail naming the node,
// never falling back to clear text.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <tarvik/tarvik.h>

#include "memcached_server.h"
#include "operation_recorder.h"
#include "scripted_peer.h"
#include "test_pki.h"

namespace {

using tvk::test::CallbackRecord;
using tvk::test::get_cmd;
using tvk::test::MemcachedOptions;
using tvk::test::MemcachedServer;
using tvk::test::OperationRecorder;
using tvk::test::RecordedInstance;
using tvk::test::ScriptedPeer;
using tvk::test::store_cmd;
using tvk::test::TestPki;

// One set of certificates for the whole program: two authorities, server
// certificates from each, one under another name, and a client certificate.
TestPki *pki = nullptr;

class TlsEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        pki = new TestPki;
        pki->make_authority("ca");
        pki->make_authority("other-ca");
        pki->make_certificate("server", "ca", "IP:127.0.0.1,DNS:localhost");
        pki->make_certificate("stranger", "other-ca", "IP:127.0.0.1,DNS:localhost");
        pki->make_certificate("misnamed", "ca", "DNS:elsewhere.example");
        pki->make_certificate("client", "ca", "DNS:client.example");
    }
    void TearDown() override {
        delete pki;
        pki = nullptr;
    }
};
const auto *const kEnvironment = ::testing::AddGlobalTestEnvironment(new TlsEnvironment);

MemcachedOptions tls_server(const std::string &cert) {
    MemcachedOptions options;
    options.tls_cert = pki->pem(cert);
    options.tls_key = pki->key(cert);
    return options;
}

// What the client side sets; `ca` empty trusts the system's store.
struct ClientTls {
    bool on = true;
    std::string ca = "ca";
    std::string cert;
    bool insecure = false;
    bool refuse_clear = false;
};

class Client : public RecordedInstance {
  public:
    Client(const std::string &servers, const ClientTls &tls, const char *user = nullptr,
           const char *password = nullptr) {
        const std::string ca = tls.ca.empty() ? std::string() : pki->pem(tls.ca);
        const std::string cert = tls.cert.empty() ? std::string() : pki->pem(tls.cert);
        const std::string key = tls.cert.empty() ? std::string() : pki->key(tls.cert);
        tvk_tls_options_t options{};
        options.v.v0.nodes = tls.on ? 1 : 0;
        options.v.v0.ca_file = ca.c_str();
        options.v.v0.cert_file = cert.c_str();
        options.v.v0.key_file = key.c_str();
        options.v.v0.insecure_skip_verification = tls.insecure ? 1 : 0;
        options.v.v0.refuse_clear_credentials = tls.refuse_clear ? 1 : 0;
        tvk_memcached_options_v1_t compat{{servers.c_str(), user, password}, &options};
        rc_ = tvk_create_compat(TVK_MEMCACHED_CLUSTER_V1, &compat, &instance_, nullptr);
        if (rc_ == TVK_SUCCESS) {
            recorder_ = std::make_unique<OperationRecorder>(instance_);
        }
    }
    tvk_error_t created() const { return rc_; }

  private:
    tvk_error_t rc_ = TVK_SUCCESS;
};

// True when one report through the error callback has `code` and a detail
// holding both `node` and `reason`.
bool reported(const OperationRecorder &recorder, tvk_error_t code, const std::string &node,
              const std::string &reason) {
    for (const auto &[error, detail] : recorder.errors()) {
        if (error == code && detail.find(node) != std::string::npos &&
            detail.find(reason) != std::string::npos) {
            return true;
        }
    }
    return false;
}

std::string describe_errors(const OperationRecorder &recorder) {
    std::string text;
    for (const auto &[error, detail] : recorder.errors()) {
        text += std::to_string(error) + ": " + detail + "\n";
    }
    return text;
}

TEST(TlsMemcached, EveryStoreOperationAndGetGoThrough) {
    MemcachedServer server(tls_server("server"));
    ASSERT_TRUE(pki->ok()) << pki->error();
    ASSERT_TRUE(server.ok()) << server.error();
    Client client(server.authority(), {});
    ASSERT_EQ(client.created(), TVK_SUCCESS);
    tvk::test::check_every_store_operation(client.rec(), 7);
    EXPECT_TRUE(client.rec().errors().empty()) << describe_errors(client.rec());
}

TEST(TlsMemcached, ServerNamedByDnsNameIsVerifiedUnderThatName) {
    MemcachedServer server(tls_server("server"));
    ASSERT_TRUE(server.ok()) << server.error();
    Client client("localhost:" + std::to_string(server.port()), {});
    ASSERT_EQ(client.created(), TVK_SUCCESS);
    EXPECT_EQ(client.one(tvk_store, store_cmd(TVK_SET, "k", "v")).error, TVK_SUCCESS);
    EXPECT_EQ(client.fetch("k").value, "v");
}

// Ten thousand answers arrive faster than one read takes them, so decrypted
// bytes wait inside OpenSSL between reads, where no socket readiness shows
// them: every key must still come back.
TEST(TlsMemcached, BatchOfTenThousandKeys) {
    MemcachedServer server(tls_server("server"));
    ASSERT_TRUE(server.ok()) << server.error();
    Client client(server.authority(), {});
    ASSERT_EQ(client.created(), TVK_SUCCESS);
    constexpr int kKeys = 10000;
    std::vector<std::string> keys;
    std::vector<std::string> values;
    for (int i = 0; i < kKeys; ++i) {
        keys.push_back("batch-" + std::to_string(i));
        values.push_back(std::string(100 + i % 300, static_cast<char>('a' + i % 26)));
    }
    std::vector<tvk_store_cmd_t> stores;
    std::vector<tvk_get_cmd_t> gets;
    for (int i = 0; i < kKeys; ++i) {
        stores.push_back(store_cmd(TVK_SET, keys[i], values[i]));
        gets.push_back(get_cmd(keys[i]));
    }
    const void *stored = client.run(tvk_store, stores);
    int stored_ok = 0;
    for (const CallbackRecord &call : client.rec().calls_for(stored)) {
        stored_ok += call.error == TVK_SUCCESS ? 1 : 0;
    }
    EXPECT_EQ(stored_ok, kKeys);
    client.rec().forget_expectations();
    const void *got = client.run(tvk_get, gets);
    int matched = 0;
    for (const CallbackRecord &call : client.rec().calls_for(got)) {
        const int index = std::stoi(call.key.substr(6));
        matched += call.error == TVK_SUCCESS && call.value == values[index] ? 1 : 0;
    }
    EXPECT_EQ(matched, kKeys);
    EXPECT_TRUE(client.rec().errors().empty()) << describe_errors(client.rec());
}

// Values that span many TLS records and more than one pass of the event
// handler's reads come back whole, at sizes that end the value at many
// places within a record.
TEST(TlsMemcached, LargeValuesOfManySizesComeBackWhole) {
    MemcachedServer server(tls_server("server"));
    ASSERT_TRUE(server.ok()) << server.error();
    Client client(server.authority(), {});
    ASSERT_EQ(client.created(), TVK_SUCCESS);
    tvk_set_timeout(client.get(), 1000000);
    int whole = 0;
    int sizes = 0;
    for (std::size_t size = 20000; size < 190000; size += 1699, ++sizes) {
        const std::string value(size, static_cast<char>('a' + size % 26));
        const std::string key = "large-" + std::to_string(size);
        ASSERT_EQ(client.one(tvk_store, store_cmd(TVK_SET, key, value)).error, TVK_SUCCESS) << size;
        const CallbackRecord got = client.fetch(key);
        client.rec().forget_expectations();
        whole += got.error == TVK_SUCCESS && got.value == value ? 1 : 0;
    }
    EXPECT_EQ(whole, sizes);
}

TEST(TlsMemcached, SaslPlainInsideTls) {
    MemcachedOptions options = tls_server("server");
    options.sasl_user = "tarvik";
    options.sasl_password = "s3cret-pass";
    MemcachedServer server(options);
    ASSERT_TRUE(server.ok()) << server.error();
    ClientTls tls;
    // With TLS the password may go out even where clear text is refused.
    tls.refuse_clear = true;
    Client right(server.authority(), tls, "tarvik", "s3cret-pass");
    ASSERT_EQ(right.created(), TVK_SUCCESS);
    EXPECT_EQ(right.one(tvk_store, store_cmd(TVK_SET, "k", "v")).error, TVK_SUCCESS);
    EXPECT_EQ(right.fetch("k").value, "v");
    Client wrong(server.authority(), tls, "tarvik", "wrong-pass");
    ASSERT_EQ(wrong.created(), TVK_SUCCESS);
    EXPECT_EQ(wrong.fetch("k").error, TVK_AUTH_ERROR);
}

// A password never goes out in clear once that is refused: the command ends
// with an authentication error that says why, before any byte of the
// exchange is sent.
TEST(TlsMemcached, ClearCredentialsRefusedWhenAskedTo) {
    MemcachedOptions options;
    options.sasl_user = "tarvik";
    options.sasl_password = "s3cret-pass";
    MemcachedServer server(options);
    ASSERT_TRUE(server.ok()) << server.error();
    ClientTls tls;
    tls.on = false;
    tls.refuse_clear = true;
    Client client(server.authority(), tls, "tarvik", "s3cret-pass");
    ASSERT_EQ(client.created(), TVK_SUCCESS);
    EXPECT_EQ(client.one(tvk_store, store_cmd(TVK_SET, "k", "v")).error, TVK_AUTH_ERROR);
    EXPECT_TRUE(reported(client.rec(), TVK_AUTH_ERROR, server.authority(), "without TLS"))
        << describe_errors(client.rec());
    // Without the refusal the same client authenticates in clear, as before.
    tls.refuse_clear = false;
    Client clear(server.authority(), tls, "tarvik", "s3cret-pass");
    ASSERT_EQ(clear.created(), TVK_SUCCESS);
    EXPECT_EQ(clear.one(tvk_store, store_cmd(TVK_SET, "k", "v")).error, TVK_SUCCESS);
}

// Each server a client must not trust: the command fails with the code of
// the refusal, the error callback names the node and the reason, and the
// next command is refused the same way (no clear-text retry).
TEST(TlsMemcached, UntrustedServersAreRefused) {
    struct Case {
        const char *name;
        const char *server_cert;  // empty: a clear-text memcached
        ClientTls tls;
        tvk_error_t code;
        const char *reason;
    };
    ClientTls system_store;
    system_store.ca.clear();
    const Case cases[] = {
        {"signed by another authority",
         "stranger",
         {},
         TVK_SSL_CANTVERIFY,
         "certificate verify failed"},
        {"issued to another name", "misnamed", {}, TVK_SSL_CANTVERIFY, "mismatch"},
        {"not in the system's store", "server", system_store, TVK_SSL_CANTVERIFY,
         "certificate verify failed"},
        {"a clear-text server", "", {}, TVK_SSL_ERROR, "handshake failed"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        MemcachedServer server(*c.server_cert != '\0' ? tls_server(c.server_cert)
                                                      : MemcachedOptions{});
        ASSERT_TRUE(server.ok()) << server.error();
        Client client(server.authority(), c.tls);
        ASSERT_EQ(client.created(), TVK_SUCCESS);
        EXPECT_EQ(client.one(tvk_store, store_cmd(TVK_SET, "k", "v")).error, c.code);
        EXPECT_TRUE(reported(client.rec(), c.code, server.authority(), c.reason))
            << describe_errors(client.rec());
        EXPECT_EQ(client.fetch("k").error, c.code);
    }
}

// The loudly named switch accepts what verification refuses; nothing else
// does.
TEST(TlsMemcached, InsecureSwitchAcceptsAnyCertificate) {
    for (const char *cert : {"stranger", "misnamed"}) {
        SCOPED_TRACE(cert);
        MemcachedServer server(tls_server(cert));
        ASSERT_TRUE(server.ok()) << server.error();
        ClientTls tls;
        tls.insecure = true;
        Client client(server.authority(), tls);
        ASSERT_EQ(client.created(), TVK_SUCCESS);
        EXPECT_EQ(client.one(tvk_store, store_cmd(TVK_SET, "k", "v")).error, TVK_SUCCESS);
        EXPECT_EQ(client.fetch("k").value, "v");
    }
}

TEST(TlsMemcached, ClientCertificateRequiredByTheServer) {
    MemcachedOptions options = tls_server("server");
    options.tls_client_ca = pki->pem("ca");
    MemcachedServer server(options);
    ASSERT_TRUE(server.ok()) << server.error();

    ClientTls with_cert;
    with_cert.cert = "client";
    Client given(server.authority(), with_cert);
    ASSERT_EQ(given.created(), TVK_SUCCESS);
    EXPECT_EQ(given.one(tvk_store, store_cmd(TVK_SET, "k", "v")).error, TVK_SUCCESS);
    EXPECT_EQ(given.fetch("k").value, "v");

    // Under TLS 1.3 the client's handshake ends before the server has
    // looked at its certificate, so the refusal arrives as an alert on the
    // first read: the command fails, and nothing is stored.
    Client missing(server.authority(), {});
    ASSERT_EQ(missing.created(), TVK_SUCCESS);
    const CallbackRecord refused = missing.one(tvk_store, store_cmd(TVK_SET, "other", "v"));
    EXPECT_NE(refused.error, TVK_SUCCESS);
    EXPECT_EQ(given.fetch("other").error, TVK_NO_SUCH_KEY);
}

// A clear-text client meets a TLS server: its binary request is no TLS
// record, the server drops the connection, and the command fails.
TEST(TlsMemcached, ClearClientAgainstTlsServerFails) {
    MemcachedServer server(tls_server("server"));
    ASSERT_TRUE(server.ok()) << server.error();
    ClientTls clear;
    clear.on = false;
    Client client(server.authority(), clear);
    ASSERT_EQ(client.created(), TVK_SUCCESS);
    tvk_set_timeout(client.get(), 1000000);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_NE(client.one(tvk_store, store_cmd(TVK_SET, "k", "v")).error, TVK_SUCCESS);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

TEST(TlsMemcached, ServerClosingMidHandshakeFailsTheHandshake) {
    ScriptedPeer peer(ScriptedPeer::Script::close_after_hello);
    ASSERT_TRUE(peer.ok());
    Client client(peer.authority(), {});
    ASSERT_EQ(client.created(), TVK_SUCCESS);
    EXPECT_EQ(client.one(tvk_store, store_cmd(TVK_SET, "k", "v")).error, TVK_SSL_ERROR);
    EXPECT_TRUE(reported(client.rec(), TVK_SSL_ERROR, peer.authority(), "closed"))
        << describe_errors(client.rec());
    EXPECT_GE(peer.accepted(), 1);
}

// Nobody ever answers the hello: the command ends at its timeout, and the
// connection is given up, so the next command starts a new one instead of
// waiting behind the stalled one.
TEST(TlsMemcached, StalledHandshakeEndsAtTheTimeout) {
    ScriptedPeer peer(ScriptedPeer::Script::silent);
    ASSERT_TRUE(peer.ok());
    Client client(peer.authority(), {});
    ASSERT_EQ(client.created(), TVK_SUCCESS);
    constexpr std::uint32_t kTimeoutUsec = 300000;
    tvk_set_timeout(client.get(), kTimeoutUsec);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(client.one(tvk_store, store_cmd(TVK_SET, "k", "v")).error, TVK_TIMED_OUT);
        EXPECT_LT(std::chrono::steady_clock::now() - start,
                  std::chrono::microseconds(kTimeoutUsec * 3));
    }
    EXPECT_EQ(peer.accepted(), 2);
}

}  // namespace
