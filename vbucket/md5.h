// MD5 (RFC 1321), the hash of the ketama ring.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tvk {

// Writes the 16-byte MD5 digest of `len` bytes at `data` into `digest`.
void md5(const void *data, std::size_t len, std::uint8_t digest[16]) noexcept;

}  // namespace tvk
