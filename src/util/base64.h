// Base64 (RFC 4648, standard alphabet, "=" padding, no line breaks), used for
// the "user:password" credential of HTTP Basic authentication.
#pragma once

#include <cstddef>

// Encodes the NUL-terminated `src` into `dest` with a terminating NUL: 0 on
// success; -1 when `dest_size` is below 4 * (n / 3) + 4 bytes (one more when
// the length n is not a multiple of 3), and then `dest` is untouched.
int base64_encode(const char *src, char *dest, std::size_t dest_size);
