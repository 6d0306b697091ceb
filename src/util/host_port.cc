/*
 * Splits "host[:port]" texts by scanning for the closing bracket or first colon, without
 * allocating or checking the port's digits.
 */
#include "util/host_port.h"

#include <cstring>

namespace tvk {

std::size_t host_length(const char *text, std::size_t len) noexcept {
    if (len > 0 && text[0] == '[') {
        const void *close = std::memchr(text, ']', len);
        return close == nullptr
                   ? len
                   : static_cast<std::size_t>(static_cast<const char *>(close) - text) + 1;
    }
    const void *colon = std::memchr(text, ':', len);
    return colon == nullptr ? len
                            : static_cast<std::size_t>(static_cast<const char *>(colon) - text);
}

bool host_port_well_formed(const char *text, std::size_t len) noexcept {
    // Tested separately because host_length returns `len` here, which the last line would accept.
    if (len > 0 && text[0] == '[' && std::memchr(text, ']', len) == nullptr) {
        return false;
    }
    const std::size_t host = host_length(text, len);
    return host == len || text[host] == ':';
}

const char *host_address(const char *host, char *buffer, std::size_t size) noexcept {
    const std::size_t len = std::strlen(host);
    // The `>=` leaves room for the NUL: "[::1]" copies 3 characters and needs a `size` of at least
    // 4.
    if (len < 2 || host[0] != '[' || host[len - 1] != ']' || len - 2 >= size) {
        return host;
    }
    std::memcpy(buffer, host + 1, len - 2);
    buffer[len - 2] = '\0';
    return buffer;
}

}  // namespace tvk
