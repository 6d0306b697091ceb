// The reader on plain bytes: every packet kind cut at every byte, streams fed
// in pieces of every size, headers it must refuse before their body, and the
// pairing of a response header with the command log.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "proto/reader.h"
#include "util/ringbuffer.h"

namespace tvk::test {
namespace {

// The limit on the value alone. What read_frame refuses is a body above max_body(kMaxValue), so
// the two are not interchangeable in the cases below.
constexpr std::uint32_t kMaxValue = 1 << 20;

// htons puts the high byte first in memory on any host, so 3 becomes the bytes 00 03. The length
// of 2 is passed because a zero byte would otherwise end the string.
std::string be16(std::uint16_t v) {
    const std::uint16_t n = htons(v);
    return std::string(reinterpret_cast<const char *>(&n), 2);
}

std::string be32(std::uint32_t v) {
    const std::uint32_t n = htonl(v);
    return std::string(reinterpret_cast<const char *>(&n), 4);
}

// A packet as a node sends it; `bodylen` overrides the body length field.
std::string packet(std::uint8_t magic, std::uint8_t opcode, std::uint16_t status,
                   std::uint32_t opaque, std::string_view extras = {}, std::string_view key = {},
                   std::string_view value = {}, std::int64_t bodylen = -1) {
    // The true size of what follows the header. With be32(7), "key" and "hello" it is 4 + 3 + 5 =
    // 12, which makes a packet of 36 bytes.
    const std::size_t body = extras.size() + key.size() + value.size();
    std::string p;
    p += static_cast<char>(magic);
    p += static_cast<char>(opcode);
    // The key length field has 16 bits and the extras length below it 8, so the casts would cut
    // longer arguments short without notice: keep keys within 65535 bytes and extras within 255.
    p += be16(static_cast<std::uint16_t>(key.size()));
    p += static_cast<char>(extras.size());
    p += '\0';
    p += be16(status);
    // Any negative `bodylen` means the true size. The parameter is a signed 64-bit number so that
    // 0xffffffff, the largest value of the field, can still be asked for and told apart from -1.
    p += be32(static_cast<std::uint32_t>(bodylen >= 0 ? bodylen : static_cast<std::int64_t>(body)));
    // Copied in host order, unlike the fields around it: a node only echoes the opaque, and the
    // pairing tests expect the decoded header to give back the very number passed here.
    p.append(reinterpret_cast<const char *>(&opaque), 4);
    // Eight different bytes, so that a CAS taken from the wrong place or in another order does not
    // compare equal in expect_same_header.
    p += std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8);
    p += extras;
    p += key;
    p += value;
    return p;
}

std::string response(std::uint8_t opcode, std::uint32_t opaque, std::string_view extras = {},
                     std::string_view key = {}, std::string_view value = {}) {
    return packet(PROTOCOL_BINARY_RES, opcode, 0, opaque, extras, key, value);
}

// A ring buffer holding `bytes` from `offset` bytes into its block, so that
// they wrap around its end when longer than the room left there.
struct Ring {
    // Zeroed first, then given its block by the constructor. The checks there are EXPECT and not
    // ASSERT because a fatal assertion returns from its function, which gtest does not allow in a
    // constructor.
    ringbuffer_t buffer{};
    Ring(std::string_view bytes, std::size_t offset, std::size_t size) {
        EXPECT_EQ(ringbuffer_initialize(&buffer, size), 1);
        // A buffer that drains rewinds, so the filler leaves only once the
        // first bytes are behind it.
        const std::string filler(offset, 'f');
        // What fits between `offset` and the end of the block. For 36 bytes at offset 120 of 128
        // that is 8, and the other 28 go to the start. `offset` must not exceed `size`, or the
        // subtraction wraps around.
        const std::size_t first = std::min(bytes.size(), size - offset);
        ringbuffer_write(&buffer, filler.data(), filler.size());
        ringbuffer_write(&buffer, bytes.data(), first);
        ringbuffer_consumed(&buffer, filler.size());
        // Possible only now that the filler is gone and its room at the start is free. The count
        // returned shows that everything fitted, so `bytes` must not be longer than `size`. It is
        // 0 when nothing wraps.
        EXPECT_EQ(ringbuffer_write(&buffer, bytes.data() + first, bytes.size() - first),
                  bytes.size() - first);
        EXPECT_EQ(ringbuffer_get_nbytes(&buffer), bytes.size());
        // Proves the layout itself, since a test of wrapped packets would also pass on bytes that
        // lie in one run. Without any bytes the buffer has drained and rewound, hence position 0.
        EXPECT_EQ(static_cast<std::size_t>(ringbuffer_get_read_pos(&buffer) -
                                           ringbuffer_get_storage(&buffer)),
                  bytes.empty() ? 0 : offset);
    }
    // Runs too when an ASSERT leaves a test in the middle of its loops, so the block of a failing
    // case is still released.
    ~Ring() { ringbuffer_destruct(&buffer); }
};

struct Kind {
    const char *name;
    std::string bytes;
};

// Shared by the cut, ring buffer and stream tests. Each entry must be exactly one whole packet,
// because its length is taken as the expected header.size(), and it must stay below kMaxValue to
// be accepted.
std::vector<Kind> packet_kinds() {
    // Sent as the value, without extras or key: 2 + 2 + 3 + 1 + 8 = 16 bytes, a packet of 40.
    std::string observe_body = be16(3) + be16(4) + "key" + '\x01' + std::string(8, '\x09');
    return {
        {"get hit with flags, key and value",
         response(PROTOCOL_BINARY_CMD_GET, 7, be32(7), "key", "hello")},
        {"get hit without key", response(PROTOCOL_BINARY_CMD_GET, 7, be32(0), {}, "v")},
        {"miss with a message",
         packet(PROTOCOL_BINARY_RES, PROTOCOL_BINARY_CMD_GET, PROTOCOL_BINARY_RESPONSE_KEY_ENOENT,
                9, {}, {}, "Not found")},
        {"stored, header only", response(PROTOCOL_BINARY_CMD_SET, 11)},
        {"statistic", response(PROTOCOL_BINARY_CMD_STAT, 12, {}, "pid", "4242")},
        {"closing statistic", response(PROTOCOL_BINARY_CMD_STAT, 12)},
        {"observe", response(PROTOCOL_BINARY_CMD_OBSERVE, 13, {}, {}, observe_body)},
        {"request from the node", packet(PROTOCOL_BINARY_REQ, 0x3f, 0, 12345, {}, "own", "req")},
        {"large value", response(PROTOCOL_BINARY_CMD_GET, 14, be32(1), {}, std::string(3000, 'x'))},
    };
}

void expect_same_header(const tvk_header_t &h, const std::string &bytes, const char *name) {
    // The reference is the decoder run over the packet in one piece, so this shows that the reader
    // agrees with it, not that the decoder is right. `bytes` must hold a full header.
    const tvk_header_t want = tvk_decode_header(bytes.data());
    EXPECT_EQ(h.magic, want.magic) << name;
    EXPECT_EQ(h.opcode, want.opcode) << name;
    EXPECT_EQ(h.keylen, want.keylen) << name;
    EXPECT_EQ(h.extlen, want.extlen) << name;
    EXPECT_EQ(h.status, want.status) << name;
    EXPECT_EQ(h.bodylen, want.bodylen) << name;
    EXPECT_EQ(h.opaque, want.opaque) << name;
    EXPECT_EQ(h.cas, want.cas) << name;
    // The one check against the real length: size() counts header and body together.
    EXPECT_EQ(h.size(), bytes.size()) << name;
}

// Every prefix of a packet is "need more" (with its header once 24 bytes are
// in), the whole packet is complete, and bytes behind it change nothing.
TEST(ProtoReader, EveryCutPointOfEveryPacketKind) {
    for (const Kind &kind : packet_kinds()) {
        const std::string &bytes = kind.bytes;
        // Both ends are included: 0 gives an empty span, bytes.size() the whole packet. A packet
        // of 36 bytes has no header up to cut 23, a header but "need more" from 24 to 35, and is
        // complete at 36.
        for (std::size_t cut = 0; cut <= bytes.size(); ++cut) {
            const frame_t frame = read_frame(std::span(bytes.data(), cut), kMaxValue);
            ASSERT_EQ(frame.status,
                      cut < bytes.size() ? frame_status_t::need_more : frame_status_t::complete)
                << kind.name << ", cut at " << cut;
            ASSERT_EQ(frame.has_header, cut >= PROTOCOL_BINARY_HEADER_SIZE)
                << kind.name << ", cut at " << cut;
            if (frame.has_header) {
                expect_same_header(frame.header, bytes, kind.name);
            }
        }
        // With a second packet behind it, the size reported must still be that of the first, as a
        // caller cuts off exactly that many bytes.
        const std::string followed = bytes + response(PROTOCOL_BINARY_CMD_NOOP, 99);
        const frame_t frame = read_frame(std::span(followed.data(), followed.size()), kMaxValue);
        EXPECT_EQ(frame.status, frame_status_t::complete) << kind.name;
        EXPECT_EQ(frame.header.size(), bytes.size()) << kind.name;
    }
}

// The same in a ring buffer, the packet starting at every offset of a block
// that it wraps around (the header too, where it crosses the end).
TEST(ProtoReader, PacketsAcrossTheEndOfTheRingBuffer) {
    for (const Kind &kind : packet_kinds()) {
        const std::string &bytes = kind.bytes;
        // Doubled until the whole packet fits, which Ring requires: 128 for the short kinds, 4096
        // for the large value with its 3028 bytes.
        std::size_t size = 128;
        while (size < bytes.size()) {
            size *= 2;
        }
        for (std::size_t offset = 0; offset < size; offset += offset < 64 ? 1 : 37) {
            // One byte short of a header, just the header, one byte short of the packet, and all
            // of it. For a packet that is only a header these are 23 and 24 twice over, and 24
            // already means complete.
            for (const std::size_t cut :
                 {std::size_t{23}, std::size_t{24}, bytes.size() - 1, bytes.size()}) {
                Ring ring(std::string_view(bytes).substr(0, cut), offset, size);
                const frame_t frame = read_frame(&ring.buffer, kMaxValue);
                ASSERT_EQ(frame.status,
                          cut < bytes.size() ? frame_status_t::need_more : frame_status_t::complete)
                    << kind.name << ", offset " << offset << ", cut at " << cut;
                ASSERT_EQ(frame.has_header, cut >= PROTOCOL_BINARY_HEADER_SIZE);
                if (frame.has_header) {
                    expect_same_header(frame.header, bytes, kind.name);
                }
                // The reader takes nothing.
                EXPECT_EQ(ringbuffer_get_nbytes(&ring.buffer), cut);
            }
        }
    }
}

// Feeds `stream` in pieces of `piece` bytes, cutting off every complete
// packet after each piece as the event handler does: the packets' bytes, in
// order.
std::vector<std::string> packets_of(const std::string &stream, std::size_t piece) {
    // Starts without a block; ringbuffer_ensure_capacity provides the room before each write.
    ringbuffer_t input{};
    std::vector<std::string> packets;
    for (std::size_t at = 0; at < stream.size(); at += piece) {
        const std::size_t n = std::min(piece, stream.size() - at);
        EXPECT_EQ(ringbuffer_ensure_capacity(&input, n), 1);
        ringbuffer_write(&input, stream.data() + at, n);
        // One piece may finish several packets, so reading goes on until the rest is incomplete. A
        // single read per piece would leave packets behind when the stream ends.
        for (;;) {
            const frame_t frame = read_frame(&input, kMaxValue);
            EXPECT_NE(frame.status, frame_status_t::bad_packet);
            // Leaves on a bad packet as well, which would otherwise be met again at the same place
            // forever.
            if (frame.status != frame_status_t::complete) {
                break;
            }
            std::string bytes(frame.header.size(), '\0');
            // Copies the packet out and also removes it, so that the next read_frame starts at the
            // following header.
            ringbuffer_read(&input, bytes.data(), bytes.size());
            packets.push_back(bytes);
        }
    }
    EXPECT_EQ(ringbuffer_get_nbytes(&input), 0u);
    ringbuffer_destruct(&input);
    return packets;
}

// Several responses in one read, one byte at a time, and every piece size
// between: the same packets come out.
TEST(ProtoReader, StreamFedInPiecesOfEverySize) {
    std::vector<std::string> want;
    std::string stream;
    for (const Kind &kind : packet_kinds()) {
        want.push_back(kind.bytes);
        stream += kind.bytes;
    }
    // Every size up to 100, then steps of 97. The stream has 3275 bytes, so the largest piece,
    // 3204, brings the eight short packets (247 bytes) and part of the large one in a single read.
    for (std::size_t piece = 1; piece <= stream.size(); piece += piece < 100 ? 1 : 97) {
        ASSERT_EQ(packets_of(stream, piece), want) << "pieces of " << piece;
    }
}

struct BadCase {
    const char *name;
    std::string bytes;
    std::uint32_t max_value_size;
    bad_packet_t reason;
};

// Refused as soon as the header is in, whatever follows; not before.
TEST(ProtoReader, HeadersThatCannotBeginAPacketAreRefusedBeforeTheirBody) {
    const std::uint64_t limit = max_body(kMaxValue);
    const std::string hit = response(PROTOCOL_BINARY_CMD_GET, 5, be32(0), {}, "x");
    std::string wrong_magic = hit;
    wrong_magic[0] = '\x42';
    std::string wrong_magic_huge = wrong_magic;
    // Bytes 8 to 11 are the body length. Two faults at once fix the order of the checks: the magic
    // must be reported, not the size.
    wrong_magic_huge.replace(8, 4, be32(0xffffffff));
    std::string long_key = hit;
    // Bytes 2 and 3 are the key length. 4 bytes of extras and a key of 255 make 259, but the body
    // has only 5.
    long_key.replace(2, 2, be16(0x00ff));
    // The oversized cases carry a header and no body, since the length field alone must decide.
    // The last one claims 65536 + 255 = 65791 bytes, one more than max_body(0).
    const BadCase cases[] = {
        {"magic that is not a response", wrong_magic, kMaxValue, bad_packet_t::unknown_magic},
        {"magic with a huge body length", wrong_magic_huge, kMaxValue, bad_packet_t::unknown_magic},
        {"extras and key longer than the body", long_key, kMaxValue,
         bad_packet_t::lengths_do_not_add_up},
        {"extras alone longer than the body",
         packet(PROTOCOL_BINARY_RES, PROTOCOL_BINARY_CMD_GET, 0, 5, be32(0), {}, {}, 3), kMaxValue,
         bad_packet_t::lengths_do_not_add_up},
        {"request from the node with a key beyond its body",
         packet(PROTOCOL_BINARY_REQ, 0x3f, 0, 1, {}, "key", {}, 2), kMaxValue,
         bad_packet_t::lengths_do_not_add_up},
        {"four gibibytes", packet(PROTOCOL_BINARY_RES, 0, 0, 5, {}, {}, {}, 0xffffffff), 20 << 20,
         bad_packet_t::body_too_large},
        {"one byte beyond a small limit",
         packet(PROTOCOL_BINARY_RES, 0, 0, 5, {}, {}, {}, static_cast<std::int64_t>(limit + 1)),
         kMaxValue, bad_packet_t::body_too_large},
        {"beyond a zero limit", packet(PROTOCOL_BINARY_RES, 0, 0, 5, {}, {}, {}, 0x10000 + 0xff), 0,
         bad_packet_t::body_too_large},
    };
    for (const BadCase &c : cases) {
        for (std::size_t cut = 0; cut <= c.bytes.size(); ++cut) {
            const frame_t frame = read_frame(std::span(c.bytes.data(), cut), c.max_value_size);
            if (cut < PROTOCOL_BINARY_HEADER_SIZE) {
                ASSERT_EQ(frame.status, frame_status_t::need_more) << c.name << ", cut " << cut;
                ASSERT_FALSE(frame.has_header) << c.name;
                continue;
            }
            // Holds at every cut from 24 on: more input never turns a refused header into a packet
            // to wait for.
            ASSERT_EQ(frame.status, frame_status_t::bad_packet) << c.name << ", cut " << cut;
            EXPECT_EQ(frame.reason, c.reason) << c.name;
            EXPECT_TRUE(frame.has_header) << c.name;
        }
    }
    // The largest body allowed is awaited, not refused.
    const std::string at_limit =
        packet(PROTOCOL_BINARY_RES, 0, 0, 5, {}, {}, {}, static_cast<std::int64_t>(limit));
    // Only the header is there, so a length equal to the limit gives "need more", while limit + 1
    // is refused above. Together they pin the comparison to the exact byte.
    EXPECT_EQ(read_frame(std::span(at_limit.data(), at_limit.size()), kMaxValue).status,
              frame_status_t::need_more);
    // A limit of zero still leaves room for the longest extras and key, 255 + 65535 = 65790 bytes.
    EXPECT_EQ(max_body(0), 0xffu + 0xffffu);
}

// ---------------------------------------------------------------------------
// Pairing.

std::string request(std::uint8_t opcode, std::uint32_t opaque, std::string_view key = {}) {
    return packet(PROTOCOL_BINARY_REQ, opcode, 0, opaque, {}, key, {});
}

struct PairCase {
    const char *name;
    std::uint32_t opaque;
    std::uint8_t opcode;
    pairing_t want;
};

// The log: GETQ 10 "a", GETQ 11 "bb", GET 12 "c", NOOP 14 (13 was sent
// elsewhere); the instance has handed out opaques up to 20.
TEST(ProtoReader, ResponsesPairWithTheCommandLog) {
    // 25 + 26 + 25 + 24 = 100 bytes, in rising order of opaque with 13 left out.
    const std::string log =
        request(PROTOCOL_BINARY_CMD_GETQ, 10, "a") + request(PROTOCOL_BINARY_CMD_GETQ, 11, "bb") +
        request(PROTOCOL_BINARY_CMD_GET, 12, "c") + request(PROTOCOL_BINARY_CMD_NOOP, 14);
    constexpr std::uint32_t kSeqno = 20;
    // The opcode is compared with the request of the same opaque, not with the front one. 15 is
    // unknown although it is below kSeqno: the log is not empty and ends at 14.
    const PairCase cases[] = {
        {"the front request", 10, PROTOCOL_BINARY_CMD_GETQ, pairing_t::answers},
        {"the front request, another opcode", 10, PROTOCOL_BINARY_CMD_GET, pairing_t::wrong_opcode},
        {"a request behind passed-over ones", 12, PROTOCOL_BINARY_CMD_GET, pairing_t::answers},
        {"the last request", 14, PROTOCOL_BINARY_CMD_NOOP, pairing_t::answers},
        {"behind, another opcode", 11, PROTOCOL_BINARY_CMD_GET, pairing_t::wrong_opcode},
        {"older than the front: failed before", 9, PROTOCOL_BINARY_CMD_GET, pairing_t::late},
        {"opaque zero", 0, PROTOCOL_BINARY_CMD_GET, pairing_t::unknown_opaque},
        {"a gap in the log", 13, PROTOCOL_BINARY_CMD_GET, pairing_t::unknown_opaque},
        {"newer than every request", 15, PROTOCOL_BINARY_CMD_GET, pairing_t::unknown_opaque},
    };
    // In a block of 256 the first three offsets keep the log in one run. At 250 only 6 bytes fit
    // before the end, so the front request's header is split.
    for (std::size_t offset :
         {std::size_t{0}, std::size_t{100}, std::size_t{120}, std::size_t{250}}) {
        // One ring serves all cases, so each pairing must leave the log as it found it; the byte
        // count after the loop checks that.
        Ring ring(log, offset, 256);
        for (const PairCase &c : cases) {
            const std::string answer = response(c.opcode, c.opaque);
            tvk_header_t front{};
            EXPECT_EQ(pair_response(&ring.buffer, kSeqno, tvk_decode_header(answer.data()), &front),
                      c.want)
                << c.name << ", log at offset " << offset;
            if (c.want == pairing_t::answers) {
                // `front` is the oldest request in the log, not the one answered: for opaque 12 it
                // is still GETQ 10, with 24 bytes of header and 1 of key. It is checked only where
                // the response answers a request.
                EXPECT_EQ(front.opaque, 10u) << c.name;
                EXPECT_EQ(front.opcode, PROTOCOL_BINARY_CMD_GETQ) << c.name;
                EXPECT_EQ(front.size(), 25u) << c.name;
            }
        }
        EXPECT_EQ(ringbuffer_get_nbytes(&ring.buffer), log.size());
    }
}

TEST(ProtoReader, ResponsesToAnEmptyLogAreLateOrUnknown) {
    // Zeroed and never written to, so it stands for a log whose requests have all gone.
    ringbuffer_t empty{};
    // With no request to compare with, the last opaque handed out decides: 20 itself is late, 21
    // is unknown. Zero is unknown as well, although it is below 20.
    const PairCase cases[] = {
        {"an opaque handed out", 20, PROTOCOL_BINARY_CMD_GET, pairing_t::late},
        {"an older one", 1, PROTOCOL_BINARY_CMD_SET, pairing_t::late},
        {"one never handed out", 21, PROTOCOL_BINARY_CMD_GET, pairing_t::unknown_opaque},
        {"opaque zero", 0, PROTOCOL_BINARY_CMD_GET, pairing_t::unknown_opaque},
    };
    for (const PairCase &c : cases) {
        const std::string answer = response(c.opcode, c.opaque);
        tvk_header_t front{};
        EXPECT_EQ(pair_response(&empty, 20, tvk_decode_header(answer.data()), &front), c.want)
            << c.name;
    }
}

}  // namespace
}  // namespace tvk::test
