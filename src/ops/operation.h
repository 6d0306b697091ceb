// The procedure every key-value request operation shares: check the whole
// call, route every command, reserve room on every node the call touches,
// queue the packets, then ask each touched node to send once.
//
// The order matters. Bad input, a key without a node and memory exhaustion
// are all found before the first packet is queued, so a call that fails
// leaves nothing behind: no half-sent batch, no quiet get without its
// terminator, no command that waits for a send nobody asks for. Once the room
// is reserved, queuing cannot fail.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <type_traits>
#include <utility>

#include <tarvik/error.h>
#include <tarvik/types.h>

#include "core/instance.h"
#include "core/sync.h"
#include "proto/protocol.h"
#include "util/alloc.h"
#include "util/barrier.h"
#include "util/gethrtime.h"

struct tvk_server_t;

// The longest key (or statistics group name) the 16-bit key length of a
// request header can carry.
constexpr std::size_t TVK_MAX_KEY_LENGTH = 0xffff;

// A vector of trivially copyable elements whose first `N` live inside the
// object: the calls that touch a few nodes with a few commands, the usual
// steady state, allocate nothing. Beyond `N` it moves to a heap block through
// the library's allocator; a refused allocation throws std::bad_alloc.
template <class T, std::size_t N>
class tvk_small_vector {
    static_assert(std::is_trivially_copyable_v<T>);

  public:
    tvk_small_vector() = default;
    explicit tvk_small_vector(std::size_t n) { resize(n); }
    tvk_small_vector(const tvk_small_vector &) = delete;
    tvk_small_vector &operator=(const tvk_small_vector &) = delete;
    ~tvk_small_vector() {
        if (data_ != reinterpret_cast<T *>(storage_)) {
            tvk::mem_free(data_);
        }
    }

    std::size_t size() const { return size_; }
    T &operator[](std::size_t i) { return data_[i]; }
    const T &operator[](std::size_t i) const { return data_[i]; }
    T *begin() { return data_; }
    T *end() { return data_ + size_; }
    const T *begin() const { return data_; }
    const T *end() const { return data_ + size_; }

    // New elements are value-initialised.
    void resize(std::size_t n) {
        reserve(n);
        for (std::size_t i = size_; i < n; ++i) {
            new (data_ + i) T{};
        }
        size_ = n;
    }

    // New elements are left unset, for a caller that assigns every one of
    // them before reading it.
    void resize_for_overwrite(std::size_t n) {
        reserve(n);
        size_ = n;
    }

    // Inserts `value` before position `at` (at most size()).
    void insert(std::size_t at, const T &value) {
        reserve(size_ + 1);
        std::memmove(static_cast<void *>(data_ + at + 1), data_ + at, (size_ - at) * sizeof(T));
        new (data_ + at) T(value);
        ++size_;
    }

  private:
    void reserve(std::size_t n) {
        if (n <= capacity_) {
            return;
        }
        std::size_t capacity = std::max(n, 2 * capacity_);
        if (capacity > std::numeric_limits<std::size_t>::max() / sizeof(T)) {
            throw std::bad_alloc();
        }
        T *grown = static_cast<T *>(tvk::mem_malloc(capacity * sizeof(T)));
        if (grown == nullptr) {
            throw std::bad_alloc();
        }
        std::memcpy(static_cast<void *>(grown), data_, size_ * sizeof(T));
        if (data_ != reinterpret_cast<T *>(storage_)) {
            tvk::mem_free(data_);
        }
        data_ = grown;
        capacity_ = capacity;
    }

    // Raw bytes: the elements come into being as the vector grows, so a call
    // of one command does not initialise room for N.
    alignas(T) unsigned char storage_[N * sizeof(T)];
    T *data_ = reinterpret_cast<T *>(storage_);
    std::size_t size_ = 0;
    std::size_t capacity_ = N;
};

// Where one command goes: its vbucket id and the index of its node in the
// instance's `servers`.
struct tvk_route_t {
    int vbucket;
    int server;
};

// A byte range handed in by the application: its bytes may be null only when
// it is empty.
inline bool tvk_bytes_valid(const void *bytes, std::size_t nbytes) {
    return nbytes == 0 || bytes != nullptr;
}

// A key and its optional hash key: TVK_INVALID_ARGUMENTS for a null or empty
// key, a key longer than TVK_MAX_KEY_LENGTH, or a hash key length without
// bytes.
tvk_error_t tvk_check_key(const void *key, std::size_t nkey, const void *hashkey,
                          std::size_t nhashkey);

// tvk_check_key of a command record's key and hash key.
template <class V0>
tvk_error_t tvk_check_key_of(const V0 &cmd) {
    return tvk_check_key(cmd.key, cmd.nkey, cmd.hashkey, cmd.nhashkey);
}

// TVK_SUCCESS when the instance has a cluster map; otherwise
// TVK_INVALID_HANDLE_TYPE for a cluster instance (it never gets one) or
// TVK_CLIENT_TEMPORARY_FAILURE (the first map has not arrived yet).
tvk_error_t tvk_check_map(tvk_t instance);

// The number a caller stored in an enumeration field of a command. A C
// caller may store any int there, and loading a value outside the
// enumeration's range as that type is undefined in C++, so the field is read
// as its bytes and checked as a number.
template <class Enum>
std::underlying_type_t<Enum> tvk_enum_value(const Enum &field) {
    std::underlying_type_t<Enum> number;
    static_assert(sizeof number == sizeof field);
    std::memcpy(&number, &field, sizeof number);
    return number;
}

// The checks that every call of at least one command gets before anything
// is routed: an array, no null entry, only record version 0, then
// `check(record.v.v0)` for each record in order, and last the map. The first
// failure is returned.
template <class Command, class Check>
tvk_error_t tvk_check_call(tvk_t instance, std::size_t num, const Command *const *commands,
                           Check &&check) {
    if (commands == nullptr) {
        return TVK_INVALID_ARGUMENTS;
    }
    for (std::size_t i = 0; i < num; ++i) {
        const Command *command = commands[i];
        if (command == nullptr || command->version != 0) {
            return TVK_INVALID_ARGUMENTS;
        }
        const tvk_error_t rc = check(command->v.v0);
        if (rc != TVK_SUCCESS) {
            return rc;
        }
    }
    return tvk_check_map(instance);
}

// Routes a command by its hash key, or by its key when `nhashkey` is 0,
// through the map's distribution. False when the key's vbucket has no node.
bool tvk_route_key(tvk_t instance, const void *key, std::size_t nkey, const void *hashkey,
                   std::size_t nhashkey, tvk_route_t *route);

// The node holding copy `copy` of `vbucket` (-1: the master, 0: the first
// replica, ...), or -1 when the map names none: no such replica, no vbucket
// table, or an index outside `servers`.
int tvk_vbucket_copy_server(tvk_t instance, int vbucket, int copy);

// Room for a call's packets, per node. Counting first and reserving once
// makes the queuing that follows infallible, which keeps a batch whole. Only
// the nodes a call touches are kept (in ascending index order), so a call
// costs nothing per node of a large cluster.
class tvk_request_plan_t {
  public:
    explicit tvk_request_plan_t(tvk_t instance) : instance_(instance), start_(gethrtime()) {}

    // When the call began: the start time of each of its commands, so that a
    // call reads the clock once however many packets it queues.
    hrtime_t start() const { return start_; }

    // One more packet of `size` bytes for node `server`; throws std::bad_alloc
    // when a call touches more nodes than the plan keeps inline and no memory
    // is left for them.
    void add(int server, std::size_t size);

    // One more packet of `size` bytes for every node of the plan.
    void add_to_each(std::size_t size);

    // Makes room on every node of the plan for its packets and their
    // command-data records, in the buffers the framing will choose: TVK_SUCCESS
    // or TVK_CLIENT_OUT_OF_MEMORY (rooms already made stay, which is harmless).
    // Also notes which nodes had nothing waiting to go out.
    tvk_error_t reserve();

    // Queues a NOOP with the next opaque on every node of the plan, in
    // ascending index order: the terminator of a batch of quiet requests,
    // answered after all of them. The room must have been reserved.
    void queue_noops(const void *cookie) const;

    // Asks every node of the plan to send, in ascending index order. A
    // connected node that had nothing waiting writes at once; the others wait
    // for the loop.
    void send() const;

  private:
    struct node_t {
        int server;
        std::size_t packets;
        std::size_t bytes;
        // Nothing of the node waited to be written when the room was made: no write
        // watch is pending, so the socket is very likely writable now.
        bool idle;
    };
    // The entry of `server`, or where it would go.
    std::size_t find(int server) const;

    tvk_t instance_;
    hrtime_t start_;
    tvk_small_vector<node_t, 8> nodes_;
    // The entry the last add() used: the commands of a call mostly go to the
    // node of the one before.
    std::size_t last_ = 0;
};

// Big-endian stores into extras and bodies.
inline void tvk_put_be16(std::uint8_t *at, std::uint16_t value) {
    at[0] = static_cast<std::uint8_t>(value >> 8);
    at[1] = static_cast<std::uint8_t>(value);
}
inline void tvk_put_be32(std::uint8_t *at, std::uint32_t value) {
    for (int i = 3; i >= 0; --i) {
        at[i] = static_cast<std::uint8_t>(value);
        value >>= 8;
    }
}
inline void tvk_put_be64(std::uint8_t *at, std::uint64_t value) {
    for (int i = 7; i >= 0; --i) {
        at[i] = static_cast<std::uint8_t>(value);
        value >>= 8;
    }
}

// What a key command sends besides its key: the opcode, the extras, the CAS
// (copied as received) and a value.
struct tvk_key_packet_t {
    std::uint8_t opcode = 0;
    std::size_t extlen = 0;
    std::uint8_t extras[20] = {};
    std::uint64_t cas = 0;
    const void *value = nullptr;
    std::size_t nvalue = 0;

    std::size_t size(std::size_t nkey) const {
        return PROTOCOL_BINARY_HEADER_SIZE + extlen + nkey + nvalue;
    }
    // Whether the key fits the 16-bit key length and the body the 32-bit body
    // length.
    bool fits(std::size_t nkey) const {
        constexpr std::size_t kMaxBody = std::numeric_limits<std::uint32_t>::max();
        return nkey <= TVK_MAX_KEY_LENGTH && extlen <= kMaxBody - nkey &&
               nvalue <= kMaxBody - nkey - extlen;
    }
};

// Where one command goes and what it sends, kept from the checking pass to
// the queuing pass so that each command is described once.
struct tvk_key_request_t {
    tvk_route_t route;
    tvk_key_packet_t packet;
};

// Builds the header of `request` for `key` (the next opaque, the route's
// vbucket) and queues it on the route's node. The packet must fit and its
// room must have been reserved.
void tvk_queue_key_request(tvk_t instance, const void *cookie, hrtime_t start, const void *key,
                           std::size_t nkey, const tvk_key_request_t &request);

// Routes a command by its hash key (tvk_route_key).
struct tvk_route_by_hashkey_t {
    template <class V0>
    bool operator()(tvk_t instance, const V0 &cmd, tvk_route_t *route) const {
        return tvk_route_key(instance, cmd.key, cmd.nkey, cmd.hashkey, cmd.nhashkey, route);
    }
};

// Queues one packet per command of a checked call, each on the node that
// `route(instance, v0, &route)` names, as `describe(v0)` builds it; with
// `terminate`, one NOOP follows on every node used, after all of the call's
// packets. TVK_INVALID_ARGUMENTS when a packet's key or body does not fit its
// length field, TVK_NETWORK_ERROR when a command has no node and
// TVK_CLIENT_OUT_OF_MEMORY when the room cannot be made, with nothing queued
// in each case; otherwise every node used is asked to send.
template <class Command, class Route, class Describe>
tvk_error_t tvk_queue_key_commands(tvk_t instance, const void *cookie, std::size_t num,
                                   const Command *const *commands, Route &&route,
                                   Describe &&describe, bool terminate) {
    // Each request is assigned whole (packet, then route) before it is read.
    tvk_small_vector<tvk_key_request_t, 16> requests;
    requests.resize_for_overwrite(num);
    tvk_request_plan_t plan(instance);
    for (std::size_t i = 0; i < num; ++i) {
        const auto &cmd = commands[i]->v.v0;
        tvk_key_request_t &request = requests[i];
        request.packet = describe(cmd);
        // A packet whose lengths do not fit its header's fields would corrupt
        // the stream for every later command on its node.
        if (!request.packet.fits(cmd.nkey)) {
            return TVK_INVALID_ARGUMENTS;
        }
        if (!route(instance, cmd, &request.route)) {
            return TVK_NETWORK_ERROR;
        }
        plan.add(request.route.server, request.packet.size(cmd.nkey));
    }
    if (terminate) {
        plan.add_to_each(PROTOCOL_BINARY_HEADER_SIZE);
    }
    const tvk_error_t rc = plan.reserve();
    if (rc == TVK_SUCCESS) {
        for (std::size_t i = 0; i < num; ++i) {
            const auto &cmd = commands[i]->v.v0;
            tvk_queue_key_request(instance, cookie, plan.start(), cmd.key, cmd.nkey, requests[i]);
        }
        if (terminate) {
            plan.queue_noops(cookie);
        }
    }
    plan.send();
    return rc;
}

// The frame of every exported operation of `num` commands: a null instance
// is bad input; a call of zero commands answers the map check and queues
// nothing (applications that build batches from filtered lists call with
// empty ones), so it neither reads the array nor waits in synchronous mode.
// Otherwise the body runs behind the exception barrier (an allocation failure
// becomes TVK_CLIENT_OUT_OF_MEMORY), and its result passes through the
// synchronous mode, which waits only when everything was queued.
template <class Body>
tvk_error_t tvk_run_operation(tvk_t instance, std::size_t num, Body &&body) noexcept {
    if (!tvk_instance_usable(instance)) {
        return TVK_INVALID_ARGUMENTS;
    }
    if (num == 0) {
        return tvk_check_map(instance);
    }
    // A connect that fails at once calls back from inside the body, which
    // then goes on with the instance's records.
    tvk_enter_frame(instance);
    const tvk_error_t rc = tvk_sync_return(instance, tvk::guard(std::forward<Body>(body)));
    tvk_leave_frame(instance);
    return rc;
}
