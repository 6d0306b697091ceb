// Installing cluster maps: the first map creates one connection record per
// data node; a map that differs from the one in force replaces the map and
// every record, and the commands queued on the old records move to the
// records that own their vbuckets under the new map. Installing also renews
// the list of configuration endpoints and the SASL data of the data-node
// connections.
#pragma once

#include <cstddef>

#include <tarvik/error.h>
#include <tarvik/types.h>
#include <tarvik/vbucket.h>

#include "sasl_client.h"

struct tvk_server_t;

// A complete configuration document (NUL-terminated text) arrived on the
// configuration stream: parses it, compares it with the map in force and
// installs it when it is new or different, then tells the application
// through the configuration callback. A document that does not parse is
// reported and leaves everything as it was.
void tvk_config_received(tvk_t instance, const char *text) noexcept;

// Makes `map` the instance's map and rebuilds what derives from it: the
// connection records (`servers`, `nservers`), the endpoint list
// (`server_list`, the nodes' REST addresses in shuffled order), the SASL
// data, `num_replicas` and `distribution`; resets `config_errors`.
// All or nothing: on failure (reported, and returned) the instance keeps its
// previous map, records and list, and holds no reference to `map`, which the
// caller still owns. On success the instance owns `map`; the previous map
// and records are not touched and remain the caller's to dispose of.
tvk_error_t tvk_install_config(tvk_t instance, vbucket_config_t *map) noexcept;

// Moves every command queued on the `nold` old records to the instance's
// current records, each to the master of its vbucket under the current map,
// keeping its packet, opaque, cookie and start time. Commands of all the old
// records are taken in the order of their opaques, so every destination logs
// its requests in ascending opaque order, as its read path expects. A command
// without a valid destination fails through its callback with
// TVK_NETWORK_ERROR; when memory runs out, the commands not yet moved fail
// with TVK_CLIENT_OUT_OF_MEMORY. The old records end with nothing queued.
void tvk_relocate_commands(tvk_server_t *old_servers, std::size_t nold, tvk_t instance) noexcept;

// The SASL client's callbacks, installed in the instance's `sasl.callbacks`
// with the instance as context: the bucket user for SASL_CB_USER and
// SASL_CB_AUTHNAME, the password for SASL_CB_PASS; SASL_BADPARAM for a null
// context, connection or result and for any other identifier.
int tvk_sasl_get_username(void *context, int id, const char **result, unsigned *len) noexcept;
int tvk_sasl_get_password(tvk::sasl_conn_t *conn, void *context, int id,
                          tvk::sasl_secret_t **psecret) noexcept;
