/*
 * Turns the configured host text into an array of separately allocated strings and copies one
 * entry at a time into the instance's fixed `host` and `port` buffers. The instance holds two
 * arrays: `bootstrap_list` owns its strings, while `server_list` is either that same array or a
 * separate one whose strings belong elsewhere. `owns_server_list_strings` is true exactly when
 * `server_list` has been set to the bootstrap array, and it decides what may be freed.
 */
#include "config/host_list.h"

#include <cstring>

#include "core/instance.h"
#include "util/alloc.h"
#include "util/host_port.h"

namespace {

// A piece fits its work area exactly when its host name and port fit theirs.
static_assert(tvk::kHostPieceMax == tvk::kHostNameMax + 1 + tvk::kHostPortMax);

// Whether one piece of the list is a host and port that fit every work area
// they will pass through.
bool piece_fits(const char *piece, std::size_t len) noexcept {
    if (!tvk::host_port_well_formed(piece, len)) {
        return false;
    }
    const std::size_t name_len = tvk::host_length(piece, len);
    // Without a port the two lengths are equal, and testing that first keeps the unsigned
    // subtraction from wrapping. For "db1:8091" the port takes 8 - 3 - 1 = 4 characters, the 1
    // being the colon.
    return name_len <= tvk::kHostNameMax &&
           (name_len == len || len - name_len - 1 <= tvk::kHostPortMax);
}

void release_entries(char **list, std::size_t count) noexcept {
    for (std::size_t i = 0; i < count; ++i) {
        tvk::mem_free(list[i]);
    }
    tvk::mem_free(list);
}

}  // namespace

tvk_error_t tvk_parse_host_list(tvk_t instance, const char *hosts) noexcept {
    std::size_t separators = 0;
    for (const char *p = hosts; *p != '\0'; ++p) {
        separators += *p == ';' ? 1 : 0;
    }
    // Every piece is checked before anything is allocated, so a bad list costs
    // nothing to refuse.
    for (const char *piece = hosts;;) {
        const char *end = std::strchr(piece, ';');
        const std::size_t len = end == nullptr ? std::strlen(piece) : end - piece;
        if (!piece_fits(piece, len)) {
            return TVK_INVALID_ARGUMENTS;
        }
        if (end == nullptr) {
            break;
        }
        piece = end + 1;
    }

    const std::size_t entries = separators + 1;
    // The extra zeroed slot is the terminator that tvk_release_server_list stops at: "a;b;" has
    // two separators, so three entries and four slots.
    auto **list = static_cast<char **>(tvk::mem_calloc(entries + 1, sizeof(char *)));
    if (list == nullptr) {
        return TVK_CLIENT_OUT_OF_MEMORY;
    }
    const char *piece = hosts;
    for (std::size_t i = 0; i < entries; ++i) {
        const char *end = std::strchr(piece, ';');
        const std::size_t len = end == nullptr ? std::strlen(piece) : end - piece;
        list[i] = tvk::mem_strndup(piece, len);
        if (list[i] == nullptr) {
            // Entry `i` is the one that failed, so only those before it are released.
            release_entries(list, i);
            return TVK_CLIENT_OUT_OF_MEMORY;
        }
        piece = end == nullptr ? piece + len : end + 1;
    }

    // The old lists go only once the new one is complete. `bootstrap_list` must be set before the
    // null call below, which takes `server_list` from it.
    tvk_release_server_list(instance);
    instance->bootstrap_list = list;
    tvk_set_server_list(instance, nullptr);
    instance->server_list_pos = 0;
    tvk_set_current_host(instance, list[0]);
    return TVK_SUCCESS;
}

void tvk_set_current_host(tvk_t instance, const char *entry) noexcept {
    const std::size_t entry_len = std::strlen(entry);
    const std::size_t host_len = tvk::host_length(entry, entry_len);
    // Lists given to tvk_set_server_list are not checked by piece_fits, so the copy is bounded
    // here as well.
    const std::size_t len = host_len < tvk::kHostNameMax ? host_len : tvk::kHostNameMax;
    std::memcpy(instance->host, entry, len);
    instance->host[len] = '\0';
    if (host_len == entry_len || entry[host_len] != ':') {
        std::strcpy(instance->port, tvk::kDefaultConfigPort);
        return;
    }
    const char *port = entry + host_len + 1;
    const std::size_t port_len = strnlen(port, tvk::kHostPortMax);
    std::memcpy(instance->port, port, port_len);
    instance->port[port_len] = '\0';
}

void tvk_set_server_list(tvk_t instance, char **list) noexcept {
    // The bootstrap array must survive a switch to another list, because a later null `list`
    // returns to it.
    if (!instance->owns_server_list_strings) {
        tvk::mem_free(instance->server_list);
    }
    instance->owns_server_list_strings = list == nullptr;
    instance->server_list = list == nullptr ? instance->bootstrap_list : list;
}

void tvk_release_server_list(tvk_t instance) noexcept {
    // A shared array is left to the block below, or it would be freed twice.
    if (!instance->owns_server_list_strings) {
        tvk::mem_free(instance->server_list);
    }
    if (instance->bootstrap_list != nullptr) {
        for (char **entry = instance->bootstrap_list; *entry != nullptr; ++entry) {
            tvk::mem_free(*entry);
        }
        tvk::mem_free(instance->bootstrap_list);
    }
    instance->server_list = nullptr;
    instance->bootstrap_list = nullptr;
    instance->owns_server_list_strings = false;
}
