#include "vbucket/authority_index.h"

#include <sys/random.h>

#include <cstdint>
#include <cstring>
#include <ctime>

namespace tvk {
namespace {

static_assert(sizeof(vbucket_server_t) % alignof(authority_slot_t) == 0,
              "the index must be aligned after the last server");

// At least twice as many slots as servers, so a probe meets an empty slot
// after a few steps on average.
std::size_t slot_count(int servers) {
    std::size_t slots = 1;
    while (slots < std::size_t(servers) * 2) {
        slots <<= 1;
    }
    return slots;
}

// Drawn once per process: authorities come from the cluster manager, and
// one that knew the hash could choose names that all share a probe chain,
// which would make parsing and comparing quadratic again.
std::uint32_t process_seed() {
    std::uint32_t seed = 0;
    if (getrandom(&seed, sizeof(seed), GRND_NONBLOCK) != static_cast<ssize_t>(sizeof(seed))) {
        seed = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(&seed)) ^
               static_cast<std::uint32_t>(std::time(nullptr));
    }
    return seed;
}

// FNV-1a from a seeded state, then a final mix so that the low bits used as
// the slot depend on every byte.
std::uint32_t authority_hash(const char *authority) {
    static const std::uint32_t seed = process_seed();
    std::uint32_t h = 2166136261u ^ seed;
    for (const char *p = authority; *p != '\0'; ++p) {
        h = (h ^ static_cast<unsigned char>(*p)) * 16777619u;
    }
    h ^= h >> 16;
    h *= 0x85ebca6bu;
    h ^= h >> 13;
    h *= 0xc2b2ae35u;
    return h ^ (h >> 16);
}

// The slot that holds `authority`, or the empty slot where it belongs.
authority_slot_t &slot_of(const vbucket_config_t *vb, authority_slot_t *slots, std::size_t mask,
                          const char *authority, std::uint32_t hash) {
    std::size_t i = hash & mask;
    while (slots[i].server >= 0 &&
           (slots[i].hash != hash ||
            std::strcmp(vb->servers[slots[i].server].authority, authority) != 0)) {
        i = (i + 1) & mask;
    }
    return slots[i];
}

}  // namespace

std::size_t server_block_size(int count) noexcept {
    return std::size_t(count) * sizeof(vbucket_server_t) +
           slot_count(count) * sizeof(authority_slot_t);
}

void index_authorities(vbucket_config_t *vb) noexcept {
    auto *slots = reinterpret_cast<authority_slot_t *>(vb->servers + vb->num_servers);
    const std::size_t mask = slot_count(vb->num_servers) - 1;
    for (std::size_t i = 0; i <= mask; ++i) {
        slots[i] = {0, -1};
    }
    for (int id = 0; id < vb->num_servers; ++id) {
        const char *authority = vb->servers[id].authority;
        const std::uint32_t hash = authority_hash(authority);
        authority_slot_t &slot = slot_of(vb, slots, mask, authority, hash);
        if (slot.server < 0) {
            slot = {hash, id};
        }
    }
    vb->authority_index = slots;
}

int find_authority(const vbucket_config_t *vb, const char *authority) noexcept {
    if (vb->authority_index == nullptr) {
        return -1;
    }
    const std::size_t mask = slot_count(vb->num_servers) - 1;
    return slot_of(vb, vb->authority_index, mask, authority, authority_hash(authority)).server;
}

}  // namespace tvk
