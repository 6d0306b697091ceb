// The two hashes of key mapping, against published vectors and a reference
// implementation's digests for inputs around the 64-byte block boundaries.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "vbucket/crc32.h"
#include "vbucket/ketama.h"
#include "vbucket/md5.h"

namespace {

std::string hex(const std::uint8_t *bytes, std::size_t len) {
    std::string out;
    char pair[3];
    for (std::size_t i = 0; i < len; ++i) {
        std::snprintf(pair, sizeof pair, "%02x", bytes[i]);
        out += pair;
    }
    return out;
}

std::string md5_hex(const std::string &text) {
    std::uint8_t digest[16];
    tvk::md5(text.data(), text.size(), digest);
    return hex(digest, sizeof digest);
}

// Bytes (7i + 3) mod 256, the pattern the reference digests were taken of.
std::string pattern(std::size_t len) {
    std::string out;
    for (std::size_t i = 0; i < len; ++i) {
        out += static_cast<char>((i * 7 + 3) & 0xff);
    }
    return out;
}

TEST(Md5, Rfc1321TestSuite) {
    struct Case {
        const char *input;
        const char *digest;
    };
    const Case cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"1234567890123456789012345678901234567890123456789012345678901234567890123456789"
         "0",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(md5_hex(c.input), c.digest) << '"' << c.input << '"';
    }
}

TEST(Md5, PaddingAroundBlockBoundaries) {
    // 55 bytes still fit the length in the last block, 56 need another one.
    struct Case {
        std::size_t len;
        const char *digest;
    };
    const Case cases[] = {
        {55, "52c0e574e1198de5fe3f8f11440dcb1b"},  {56, "46c9907fc908ee68b1e7b8e71286a518"},
        {63, "a62f6d59e837867693f042f5b8f5a236"},  {64, "7160b8fb5e9e4023d549c3971fbaeead"},
        {65, "70bd662e7aefbda85a0f7244167b7897"},  {119, "e84905d4214f4d1ca56c2cdcc152b143"},
        {120, "e3eb5a6c8669ea01a8c185b8abc8a5dc"}, {250, "3dd1256a517c2d8e884d3b336b916fcf"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(md5_hex(pattern(c.len)), c.digest) << c.len << " bytes";
    }
}

TEST(Crc32, StandardValues) {
    struct Case {
        std::string input;
        std::uint32_t crc;
    };
    std::string all_bytes;
    for (int round = 0; round < 4; ++round) {
        for (int b = 0; b < 256; ++b) {
            all_bytes += static_cast<char>(b);
        }
    }
    const std::vector<Case> cases = {
        {"", 0},
        {"abc", 0x352441C2u},
        {"123456789", 0xCBF43926u},  // the check value of CRC-32
        {pattern(55), 0x30c94412u},
        {pattern(250), 0xe62d6660u},
        {all_bytes, 0xb70b4c26u},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(tvk::crc32(c.input.data(), c.input.size()), c.crc) << c.input.size() << " bytes";
    }
}

TEST(KetamaHash, FirstFourDigestBytesLittleEndian) {
    // The digest of abc begins 90 01 50 98.
    EXPECT_EQ(tvk::ketama_hash("abc", 3), 0x98500190u);
    // The empty key hashes too: d41d8cd9 read from the low byte up.
    EXPECT_EQ(tvk::ketama_hash("", 0), 0xd98c1dd4u);
}

}  // namespace
