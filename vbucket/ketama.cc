#include "vbucket/ketama.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>

#include "util/alloc.h"
#include "vbucket/md5.h"

namespace tvk {
namespace {

constexpr int kDigestsPerServer = 40;
constexpr int kPointsPerDigest = 4;
constexpr int kPointsPerServer = kDigestsPerServer * kPointsPerDigest;

std::uint32_t le32(const std::uint8_t *p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
           std::uint32_t{p[3]} << 24;
}

}  // namespace

std::uint32_t ketama_hash(const void *key, std::size_t nkey) noexcept {
    std::uint8_t digest[16];
    md5(key, nkey, digest);
    return le32(digest);
}

bool build_ketama_continuum(vbucket_config_t *vb) noexcept {
    const std::size_t count = std::size_t(vb->num_servers) * kPointsPerServer;
    // About one point per range of the index: a power of two at least as
    // large as the number of points.
    int bits = 0;
    while (bits < 31 && (std::size_t{1} << bits) < count) {
        ++bits;
    }
    const std::size_t ranges = std::size_t{1} << bits;
    auto *block = static_cast<char *>(
        mem_malloc(count * sizeof(continuum_item_t) + (ranges + 1) * sizeof(std::uint32_t)));
    if (block == nullptr) {
        return false;
    }
    auto *points = reinterpret_cast<continuum_item_t *>(block);
    auto *index = reinterpret_cast<std::uint32_t *>(block + count * sizeof(continuum_item_t));
    std::size_t n = 0;
    for (int s = 0; s < vb->num_servers; ++s) {
        for (unsigned k = 0; k < kDigestsPerServer; ++k) {
            // An authority has at most 99 characters, so the text always fits.
            char text[kMaxAuthority + 16];
            const int len = std::snprintf(text, sizeof text, "%s-%u", vb->servers[s].authority, k);
            std::uint8_t digest[16];
            md5(text, std::min<std::size_t>(std::size_t(len), sizeof text - 1), digest);
            for (int h = 0; h < kPointsPerDigest; ++h) {
                points[n].index = s;
                points[n].point = le32(digest + 4 * h);
                ++n;
            }
        }
    }
    // Equal points are ordered by server id, so a map sorts the same way on
    // every run.
    std::sort(points, points + n, [](const continuum_item_t &a, const continuum_item_t &b) {
        return a.point != b.point ? a.point < b.point : a.index < b.index;
    });
    const int shift = 32 - bits;
    std::size_t at = 0;
    for (std::size_t r = 0; r < ranges; ++r) {
        const std::uint64_t first = std::uint64_t{r} << shift;
        while (at < n && points[at].point < first) {
            ++at;
        }
        index[r] = static_cast<std::uint32_t>(at);
    }
    index[ranges] = static_cast<std::uint32_t>(n);
    mem_free(vb->continuum);
    vb->continuum = points;
    vb->continuum_index = index;
    vb->continuum_shift = shift;
    vb->num_continuum = static_cast<int>(n);
    return true;
}

int ketama_server(const vbucket_config_t *vb, std::uint32_t hash) noexcept {
    // Every point before the hash's range lies below it and the first point
    // of the next range above it, so the walk stays inside one range, which
    // holds about one point.
    const std::uint64_t range = std::uint64_t{hash} >> vb->continuum_shift;
    std::uint32_t at = vb->continuum_index[range];
    const std::uint32_t end = vb->continuum_index[range + 1];
    while (at < end && vb->continuum[at].point < hash) {
        ++at;
    }
    // Past the last point the ring wraps to the first.
    return at == static_cast<std::uint32_t>(vb->num_continuum) ? vb->continuum[0].index
                                                               : vb->continuum[at].index;
}

}  // namespace tvk
