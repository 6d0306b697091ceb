// Finding a server of a map by its authority. The index lives in the block
// of the server array, after its last entry: it is released with the servers
// and cannot fail on its own, so a parse allocates exactly as without it.
#pragma once

#include <cstddef>

#include "vbucket/config.h"

namespace tvk {

// Bytes of the block that holds `count` servers and their index.
std::size_t server_block_size(int count) noexcept;

// Fills the index of the map's servers, once every authority is set. Of
// servers with equal authorities, the one with the lowest id is found.
void index_authorities(vbucket_config_t *vb) noexcept;

// The id of the first server whose authority is `authority`, or -1.
int find_authority(const vbucket_config_t *vb, const char *authority) noexcept;

}  // namespace tvk
