#include "proto/observe_body.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace {

struct Entry {
    std::uint16_t vbucket;
    std::string key;
    std::string rest;  // the answer's status and CAS; empty in a request
};

std::string encode(const std::vector<Entry> &entries) {
    std::string body;
    for (const Entry &e : entries) {
        body += static_cast<char>(e.vbucket >> 8);
        body += static_cast<char>(e.vbucket & 0xff);
        body += static_cast<char>(e.key.size() >> 8);
        body += static_cast<char>(e.key.size() & 0xff);
        body += e.key;
        body += e.rest;
    }
    return body;
}

std::vector<Entry> walk(const std::string &body, std::size_t size, std::size_t trailer) {
    std::vector<Entry> seen;
    tvk_observe_walk(body.data(), size, trailer, [&](const tvk_observe_entry_t &e) {
        seen.push_back({e.vbucket, std::string(e.key, e.nkey), std::string(e.rest, trailer)});
    });
    return seen;
}

// Every cut of a request body and of an answer body yields exactly the
// entries that lie whole before the cut, in order, with big-endian fields
// (a vbucket above 255, a key longer than 255 bytes, an empty key).
TEST(ObserveBody, EveryCutYieldsTheWholeEntriesBeforeIt) {
    const std::string status_cas =
        std::string("\x01", 1) + std::string("\x00\x11\x22\x33\x44\x55\x66\x77", 8);
    struct Case {
        const char *name;
        std::size_t trailer;
        std::vector<Entry> entries;
    };
    const Case cases[] = {
        {"request", 0, {{0x0102, "first", ""}, {7, std::string(300, 'k'), ""}, {0xfffe, "", ""}}},
        {"answer",
         TVK_OBSERVE_ANSWER_TRAILER,
         {{0x0102, "first", status_cas},
          {7, std::string(300, 'k'), status_cas},
          {3, "", status_cas}}},
    };
    for (const Case &c : cases) {
        const std::string body = encode(c.entries);
        std::vector<std::size_t> ends;
        std::size_t end = 0;
        for (const Entry &e : c.entries) {
            end += TVK_OBSERVE_ENTRY_HEADER + e.key.size() + e.rest.size();
            ends.push_back(end);
        }
        for (std::size_t cut = 0; cut <= body.size(); ++cut) {
            const std::vector<Entry> seen = walk(body, cut, c.trailer);
            std::size_t whole = 0;
            while (whole < ends.size() && ends[whole] <= cut) {
                ++whole;
            }
            ASSERT_EQ(seen.size(), whole) << c.name << " cut at " << cut;
            for (std::size_t i = 0; i < whole; ++i) {
                EXPECT_EQ(seen[i].vbucket, c.entries[i].vbucket) << c.name << " entry " << i;
                EXPECT_EQ(seen[i].key, c.entries[i].key) << c.name << " entry " << i;
                EXPECT_EQ(seen[i].rest, c.entries[i].rest) << c.name << " entry " << i;
            }
        }
    }
}

// An entry whose key length reaches past the body stops the walk there, even
// when later bytes would parse as entries.
TEST(ObserveBody, AnOverlongKeyLengthEndsTheWalk) {
    std::string body = encode({{1, "ok", ""}});
    body += std::string("\x00\x02\x7f\xff", 4);  // claims a 32767-byte key
    body += encode({{3, "never", ""}});
    const std::vector<Entry> seen = walk(body, body.size(), 0);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].key, "ok");
}

}  // namespace
