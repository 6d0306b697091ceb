// The ketama ring of memcached buckets: 160 points per server, and the lookup
// of a key's server on it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vbucket/config.h"

namespace tvk {

// A key's position on the ring: the first four bytes of its MD5 digest,
// little-endian.
std::uint32_t ketama_hash(const void *key, std::size_t nkey) noexcept;

// Builds `continuum` and `num_continuum` of `vb` from its servers, which are
// already in their final order. False when memory is exhausted (the map is
// then left as it was).
bool build_ketama_continuum(vbucket_config_t *vb) noexcept;

// The server id that owns `hash`: the first point at or above it, wrapping to
// the first point. The map has at least one point.
int ketama_server(const vbucket_config_t *vb, std::uint32_t hash) noexcept;

}  // namespace tvk
