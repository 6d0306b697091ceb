// The TLS settings an instance was made with, compiled once into an OpenSSL
// context that every TLS connection of the instance starts from.
#pragma once

#include <cstddef>

namespace tvk {

struct tls_settings_t {
    // Absent (null) texts: the system's certificate store, no client
    // certificate.
    const char *ca_file;
    const char *ca_dir;
    const char *cert_file;
    const char *key_file;
    // False accepts any server certificate under any name.
    bool verify;
};

struct tls_context_t;

// The context, or null with the reason written to `error` (truncated at
// `size`): a file that does not load, a key that does not match its
// certificate, memory exhausted.
tls_context_t *tls_context_new(const tls_settings_t &settings, char *error,
                               std::size_t size) noexcept;
void tls_context_free(tls_context_t *context) noexcept;

}  // namespace tvk
