/*
 * Cuts a PLAIN response at its first two NULs and fills the credentials after both checks pass, so
 * a refused response leaves the caller's struct as it was.
 */
#include "sasl.h"

namespace devcluster {

bool parse_plain_response(std::string_view response, PlainCredentials &credentials) {
    const size_t first = response.find('\0');
    if (first == std::string_view::npos) {
        return false;
    }
    const size_t second = response.find('\0', first + 1);
    if (second == std::string_view::npos || second == first + 1) {
        return false;
    }
    credentials.authzid = std::string(response.substr(0, first));
    credentials.user = std::string(response.substr(first + 1, second - first - 1));
    // Takes the rest, further NULs included; it may be empty.
    credentials.password = std::string(response.substr(second + 1));
    return true;
}

}  // namespace devcluster
