// The configuration connection: one long-lived HTTP request to the cluster
// manager, moved to the next endpoint of the instance's `server_list` when it
// cannot be made, breaks, times out or goes stale. The bytes it reads go to
// the splitter of proto/config_stream.h. Everything here runs on the event-loop
// thread (or inside an exported call).
#pragma once

#include <tarvik/error.h>
#include <tarvik/types.h>

// Closes the current configuration connection and starts one to the next
// usable entry of `server_list`; returns `last_error`.
tvk_error_t tvk_config_connect_next(tvk_t instance) noexcept;

// Tries the remaining entries of `server_list`; -1 once none is left, after
// reporting `error` with `text`, else 0. Also the way to abandon a
// configuration connection that is considered stale.
int tvk_config_try_next_host(tvk_t instance, tvk_error_t error, const char *text) noexcept;

// A fresh map is wanted: an open stream that has answered is made again, from
// the loop, and the new one starts with the map in force. A connection that is still being
// made (or is to be made again after a failure) brings one anyway.
void tvk_config_refresh(tvk_t instance) noexcept;

// A failed or broken configuration connection: moves to the next endpoint,
// or, with none left, reports; after the bootstrap the endpoints are tried
// again after the reconnect delay, and the data-node records are left alone.
void tvk_config_connection_failed(tvk_t instance, tvk_error_t error, const char *text) noexcept;

// Removes the configuration socket from the loop, closes it and destroys its
// event; harmless when there is none.
void tvk_config_close_connection(tvk_t instance) noexcept;
