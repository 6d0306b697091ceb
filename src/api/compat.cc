#include "api/compat.h"

#include <cstdio>
#include <cstring>

#include <tarvik/compat.h>
#include <tarvik/instance.h>

#include "config/install_config.h"
#include "util/alloc.h"
#include "util/barrier.h"
#include "util/host_port.h"
#include "util/ringbuffer.h"

namespace {

constexpr std::size_t kServerTextArea = 256;
constexpr const char *kDefaultPort = "11211";

bool append_bytes(ringbuffer_t *text, const char *bytes, std::size_t len) {
    return ringbuffer_ensure_capacity(text, len) != 0 && ringbuffer_write(text, bytes, len) == len;
}

bool append_literal(ringbuffer_t *text, const char *literal) {
    return ringbuffer_strcat(text, literal) == std::strlen(literal);
}

// Writes `value` as the inside of a JSON string into `out` (at most `size`
// bytes with the NUL): a quote or backslash would otherwise end the string
// early or turn into an escape, silently changing a password or letting a
// host name add members of its own. Returns the length, or -1 when it does
// not fit.
int json_escape(const char *value, char *out, std::size_t size) {
    std::size_t at = 0;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(value); *p != 0; ++p) {
        char piece[8];
        std::size_t len = 1;
        if (*p == '"' || *p == '\\') {
            piece[0] = '\\';
            piece[1] = char(*p);
            len = 2;
        } else if (*p < 0x20) {
            std::snprintf(piece, sizeof(piece), "\\u%04x", unsigned(*p));
            len = 6;
        } else {
            piece[0] = char(*p);
        }
        if (at + len >= size) {
            return -1;
        }
        std::memcpy(out + at, piece, len);
        at += len;
    }
    out[at] = '\0';
    return int(at);
}

// Appends `value` as a JSON string body, escaped, growing as needed.
bool append_json_text(ringbuffer_t *text, const char *value) {
    const std::size_t room = std::strlen(value) * 6 + 1;
    char *escaped = static_cast<char *>(tvk::mem_malloc(room));
    if (escaped == nullptr) {
        return false;
    }
    const int len = json_escape(value, escaped, room);
    const bool ok = len >= 0 && append_bytes(text, escaped, std::size_t(len));
    // The value may be the password.
    std::memset(escaped, 0, room);
    tvk::mem_free(escaped);
    return ok;
}

bool is_decimal(const char *text) {
    if (*text == '\0') {
        return false;
    }
    for (; *text != '\0'; ++text) {
        if (*text < '0' || *text > '9') {
            return false;
        }
    }
    return true;
}

// Writes the cluster-map document of the servers into `text`.
tvk_error_t write_document(const tvk_memcached_options_t *options, char *servers,
                           ringbuffer_t *text) {
    if (!append_literal(text, "{\"bucketType\":\"memcached\",\"nodeLocator\":\"ketama\",")) {
        return TVK_CLIENT_OUT_OF_MEMORY;
    }
    if (options->username != nullptr) {
        if (!append_literal(text, "\"authType\":\"sasl\",\"name\":\"") ||
            !append_json_text(text, options->username) || !append_literal(text, "\",")) {
            return TVK_CLIENT_OUT_OF_MEMORY;
        }
        if (options->password != nullptr &&
            (!append_literal(text, "\"saslPassword\":\"") ||
             !append_json_text(text, options->password) || !append_literal(text, "\","))) {
            return TVK_CLIENT_OUT_OF_MEMORY;
        }
    }
    if (!append_literal(text, "\"nodes\": [")) {
        return TVK_CLIENT_OUT_OF_MEMORY;
    }
    char lead = ' ';
    for (char *entry = servers; entry != nullptr;) {
        char *next = std::strchr(entry, ';');
        if (next != nullptr) {
            *next++ = '\0';
        }
        // An empty entry (two separators in a row, or one at the end) names
        // no server.
        if (*entry != '\0') {
            const std::size_t entry_len = std::strlen(entry);
            if (!tvk::host_port_well_formed(entry, entry_len)) {
                return TVK_INTERNAL_ERROR;
            }
            const std::size_t host_len = tvk::host_length(entry, entry_len);
            const char *port = kDefaultPort;
            if (host_len != entry_len) {
                entry[host_len] = '\0';
                port = entry + host_len + 1;
            }
            // The port goes into the document as a number, so anything but
            // digits would either break the document or add to it.
            if (!is_decimal(port)) {
                return TVK_INTERNAL_ERROR;
            }
            char host[kServerTextArea];
            char piece[kServerTextArea];
            if (json_escape(entry, host, sizeof(host)) < 0) {
                return TVK_CLIENT_OUT_OF_MEMORY;
            }
            const int len = std::snprintf(piece, sizeof(piece),
                                          "%c{\"hostname\":\"%s\",\"ports\":{\"direct\":%s}}", lead,
                                          host, port);
            if (len < 0 || std::size_t(len) >= sizeof(piece)) {
                return TVK_CLIENT_OUT_OF_MEMORY;
            }
            if (!append_bytes(text, piece, std::size_t(len))) {
                return TVK_CLIENT_OUT_OF_MEMORY;
            }
            lead = ',';
        }
        entry = next;
    }
    if (!append_bytes(text, "]}", 3)) {
        return TVK_CLIENT_OUT_OF_MEMORY;
    }
    return TVK_SUCCESS;
}

}  // namespace

tvk_error_t tvk_build_memcached_config(const tvk_memcached_options_t *options,
                                       vbucket_config_t *map) noexcept {
    char *servers = tvk::mem_strdup(options->server_list);
    if (servers == nullptr) {
        return TVK_CLIENT_OUT_OF_MEMORY;
    }
    ringbuffer_t text{};
    if (!ringbuffer_initialize(&text, 1024)) {
        tvk::mem_free(servers);
        return TVK_CLIENT_OUT_OF_MEMORY;
    }
    tvk_error_t rc = write_document(options, servers, &text);
    // Nothing was ever consumed, so the document runs from the start of the
    // block, ending with its NUL.
    if (rc == TVK_SUCCESS &&
        vbucket_config_parse(map, VBUCKET_SOURCE_STRING, ringbuffer_get_storage(&text)) != 0) {
        rc = TVK_INTERNAL_ERROR;
    }
    // The document may hold the password.
    if (ringbuffer_get_storage(&text) != nullptr) {
        std::memset(ringbuffer_get_storage(&text), 0, ringbuffer_get_size(&text));
    }
    ringbuffer_destruct(&text);
    tvk::mem_free(servers);
    return rc;
}

extern "C" TVK_API tvk_error_t tvk_create_compat(tvk_cluster_t type, const void *specific,
                                                 tvk_t *instance, tvk_io_opt_t *io) noexcept {
    return tvk::guard([&]() -> tvk_error_t {
        if (instance == nullptr) {
            return TVK_INVALID_ARGUMENTS;
        }
        *instance = nullptr;
        // Read as a number: a C program may pass any value, and reading one
        // outside the enumeration's range as the enumeration is undefined.
        int kind = 0;
        static_assert(sizeof(kind) == sizeof(type));
        std::memcpy(&kind, &type, sizeof(kind));
        if (kind != TVK_MEMCACHED_CLUSTER && kind != TVK_MEMCACHED_CLUSTER_V1) {
            return TVK_NOT_SUPPORTED;
        }
        if (specific == nullptr) {
            return TVK_INVALID_ARGUMENTS;
        }
        const tvk_tls_options_t *tls = nullptr;
        const auto *options = static_cast<const tvk_memcached_options_t *>(specific);
        if (kind == TVK_MEMCACHED_CLUSTER_V1) {
            const auto *v1 = static_cast<const tvk_memcached_options_v1_t *>(specific);
            options = &v1->servers;
            tls = v1->tls;
        }
        if (options->server_list == nullptr) {
            return TVK_INVALID_ARGUMENTS;
        }

        tvk_create_options_t create{};
        create.version = 2;
        create.v.v2.io = io;
        create.v.v2.tls = tls;
        tvk_t created = nullptr;
        tvk_error_t rc = tvk_create(&created, &create);
        if (rc != TVK_SUCCESS) {
            return rc;
        }
        vbucket_config_t *map = vbucket_config_create();
        if (map == nullptr) {
            tvk_destroy(created);
            return TVK_CLIENT_OUT_OF_MEMORY;
        }
        rc = tvk_build_memcached_config(options, map);
        if (rc == TVK_SUCCESS) {
            // A failed installation leaves the map with the caller.
            rc = tvk_install_config(created, map);
        }
        if (rc != TVK_SUCCESS) {
            vbucket_config_destroy(map);
            tvk_destroy(created);
            return rc;
        }
        *instance = created;
        return TVK_SUCCESS;
    });
}
