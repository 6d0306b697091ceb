#include "tls/context.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstdio>

#include "tls/context_record.h"
#include "util/alloc.h"

namespace tvk {
namespace {

// The reason OpenSSL gave for the last failure, after what was being done.
void describe(const char *what, const char *path, char *error, std::size_t size) {
    char reason[256] = "unknown reason";
    const unsigned long code = ERR_peek_last_error();
    if (code != 0) {
        ERR_error_string_n(code, reason, sizeof(reason));
    }
    ERR_clear_error();
    std::snprintf(error, size, "%s \"%s\": %s", what, path != nullptr ? path : "", reason);
}

bool configure(SSL_CTX *ctx, const tls_settings_t &settings, char *error, std::size_t size) {
    // Renegotiation would let a peer restart the handshake in the middle of
    // the byte stream, which the I/O table's one-direction readiness cannot
    // drive; TLS 1.1 and older are broken.
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) {
        describe("Cannot require TLS 1.2", nullptr, error, size);
        return false;
    }
    // The ring buffers hand out the same unsent bytes again, possibly from
    // a view that moved, and take part of them as sent.
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    if (settings.ca_file != nullptr || settings.ca_dir != nullptr) {
        if (SSL_CTX_load_verify_locations(ctx, settings.ca_file, settings.ca_dir) != 1) {
            describe("Cannot load the certificate authorities",
                     settings.ca_file != nullptr ? settings.ca_file : settings.ca_dir, error, size);
            return false;
        }
    } else if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
        describe("Cannot load the system's certificate store", nullptr, error, size);
        return false;
    }
    if ((settings.cert_file == nullptr) != (settings.key_file == nullptr)) {
        std::snprintf(error, size, "A client certificate needs both its file and its key");
        return false;
    }
    if (settings.cert_file != nullptr) {
        if (SSL_CTX_use_certificate_chain_file(ctx, settings.cert_file) != 1) {
            describe("Cannot load the client certificate", settings.cert_file, error, size);
            return false;
        }
        if (SSL_CTX_use_PrivateKey_file(ctx, settings.key_file, SSL_FILETYPE_PEM) != 1 ||
            SSL_CTX_check_private_key(ctx) != 1) {
            describe("Cannot use the client key", settings.key_file, error, size);
            return false;
        }
    }
    return true;
}

}  // namespace

tls_context_t *tls_context_new(const tls_settings_t &settings, char *error,
                               std::size_t size) noexcept {
    ERR_clear_error();
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    auto *context = static_cast<tls_context_t *>(mem_calloc(1, sizeof(tls_context_t)));
    if (ctx == nullptr || context == nullptr) {
        SSL_CTX_free(ctx);
        mem_free(context);
        std::snprintf(error, size, "Out of memory for the TLS context");
        return nullptr;
    }
    if (!configure(ctx, settings, error, size)) {
        SSL_CTX_free(ctx);
        mem_free(context);
        return nullptr;
    }
    context->ctx = ctx;
    context->verify = settings.verify;
    return context;
}

void tls_context_free(tls_context_t *context) noexcept {
    if (context != nullptr) {
        SSL_CTX_free(context->ctx);
        mem_free(context);
    }
}

}  // namespace tvk
