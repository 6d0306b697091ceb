// The body of an observe, in a request and in its answer: entries of a
// vbucket id (2 bytes) and a key length (2 bytes), both big-endian, then the
// key; in an answer each key is followed by its status (1 byte) and CAS (8).
#pragma once

#include <cstddef>
#include <cstdint>

constexpr std::size_t TVK_OBSERVE_ENTRY_HEADER = 4;
// What follows each key in an answer: status and CAS.
constexpr std::size_t TVK_OBSERVE_ANSWER_TRAILER = 1 + 8;

struct tvk_observe_entry_t {
    std::uint16_t vbucket;
    const char *key;
    std::uint16_t nkey;
    // The `trailer` bytes after the key.
    const char *rest;
};

// Calls `visit` with each entry of the `size` bytes at `body`, an entry being
// followed by `trailer` bytes after its key. An entry that would reach past
// the body ends the walk: a node's garbled answer yields the entries that
// are whole.
template <class Visit>
void tvk_observe_walk(const char *body, std::size_t size, std::size_t trailer, Visit visit) {
    const auto be16 = [](const char *bytes) {
        return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[0]) << 8 |
                                          static_cast<unsigned char>(bytes[1]));
    };
    std::size_t pos = 0;
    while (size - pos >= TVK_OBSERVE_ENTRY_HEADER) {
        const char *entry = body + pos;
        const std::uint16_t nkey = be16(entry + 2);
        if (size - pos - TVK_OBSERVE_ENTRY_HEADER < nkey + trailer) {
            break;
        }
        const char *key = entry + TVK_OBSERVE_ENTRY_HEADER;
        visit(tvk_observe_entry_t{be16(entry), key, nkey, key + nkey});
        pos += TVK_OBSERVE_ENTRY_HEADER + nkey + trailer;
    }
}
