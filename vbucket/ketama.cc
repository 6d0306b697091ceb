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
    auto *points = static_cast<continuum_item_t *>(mem_malloc(count * sizeof(continuum_item_t)));
    if (points == nullptr) {
        return false;
    }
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
    mem_free(vb->continuum);
    vb->continuum = points;
    vb->num_continuum = static_cast<int>(n);
    return true;
}

int ketama_server(const vbucket_config_t *vb, std::uint32_t hash) noexcept {
    // A lower bound whose steps are arithmetic, not branches: hashes are
    // random, so a branching search mispredicts at every level.
    const continuum_item_t *base = vb->continuum;
    std::size_t n = static_cast<std::size_t>(vb->num_continuum);
    while (n > 1) {
        const std::size_t half = n / 2;
        base += static_cast<std::size_t>(base[half - 1].point < hash) * half;
        n -= half;
    }
    if (base->point < hash) {
        ++base;
    }
    // Past the last point the ring wraps to the first.
    return base == vb->continuum + vb->num_continuum ? vb->continuum[0].index : base->index;
}

}  // namespace tvk
