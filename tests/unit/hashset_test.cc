/*
 * Tests a hash set of pointer-sized values kept in a power-of-two array of slots, where 0 marks an
 * empty slot, 1 a deleted one and anything larger is a member. Adds and removes go through the
 * public functions, and the tests then read the slots directly to see growth, reuse of deleted
 * slots and members stored twice. Allocation failures are injected with tvk::mem_fail_after, where
 * 0 switches them off again.
 */
#include "util/hashset.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "util/alloc.h"

namespace {

// The set stores the value itself and these tests never follow the pointer, so plain numbers will
// do.
void *as_value(std::uintptr_t v) {
    return reinterpret_cast<void *>(v);
}

// Frees the set at the end of a test, also when an ASSERT returns early. Do not copy it: the copy
// would destroy the same set again.
struct Set {
    hashset_t *set = hashset_create();
    ~Set() { hashset_destroy(set); }
};

// How often each value occupies a slot; a member stored twice shows up here.
std::map<std::uintptr_t, int> occupancy(const hashset_t *set) {
    std::map<std::uintptr_t, int> seen;
    for (unsigned int ii = 0; ii < set->size; ++ii) {
        if (set->items[ii] > 1) {
            ++seen[set->items[ii]];
        }
    }
    return seen;
}

TEST(HashSet, NewSetHasEightEmptySlots) {
    Set s;
    ASSERT_NE(s.set, nullptr);
    EXPECT_EQ(s.set->nbits, 3);
    EXPECT_EQ(s.set->size, 8u);
    EXPECT_EQ(s.set->mask, 7);
    EXPECT_EQ(hashset_num_items(s.set), 0u);
    for (unsigned int ii = 0; ii < s.set->size; ++ii) {
        EXPECT_EQ(s.set->items[ii], 0u);
    }
    // An empty set gives null, and so does a failed allocation further down; only the item count
    // tells the two apart.
    EXPECT_EQ(hashset_get_items(s.set, nullptr), nullptr);
}

TEST(HashSet, ReservedValuesAreRefused) {
    Set s;
    for (std::uintptr_t v : {0u, 1u}) {
        // hashset_add returns 1 for a new member, 0 for one already there and -1 when the value
        // cannot be stored.
        EXPECT_EQ(hashset_add(s.set, as_value(v)), -1);
        EXPECT_EQ(hashset_is_member(s.set, as_value(v)), 0);
        EXPECT_EQ(hashset_remove(s.set, as_value(v)), 0);
    }
    EXPECT_EQ(hashset_num_items(s.set), 0u);
}

TEST(HashSet, AddTwiceCountsOnce) {
    Set s;
    EXPECT_EQ(hashset_add(s.set, as_value(0x1000)), 1);
    EXPECT_EQ(hashset_add(s.set, as_value(0x1000)), 0);
    EXPECT_EQ(hashset_num_items(s.set), 1u);
    EXPECT_EQ(occupancy(s.set)[0x1000], 1);
}

// The limit is 85 percent of the slots, rounded down: 6.8 gives 6, 13.6 gives 13 and 27.2 gives
// 27. The steps check the size one member before each limit and at it.
TEST(HashSet, GrowsWhenEightyFivePercentFull) {
    struct Step {
        unsigned int members;
        unsigned int size;
    };
    // 8 slots grow at the 6th member, 16 at the 13th, 32 at the 27th.
    const Step steps[] = {{5, 8}, {6, 16}, {12, 16}, {13, 32}, {26, 32}, {27, 64}};
    Set s;
    std::uintptr_t next = 2;
    for (const Step &step : steps) {
        while (hashset_num_items(s.set) < step.members) {
            ASSERT_EQ(hashset_add(s.set, as_value(next)), 1);
            next += 8;
        }
        EXPECT_EQ(s.set->size, step.size) << step.members;
        EXPECT_EQ(s.set->mask, static_cast<int>(step.size - 1));
        EXPECT_EQ(1u << s.set->nbits, step.size);
        // Growing moves members to other slots, so each value added so far is looked up again.
        for (std::uintptr_t v = 2; v < next; v += 8) {
            EXPECT_EQ(hashset_is_member(s.set, as_value(v)), 1) << v;
        }
    }
}

TEST(HashSet, RemovedValueIsGoneAndItsSlotReused) {
    Set s;
    ASSERT_EQ(hashset_add(s.set, as_value(16)), 1);
    EXPECT_EQ(hashset_remove(s.set, as_value(16)), 1);
    EXPECT_EQ(hashset_is_member(s.set, as_value(16)), 0);
    EXPECT_EQ(hashset_remove(s.set, as_value(16)), 0);
    EXPECT_EQ(hashset_num_items(s.set), 0u);
    // 24 starts its probe at the same slot as 16 (both are multiples of 8).
    ASSERT_EQ(hashset_add(s.set, as_value(24)), 1);
    EXPECT_EQ(s.set->items[0], 24u);
}

// A member that sits behind a deleted slot of its probe chain must be found
// by add, not stored a second time in the deleted slot.
TEST(HashSet, MemberBehindADeletedSlotIsNotAddedTwice) {
    Set s;
    ASSERT_EQ(hashset_add(s.set, as_value(16)), 1);  // slot 0
    ASSERT_EQ(hashset_add(s.set, as_value(24)), 1);  // slot 0 taken: next in its chain
    ASSERT_EQ(hashset_remove(s.set, as_value(16)), 1);
    EXPECT_EQ(hashset_add(s.set, as_value(24)), 0);
    EXPECT_EQ(hashset_num_items(s.set), 1u);
    EXPECT_EQ(occupancy(s.set)[24], 1);
    // A second copy would survive this removal and still be found by the next line.
    ASSERT_EQ(hashset_remove(s.set, as_value(24)), 1);
    EXPECT_EQ(hashset_is_member(s.set, as_value(24)), 0);
}

TEST(HashSet, MissingValueInATableWithoutEmptySlots) {
    Set s;
    // Four members, then churn through the remaining slots until none is
    // empty; the size stays 8 because never more than five are members.
    for (std::uintptr_t v = 2; v < 6; ++v) {
        ASSERT_EQ(hashset_add(s.set, as_value(v)), 1);
    }
    for (std::uintptr_t v = 100; v < 140; ++v) {
        ASSERT_EQ(hashset_add(s.set, as_value(v)), 1);
        ASSERT_EQ(hashset_remove(s.set, as_value(v)), 1);
    }
    ASSERT_EQ(s.set->size, 8u);
    for (unsigned int ii = 0; ii < s.set->size; ++ii) {
        ASSERT_NE(s.set->items[ii], 0u) << ii;
    }
    // With no empty slot to stop at, the search has to end once it has gone round the table.
    EXPECT_EQ(hashset_is_member(s.set, as_value(999)), 0);
    EXPECT_EQ(hashset_remove(s.set, as_value(999)), 0);
    EXPECT_EQ(hashset_add(s.set, as_value(4)), 0);
    EXPECT_EQ(hashset_num_items(s.set), 4u);
}

TEST(HashSet, FullTableThatCannotGrowRefusesAndRecovers) {
    Set s;
    // With true the failure lasts, so the growth due at the sixth, seventh and eighth member is
    // refused each time and the table fills to its last slot.
    tvk::mem_fail_after(1, true);
    for (std::uintptr_t v = 2; v < 10; ++v) {
        ASSERT_EQ(hashset_add(s.set, as_value(v)), 1) << v;
    }
    EXPECT_EQ(s.set->size, 8u);
    EXPECT_EQ(hashset_add(s.set, as_value(10)), -1);
    EXPECT_EQ(hashset_add(s.set, as_value(5)), 0);
    tvk::mem_fail_after(0);
    EXPECT_EQ(hashset_num_items(s.set), 8u);

    // Allocation works again, so the value refused above now finds room in a larger table.
    EXPECT_EQ(hashset_add(s.set, as_value(10)), 1);
    EXPECT_GT(s.set->size, 8u);
    for (std::uintptr_t v = 2; v <= 10; ++v) {
        EXPECT_EQ(hashset_is_member(s.set, as_value(v)), 1) << v;
    }
}

TEST(HashSet, GetItemsInSlotOrder) {
    Set s;
    const std::vector<std::uintptr_t> values = {0x30, 0x48, 0x1234, 0x7};
    for (std::uintptr_t v : values) {
        ASSERT_EQ(hashset_add(s.set, as_value(v)), 1);
    }
    std::vector<void *> expected;
    for (unsigned int ii = 0; ii < s.set->size; ++ii) {
        if (s.set->items[ii] > 1) {
            expected.push_back(as_value(s.set->items[ii]));
        }
    }
    ASSERT_EQ(expected.size(), values.size());

    std::vector<void *> dest(values.size());
    // A caller's array must have room for all members; it is filled and returned. With null the
    // function allocates one, which the caller frees with tvk::mem_free.
    EXPECT_EQ(hashset_get_items(s.set, dest.data()), dest.data());
    EXPECT_EQ(dest, expected);

    void **fresh = hashset_get_items(s.set, nullptr);
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(std::vector<void *>(fresh, fresh + values.size()), expected);
    tvk::mem_free(fresh);

    tvk::mem_fail_after(1);
    EXPECT_EQ(hashset_get_items(s.set, nullptr), nullptr);
}

TEST(HashSet, CreateFailsCleanly) {
    // Creation makes two allocations, and the failure of either must give null.
    for (std::uint64_t nth : {1u, 2u}) {
        tvk::mem_fail_after(nth);
        EXPECT_EQ(hashset_create(), nullptr) << nth;
        tvk::mem_fail_after(0);
    }
    hashset_destroy(nullptr);
}

TEST(HashSet, GrowthFailureKeepsTheSetAndRetries) {
    Set s;
    for (std::uintptr_t v = 2; v < 7; ++v) {
        ASSERT_EQ(hashset_add(s.set, as_value(v)), 1);
    }
    // Five members are below the limit of six, so the next add is the first to ask for growth.
    // Only that one allocation fails.
    tvk::mem_fail_after(1);
    EXPECT_EQ(hashset_add(s.set, as_value(7)), 1);  // stored; the growth is refused
    EXPECT_EQ(s.set->size, 8u);
    EXPECT_EQ(hashset_add(s.set, as_value(7)), 0);  // retried, now granted
    EXPECT_EQ(s.set->size, 16u);
    for (std::uintptr_t v = 2; v < 8; ++v) {
        EXPECT_EQ(hashset_is_member(s.set, as_value(v)), 1) << v;
    }
}

// Random adds and removes, with many values sharing probe chains, against a
// std::set; every member must occupy exactly one slot.
TEST(HashSet, RandomOperationsMatchAStdSet) {
    // The fixed seed makes a failing run repeatable.
    std::mt19937 rng(7);
    Set s;
    std::set<std::uintptr_t> model;
    for (int step = 0; step < 50000; ++step) {
        // 300 different values, 2 to 2394, all with the same low three bits.
        const std::uintptr_t v = 2 + (rng() % 300) * 8;
        if (rng() % 3 == 0) {
            ASSERT_EQ(hashset_remove(s.set, as_value(v)), model.erase(v) ? 1 : 0);
        } else {
            ASSERT_EQ(hashset_add(s.set, as_value(v)), model.insert(v).second ? 1 : 0);
        }
        ASSERT_EQ(hashset_num_items(s.set), model.size());
        // Scanning all slots is slow, so it is done at every 997th step, 51 times in all; the
        // count is compared at each step.
        if (step % 997 == 0) {
            const auto seen = occupancy(s.set);
            ASSERT_EQ(seen.size(), model.size());
            for (const auto &[value, count] : seen) {
                ASSERT_EQ(count, 1) << value;
                ASSERT_TRUE(model.count(value)) << value;
            }
        }
    }
    for (std::uintptr_t v = 2; v < 2 + 300 * 8; v += 8) {
        ASSERT_EQ(hashset_is_member(s.set, as_value(v)), model.count(v) ? 1 : 0) << v;
    }
}

}  // namespace
