// What a lower layer has to tell a higher one. The data-node records know
// neither the configuration connection nor the HTTP requests, and the wait
// knows no data-node record, so the lower layers make these calls instead.
// tvk_create fills in every slot, with the functions of the layers above,
// before the instance can make any of them.
#pragma once

#include <tarvik/error.h>
#include <tarvik/types.h>

struct tvk_server_t;

struct tvk_hooks_t {
    // Too many failures on the node that served the map: the map it streams
    // is probably stale too, so the configuration connection moves on to the
    // next endpoint (reporting `error` with `text` once none is left, and
    // answering -1 then, else 0).
    int (*config_stale)(tvk_t instance, tvk_error_t error, const char *text) noexcept;
    // Nodes refuse vbuckets the map says they hold: the configuration
    // connection is asked for a fresh map.
    void (*map_refresh)(tvk_t instance) noexcept;
    // A data-node record that still holds HTTP requests goes away: each of
    // them ends with `error`.
    void (*server_http_gone)(tvk_t instance, tvk_server_t *server, tvk_error_t error) noexcept;
    // Whether a data-node record holds a command of the application or an
    // HTTP request in flight.
    bool (*servers_busy)(tvk_t instance) noexcept;
    // The last frame has unwound (tvk_leave_frame) after a destroy was put
    // off: releases the instance and everything it owns.
    void (*destroy)(tvk_t instance) noexcept;
};
