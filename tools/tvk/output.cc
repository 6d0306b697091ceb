/*
 * Turns raw bytes, numbers and errors from the library into what the subcommands print. For JSON,
 * the add_ functions put fields into a cJSON object, falling back to base64 where the bytes are
 * not text, and print_json writes the finished document and frees it. For plain output, printable
 * escapes bytes and write_bytes passes them through unchanged. The functions keep no state between
 * calls.
 */
#include "output.h"

#include <cstdio>
#include <cstring>

namespace tvk_cli {

// Reads the eight bytes in memory order, the first as the most significant, whatever the host's
// byte order. On a little-endian host a raw value of 1 gives 0x0100000000000000.
uint64_t cas_to_number(uint64_t raw) {
    unsigned char b[8];
    std::memcpy(b, &raw, 8);
    uint64_t number = 0;
    for (unsigned char byte : b) {
        number = (number << 8) | byte;
    }
    return number;
}

// The exact inverse of cas_to_number: the lowest byte of the number goes last in memory.
uint64_t cas_from_number(uint64_t number) {
    unsigned char b[8];
    for (int i = 7; i >= 0; --i) {
        b[i] = static_cast<unsigned char>(number & 0xff);
        number >>= 8;
    }
    uint64_t raw = 0;
    std::memcpy(&raw, b, 8);
    return raw;
}

std::string_view bytes_view(const void *bytes, size_t n) {
    return bytes == nullptr ? std::string_view()
                            : std::string_view(static_cast<const char *>(bytes), n);
}

// Accepts well-formed UTF-8 without NUL; an empty view passes. NUL is excluded because cJSON takes
// C strings and would cut the value there.
bool is_text(std::string_view bytes) {
    size_t i = 0;
    while (i < bytes.size()) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        size_t follow = 0;
        uint32_t code = 0;
        if (c == 0) {
            return false;
        } else if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xe0) == 0xc0) {
            follow = 1;
            code = c & 0x1f;
        } else if ((c & 0xf0) == 0xe0) {
            follow = 2;
            code = c & 0x0f;
        } else if ((c & 0xf8) == 0xf0) {
            follow = 3;
            code = c & 0x07;
        } else {
            return false;
        }
        // A sequence cut off at the end is not text: a two-byte lead at index 4 of 5 bytes gives 4
        // + 1 >= 5.
        if (i + follow >= bytes.size()) {
            return false;
        }
        for (size_t k = 1; k <= follow; ++k) {
            const auto next = static_cast<unsigned char>(bytes[i + k]);
            if ((next & 0xc0) != 0x80) {
                return false;
            }
            code = (code << 6) | (next & 0x3f);
        }
        // Overlong forms, surrogates and values beyond Unicode are not text.
        static const uint32_t smallest[] = {0, 0x80, 0x800, 0x10000};
        if (code < smallest[follow] || (code >= 0xd800 && code <= 0xdfff) || code > 0x10ffff) {
            return false;
        }
        i += follow + 1;
    }
    return true;
}

namespace {

std::string base64(std::string_view bytes) {
    static const char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        const uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) |
                           (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                           static_cast<unsigned char>(bytes[i + 2]);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    // One or two bytes are left, padded to four characters: "M" gives "TQ==" and "Ma" gives
    // "TWE=".
    if (i < bytes.size()) {
        uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) {
            v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        }
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += i + 1 < bytes.size() ? alphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

}  // namespace

// The suffix in the field's name tells a reader which form the value has, so "value" becomes
// "value_base64".
void add_bytes(cJSON *object, const char *name, std::string_view bytes) {
    if (is_text(bytes)) {
        cJSON_AddStringToObject(object, name, std::string(bytes).c_str());
    } else {
        cJSON_AddStringToObject(object, (std::string(name) + "_base64").c_str(),
                                base64(bytes).c_str());
    }
}

// Written as a string, since a JSON number held as a double is exact only up to 2^53.
void add_u64(cJSON *object, const char *name, uint64_t value) {
    cJSON_AddStringToObject(object, name, std::to_string(value).c_str());
}

void add_error(cJSON *object, tvk_t instance, tvk_error_t error) {
    const char *name = "unknown";
    // The map expands to one case per error code; a code outside it keeps "unknown".
    switch (error) {
#define TVK_CLI_ERROR_NAME_(code, value, message) \
    case code:                                    \
        name = #code;                             \
        break;
        TVK_ERROR_MAP(TVK_CLI_ERROR_NAME_)
#undef TVK_CLI_ERROR_NAME_
    }
    cJSON_AddStringToObject(object, "error", tvk_strerror(instance, error));
    cJSON_AddNumberToObject(object, "code", error);
    cJSON_AddStringToObject(object, "code_name", name);
}

// Takes ownership of the document and deletes it even when rendering fails.
void print_json(cJSON *document) {
    char *text = cJSON_PrintUnformatted(document);
    if (text != nullptr) {
        std::fputs(text, stdout);
        std::fputc('\n', stdout);
        cJSON_free(text);
    }
    cJSON_Delete(document);
}

void write_bytes(std::string_view bytes) {
    // An empty view may hold a null pointer, so fwrite is skipped.
    if (!bytes.empty()) {
        std::fwrite(bytes.data(), 1, bytes.size(), stdout);
    }
}

// Keeps an answer on one line: a newline becomes \x0a. Bytes beyond ASCII are escaped one by one.
std::string printable(std::string_view bytes) {
    std::string out;
    for (char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        if (c >= 0x20 && c < 0x7f) {
            out += ch;
        } else {
            char hex[5];
            std::snprintf(hex, sizeof(hex), "\\x%02x", c);
            out += hex;
        }
    }
    return out;
}

}  // namespace tvk_cli
