// Writing JSON text: the development cluster only ever writes JSON (the
// control port reads plain words), so a string quoter is all it needs.
#pragma once

#include <string>
#include <string_view>

namespace devcluster {

// `text` as a JSON string literal, quotes included. Bytes that are not
// printable ASCII are escaped as \u00XX, so any key yields valid JSON.
std::string json_string(std::string_view text);

}  // namespace devcluster
