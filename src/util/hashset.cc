#include "util/hashset.h"

#include "util/alloc.h"

namespace {

constexpr std::uintptr_t kEmpty = 0;
constexpr std::uintptr_t kDeleted = 1;
constexpr int kFirstBits = 3;

// The probe sequence: an odd step over a power-of-two table visits every slot
// exactly once in `size` steps.
std::uintptr_t first_slot(const hashset_t *set, std::uintptr_t value) {
    return (value * 73) & static_cast<std::uintptr_t>(set->mask);
}
std::uintptr_t next_slot(const hashset_t *set, std::uintptr_t index) {
    return (index + 5009) & static_cast<std::uintptr_t>(set->mask);
}

// The slot holding `value`, or -1. Stops at the first empty slot, or after
// visiting every slot of a table left without empty ones by deletions.
long find_slot(const hashset_t *set, std::uintptr_t value) {
    std::uintptr_t index = first_slot(set, value);
    for (unsigned int visited = 0; visited < set->size; ++visited) {
        const std::uintptr_t slot = set->items[index];
        if (slot == value) {
            return static_cast<long>(index);
        }
        if (slot == kEmpty) {
            break;
        }
        index = next_slot(set, index);
    }
    return -1;
}

// Stores a value known not to be a member: at the first empty or deleted slot
// of its probe sequence. False when no slot is free.
bool insert_new(hashset_t *set, std::uintptr_t value) {
    std::uintptr_t index = first_slot(set, value);
    for (unsigned int visited = 0; visited < set->size; ++visited) {
        if (set->items[index] <= kDeleted) {
            set->items[index] = value;
            ++set->nitems;
            return true;
        }
        index = next_slot(set, index);
    }
    return false;
}

// Doubles the table once 85% of its slots hold members, dropping deleted
// slots. A refused allocation keeps the current table; the next add retries.
void grow_if_needed(hashset_t *set) {
    const unsigned long long threshold = static_cast<unsigned long long>(set->size) * 85 / 100;
    if (set->nitems < threshold) {
        return;
    }
    const int nbits = set->nbits + 1;
    if (nbits >= 31) {
        return;  // the slot count would leave the range of its fields
    }
    const unsigned int size = 1u << nbits;
    auto *items = static_cast<std::uintptr_t *>(tvk::mem_calloc(size, sizeof(std::uintptr_t)));
    if (items == nullptr) {
        return;
    }
    std::uintptr_t *old_items = set->items;
    const unsigned int old_size = set->size;
    set->nbits = nbits;
    set->size = size;
    set->mask = static_cast<int>(size - 1);
    set->items = items;
    set->nitems = 0;
    for (unsigned int ii = 0; ii < old_size; ++ii) {
        if (old_items[ii] > kDeleted) {
            insert_new(set, old_items[ii]);
        }
    }
    tvk::mem_free(old_items);
}

}  // namespace

hashset_t *hashset_create() {
    auto *set = static_cast<hashset_t *>(tvk::mem_calloc(1, sizeof(hashset_t)));
    if (set == nullptr) {
        return nullptr;
    }
    set->nbits = kFirstBits;
    set->size = 1u << kFirstBits;
    set->mask = static_cast<int>(set->size - 1);
    set->items = static_cast<std::uintptr_t *>(tvk::mem_calloc(set->size, sizeof(std::uintptr_t)));
    if (set->items == nullptr) {
        tvk::mem_free(set);
        return nullptr;
    }
    return set;
}

void hashset_destroy(hashset_t *set) {
    if (set == nullptr) {
        return;
    }
    tvk::mem_free(set->items);
    tvk::mem_free(set);
}

int hashset_add(hashset_t *set, void *value) {
    const auto v = reinterpret_cast<std::uintptr_t>(value);
    if (v <= kDeleted) {
        return -1;
    }
    int result = 0;
    // The whole chain up to an empty slot is searched first, so a member that
    // sits behind a deleted slot is found rather than stored a second time.
    if (find_slot(set, v) < 0) {
        if (!insert_new(set, v)) {
            // Every slot holds a member because an earlier growth was refused;
            // try once more before giving up.
            grow_if_needed(set);
            if (!insert_new(set, v)) {
                return -1;
            }
        }
        result = 1;
    }
    grow_if_needed(set);
    return result;
}

int hashset_remove(hashset_t *set, void *value) {
    const auto v = reinterpret_cast<std::uintptr_t>(value);
    if (v <= kDeleted) {
        return 0;
    }
    const long index = find_slot(set, v);
    if (index < 0) {
        return 0;
    }
    set->items[index] = kDeleted;
    --set->nitems;
    return 1;
}

int hashset_is_member(const hashset_t *set, void *value) {
    const auto v = reinterpret_cast<std::uintptr_t>(value);
    if (v <= kDeleted) {
        return 0;
    }
    return find_slot(set, v) >= 0 ? 1 : 0;
}

void **hashset_get_items(const hashset_t *set, void **dest) {
    if (set->nitems == 0) {
        return nullptr;
    }
    void **out = dest;
    if (out == nullptr) {
        out = static_cast<void **>(tvk::mem_malloc(set->nitems * sizeof(void *)));
        if (out == nullptr) {
            return nullptr;
        }
    }
    unsigned int count = 0;
    for (unsigned int ii = 0; ii < set->size && count < set->nitems; ++ii) {
        if (set->items[ii] > kDeleted) {
            out[count++] = reinterpret_cast<void *>(set->items[ii]);
        }
    }
    return out;
}
