/*
 * Encodes a C string as padded Base64 in one pass: the size check comes before any write, then
 * whole groups of three bytes, then a tail of one or two.
 */
#include "util/base64.h"

#include <cstring>

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

int base64_encode(const char *src, char *dest, std::size_t dest_size) {
    const std::size_t n = std::strlen(src);
    // 4 characters per started group of 3 and the NUL always fit in this.
    const std::size_t needed = 4 * (n / 3) + 4 + (n % 3 != 0 ? 1 : 0);
    if (dest_size < needed) {
        return -1;
    }
    // Read as unsigned, since a negative char would shift into an index outside the alphabet.
    const auto *in = reinterpret_cast<const unsigned char *>(src);
    char *out = dest;
    std::size_t ii = 0;
    // "Man" (77, 97, 110) gives indexes 19, 22, 5, 46, which is "TWFu".
    for (; ii + 3 <= n; ii += 3) {
        const unsigned a = in[ii], b = in[ii + 1], c = in[ii + 2];
        *out++ = kAlphabet[a >> 2];
        *out++ = kAlphabet[((a << 4) & 0x3f) | (b >> 4)];
        *out++ = kAlphabet[((b << 2) & 0x3f) | (c >> 6)];
        *out++ = kAlphabet[c & 0x3f];
    }
    // A lone "M" gives 19 and 16, which is "TQ==".
    if (n - ii == 1) {
        const unsigned a = in[ii];
        *out++ = kAlphabet[a >> 2];
        *out++ = kAlphabet[(a << 4) & 0x3f];
        *out++ = '=';
        *out++ = '=';
    } else if (n - ii == 2) {
        const unsigned a = in[ii], b = in[ii + 1];
        *out++ = kAlphabet[a >> 2];
        *out++ = kAlphabet[((a << 4) & 0x3f) | (b >> 4)];
        *out++ = kAlphabet[(b << 2) & 0x3f];
        *out++ = '=';
    }
    *out = '\0';
    return 0;
}
