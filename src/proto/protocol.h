// The memcached binary protocol as the data nodes speak it: the two 24-byte
// header layouts, the opcodes and statuses the library sends and understands,
// and the 64-bit byte-order reversal.
//
// Every multi-byte field travels big-endian except two: the opaque, which the
// library writes and compares in host order (a node only echoes it), and the
// CAS, whose eight bytes are copied unchanged in both directions so that a CAS
// received in a response can be handed back in a later request as it is.
#pragma once

#include <cstddef>
#include <cstdint>

enum protocol_binary_magic : std::uint8_t {
    PROTOCOL_BINARY_REQ = 0x80,
    PROTOCOL_BINARY_RES = 0x81,
};

enum protocol_binary_command : std::uint8_t {
    PROTOCOL_BINARY_CMD_GET = 0x00,
    PROTOCOL_BINARY_CMD_SET = 0x01,
    PROTOCOL_BINARY_CMD_ADD = 0x02,
    PROTOCOL_BINARY_CMD_REPLACE = 0x03,
    PROTOCOL_BINARY_CMD_DELETE = 0x04,
    PROTOCOL_BINARY_CMD_INCREMENT = 0x05,
    PROTOCOL_BINARY_CMD_DECREMENT = 0x06,
    PROTOCOL_BINARY_CMD_FLUSH = 0x08,
    PROTOCOL_BINARY_CMD_GETQ = 0x09,
    PROTOCOL_BINARY_CMD_NOOP = 0x0a,
    PROTOCOL_BINARY_CMD_VERSION = 0x0b,
    PROTOCOL_BINARY_CMD_APPEND = 0x0e,
    PROTOCOL_BINARY_CMD_PREPEND = 0x0f,
    PROTOCOL_BINARY_CMD_STAT = 0x10,
    PROTOCOL_BINARY_CMD_SETQ = 0x11,
    PROTOCOL_BINARY_CMD_ADDQ = 0x12,
    PROTOCOL_BINARY_CMD_REPLACEQ = 0x13,
    PROTOCOL_BINARY_CMD_APPENDQ = 0x19,
    PROTOCOL_BINARY_CMD_PREPENDQ = 0x1a,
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

enum protocol_binary_response_status : std::uint16_t {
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

enum protocol_binary_datatypes : std::uint8_t {
    PROTOCOL_BINARY_RAW_BYTES = 0x00,
};

// Size of either header; the body (extras, key, value) follows it.
constexpr std::size_t PROTOCOL_BINARY_HEADER_SIZE = 24;

// A request header as it lies on the wire. Packets sit at arbitrary offsets
// of the ring buffers, so headers are copied into one of these (through
// `bytes`) before a field is read; a pointer into a buffer is never cast to it.
union protocol_binary_request_header {
    struct {
        std::uint8_t magic;     // PROTOCOL_BINARY_REQ
        std::uint8_t opcode;    // a protocol_binary_command
        std::uint16_t keylen;   // big-endian
        std::uint8_t extlen;    // extras length
        std::uint8_t datatype;  // always PROTOCOL_BINARY_RAW_BYTES in requests
        std::uint16_t vbucket;  // big-endian; 0 for commands without a key and for ketama
        std::uint32_t bodylen;  // big-endian: extras + key + value
        std::uint32_t opaque;   // host order, echoed by the node
        std::uint64_t cas;      // copied as it lies in memory
    } request;
    std::uint8_t bytes[PROTOCOL_BINARY_HEADER_SIZE];
};

// A response header as it lies on the wire; the same copying rule applies.
union protocol_binary_response_header {
    struct {
        std::uint8_t magic;     // PROTOCOL_BINARY_RES
        std::uint8_t opcode;    // opcode of the request answered
        std::uint16_t keylen;   // big-endian
        std::uint8_t extlen;    // extras length
        std::uint8_t datatype;  // handed to the application in get responses
        std::uint16_t status;   // big-endian protocol_binary_response_status
        std::uint32_t bodylen;  // big-endian
        std::uint32_t opaque;   // the request's four opaque bytes, unchanged
        std::uint64_t cas;      // the item's CAS as the node sent it
    } response;
    std::uint8_t bytes[PROTOCOL_BINARY_HEADER_SIZE];
};

static_assert(sizeof(protocol_binary_request_header) == PROTOCOL_BINARY_HEADER_SIZE);
static_assert(sizeof(protocol_binary_response_header) == PROTOCOL_BINARY_HEADER_SIZE);
static_assert(offsetof(protocol_binary_request_header, request.magic) == 0);
static_assert(offsetof(protocol_binary_request_header, request.opcode) == 1);
static_assert(offsetof(protocol_binary_request_header, request.keylen) == 2);
static_assert(offsetof(protocol_binary_request_header, request.extlen) == 4);
static_assert(offsetof(protocol_binary_request_header, request.datatype) == 5);
static_assert(offsetof(protocol_binary_request_header, request.vbucket) == 6);
static_assert(offsetof(protocol_binary_request_header, request.bodylen) == 8);
static_assert(offsetof(protocol_binary_request_header, request.opaque) == 12);
static_assert(offsetof(protocol_binary_request_header, request.cas) == 16);
static_assert(offsetof(protocol_binary_response_header, response.magic) == 0);
static_assert(offsetof(protocol_binary_response_header, response.opcode) == 1);
static_assert(offsetof(protocol_binary_response_header, response.keylen) == 2);
static_assert(offsetof(protocol_binary_response_header, response.extlen) == 4);
static_assert(offsetof(protocol_binary_response_header, response.datatype) == 5);
static_assert(offsetof(protocol_binary_response_header, response.status) == 6);
static_assert(offsetof(protocol_binary_response_header, response.bodylen) == 8);
static_assert(offsetof(protocol_binary_response_header, response.opaque) == 12);
static_assert(offsetof(protocol_binary_response_header, response.cas) == 16);

// Reverses the eight bytes of `value`: host to network order and back on a
// little-endian host, which is what the protocol's 64-bit fields need here.
constexpr std::uint64_t tvk_htonll(std::uint64_t value) {
    std::uint64_t result = 0;
    for (int i = 0; i < 8; ++i) {
        result = (result << 8) | (value & 0xff);
        value >>= 8;
    }
    return result;
}

constexpr std::uint64_t tvk_ntohll(std::uint64_t value) {
    return tvk_htonll(value);
}
