// The TLS connection as an I/O table, driven directly over the built-in loop
// against an OpenSSL server in a thread of the test: the handshake runs
// through the connect slot and the events of the loop, bytes that OpenSSL
// decrypted but the reader had no room for still reach it although the
// socket has nothing more, and a server below TLS 1.2 is refused.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include <tarvik/tarvik.h>

#include "test_pki.h"
#include "tls/context.h"
#include "tls/transport.h"

namespace {

using tvk::test::TestPki;

constexpr std::size_t kRecordBytes = 10000;

// Accepts one connection and serves TLS on it with `max_version` at most:
// sends one record of kRecordBytes, then waits for the client to go.
class TlsServer {
  public:
    TlsServer(const TestPki &pki, int max_version) {
        ctx_ = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate_chain_file(ctx_, pki.pem("server").c_str());
        SSL_CTX_use_PrivateKey_file(ctx_, pki.key("server").c_str(), SSL_FILETYPE_PEM);
        SSL_CTX_set_min_proto_version(ctx_, TLS1_VERSION);
        SSL_CTX_set_max_proto_version(ctx_, max_version);
        // TLS 1.0 and 1.1 need the lowest security level of OpenSSL 3.
        SSL_CTX_set_security_level(ctx_, 0);
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        ::bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof(address));
        ::listen(fd_, 1);
        ::getsockname(fd_, reinterpret_cast<sockaddr *>(&address), &length);
        address_ = address;
        thread_ = std::thread([this] { serve(); });
    }
    ~TlsServer() {
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
        SSL_CTX_free(ctx_);
    }
    const sockaddr_in &address() const { return address_; }

  private:
    void serve() {
        const int conn = ::accept(fd_, nullptr, nullptr);
        if (conn < 0) {
            return;
        }
        SSL *ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, conn);
        if (SSL_accept(ssl) == 1) {
            const std::string record(kRecordBytes, 'r');
            SSL_write(ssl, record.data(), static_cast<int>(record.size()));
            char rest[256];
            while (SSL_read(ssl, rest, sizeof(rest)) > 0) {
            }
        }
        SSL_free(ssl);
        ::close(conn);
    }

    SSL_CTX *ctx_ = nullptr;
    int fd_ = -1;
    sockaddr_in address_{};
    std::thread thread_;
};

// A client over the built-in loop that connects through the TLS table and
// then reads at most `chunk` bytes per readiness it hears of.
struct Reader {
    tvk_io_opt_t *inner = nullptr;
    tvk_io_opt_t *table = nullptr;
    tvk_socket_t sock = TVK_INVALID_SOCKET;
    void *event = nullptr;
    void *guard = nullptr;
    sockaddr_in address{};
    std::size_t chunk = 100;
    std::size_t received = 0;
    int connect_error = 0;
    bool connected = false;

    static void on_read(tvk_socket_t, short, void *data) {
        auto *self = static_cast<Reader *>(data);
        char buffer[kRecordBytes];
        const tvk_ssize_t n = self->table->recv(self->table, self->sock, buffer, self->chunk, 0);
        if (n > 0) {
            self->received += static_cast<std::size_t>(n);
        }
        if (n == 0 || self->received == kRecordBytes) {
            self->finish();
        }
    }

    static void on_connect(tvk_socket_t, short, void *data) { static_cast<Reader *>(data)->step(); }

    static void on_guard(tvk_socket_t, short, void *data) { static_cast<Reader *>(data)->finish(); }

    void step() {
        if (table->connect(table, sock, reinterpret_cast<const sockaddr *>(&address),
                           sizeof(address)) == 0 ||
            table->error == TVK_IO_EISCONN) {
            connected = true;
            table->update_event(table, sock, event, TVK_READ_EVENT, this, on_read);
            return;
        }
        if (table->error == TVK_IO_EINPROGRESS || table->error == TVK_IO_EWOULDBLOCK) {
            table->update_event(table, sock, event, TVK_WRITE_EVENT, this, on_connect);
            return;
        }
        if (table->error != TVK_IO_EALREADY) {
            connect_error = table->error;
            finish();
        }
    }

    void finish() {
        table->delete_event(table, sock, event);
        inner->delete_timer(inner, guard);
    }

    void run() {
        sock = table->socket(table, AF_INET, SOCK_STREAM, 0);
        event = table->create_event(table);
        guard = inner->create_timer(inner);
        // Ends a run whose reader never hears of the bytes.
        inner->update_timer(inner, guard, 3000000, this, on_guard);
        step();
        inner->run_event_loop(inner);
        table->close(table, sock);
        table->destroy_event(table, event);
        inner->destroy_timer(inner, guard);
    }
};

class TlsTransport : public ::testing::Test {
  protected:
    void SetUp() override {
        pki_.make_authority("ca");
        pki_.make_certificate("server", "ca", "IP:127.0.0.1");
        ASSERT_TRUE(pki_.ok()) << pki_.error();
        ASSERT_EQ(tvk_create_io_ops(&inner_, nullptr), TVK_SUCCESS);
        const std::string ca = pki_.pem("ca");
        const tvk::tls_settings_t settings{ca.c_str(), nullptr, nullptr, nullptr, true};
        char error[256];
        context_ = tvk::tls_context_new(settings, error, sizeof(error));
        ASSERT_NE(context_, nullptr) << error;
        table_ = tvk::tls_transport_new(context_, inner_, "127.0.0.1");
        ASSERT_NE(table_, nullptr);
    }
    void TearDown() override {
        tvk::tls_transport_free(table_);
        tvk::tls_context_free(context_);
        tvk_destroy_io_ops(inner_);
    }

    Reader reader(const TlsServer &server) {
        Reader r;
        r.inner = inner_;
        r.table = table_;
        r.address = server.address();
        return r;
    }

    TestPki pki_;
    tvk_io_opt_t *inner_ = nullptr;
    tvk::tls_context_t *context_ = nullptr;
    tvk_io_opt_t *table_ = nullptr;
};

// The whole record arrives in one socket read of OpenSSL; a reader that
// takes 100 bytes at a time leaves the rest inside OpenSSL, where only the
// table can announce it.
TEST_F(TlsTransport, BytesHeldInsideOpenSslReachASlowReader) {
    TlsServer server(pki_, TLS1_3_VERSION);
    Reader r = reader(server);
    r.run();
    EXPECT_TRUE(r.connected) << r.connect_error;
    EXPECT_EQ(r.received, kRecordBytes);
}

TEST_F(TlsTransport, ServerOfferingOnlyTls11IsRefusedWithItsReason) {
    TlsServer server(pki_, TLS1_1_VERSION);
    Reader r = reader(server);
    r.run();
    EXPECT_FALSE(r.connected);
    EXPECT_EQ(r.connect_error, tvk::kTlsIoHandshakeFailed);
    char reason[256];
    EXPECT_EQ(tvk::tls_transport_failure(table_, reason, sizeof(reason)), TVK_SSL_ERROR);
    EXPECT_NE(std::string(reason).find("handshake failed"), std::string::npos) << reason;
}

}  // namespace
