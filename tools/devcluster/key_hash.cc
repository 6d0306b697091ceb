/*
 * Computes the key's checksum through a table built at compile time, then masks it down to a
 * vbucket number.
 */
#include "key_hash.h"

#include <array>

namespace devcluster {

namespace {

constexpr std::array<uint32_t, 256> make_crc_table() {
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int bit = 0; bit < 8; ++bit) {
            c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        }
        table[i] = c;
    }
    return table;
}

constexpr auto kCrcTable = make_crc_table();

}  // namespace

uint32_t crc32(std::string_view bytes) {
    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char byte : bytes) {
        crc = kCrcTable[(crc ^ byte) & 0xFF] ^ (crc >> 8);
    }
    return ~crc;
}

uint16_t vbucket_of_key(std::string_view key, uint32_t num_vbuckets) {
    // The key "123456789" has CRC 0xcbf43926; its upper half gives 0x4bf4 after the first mask,
    // which with 64 vbuckets is 52.
    return static_cast<uint16_t>(((crc32(key) >> 16) & 0x7fff) & (num_vbuckets - 1));
}

}  // namespace devcluster
