/*
 * Frames requests and queues them in a connection record's ring buffers, packet bytes in `cmd_log`
 * and one command-data record in a cookie buffer. There are two ways in: the start functions check
 * the header and make room for the whole packet themselves, while the request path of the
 * operations relies on room its caller reserved. Body writes follow a start and draw on the room
 * it made. On a connected record, bytes that go to the log alone are also added to `unwritten`, so
 * each path that appends them has to keep that count in step.
 */
#include "conn/packet.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

#include "conn/server.h"
#include "core/instance.h"
#include "util/alloc.h"
#include "util/ringbuffer.h"

namespace {

// Makes sure `n` bytes are free. ringbuffer_ensure_capacity grows even when
// the free space equals `n`; asking only when the room is really missing
// keeps a reserved packet from ever growing (and allocating) again.
bool make_room(ringbuffer_t *buffer, std::size_t n) {
    // With 1000 of 1024 bytes stored and `n` 24, the free space just fits and nothing grows.
    if (ringbuffer_get_size(buffer) - ringbuffer_get_nbytes(buffer) >= n) {
        return true;
    }
    return ringbuffer_ensure_capacity(buffer, n) == 1;
}

// Appends bytes for which room was reserved. A short write means that a
// caller wrote more than its header declared, a bug in the library that
// would corrupt the stream: stop rather than send it.
// Inline, so that a record of fixed size is a fixed-size copy.
[[gnu::always_inline]] inline void append_reserved(ringbuffer_t *buffer, const void *bytes,
                                                   std::size_t n) {
    if (ringbuffer_write(buffer, bytes, n) != n) {
        std::abort();
    }
}

// The plain forms write to the log alone.
constexpr ringbuffer_t *kLogAlone = nullptr;

// Appends reserved bytes to the log and, when given, to `packets`; bytes for
// the log alone are unwritten ones on a connected record.
[[gnu::always_inline]] inline void append_packet(tvk_server_t *server, ringbuffer_t *packets,
                                                 const void *bytes, std::size_t n) {
    // Bytes that also go to `packets` are not added to `unwritten`, even on a connected record.
    if (packets != kLogAlone) {
        append_reserved(packets, bytes, n);
    } else if (server->connected) {
        server->unwritten += n;
    }
    append_reserved(&server->cmd_log, bytes, n);
}

ringbuffer_t *cookie_buffer(tvk_server_t *server) {
    return server->connected ? &server->output_cookies : &server->pending_cookies;
}

// All checks and all three reservations come before the first append, so a failure leaves the
// stored bytes as they were, though a buffer may already have grown.
tvk_error_t queue_start(tvk_server_t *server, const tvk_command_data_t &command,
                        ringbuffer_t *packets, ringbuffer_t *cookies, const void *header,
                        std::size_t nheader) {
    if (header == nullptr || nheader < PROTOCOL_BINARY_HEADER_SIZE) {
        return TVK_INVALID_ARGUMENTS;
    }
    const tvk_header_t decoded = tvk_decode_header(header);
    const std::size_t size = decoded.size();
    // A header declaring a 10-byte body makes a 34-byte packet: `nheader` may be 24 to 34, and 35
    // is refused because the extra bytes would run into the next packet.
    if (!decoded.lengths_valid() || nheader > size) {
        return TVK_INVALID_ARGUMENTS;
    }
    // Room is made for the full `size` although only `nheader` bytes are appended now; the later
    // body writes have no way to report a lack of room.
    if ((packets != kLogAlone && !make_room(packets, size)) || !make_room(&server->cmd_log, size) ||
        !make_room(cookies, sizeof(command))) {
        return TVK_CLIENT_OUT_OF_MEMORY;
    }
    append_packet(server, packets, header, nheader);
    append_reserved(cookies, &command, sizeof(command));
    return TVK_SUCCESS;
}

tvk_command_data_t new_command(const void *cookie, hrtime_t start) {
    tvk_command_data_t command{};
    command.start = start;
    command.cookie = cookie;
    return command;
}

}  // namespace

tvk_ring_block_t::~tvk_ring_block_t() {
    // Nearly every block stays inline, and the read path makes two per
    // response.
    if (heap_ != nullptr) {
        tvk::mem_free(heap_);
    }
}

// A pointer into the buffer is good only until the buffer changes. When the bytes are not in one
// run, `copy` takes over, and it also returns null for a buffer that holds too few.
const char *tvk_ring_block_t::view(const ringbuffer_t *buffer, std::size_t n) {
    if (ringbuffer_is_contiguous(buffer, RINGBUFFER_READ, n)) {
        return ringbuffer_get_read_pos(buffer);
    }
    return copy(buffer, n);
}

// The object keeps one inline area and one heap block, so a second short copy overwrites the
// first, and a second long copy frees the block of the one before.
const char *tvk_ring_block_t::copy(const ringbuffer_t *buffer, std::size_t n) {
    if (ringbuffer_get_nbytes(buffer) < n) {
        return nullptr;
    }
    char *target = inline_;
    // Counts the bytes from the read position to the end of the storage. In a 1024-byte buffer
    // read from offset 1000, 24 bytes remain: a 20-byte copy is taken directly, a 30-byte one
    // wraps and goes through ringbuffer_peek below.
    if (n <= kInline &&
        static_cast<std::size_t>(ringbuffer_get_storage(buffer) + ringbuffer_get_size(buffer) -
                                 ringbuffer_get_read_pos(buffer)) >= n) {
        // Bytes that do not wrap: one copy, without going through the ring
        // buffer's general read.
        std::memcpy(target, ringbuffer_get_read_pos(buffer), n);
        return target;
    }
    if (n > kInline) {
        // `heap_` takes the result of the allocation even when that is null, so the destructor
        // cannot free the old block twice.
        tvk::mem_free(heap_);
        heap_ = static_cast<char *>(tvk::mem_malloc(n));
        if (heap_ == nullptr) {
            return nullptr;
        }
        target = heap_;
    }
    // Peeking leaves the bytes stored; removing them is up to the caller.
    ringbuffer_peek(buffer, target, n);
    return target;
}

// Rotating "ABCDE" by 2 gives "CDEAB". For 2500 bytes the chunks are 1024, 1024 and 452.
void tvk_ring_rotate(ringbuffer_t *buffer, std::size_t n) {
    char chunk[1024];
    while (n > 0) {
        const std::size_t got = ringbuffer_read(buffer, chunk, std::min(n, sizeof(chunk)));
        append_reserved(buffer, chunk, got);
        n -= got;
        // An empty buffer yields 0 bytes, `n` would stop shrinking and the loop would never end.
        if (got == 0) {
            break;
        }
    }
}

tvk_header_t tvk_request_header(tvk_t instance, std::uint8_t opcode, std::uint16_t vbucket,
                                std::size_t extlen, std::size_t nkey, std::size_t nvalue) {
    tvk_header_t header{};
    header.magic = PROTOCOL_BINARY_REQ;
    header.opcode = opcode;
    // The casts drop high bits silently: a key of 65536 bytes would be declared as 0. The lengths
    // have to be checked before this call.
    header.keylen = static_cast<std::uint16_t>(nkey);
    header.extlen = static_cast<std::uint8_t>(extlen);
    header.datatype = PROTOCOL_BINARY_RAW_BYTES;
    header.vbucket = vbucket;
    header.bodylen = static_cast<std::uint32_t>(extlen + nkey + nvalue);
    // Incremented before use, so `seqno` holds the last opaque given out. tvk_reroute_destination
    // compares opaques by size to tell whether a command is still queued, so they have to ascend
    // within a log.
    header.opaque = ++instance->seqno;
    return header;
}

tvk_error_t tvk_request_header_init(tvk_t instance, protocol_binary_request_header *header,
                                    std::uint8_t opcode, std::uint16_t vbucket, std::size_t extlen,
                                    std::size_t nkey, std::size_t nvalue) {
    constexpr std::size_t kMaxBody = std::numeric_limits<std::uint32_t>::max();
    // `nkey` and `extlen` are bounded first, so the subtraction cannot go below zero, and
    // comparing `nvalue` with what remains avoids a sum that could overflow. With 8 bytes of
    // extras and a 10-byte key, a value may have up to 4294967277 bytes.
    if (nkey > std::numeric_limits<std::uint16_t>::max() ||
        extlen > std::numeric_limits<std::uint8_t>::max() || nvalue > kMaxBody - extlen - nkey) {
        return TVK_INVALID_ARGUMENTS;
    }
    tvk_encode_header(tvk_request_header(instance, opcode, vbucket, extlen, nkey, nvalue),
                      header->bytes);
    return TVK_SUCCESS;
}

// The command-data record is queued before the body is written, so the whole body has to follow
// before another packet goes to this log.
void tvk_server_begin_request(tvk_server_t *server, const void *cookie, hrtime_t start,
                              const tvk_header_t &header) {
    char bytes[PROTOCOL_BINARY_HEADER_SIZE];
    tvk_encode_header(header, bytes);
    const tvk_command_data_t command = new_command(cookie, start);
    append_packet(server, kLogAlone, bytes, sizeof(bytes));
    append_reserved(cookie_buffer(server), &command, sizeof(command));
}

void tvk_server_queue_request(tvk_server_t *server, const void *cookie, hrtime_t start,
                              const tvk_header_t &header, const void *extras, const void *key,
                              const void *value) {
    const std::size_t nkey = header.keylen;
    // The value is what the body has left: 118 bytes with 8 of extras and a 10-byte key leave 100.
    // A body length below extras plus key would wrap to a huge number.
    const std::size_t nvalue = std::size_t{header.bodylen} - header.extlen - nkey;
    ringbuffer_t *log = &server->cmd_log;
    const std::size_t size = header.size();
    if (!ringbuffer_is_contiguous(log, RINGBUFFER_WRITE, size)) {
        // The free space wraps at the end of the block: the parts go in one
        // by one.
        tvk_server_begin_request(server, cookie, start, header);
        for (const auto &[bytes, n] : {std::pair{extras, std::size_t{header.extlen}},
                                       std::pair{key, nkey}, std::pair{value, nvalue}}) {
            // A part of length 0 is skipped, so its pointer is not used.
            if (n != 0) {
                tvk_server_write_packet(server, bytes, n);
            }
        }
        return;
    }
    // The usual case: the packet is put together in place in the log, from
    // where it is written.
    char *at = ringbuffer_get_write_pos(log);
    // These bytes lie in the log's free space and do not count as stored until ringbuffer_produced
    // below.
    tvk_encode_header(header, at);
    char *body = at + PROTOCOL_BINARY_HEADER_SIZE;
    if (header.extlen != 0) {
        std::memcpy(body, extras, header.extlen);
    }
    if (nkey != 0) {
        std::memcpy(body + header.extlen, key, nkey);
    }
    if (nvalue != 0) {
        std::memcpy(body + header.extlen + nkey, value, nvalue);
    }
    ringbuffer_produced(log, size);
    // This path bypasses append_packet, so it has to do that function's `unwritten` count itself.
    if (server->connected) {
        server->unwritten += size;
    }
    const tvk_command_data_t command = new_command(cookie, start);
    append_reserved(cookie_buffer(server), &command, sizeof(command));
}

tvk_error_t tvk_server_buffer_start_packet(tvk_server_t *server, const void *cookie,
                                           ringbuffer_t *packets, ringbuffer_t *cookies,
                                           const void *header, std::size_t nheader) {
    // The clock is read for each packet here, unlike the request path, where the caller passes
    // `start`.
    return queue_start(server, new_command(cookie, gethrtime()), packets, cookies, header, nheader);
}

tvk_error_t tvk_server_buffer_retry_packet(tvk_server_t *server, const tvk_command_data_t *command,
                                           ringbuffer_t *packets, ringbuffer_t *cookies,
                                           const void *header, std::size_t nheader) {
    // The record goes in as the caller left it, so its `reroutes` count carries over to the next
    // node.
    return queue_start(server, *command, packets, cookies, header, nheader);
}

void tvk_server_buffer_write_packet(tvk_server_t *server, ringbuffer_t *packets, const void *bytes,
                                    std::size_t nbytes) {
    append_packet(server, packets, bytes, nbytes);
}

void tvk_server_buffer_end_packet(tvk_server_t *, ringbuffer_t *) {}

tvk_error_t tvk_server_buffer_complete_packet(tvk_server_t *server, const void *cookie,
                                              ringbuffer_t *packets, ringbuffer_t *cookies,
                                              const void *packet, std::size_t npacket) {
    // The length is tested first because decoding reads a full header. The size must then match
    // exactly, since the whole packet goes in as the start's header bytes and no body write
    // follows.
    if (npacket < PROTOCOL_BINARY_HEADER_SIZE || tvk_decode_header(packet).size() != npacket) {
        return TVK_INVALID_ARGUMENTS;
    }
    tvk_error_t rc =
        tvk_server_buffer_start_packet(server, cookie, packets, cookies, packet, npacket);
    if (rc == TVK_SUCCESS) {
        tvk_server_buffer_end_packet(server, packets);
    }
    return rc;
}

tvk_error_t tvk_server_start_packet(tvk_server_t *server, const void *cookie, const void *header,
                                    std::size_t nheader) {
    return tvk_server_buffer_start_packet(server, cookie, kLogAlone, cookie_buffer(server), header,
                                          nheader);
}

tvk_error_t tvk_server_retry_packet(tvk_server_t *server, const tvk_command_data_t *command,
                                    const void *header, std::size_t nheader) {
    return tvk_server_buffer_retry_packet(server, command, kLogAlone, cookie_buffer(server), header,
                                          nheader);
}

// Adds bytes only; the packet's single command-data record was queued by its start.
void tvk_server_write_packet(tvk_server_t *server, const void *bytes, std::size_t nbytes) {
    tvk_server_buffer_write_packet(server, kLogAlone, bytes, nbytes);
}

void tvk_server_end_packet(tvk_server_t *server) {
    tvk_server_buffer_end_packet(server, kLogAlone);
}

tvk_error_t tvk_server_complete_packet(tvk_server_t *server, const void *cookie, const void *packet,
                                       std::size_t npacket) {
    return tvk_server_buffer_complete_packet(server, cookie, kLogAlone, cookie_buffer(server),
                                             packet, npacket);
}
