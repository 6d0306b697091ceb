// SASL as the data nodes offer it: the PLAIN mechanism alone (RFC 4616), one
// step, checked against the buckets' names and passwords. Authenticating as a
// bucket selects that bucket for the connection.
#pragma once

#include <string>
#include <string_view>

namespace devcluster {

inline constexpr std::string_view kSaslMechanisms = "PLAIN";

struct PlainCredentials {
    std::string authzid;
    std::string user;
    std::string password;
};

// Splits a PLAIN initial response, "authzid NUL user NUL password". False
// when the two separators are not both there or the user is empty.
bool parse_plain_response(std::string_view response, PlainCredentials &credentials);

}  // namespace devcluster
