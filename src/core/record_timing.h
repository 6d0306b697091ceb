// Every completed command passes here: its node's metrics and the instance's
// timings.
#pragma once

#include <cstdint>

#include "core/diagnostics.h"
#include "core/instance.h"
#include "util/gethrtime.h"
#include "util/timings.h"

// Counts the delay of one completed command in the metrics of its node (by
// its opcode's class) and, when the instance has timings enabled, in the
// instance's histogram, which does not tell opcodes apart.
inline void tvk_record_timing(tvk_t instance, tvk_node_entry_t *node, hrtime_t delay,
                              std::uint8_t opcode) noexcept {
    tvk_metrics_command_end(node, opcode, delay);
    if (instance->histogram != nullptr) {
        tvk_histogram_count(instance->histogram, delay);
    }
}
