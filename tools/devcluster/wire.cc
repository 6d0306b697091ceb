/*
 * Converts between raw bytes and the packets of the memcached binary protocol, whose integers are
 * big-endian. frame_request takes one request off the front of a buffer without copying its body,
 * and append_response writes the matching answer, echoing the request's opcode and opaque. The
 * append helpers build on each other, from 16 bits up to 64, and add to the end of the string, so
 * several responses can gather in one buffer.
 */
#include "wire.h"

#include <cstring>

namespace devcluster::wire {

// High byte first whatever the host's byte order: 0x1234 becomes 12 34.
void append16(std::string &out, uint16_t v) {
    out.push_back(static_cast<char>(v >> 8));
    out.push_back(static_cast<char>(v));
}

void append32(std::string &out, uint32_t v) {
    append16(out, static_cast<uint16_t>(v >> 16));
    append16(out, static_cast<uint16_t>(v));
}

void append64(std::string &out, uint64_t v) {
    append32(out, static_cast<uint32_t>(v >> 32));
    append32(out, static_cast<uint32_t>(v));
}

// The extras, key and value of the result point into `data`, so the buffer must stay unchanged
// while the request is in use. On kNeedMore the caller can try again from the same start once more
// bytes have arrived.
FrameResult frame_request(const uint8_t *data, size_t size, size_t max_body, Request &request) {
    if (size < kHeaderSize) {
        return FrameResult::kNeedMore;
    }
    RawHeader header;
    // Copying the header avoids any demand on the alignment of `data`.
    std::memcpy(&header, data, kHeaderSize);
    if (header.magic != PROTOCOL_BINARY_REQ) {
        return FrameResult::kBadMagic;
    }
    request = Request{};
    request.opcode = header.opcode;
    request.datatype = header.datatype;
    request.vbucket = load16(header.vbucket);
    std::memcpy(request.opaque, header.opaque, sizeof request.opaque);
    request.cas = load64(header.cas);
    const uint32_t bodylen = load32(header.bodylen);
    // Checked before waiting for the body, so an oversized request is refused from its header
    // alone. The opcode and opaque are already filled in by then.
    if (bodylen > max_body) {
        return FrameResult::kTooLarge;
    }
    if (size < kHeaderSize + bodylen) {
        return FrameResult::kNeedMore;
    }
    // Set before the lengths are checked, so the packet's end is known even for kBadLengths.
    request.size = kHeaderSize + bodylen;
    const uint16_t keylen = load16(header.keylen);
    // Keeps the value's length below from wrapping around. Extras of 8 and a key of 5 in a body of
    // 10 are refused; in a body of 20 they leave a value of 7.
    if (size_t{header.extlen} + keylen > bodylen) {
        return FrameResult::kBadLengths;
    }
    const char *body = reinterpret_cast<const char *>(data) + kHeaderSize;
    request.extras = std::string_view(body, header.extlen);
    request.key = std::string_view(body + header.extlen, keylen);
    request.value =
        std::string_view(body + header.extlen + keylen, bodylen - header.extlen - keylen);
    return FrameResult::kPacket;
}

// The header holds the key length in 16 bits and the extras length in 8, and the casts cut off
// anything more, so callers must stay within 65535 and 255 bytes.
void append_response(std::string &out, const Request &request, uint16_t status,
                     std::string_view extras, std::string_view key, std::string_view value,
                     uint64_t cas) {
    out.push_back(static_cast<char>(PROTOCOL_BINARY_RES));
    out.push_back(static_cast<char>(request.opcode));
    append16(out, static_cast<uint16_t>(key.size()));
    out.push_back(static_cast<char>(extras.size()));
    out.push_back(0);  // datatype: values are raw bytes
    append16(out, status);
    // The body length covers extras, key and value together, and they must follow in that order
    // for the reader to split them.
    append32(out, static_cast<uint32_t>(extras.size() + key.size() + value.size()));
    out.append(reinterpret_cast<const char *>(request.opaque), sizeof request.opaque);
    append64(out, cas);
    out.append(extras);
    out.append(key);
    out.append(value);
}

// Returns string literals, which the caller must not free; an opcode without a case gives
// "unknown", never null.
const char *opcode_name(uint8_t opcode) {
    switch (opcode) {
        case PROTOCOL_BINARY_CMD_GET:
            return "get";
        case PROTOCOL_BINARY_CMD_SET:
            return "set";
        case PROTOCOL_BINARY_CMD_ADD:
            return "add";
        case PROTOCOL_BINARY_CMD_REPLACE:
            return "replace";
        case PROTOCOL_BINARY_CMD_DELETE:
            return "delete";
        case PROTOCOL_BINARY_CMD_INCREMENT:
            return "increment";
        case PROTOCOL_BINARY_CMD_DECREMENT:
            return "decrement";
        case PROTOCOL_BINARY_CMD_QUIT:
            return "quit";
        case PROTOCOL_BINARY_CMD_FLUSH:
            return "flush";
        case PROTOCOL_BINARY_CMD_GETQ:
            return "getq";
        case PROTOCOL_BINARY_CMD_NOOP:
            return "noop";
        case PROTOCOL_BINARY_CMD_VERSION:
            return "version";
        case PROTOCOL_BINARY_CMD_APPEND:
            return "append";
        case PROTOCOL_BINARY_CMD_PREPEND:
            return "prepend";
        case PROTOCOL_BINARY_CMD_STAT:
            return "stat";
        case PROTOCOL_BINARY_CMD_VERBOSITY:
            return "verbosity";
        case PROTOCOL_BINARY_CMD_TOUCH:
            return "touch";
        case PROTOCOL_BINARY_CMD_GAT:
            return "gat";
        case PROTOCOL_BINARY_CMD_GATQ:
            return "gatq";
        case PROTOCOL_BINARY_CMD_SASL_LIST_MECHS:
            return "sasl_list_mechs";
        case PROTOCOL_BINARY_CMD_SASL_AUTH:
            return "sasl_auth";
        case PROTOCOL_BINARY_CMD_SASL_STEP:
            return "sasl_step";
        case PROTOCOL_BINARY_CMD_GET_REPLICA:
            return "get_replica";
        case PROTOCOL_BINARY_CMD_OBSERVE:
            return "observe";
        case PROTOCOL_BINARY_CMD_GET_LOCKED:
            return "get_locked";
        case PROTOCOL_BINARY_CMD_UNLOCK_KEY:
            return "unlock_key";
        default:
            return "unknown";
    }
}

}  // namespace devcluster::wire
