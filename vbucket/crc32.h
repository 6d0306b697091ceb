// CRC-32 of IEEE 802.3 (reflected polynomial 0xEDB88320), the hash that maps
// keys to vbuckets.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tvk {

// The standard CRC-32 of `len` bytes: initial value 0xFFFFFFFF, final
// complement. The empty input gives 0.
std::uint32_t crc32(const void *data, std::size_t len) noexcept;

}  // namespace tvk
