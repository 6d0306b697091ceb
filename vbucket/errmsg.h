// Failure messages of the cluster-map parser: one per map, and one for the
// whole process that the parse-and-create entry points leave behind.
#pragma once

#include "vbucket/config.h"

namespace tvk {

// Formats the message (at most 1023 characters) and makes it the map's
// `errmsg`, replacing the previous one. When no memory is left for the copy
// the map keeps no message.
void set_map_error(vbucket_config_t *vb, const char *format, ...) noexcept
    __attribute__((format(printf, 2, 3)));

// Makes `message` the process-wide last error (null stands for an allocation
// failure that left no message).
void set_last_error(const char *message) noexcept;

}  // namespace tvk
