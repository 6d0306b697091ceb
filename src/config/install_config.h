// Installing cluster maps: the first map creates one connection record per
// data node. A map that differs from the one in force keeps the record of
// every node that stays (same host:port): its connection and everything
// queued on it go on through the change. The records of departed nodes are
// torn down: what they had written and not had answered fails with
// TVK_NETWORK_ERROR (it may or may not have run), what they had never written
// moves to the record that owns its vbucket under the new map, in its order.
// Installing also renews the list of configuration endpoints and the SASL
// data of the data-node connections.
#pragma once

#include <cstddef>

#include <tarvik/error.h>
#include <tarvik/types.h>
#include <tarvik/vbucket.h>

#include "util/sasl_client.h"

// A complete configuration document (NUL-terminated text) arrived on the
// configuration stream: parses it, compares it with the map in force and
// installs it when it is new or different, then tells the application
// through the configuration callback. A document that does not parse, or
// that cannot be installed, is reported and leaves everything as it was; the
// result is then the code reported (TVK_CLIENT_OUT_OF_MEMORY when memory ran
// out), else TVK_SUCCESS.
tvk_error_t tvk_config_received(tvk_t instance, const char *text) noexcept;

// Makes `map` the instance's map and rebuilds what derives from it: the
// connection records (`servers`, `nservers`), the endpoint list
// (`server_list`, the nodes' REST addresses in shuffled order), the SASL
// data, `num_replicas` and `distribution`; resets `config_errors`. A record
// of the map in force whose authority the new map names again (and whose
// bucket user is unchanged) is kept, at its new index with its new entry's
// texts; every other entry gets a new record, whose inactivity timer starts
// when it replaces a map. The records left out are listed in `departed`
// (ownership passes there) for the caller to fail and destroy. Work is
// linear in the two maps' sizes; a kept record does no address lookup.
// All or nothing: on failure (reported, and returned) the instance keeps its
// previous map, records and list, and holds no reference to `map`, which the
// caller still owns. On success the instance owns `map`; the previous map
// is not touched and remains the caller's to dispose of.
tvk_error_t tvk_install_config(tvk_t instance, vbucket_config_t *map) noexcept;

// The SASL client's callbacks, installed in the instance's `sasl.callbacks`
// with the instance as context: the bucket user for SASL_CB_USER and
// SASL_CB_AUTHNAME, the password for SASL_CB_PASS; SASL_BADPARAM for a null
// context, connection or result and for any other identifier.
int tvk_sasl_get_username(void *context, int id, const char **result, unsigned *len) noexcept;
int tvk_sasl_get_password(tvk::sasl_conn_t *conn, void *context, int id,
                          tvk::sasl_secret_t **psecret) noexcept;
