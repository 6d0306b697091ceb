// The configuration host list: the "host[:port];host[:port]..." text of the
// create options, split into the instance's `server_list`, and the rule that
// makes one entry the current endpoint (`host` and `port`).
#pragma once

#include <cstddef>

#include <tarvik/error.h>
#include <tarvik/types.h>

namespace tvk {

// Limits of the work areas an entry passes through. A list piece is
// assembled in kHostPieceMax + 1 bytes; the instance's `host` and `port`
// fields hold kHostNameMax and kHostPortMax characters and a NUL.
constexpr std::size_t kHostPieceMax = 1058;
constexpr std::size_t kHostNameMax = 1025;
constexpr std::size_t kHostPortMax = 32;
constexpr const char *kDefaultConfigPort = "8091";

}  // namespace tvk

// Splits `hosts` at every ';' into a new `bootstrap_list` (one entry per
// piece, empty pieces included, so a trailing ';' gives a final empty entry),
// owned with its strings by the instance, makes it the `server_list` and its
// first entry current.
// TVK_INVALID_ARGUMENTS when a piece exceeds kHostPieceMax characters, its
// host name or port would not fit `host` or `port`, or a bracketed host is
// not closed or is followed by anything but ":port"; TVK_CLIENT_OUT_OF_MEMORY.
// On failure the instance's lists are left as they were.
tvk_error_t tvk_parse_host_list(tvk_t instance, const char *hosts) noexcept;

// Makes `entry` ("host[:port]", or "[IPv6 address][:port]") the current
// endpoint: `host` receives the host, brackets and all (at most kHostNameMax
// characters of it), `port` the text after the ':' that follows it (at most
// kHostPortMax characters), or "8091" when there is none. Longer texts are
// cut, never overrun.
void tvk_set_current_host(tvk_t instance, const char *entry) noexcept;

// Makes `list` (a null-terminated array, owned from now on, of strings it
// does not own) the `server_list`, or `bootstrap_list` when `list` is null,
// and releases the previous array unless it was `bootstrap_list`.
void tvk_set_server_list(tvk_t instance, char **list) noexcept;

// Releases `server_list` and `bootstrap_list` and clears both.
void tvk_release_server_list(tvk_t instance) noexcept;
