// The instance's share of timings: every completed command passes here.
#pragma once

#include <cstdint>

#include "core/instance.h"
#include "util/gethrtime.h"
#include "util/timings.h"

// Counts the delay of one completed command when the instance has timings
// enabled, and does nothing otherwise. The opcode is accepted for callers'
// convenience; the histogram does not tell opcodes apart.
inline void tvk_record_timing(tvk_t instance, hrtime_t delay, std::uint8_t) noexcept {
    if (instance->histogram != nullptr) {
        tvk_histogram_count(instance->histogram, delay);
    }
}
