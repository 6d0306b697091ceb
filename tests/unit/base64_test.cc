/*
 * Checks base64_encode against known encodings, then at the exact edge of the destination size it
 * accepts, and last with inputs near the limit of a 256-byte buffer.
 */
#include "util/base64.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

TEST(Base64, EncodesTheStandardVectors) {
    struct Case {
        const char *source;
        const char *encoded;
    };
    // The last three cases use bytes above 0x7f, which are negative where char is signed, and
    // cover the characters '/' and '+'.
    const Case cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {"Administrator:password", "QWCamQ5nr4CeUNSxbyvhATZby23lHX=="},
        {"\xff\xfe\xfd", "//79"},
        {"\xfb\xef", "++8="},
        {"\x80", "gA=="},
    };
    for (const Case &c : cases) {
        char out[64];
        ASSERT_EQ(base64_encode(c.source, out, sizeof out), 0) << c.source;
        EXPECT_STREQ(out, c.encoded) << c.source;
    }
}

// The destination must hold 4 * (n / 3) + 4 bytes, one more when n is not a
// multiple of 3; one byte less is refused and the destination left as it was.
TEST(Base64, DestinationSizeRule) {
    struct Case {
        const char *source;
        std::size_t needed;
    };
    // For "abcd", 4 * (4 / 3) + 4 is 8, and the remainder adds one: 9, which is 8 characters and
    // the terminator.
    const Case cases[] = {{"", 4}, {"a", 5}, {"ab", 5}, {"abc", 8}, {"abcd", 9}, {"abcdef", 12}};
    for (const Case &c : cases) {
        char out[32];
        std::memset(out, '#', sizeof out);
        EXPECT_EQ(base64_encode(c.source, out, c.needed - 1), -1) << c.source;
        // The fill shows that a refused call wrote nothing, not even a partial result.
        for (char byte : out) {
            ASSERT_EQ(byte, '#') << c.source;
        }
        EXPECT_EQ(base64_encode(c.source, out, c.needed), 0) << c.source;
        EXPECT_LT(std::strlen(out), c.needed);
    }
}

TEST(Base64, LongCredentialIntoTheCallersBuffer) {
    const std::string user(90, 'u');
    const std::string password(89, 'p');
    const std::string joined = user + ":" + password;  // 180 bytes: 240 characters
    char out[256];
    // 180 bytes need 4 * 60 + 4 = 244, which fits in 256.
    ASSERT_EQ(base64_encode(joined.c_str(), out, sizeof out), 0);
    EXPECT_EQ(std::strlen(out), 240u);
    const std::string too_long(190, 'x');  // needs 256 + 1 bytes
    EXPECT_EQ(base64_encode(too_long.c_str(), out, sizeof out), -1);
}

}  // namespace
