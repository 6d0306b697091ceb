// The memcached binary protocol as the development cluster's data nodes speak
// it: header layout, opcodes, statuses and the request framer. The values are
// the published protocol's; they are written out here again on purpose, so a
// framing mistake in the client library cannot be mirrored by sharing code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace devcluster::wire {

inline constexpr uint8_t PROTOCOL_BINARY_REQ = 0x80;
inline constexpr uint8_t PROTOCOL_BINARY_RES = 0x81;
inline constexpr size_t kHeaderSize = 24;

enum Opcode : uint8_t {
    PROTOCOL_BINARY_CMD_GET = 0x00,
    PROTOCOL_BINARY_CMD_SET = 0x01,
    PROTOCOL_BINARY_CMD_ADD = 0x02,
    PROTOCOL_BINARY_CMD_REPLACE = 0x03,
    PROTOCOL_BINARY_CMD_DELETE = 0x04,
    PROTOCOL_BINARY_CMD_INCREMENT = 0x05,
    PROTOCOL_BINARY_CMD_DECREMENT = 0x06,
    PROTOCOL_BINARY_CMD_QUIT = 0x07,
    PROTOCOL_BINARY_CMD_FLUSH = 0x08,
    PROTOCOL_BINARY_CMD_GETQ = 0x09,
    PROTOCOL_BINARY_CMD_NOOP = 0x0a,
    PROTOCOL_BINARY_CMD_VERSION = 0x0b,
    PROTOCOL_BINARY_CMD_APPEND = 0x0e,
    PROTOCOL_BINARY_CMD_PREPEND = 0x0f,
    PROTOCOL_BINARY_CMD_STAT = 0x10,
    PROTOCOL_BINARY_CMD_VERBOSITY = 0x1b,
    PROTOCOL_BINARY_CMD_TOUCH = 0x1c,
    PROTOCOL_BINARY_CMD_GAT = 0x1d,
    PROTOCOL_BINARY_CMD_GATQ = 0x1e,
    PROTOCOL_BINARY_CMD_SASL_LIST_MECHS = 0x20,
    PROTOCOL_BINARY_CMD_SASL_AUTH = 0x21,
    PROTOCOL_BINARY_CMD_SASL_STEP = 0x22,
    PROTOCOL_BINARY_CMD_GET_REPLICA = 0x83,
    PROTOCOL_BINARY_CMD_OBSERVE = 0x92,
    PROTOCOL_BINARY_CMD_GET_LOCKED = 0x94,
    PROTOCOL_BINARY_CMD_UNLOCK_KEY = 0x95,
};

enum Status : uint16_t {
    PROTOCOL_BINARY_RESPONSE_SUCCESS = 0x0000,
    PROTOCOL_BINARY_RESPONSE_KEY_ENOENT = 0x0001,
    PROTOCOL_BINARY_RESPONSE_KEY_EEXISTS = 0x0002,
    PROTOCOL_BINARY_RESPONSE_E2BIG = 0x0003,
    PROTOCOL_BINARY_RESPONSE_EINVAL = 0x0004,
    PROTOCOL_BINARY_RESPONSE_NOT_STORED = 0x0005,
    PROTOCOL_BINARY_RESPONSE_DELTA_BADVAL = 0x0006,
    PROTOCOL_BINARY_RESPONSE_NOT_MY_VBUCKET = 0x0007,
    PROTOCOL_BINARY_RESPONSE_AUTH_ERROR = 0x0020,
    PROTOCOL_BINARY_RESPONSE_AUTH_CONTINUE = 0x0021,
    PROTOCOL_BINARY_RESPONSE_ERANGE = 0x0022,
    PROTOCOL_BINARY_RESPONSE_UNKNOWN_COMMAND = 0x0081,
    PROTOCOL_BINARY_RESPONSE_ENOMEM = 0x0082,
    PROTOCOL_BINARY_RESPONSE_NOT_SUPPORTED = 0x0083,
    PROTOCOL_BINARY_RESPONSE_EINTERNAL = 0x0084,
    PROTOCOL_BINARY_RESPONSE_EBUSY = 0x0085,
    PROTOCOL_BINARY_RESPONSE_ETMPFAIL = 0x0086,
};

// Key states of an observe answer.
enum ObserveState : uint8_t {
    OBSERVE_FOUND_NOT_PERSISTED = 0x00,
    OBSERVE_FOUND_PERSISTED = 0x01,
    OBSERVE_NOT_FOUND = 0x80,
    OBSERVE_LOGICALLY_DELETED = 0x81,
};

// The 24 header bytes as they lie on the wire.
struct RawHeader {
    uint8_t magic;
    uint8_t opcode;
    uint8_t keylen[2];
    uint8_t extlen;
    uint8_t datatype;
    uint8_t vbucket[2];  // the status in a response
    uint8_t bodylen[4];
    uint8_t opaque[4];
    uint8_t cas[8];
};
static_assert(sizeof(RawHeader) == kHeaderSize);
static_assert(offsetof(RawHeader, opcode) == 1);
static_assert(offsetof(RawHeader, keylen) == 2);
static_assert(offsetof(RawHeader, extlen) == 4);
static_assert(offsetof(RawHeader, datatype) == 5);
static_assert(offsetof(RawHeader, vbucket) == 6);
static_assert(offsetof(RawHeader, bodylen) == 8);
static_assert(offsetof(RawHeader, opaque) == 12);
static_assert(offsetof(RawHeader, cas) == 16);

inline uint16_t load16(const uint8_t *p) {
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
inline uint32_t load32(const uint8_t *p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
inline uint64_t load64(const uint8_t *p) {
    return (uint64_t{load32(p)} << 32) | load32(p + 4);
}
void append16(std::string &out, uint16_t v);
void append32(std::string &out, uint32_t v);
void append64(std::string &out, uint64_t v);

// A request decoded once into host order. The opaque stays as the four bytes
// that were sent, because a response must echo them unchanged; the CAS is the
// big-endian number this server hands out. Views point into the input buffer
// and live until the framed bytes are consumed.
struct Request {
    uint8_t opcode = 0;
    uint8_t datatype = 0;
    uint16_t vbucket = 0;
    uint8_t opaque[4] = {};
    uint64_t cas = 0;
    std::string_view extras;
    std::string_view key;
    std::string_view value;
    size_t size = 0;  // header and body, the bytes to consume
};

enum class FrameResult {
    kNeedMore,    // no whole packet yet; nothing consumed
    kPacket,      // `request` describes one whole packet of `request.size` bytes
    kBadMagic,    // not a request packet: the stream cannot be resynchronised
    kTooLarge,    // the body length exceeds the limit: the body is never read
    kBadLengths,  // key and extras do not fit in the body: the packet is skippable
};

// Looks at the front of `data`. A packet is reported whole or not at all.
// `request.size` is set for kPacket and kBadLengths (so the caller can skip
// it); for kTooLarge the opcode and opaque are filled so an error answer can
// still name the request.
FrameResult frame_request(const uint8_t *data, size_t size, size_t max_body, Request &request);

// Appends one response packet.
void append_response(std::string &out, const Request &request, uint16_t status,
                     std::string_view extras, std::string_view key, std::string_view value,
                     uint64_t cas);

const char *opcode_name(uint8_t opcode);

}  // namespace devcluster::wire
