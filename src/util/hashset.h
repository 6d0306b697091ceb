// A set of pointer values with open addressing. It tells whether a handle
// that the application hands back (a user timer, an HTTP request) is still
// alive, and whether any such work is outstanding.
//
// A slot holds 0 (empty, unused since the last growth), 1 (deleted) or a
// member, so 0 and 1 can never be members. Code outside this file may walk
// `items` directly and take every slot above 1 as a member.
#pragma once

#include <cstdint>

struct hashset_t {
    int nbits;              // size == 1 << nbits; 3 for a new set
    int mask;               // size - 1
    unsigned int size;      // number of slots
    std::uintptr_t *items;  // `size` slots: 0 empty, 1 deleted, else a member
    unsigned int nitems;    // number of members, at most size
};

// A new empty set of 8 slots, or null when memory is exhausted.
hashset_t *hashset_create();

// Releases the slots and the set (null is accepted). The members' own
// resources are the caller's to release first.
void hashset_destroy(hashset_t *set);

// 1 when added, 0 when already a member, -1 for the values 0 and 1 and when
// the set has no free slot and cannot grow (memory exhausted). A value is
// never stored twice, even when deleted slots precede it in its probe chain.
// The set grows once 85% of its slots hold members.
int hashset_add(hashset_t *set, void *value);

// 1 when removed, 0 when not a member.
int hashset_remove(hashset_t *set, void *value);

// 1 when `value` is a member, else 0.
int hashset_is_member(const hashset_t *set, void *value);

inline unsigned int hashset_num_items(const hashset_t *set) {
    return set->nitems;
}

// Null for an empty set. Otherwise the members in slot order, written to
// `dest` (room for hashset_num_items values) or, when `dest` is null, to a new
// array that the caller releases with tvk::mem_free (null if that allocation
// fails).
void **hashset_get_items(const hashset_t *set, void **dest);
