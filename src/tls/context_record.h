// The inside of a TLS context, shared by the context and the connections made
// from it.
#pragma once

#include <openssl/ssl.h>

namespace tvk {

struct tls_context_t {
    SSL_CTX *ctx;
    bool verify;
};

}  // namespace tvk
