/*
 * Carries out the item commands on in-memory maps and turns each result into a protocol status, a
 * CAS and, for reads, a pointer to the item. Commands look the key up through find_live, which
 * hides tombstones and drops expired items, then test the lock and the CAS before they change
 * anything, so a refused command leaves a live item as it was. Expiry and locks are judged lazily
 * against the store's clock; no timer runs. CAS values come from one counter shared by all
 * partitions.
 */
#include "store.h"

#include <ctime>

#include "wire.h"

namespace devcluster {

using namespace wire;

namespace {

constexpr uint32_t kRelativeExpiryLimit = 30 * 24 * 3600;
constexpr uint32_t kDefaultLockSeconds = 15;
constexpr uint32_t kMaxLockSeconds = 30;
// As the expiry of an arithmetic command, this asks for ENOENT on a missing key instead of a new
// counter.
constexpr uint32_t kNoCreate = 0xFFFFFFFFu;
// Shown by get and observe in place of a locked item's real CAS, so that readers do not learn the
// value that unlocks it.
constexpr uint64_t kLockedCas = ~uint64_t{0};

// A counter is a decimal number of at most 20 digits that fits in 64 bits.
bool parse_counter(const std::string &text, uint64_t &value) {
    if (text.empty() || text.size() > 20) {
        return false;
    }
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        // Tests before multiplying, since the product itself could wrap. With value
        // 1844674407370955161, a digit 5 gives exactly 2^64-1 and passes; a digit 6 lowers the
        // bound to 1844674407370955160 and is refused.
        if (value > (~uint64_t{0} - digit) / 10) {
            return false;
        }
        value = value * 10 + digit;
    }
    return true;
}

Outcome status_only(uint16_t status) {
    Outcome outcome;
    outcome.status = status;
    return outcome;
}

// Success with the item's CAS, and the item for the commands that return it.
Outcome done(uint64_t cas, const Item *item = nullptr) {
    Outcome outcome;
    outcome.cas = cas;
    outcome.item = item;
    return outcome;
}

}  // namespace

uint64_t Clock::now() const {
    return static_cast<uint64_t>(std::time(nullptr)) + offset_;
}

// 60 gives now + 60 and 2592000 is still relative, but 2592001 is read as a moment in January 1970
// and gives 1. The answer for a past time is 1 because 0 would mean that the item never expires.
uint64_t Clock::deadline(uint32_t exptime) const {
    if (exptime == 0) {
        return 0;
    }
    if (exptime <= kRelativeExpiryLimit) {
        return now() + exptime;
    }
    // An absolute time already in the past expires the item at once.
    return exptime <= now() ? 1 : exptime;
}

// An item expires at the very second of its deadline. Erasing it here invalidates pointers to it
// from earlier lookups. A tombstone stays in the map, for observe to find.
Item *Partition::find_live(std::string_view key) {
    auto it = items_.find(std::string(key));
    if (it == items_.end()) {
        return nullptr;
    }
    Item &item = it->second;
    if (item.deleted) {
        return nullptr;
    }
    if (item.deadline != 0 && item.deadline <= store_->clock().now()) {
        items_.erase(it);
        return nullptr;
    }
    return &item;
}

// A lock lapses by itself: locked_until is left in place and simply stops being in the future.
bool Partition::locked(const Item &item) const {
    return item.locked_until > store_->clock().now();
}

Item *Partition::find_unlocked(std::string_view key, uint16_t &status) {
    Item *item = find_live(key);
    if (item == nullptr) {
        status = PROTOCOL_BINARY_RESPONSE_KEY_ENOENT;
        return nullptr;
    }
    if (locked(*item)) {
        status = PROTOCOL_BINARY_RESPONSE_ETMPFAIL;
        return nullptr;
    }
    return item;
}

Outcome Partition::get(std::string_view key) {
    Item *item = find_live(key);
    if (item == nullptr) {
        return status_only(PROTOCOL_BINARY_RESPONSE_KEY_ENOENT);
    }
    return done(locked(*item) ? kLockedCas : item->cas, item);
}

Outcome Partition::get_and_touch(std::string_view key, uint32_t exptime) {
    // A touch already answers with the item.
    return touch(key, exptime);
}

Outcome Partition::get_and_lock(std::string_view key, uint32_t lock_seconds) {
    uint16_t status = 0;
    Item *item = find_unlocked(key, status);
    if (item == nullptr) {
        return status_only(status);
    }
    if (lock_seconds == 0) {
        lock_seconds = kDefaultLockSeconds;
    } else if (lock_seconds > kMaxLockSeconds) {
        lock_seconds = kMaxLockSeconds;
    }
    item->locked_until = store_->clock().now() + lock_seconds;
    // The fresh CAS makes those handed out before the lock useless for changing the item, and this
    // outcome is where the locker learns it.
    item->cas = store_->next_cas();
    return done(item->cas, item);
}

Outcome Partition::unlock(std::string_view key, uint64_t cas) {
    Item *item = find_live(key);
    if (item == nullptr) {
        return status_only(PROTOCOL_BINARY_RESPONSE_KEY_ENOENT);
    }
    if (!locked(*item) || cas != item->cas) {
        return status_only(PROTOCOL_BINARY_RESPONSE_ETMPFAIL);
    }
    // The CAS does not change, so the locker's value goes on matching until the next mutation.
    item->locked_until = 0;
    return done(item->cas);
}

Outcome Partition::store(StoreOp op, std::string_view key, std::string_view value, uint32_t flags,
                         uint32_t exptime, uint64_t cas) {
    Item *item = find_live(key);
    // next_cas starts at 1, so a request CAS of 0 never equals a stored item's and a locked item
    // refuses it here.
    if (item != nullptr && locked(*item) && cas != item->cas) {
        return status_only(PROTOCOL_BINARY_RESPONSE_KEY_EEXISTS);
    }
    switch (op) {
        case StoreOp::kAdd:
            if (item != nullptr) {
                return status_only(PROTOCOL_BINARY_RESPONSE_KEY_EEXISTS);
            }
            break;
        case StoreOp::kSet:
        case StoreOp::kReplace:
            // A nonzero CAS names an existing version of the item, so a set that carries one does
            // not create a missing key.
            if (item == nullptr && (op == StoreOp::kReplace || cas != 0)) {
                return status_only(PROTOCOL_BINARY_RESPONSE_KEY_ENOENT);
            }
            break;
        case StoreOp::kAppend:
        case StoreOp::kPrepend:
            if (item == nullptr) {
                return status_only(PROTOCOL_BINARY_RESPONSE_NOT_STORED);
            }
            break;
    }
    // A null item here means an add, or a set with CAS 0; append and prepend have one, which the
    // size check below relies on.
    if (item != nullptr && cas != 0 && cas != item->cas) {
        return status_only(PROTOCOL_BINARY_RESPONSE_KEY_EEXISTS);
    }
    // The limit applies to the joined value: with a limit of 1048576, appending 400000 bytes to
    // 700000 is refused. A value of exactly the limit is stored.
    const size_t joined = (op == StoreOp::kAppend || op == StoreOp::kPrepend)
                              ? item->value.size() + value.size()
                              : value.size();
    if (joined > store_->max_item_size()) {
        return status_only(PROTOCOL_BINARY_RESPONSE_E2BIG);
    }
    // Append and prepend keep the item's flags and deadline and ignore those of the request.
    if (op == StoreOp::kAppend) {
        item->value.append(value);
    } else if (op == StoreOp::kPrepend) {
        item->value.insert(0, value);
    } else {
        // The slot may be new, a live item or a tombstone. Resetting it clears `deleted`, without
        // which find_live would go on hiding the key.
        Item &slot = items_[std::string(key)];
        slot = Item{};
        slot.value.assign(value);
        slot.flags = flags;
        slot.deadline = store_->clock().deadline(exptime);
        item = &slot;
    }
    item->locked_until = 0;
    item->cas = store_->next_cas();
    return done(item->cas);
}

Outcome Partition::remove(std::string_view key, uint64_t cas) {
    Item *item = find_live(key);
    if (item == nullptr) {
        return status_only(PROTOCOL_BINARY_RESPONSE_KEY_ENOENT);
    }
    // Without a lock, CAS 0 deletes unconditionally; under a lock it fails the comparison like any
    // wrong CAS.
    if ((locked(*item) || cas != 0) && cas != item->cas) {
        return status_only(PROTOCOL_BINARY_RESPONSE_KEY_EEXISTS);
    }
    *item = Item{};
    item->deleted = true;
    // The tombstone gets a CAS of its own, which observe reports. It has no deadline and stays
    // until the key is written again or the partition is cleared.
    item->cas = store_->next_cas();
    return done(item->cas);
}

Outcome Partition::arithmetic(bool increment, std::string_view key, uint64_t delta,
                              uint64_t initial, uint32_t exptime) {
    Item *item = find_live(key);
    // A missing key is created with `initial` itself, without applying `delta`: incrementing by 5
    // with initial 10 gives 10 first and 15 the next time.
    uint64_t counter = initial;
    if (item == nullptr) {
        if (exptime == kNoCreate) {
            return status_only(PROTOCOL_BINARY_RESPONSE_KEY_ENOENT);
        }
        Item &slot = items_[std::string(key)];
        slot = Item{};
        slot.deadline = store_->clock().deadline(exptime);
        item = &slot;
    } else {
        if (locked(*item)) {
            return status_only(PROTOCOL_BINARY_RESPONSE_ETMPFAIL);
        }
        // An existing counter keeps its flags and deadline; `exptime` matters just for a new one.
        uint64_t current = 0;
        if (!parse_counter(item->value, current)) {
            return status_only(PROTOCOL_BINARY_RESPONSE_DELTA_BADVAL);
        }
        // Increments wrap around at 2^64; decrements stop at zero.
        counter = increment ? current + delta : (current > delta ? current - delta : 0);
    }
    item->value = std::to_string(counter);
    item->cas = store_->next_cas();
    Outcome outcome = done(item->cas);
    outcome.counter = counter;
    return outcome;
}

Outcome Partition::touch(std::string_view key, uint32_t exptime) {
    uint16_t status = 0;
    Item *item = find_unlocked(key, status);
    if (item == nullptr) {
        return status_only(status);
    }
    // The CAS stays the same, as the value did not change. With a time already past, this answer
    // still carries the item and the next lookup drops it.
    item->deadline = store_->clock().deadline(exptime);
    return done(item->cas, item);
}

uint8_t Partition::observe(std::string_view key, uint64_t &cas) {
    cas = 0;
    if (Item *item = find_live(key)) {
        cas = locked(*item) ? kLockedCas : item->cas;
        // Nothing is ever waiting for a disk here: a stored item is at once
        // as durable as it will get.
        return OBSERVE_FOUND_PERSISTED;
    }
    // find_live has already erased an expired item, so what is still found here is a tombstone.
    auto it = items_.find(std::string(key));
    if (it != items_.end() && it->second.deleted) {
        cas = it->second.cas;
        return OBSERVE_LOGICALLY_DELETED;
    }
    return OBSERVE_NOT_FOUND;
}

// Expired items are skipped, not erased, and one reading of the clock judges them all. `visit`
// must not add or remove items of this partition, as that would upset the iteration.
void Partition::for_each(const std::function<void(const std::string &, const Item &)> &visit) {
    const uint64_t now = store_->clock().now();
    for (const auto &[key, item] : items_) {
        if (!item.deleted && (item.deadline == 0 || item.deadline > now)) {
            visit(key, item);
        }
    }
}

// The reference stays good while other partitions are added, since map nodes do not move.
// Partitions point back to this Store, which must therefore stay at its address.
Partition &Store::partition(const std::string &bucket, uint32_t index) {
    auto key = std::make_pair(bucket, index);
    auto it = partitions_.find(key);
    if (it == partitions_.end()) {
        it = partitions_.emplace(std::move(key), Partition(*this)).first;
    }
    return it->second;
}

// Keys sort by bucket and then index, so a bucket's partitions form one run starting at index 0.
// They are emptied, tombstones included, but not removed, and the CAS counter runs on.
void Store::clear_bucket(const std::string &bucket) {
    for (auto it = partitions_.lower_bound({bucket, 0});
         it != partitions_.end() && it->first.first == bucket; ++it) {
        it->second.clear();
    }
}

void Store::clear_partition(const std::string &bucket, uint32_t index) {
    auto it = partitions_.find({bucket, index});
    if (it != partitions_.end()) {
        it->second.clear();
    }
}

std::map<std::string, Item> Store::snapshot(const std::string &bucket) {
    std::map<std::string, Item> items;
    for (auto it = partitions_.lower_bound({bucket, 0});
         it != partitions_.end() && it->first.first == bucket; ++it) {
        // A key held by several partitions appears once, with the item of the highest index;
        // item_count counts it once per partition.
        it->second.for_each([&](const std::string &key, const Item &item) { items[key] = item; });
    }
    return items;
}

size_t Store::item_count(const std::string &bucket) {
    size_t count = 0;
    for (auto it = partitions_.lower_bound({bucket, 0});
         it != partitions_.end() && it->first.first == bucket; ++it) {
        it->second.for_each([&](const std::string &, const Item &) { ++count; });
    }
    return count;
}

}  // namespace devcluster
