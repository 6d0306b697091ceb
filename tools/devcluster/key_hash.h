// Which vbucket a key belongs to: the standard CRC-32 of the key, bits 16 to
// 30 of it, reduced by the vbucket count (a power of two).
#pragma once

#include <cstdint>
#include <string_view>

namespace devcluster {

uint32_t crc32(std::string_view bytes);
uint16_t vbucket_of_key(std::string_view key, uint32_t num_vbuckets);

}  // namespace devcluster
