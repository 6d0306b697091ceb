// The "host[:port]" texts of host lists, compatibility server lists and map
// entries. A host in brackets is an IPv6 literal ("[::1]:11211"): its colons
// are its own, so the port follows the ']'. Elsewhere the first ':' ends the
// host. Brackets stay in the host text wherever it is shown or put back
// together with its port; only the address lookup goes without them.
#pragma once

#include <cstddef>

namespace tvk {

// The length of the host of the `len` bytes at `text`: through the ']' of a
// bracketed host, else up to the first ':' or the end. A '[' without its ']'
// takes the whole text, which then names no host that resolves.
std::size_t host_length(const char *text, std::size_t len) noexcept;

// Whether the `len` bytes at `text` are a host, optionally ':' and a port:
// nothing but the port may follow a bracketed host.
bool host_port_well_formed(const char *text, std::size_t len) noexcept;

// The address text of a host for a lookup: `host` without its brackets,
// copied into `buffer` (`size` bytes with the NUL), or `host` itself when it
// has none or does not fit.
const char *host_address(const char *host, char *buffer, std::size_t size) noexcept;

}  // namespace tvk
