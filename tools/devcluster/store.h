// The items of the development cluster. A vbucket bucket keeps one partition
// per vbucket, shared by the vbucket's master and replicas, so that replica
// reads and a failover see the data that the master took. A memcached bucket
// keeps one partition per node, as separate memcached servers would.
//
// Item rules (those of the public memcached protocol, plus the lock of the
// clustered store):
// - Expiry: 0 never; up to 30 days it counts in seconds from now; above that it
//   is an absolute Unix time. Times come from the cluster's clock, which the
//   control port can move forward, so expiry is real without tests sleeping.
// - A CAS of 0 in a request matches anything; any other CAS must equal the
//   item's.
// - A lock (get-and-lock) lasts the given seconds, 15 when 0 is given, at most
//   30. While it lasts the item's CAS is the lock's; plain reads show the CAS
//   as all ones; a mutation that carries the lock's CAS succeeds and unlocks;
//   a mutation that could carry a CAS but does not gets KEY_EEXISTS; touch,
//   get-and-touch, arithmetic and a second get-and-lock get ETMPFAIL; unlock
//   of an item that is not locked, or with another CAS, gets ETMPFAIL.
// - A deleted item leaves a tombstone, so observe can tell "logically deleted"
//   from "not found"; to every other command the tombstone is a missing item.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace devcluster {

// The cluster's clock in whole seconds: Unix time plus an offset that only
// grows.
class Clock {
  public:
    uint64_t now() const;
    void advance(uint64_t seconds) { offset_ += seconds; }
    // An absolute deadline for a protocol expiry value; 0 means never.
    uint64_t deadline(uint32_t exptime) const;

  private:
    uint64_t offset_ = 0;
};

struct Item {
    std::string value;
    uint32_t flags = 0;
    uint64_t cas = 0;
    uint64_t deadline = 0;      // 0: never expires
    uint64_t locked_until = 0;  // the item is locked while now < locked_until
    bool deleted = false;       // a tombstone
};

// What a command did: the protocol status, the CAS to answer with, and for
// reads the item (valid until the partition next changes).
struct Outcome {
    uint16_t status = 0;
    uint64_t cas = 0;
    const Item *item = nullptr;
    uint64_t counter = 0;  // arithmetic: the value after the operation
};

enum class StoreOp { kSet, kAdd, kReplace, kAppend, kPrepend };

class Store;

class Partition {
  public:
    explicit Partition(Store &store) : store_(&store) {}

    Outcome get(std::string_view key);
    Outcome get_and_touch(std::string_view key, uint32_t exptime);
    Outcome get_and_lock(std::string_view key, uint32_t lock_seconds);
    Outcome unlock(std::string_view key, uint64_t cas);
    Outcome store(StoreOp op, std::string_view key, std::string_view value, uint32_t flags,
                  uint32_t exptime, uint64_t cas);
    Outcome remove(std::string_view key, uint64_t cas);
    Outcome arithmetic(bool increment, std::string_view key, uint64_t delta, uint64_t initial,
                       uint32_t exptime);
    Outcome touch(std::string_view key, uint32_t exptime);
    // The observe key state; `cas` receives the item's or tombstone's CAS.
    uint8_t observe(std::string_view key, uint64_t &cas);
    void clear() { items_.clear(); }
    // Calls `visit` for each live item, in no particular order.
    void for_each(const std::function<void(const std::string &, const Item &)> &visit);

  private:
    // The live item under `key`, after dropping it when it has expired.
    Item *find_live(std::string_view key);
    // The live item of `key` when no lock holds it; otherwise null, with
    // ENOENT or ETMPFAIL in `status`.
    Item *find_unlocked(std::string_view key, uint16_t &status);
    bool locked(const Item &item) const;

    Store *store_;
    std::unordered_map<std::string, Item> items_;
};

class Store {
  public:
    Store(Clock &clock, size_t max_item_size) : clock_(clock), max_item_size_(max_item_size) {}

    // The partition `index` of `bucket` (a vbucket id, or a node id for a
    // memcached bucket), created empty on first use.
    Partition &partition(const std::string &bucket, uint32_t index);
    void clear_bucket(const std::string &bucket);
    void clear_partition(const std::string &bucket, uint32_t index);
    // Every live item of the bucket, ordered by key.
    std::map<std::string, Item> snapshot(const std::string &bucket);
    size_t item_count(const std::string &bucket);

    uint64_t next_cas() { return ++cas_counter_; }
    const Clock &clock() const { return clock_; }
    size_t max_item_size() const { return max_item_size_; }

  private:
    Clock &clock_;
    size_t max_item_size_;
    uint64_t cas_counter_ = 0;
    std::map<std::pair<std::string, uint32_t>, Partition> partitions_;
};

}  // namespace devcluster
