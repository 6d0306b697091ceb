// Request framing: the command-data record queued beside every request
// packet, the host-order view of a packet header, and the operations that
// append a packet to a connection record's buffers. Nothing here touches a
// socket; the event handler writes the buffers out later.
//
// Where a packet goes (the connection record's placement invariants):
// - its bytes always go to `cmd_log`, where they stay until the packet is
//   answered, retried elsewhere or failed;
// - the plain forms put them there alone (counted as unwritten while the
//   record is connected) and the record into `output_cookies` while the
//   record is connected, into `pending_cookies` otherwise, checking
//   `connected` on every call;
// - the buffer forms take the cookie buffer, and a packet buffer that gets a
//   copy of the bytes, from the caller (the authentication exchange writes
//   into `output` before the record counts as connected); a null packet
//   buffer is the plain forms' placement.
// A packet is built by a start (header and extras), writes of the rest of its
// body (key, value) and an end. The start reserves room for the whole packet
// as the header declares it, so either the whole packet is queued or nothing
// is: no buffer ever holds a header without its body or a packet without its
// command-data record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include <tarvik/error.h>
#include <tarvik/types.h>

#include "proto/header.h"
#include "proto/protocol.h"
#include "util/gethrtime.h"

struct ringbuffer_t;
struct tvk_server_t;

// Kept in a cookie buffer beside each request packet and copied in and out
// byte for byte; the cookie buffers hold whole records only.
struct tvk_command_data_t {
    // The clock (gethrtime) when the command was first queued; a retry
    // elsewhere keeps it, so timings measure the whole command.
    hrtime_t start;
    // The application's cookie, handed back in the callback.
    const void *cookie;
    // Which replica a replica read is addressed to; 0 for every new packet.
    int replica;
    // 0 when queued; the read path fills in the vbucket of the logged request
    // before a handler sees the record.
    std::uint16_t vbucket;
    // How often the command was sent again after a NOT_MY_VBUCKET answer; 0
    // for every new packet.
    std::uint16_t reroutes;
};
// Every request carries one record through the cookie buffers: the count
// lives in the room beside `vbucket`, so the record is no larger than before.
static_assert(sizeof(tvk_command_data_t) <=
                  sizeof(hrtime_t) + sizeof(const void *) + sizeof(int) + sizeof(std::uint32_t),
              "the command-data record grew");

// Nanoseconds from `start` to `stop`; 0 when `stop` is not later.
inline hrtime_t tvk_elapsed(hrtime_t start, hrtime_t stop) {
    return stop > start ? stop - start : 0;
}

// The first bytes of a ring buffer as one block. `view` answers in place when
// they lie in one segment; `copy` always copies, for bytes that must stay
// valid while the buffer is written to or grows (a key handed to a callback
// that may queue more requests). Copies go to a small inline area, or a heap
// block for long ones, released with the object.
class tvk_ring_block_t {
  public:
    tvk_ring_block_t() = default;
    tvk_ring_block_t(const tvk_ring_block_t &) = delete;
    tvk_ring_block_t &operator=(const tvk_ring_block_t &) = delete;
    ~tvk_ring_block_t();

    // The first `n` stored bytes of `buffer`, or null when fewer are stored
    // or a heap block cannot be had.
    const char *view(const ringbuffer_t *buffer, std::size_t n);
    const char *copy(const ringbuffer_t *buffer, std::size_t n);

  private:
    static constexpr std::size_t kInline = 512;
    char inline_[kInline];
    char *heap_ = nullptr;
};

// Moves the first `n` stored bytes of `buffer` to its back, in order, through
// a small stack block: the room a chunk leaves at the front always takes it at
// the back, so this never allocates and cannot fail. Removing packets from the
// middle of a buffer is a rotation, a removal at the front and another
// rotation.
void tvk_ring_rotate(ringbuffer_t *buffer, std::size_t n);

// Builds the header of a request in `header` (zeroed first): magic, `opcode`,
// key and extras lengths, `vbucket`, the body length of `extlen` + `nkey` +
// `nvalue`, CAS 0, and the instance's next sequence number as the opaque.
// TVK_INVALID_ARGUMENTS when the key does not fit the 16-bit key length, the
// extras the 8-bit length or the body the 32-bit body length: such a packet
// would corrupt the stream for every later command. Nothing changes then (the
// sequence number included).
tvk_error_t tvk_request_header_init(tvk_t instance, protocol_binary_request_header *header,
                                    std::uint8_t opcode, std::uint16_t vbucket, std::size_t extlen,
                                    std::size_t nkey, std::size_t nvalue);

// A request header for `opcode` on `vbucket` with the instance's next
// sequence number as the opaque, key and extras lengths, a body of `extlen` +
// `nkey` + `nvalue` bytes and CAS 0. The caller has checked that the lengths
// fit their fields (tvk_key_packet_t::fits).
tvk_header_t tvk_request_header(tvk_t instance, std::uint8_t opcode, std::uint16_t vbucket,
                                std::size_t extlen, std::size_t nkey, std::size_t nvalue);

// The request path of the operations, for packets whose room the caller has
// reserved (tvk_request_plan_t) in the plain framing's buffers: `header` is
// encoded straight into them, with no second look at its lengths and no
// second room check, and the command-data record {`start`, `cookie`, 0, 0}
// follows (one clock reading serves every packet of a call). The body that
// the header declares must follow through tvk_server_write_packet; writing
// more than was reserved stops the process.
void tvk_server_begin_request(tvk_server_t *server, const void *cookie, hrtime_t start,
                              const tvk_header_t &header);

// A whole reserved request in one step: `header`, then its `extlen` bytes of
// `extras`, its `keylen` bytes of `key` and the rest of its body from `value`.
void tvk_server_queue_request(tvk_server_t *server, const void *cookie, hrtime_t start,
                              const tvk_header_t &header, const void *extras, const void *key,
                              const void *value);

// Starts a packet with `nheader` bytes: the 24-byte header and, optionally,
// the extras that follow it. The new command-data record is {now, `cookie`,
// 0, 0}. Returns TVK_SUCCESS; TVK_INVALID_ARGUMENTS for a header shorter than
// 24 bytes, longer than its packet, or whose extras and key do not fit its
// body; TVK_CLIENT_OUT_OF_MEMORY when room for the whole packet cannot be
// made. On failure nothing has been queued.
tvk_error_t tvk_server_start_packet(tvk_server_t *server, const void *cookie, const void *header,
                                    std::size_t nheader);

// As tvk_server_start_packet, with the given record queued unchanged (start
// time, cookie, replica): a command sent again to another node.
tvk_error_t tvk_server_retry_packet(tvk_server_t *server, const tvk_command_data_t *command,
                                    const void *header, std::size_t nheader);

// Appends body bytes to the packet being built. The start reserved room for
// the body its header declares; writing beyond it is a programming error that
// stops the process.
void tvk_server_write_packet(tvk_server_t *server, const void *bytes, std::size_t nbytes);

// Ends the packet. The header's body length delimits it, so nothing changes;
// the call marks the end of a packet in the code that builds it.
void tvk_server_end_packet(tvk_server_t *server);

// Start and end for a packet given whole (`npacket` must be its header's
// size).
tvk_error_t tvk_server_complete_packet(tvk_server_t *server, const void *cookie, const void *packet,
                                       std::size_t npacket);

// The same operations with the packet and cookie buffers named by the caller.
tvk_error_t tvk_server_buffer_start_packet(tvk_server_t *server, const void *cookie,
                                           ringbuffer_t *packets, ringbuffer_t *cookies,
                                           const void *header, std::size_t nheader);
tvk_error_t tvk_server_buffer_retry_packet(tvk_server_t *server, const tvk_command_data_t *command,
                                           ringbuffer_t *packets, ringbuffer_t *cookies,
                                           const void *header, std::size_t nheader);
void tvk_server_buffer_write_packet(tvk_server_t *server, ringbuffer_t *packets, const void *bytes,
                                    std::size_t nbytes);
void tvk_server_buffer_end_packet(tvk_server_t *server, ringbuffer_t *packets);
tvk_error_t tvk_server_buffer_complete_packet(tvk_server_t *server, const void *cookie,
                                              ringbuffer_t *packets, ringbuffer_t *cookies,
                                              const void *packet, std::size_t npacket);
