#include "vbucket/crc32.h"

#include <array>

namespace tvk {
namespace {

// Slicing by eight: table k gives the CRC contribution of a byte followed by
// k zero bytes, so eight bytes are folded in with eight independent lookups
// instead of a chain of eight dependent ones.
using crc_tables_t = std::array<std::array<std::uint32_t, 256>, 8>;

constexpr crc_tables_t make_tables() {
    crc_tables_t tables{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        for (int bit = 0; bit < 8; ++bit) {
            c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        }
        tables[0][i] = c;
    }
    for (std::size_t k = 1; k < tables.size(); ++k) {
        for (std::uint32_t i = 0; i < 256; ++i) {
            const std::uint32_t prev = tables[k - 1][i];
            tables[k][i] = (prev >> 8) ^ tables[0][prev & 0xffu];
        }
    }
    return tables;
}

constexpr crc_tables_t kTables = make_tables();

// Four bytes as a little-endian word, whatever the host's byte order.
inline std::uint32_t load_le32(const unsigned char *p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

}  // namespace

std::uint32_t crc32(const void *data, std::size_t len) noexcept {
    const auto *bytes = static_cast<const unsigned char *>(data);
    std::uint32_t crc = 0xFFFFFFFFu;
    for (; len >= 8; len -= 8, bytes += 8) {
        const std::uint32_t low = crc ^ load_le32(bytes);
        const std::uint32_t high = load_le32(bytes + 4);
        crc = kTables[7][low & 0xffu] ^ kTables[6][(low >> 8) & 0xffu] ^
              kTables[5][(low >> 16) & 0xffu] ^ kTables[4][low >> 24] ^ kTables[3][high & 0xffu] ^
              kTables[2][(high >> 8) & 0xffu] ^ kTables[1][(high >> 16) & 0xffu] ^
              kTables[0][high >> 24];
    }
    for (; len > 0; --len, ++bytes) {
        crc = kTables[0][(crc ^ *bytes) & 0xffu] ^ (crc >> 8);
    }
    return ~crc;
}

}  // namespace tvk
