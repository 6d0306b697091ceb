// Printing results: plain text for people, one JSON document for programs.
#pragma once

#include <cjson/cJSON.h>
#include <tarvik/tarvik.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace tvk_cli {

// The CAS as a number. Response records carry its eight bytes as the node
// sent them (network order); people and scripts see the node's number, and
// cas_from_number turns it back into the bytes a command carries.
uint64_t cas_to_number(uint64_t raw);
uint64_t cas_from_number(uint64_t number);

std::string_view bytes_view(const void *bytes, size_t n);

// True when the bytes are UTF-8 without NUL, so that they fit a JSON string.
bool is_text(std::string_view bytes);

// Adds `bytes` to `object` as "<name>" when it is text, otherwise Base64
// encoded as "<name>_base64".
void add_bytes(cJSON *object, const char *name, std::string_view bytes);

// Adds a 64-bit number as a decimal string: JSON numbers lose precision
// above 2^53.
void add_u64(cJSON *object, const char *name, uint64_t value);

// Adds a failed result's "error" (the library's message), "code" (its
// number) and "code_name" (e.g. "TVK_NO_SUCH_KEY", which stays the same
// when a message is reworded) to `object`.
void add_error(cJSON *object, tvk_t instance, tvk_error_t error);

// Prints `document` on one line of standard output and releases it.
void print_json(cJSON *document);

// Writes the bytes to standard output as they are.
void write_bytes(std::string_view bytes);

// Key text for messages: printable bytes as they are, others as \xNN.
std::string printable(std::string_view bytes);

}  // namespace tvk_cli
