/*
 * Computes the MD5 digest of a buffer in one call. Full 64-byte blocks are folded into a four-word
 * state straight from the input, then the remainder is padded in a local buffer and folded in the
 * same way. The state lives on the caller's stack and the tables are constant, so concurrent calls
 * do not affect each other. Words are read and written byte by byte, which gives the same digest
 * on any host byte order.
 */
#include "vbucket/md5.h"

#include <cstring>

namespace tvk {
namespace {

// Per-round shift amounts and the sine-derived constants of RFC 1321.
constexpr std::uint32_t kShift[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                                      5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                                      4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                                      6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

// Indexed by the step number 0 to 63, like kShift, so both tables must stay in step order.
constexpr std::uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

constexpr std::uint32_t rotl(std::uint32_t x, std::uint32_t n) {
    // n must be 1 to 31, since a shift by 32 is undefined; kShift holds 4 to 23.
    return (x << n) | (x >> (32 - n));
}

std::uint32_t load_le32(const unsigned char *p) {
    // Works at any alignment: the bytes 01 02 03 04 give 0x04030201.
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
           std::uint32_t{p[3]} << 24;
}

void store_le32(std::uint8_t *p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    p[2] = static_cast<std::uint8_t>(v >> 16);
    p[3] = static_cast<std::uint8_t>(v >> 24);
}

// One step of a round: `f` is the round's boolean function of b, c and d.
template <class F>
inline void step(F f, std::uint32_t &a, std::uint32_t &b, std::uint32_t &c, std::uint32_t &d,
                 std::uint32_t word, int i) {
    // Computed before the moves below, which overwrite a, b, c and d.
    const std::uint32_t next = b + rotl(a + f(b, c, d) + kSine[i] + word, kShift[i]);
    a = d;
    d = c;
    c = b;
    b = next;
}

// The four rounds are separate loops, so each has a fixed function and a
// fixed word order, and the compiler can unroll them without branches.
void transform(std::uint32_t state[4], const unsigned char block[64]) {
    std::uint32_t m[16];
    for (int i = 0; i < 16; ++i) {
        m[i] = load_le32(block + 4 * i);
    }
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    // A bitwise choice without a branch: y where x has a 1 bit, z where it has a 0. In f2, z
    // chooses between x and y in the same way.
    const auto f1 = [](std::uint32_t x, std::uint32_t y, std::uint32_t z) {
        return z ^ (x & (y ^ z));
    };
    const auto f2 = [](std::uint32_t x, std::uint32_t y, std::uint32_t z) {
        return y ^ (z & (x ^ y));
    };
    const auto f3 = [](std::uint32_t x, std::uint32_t y, std::uint32_t z) { return x ^ y ^ z; };
    const auto f4 = [](std::uint32_t x, std::uint32_t y, std::uint32_t z) { return y ^ (x | ~z); };
#pragma GCC unroll 16
    for (int i = 0; i < 16; ++i) {
        step(f1, a, b, c, d, m[i], i);
    }
#pragma GCC unroll 16
    for (int i = 16; i < 32; ++i) {
        // Words 1, 6, 11, 0 and so on. The odd factor, here and in the next two rounds, makes a
        // round use each of the 16 words exactly once.
        step(f2, a, b, c, d, m[(5 * i + 1) & 15], i);
    }
#pragma GCC unroll 16
    for (int i = 32; i < 48; ++i) {
        // Starts with words 5, 8, 11: for i = 32, 3 * 32 + 5 = 101, and 101 & 15 = 5.
        step(f3, a, b, c, d, m[(3 * i + 5) & 15], i);
    }
#pragma GCC unroll 16
    for (int i = 48; i < 64; ++i) {
        // Starts with words 0, 7, 14.
        step(f4, a, b, c, d, m[(7 * i) & 15], i);
    }
    // Added to the old state rather than replacing it, which chains each block to those before it.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

}  // namespace

void md5(const void *data, std::size_t len, std::uint8_t digest[16]) noexcept {
    std::uint32_t state[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
    const auto *bytes = static_cast<const unsigned char *>(data);
    std::size_t left = len;
    while (left >= 64) {
        transform(state, bytes);
        bytes += 64;
        left -= 64;
    }

    // The tail, the 0x80 marker and the bit length fill one or two blocks.
    unsigned char tail[128] = {};
    // With no bytes left, `data` may be null, which memcpy must not be given even for zero bytes.
    if (left != 0) {
        std::memcpy(tail, bytes, left);
    }
    tail[left] = 0x80;
    // The marker and the length take 9 bytes: 55 left over just fit one block (55 + 9 = 64), while
    // 56 need a second.
    const std::size_t tail_len = left < 56 ? 64 : 128;
    // Taken from len, as left has already been reduced, and widened first so that the product does
    // not wrap in a 32-bit size_t.
    const std::uint64_t bits = static_cast<std::uint64_t>(len) * 8;
    for (int i = 0; i < 8; ++i) {
        // Low byte first: 100 bytes are 800 bits, 0x320, stored as 20 03 and six zeros.
        tail[tail_len - 8 + i] = static_cast<unsigned char>(bits >> (8 * i));
    }
    transform(state, tail);
    if (tail_len == 128) {
        transform(state, tail + 64);
    }
    for (int i = 0; i < 4; ++i) {
        store_le32(digest + 4 * i, state[i]);
    }
}

}  // namespace tvk
