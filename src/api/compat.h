// Compatibility mode: the cluster map of a plain list of memcached servers,
// written as a ketama document and parsed like one from the cluster manager.
#pragma once

#include <tarvik/compat.h>
#include <tarvik/error.h>
#include <tarvik/vbucket.h>

// Writes the document for the servers of `options` and parses it into `map`
// (fresh from vbucket_config_create). Every entry of the server list becomes
// one node, in list order, port 11211 when it has none; empty entries are
// skipped. User name, password and host names are written as JSON strings,
// escaped, so any byte they hold stays as given. TVK_SUCCESS;
// TVK_CLIENT_OUT_OF_MEMORY, also when one server's entry does not fit its
// 256-byte work area; TVK_INTERNAL_ERROR for a port that is not decimal
// digits or a document that does not parse (no server at all). On failure
// `map` is only fit for vbucket_config_destroy.
tvk_error_t tvk_build_memcached_config(const tvk_memcached_options_t *options,
                                       vbucket_config_t *map) noexcept;
