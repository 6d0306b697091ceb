// The header of a packet of the data-node protocol as the library reads it,
// and a whole packet lying in one block. Bytes alone: no buffer, no record.
#pragma once

#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "proto/protocol.h"

// A packet header decoded once: multi-byte fields in host order, except the
// opaque and the CAS, which stay exactly as they travelled.
struct tvk_header_t {
    std::uint8_t magic;
    std::uint8_t opcode;
    std::uint16_t keylen;
    std::uint8_t extlen;
    std::uint8_t datatype;
    union {
        std::uint16_t vbucket;  // requests
        std::uint16_t status;   // responses
    };
    std::uint32_t bodylen;
    std::uint32_t opaque;
    std::uint64_t cas;

    // 24 header bytes plus the body.
    std::size_t size() const { return PROTOCOL_BINARY_HEADER_SIZE + std::size_t{bodylen}; }
    // Whether extras and key fit inside the body, which every packet the
    // library accepts or builds must satisfy.
    bool lengths_valid() const { return std::size_t{extlen} + keylen <= bodylen; }
};

// Decodes the 24 bytes at `bytes` (no alignment needed).
// Inline: the read path decodes a header or two for every response.
inline tvk_header_t tvk_decode_header(const void *bytes) {
    protocol_binary_response_header raw;
    std::memcpy(raw.bytes, bytes, sizeof(raw.bytes));
    tvk_header_t header;
    header.magic = raw.response.magic;
    header.opcode = raw.response.opcode;
    header.keylen = ntohs(raw.response.keylen);
    header.extlen = raw.response.extlen;
    header.datatype = raw.response.datatype;
    header.status = ntohs(raw.response.status);
    header.bodylen = ntohl(raw.response.bodylen);
    header.opaque = raw.response.opaque;
    header.cas = raw.response.cas;
    return header;
}

// Encodes `header` into the 24 bytes at `bytes` (no alignment needed), the
// inverse of tvk_decode_header: the opaque and the CAS travel as stored.
inline void tvk_encode_header(const tvk_header_t &header, void *bytes) {
    protocol_binary_request_header raw;
    raw.request.magic = header.magic;
    raw.request.opcode = header.opcode;
    raw.request.keylen = htons(header.keylen);
    raw.request.extlen = header.extlen;
    raw.request.datatype = header.datatype;
    raw.request.vbucket = htons(header.vbucket);
    raw.request.bodylen = htonl(header.bodylen);
    raw.request.opaque = header.opaque;
    raw.request.cas = header.cas;
    std::memcpy(bytes, raw.bytes, sizeof(raw.bytes));
}

// A whole packet lying in one contiguous block, with its decoded header. The
// framer only hands out packets whose lengths are valid, so the accessors
// never point past the block.
struct tvk_packet_t {
    tvk_header_t header;
    const char *bytes;  // header.size() bytes, the header first

    const char *extras() const { return bytes + PROTOCOL_BINARY_HEADER_SIZE; }
    const char *key() const { return extras() + header.extlen; }
    const char *value() const { return key() + header.keylen; }
    std::size_t nvalue() const {
        return std::size_t{header.bodylen} - header.extlen - header.keylen;
    }
};
