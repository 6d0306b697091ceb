// The instance's log sink and its per-node metrics. The counting calls are
// inline: they run for every command and every socket transfer.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>

#include <tarvik/callbacks.h>
#include <tarvik/diagnostics.h>
#include <tarvik/io.h>
#include <tarvik/types.h>

#include "proto/opcodes.h"
#include "util/gethrtime.h"

// The metrics of one node as the instance keeps them: the public part,
// whether its connection is down after a failout (its next connect is a
// reconnect), and the cause of a failure under way.
struct tvk_node_entry_t {
    tvk_node_metrics_t metrics;
    bool down;
    // Why its connection is failing, noted where the failure is seen and
    // logged (then cleared) by the failout.
    char cause[160];
};

struct tvk_diagnostics_t {
    tvk_log_level_t log_level;
    tvk_log_callback log_callback;  // null: the default writer
    // Set once the configuration stream failed, until a map arrives again.
    bool stream_lost;
    // One entry per node endpoint met, each its own allocation so that the
    // connection records can point at it for life; the instance keeps them
    // until it is destroyed, so counts survive a node leaving the map.
    tvk_node_entry_t **nodes;
    std::size_t nnodes;
    std::size_t capacity;
    // Where the counts of a node go when no entry could be made for it
    // (memory exhausted, or kMaxNodeEntries reached); listed once used.
    tvk_node_entry_t overflow;
    bool overflow_used;
};

namespace tvk {

// Entries the instance keeps at most; a cluster map that keeps renaming its
// nodes cannot make the table grow without end.
constexpr std::size_t kMaxNodeEntries = 1024;

// The opcode class of every opcode, TVK_OPCLASS_COUNT for those that end no
// command of the application (NOOP, authentication).
extern const std::array<std::uint8_t, 256> kOpclassOf;

}  // namespace tvk

// Set-up and release, with the instance.
void tvk_diagnostics_init(tvk_t instance) noexcept;
void tvk_diagnostics_release(tvk_t instance) noexcept;

// Whether a message of `level` would be delivered: callers test it before
// they assemble a message.
bool tvk_log_enabled(tvk_t instance, tvk_log_level_t level) noexcept;

// Delivers one printf-style message about `node` (or null) to the sink.
[[gnu::format(printf, 4, 5)]] void tvk_log(tvk_t instance, tvk_log_level_t level, const char *node,
                                           const char *format, ...) noexcept;

// The sink behind the log slot of a version-1 I/O table (io.h), which the
// instance fills in with itself as the context.
void tvk_io_log_sink(tvk_io_opt_t *iops, int level, const char *message) noexcept;

// The entry of the node `endpoint` ("host:port"), made on first use and
// marked in the map; never null. Detaching marks it out of the map.
tvk_node_entry_t *tvk_metrics_attach(tvk_t instance, const char *endpoint) noexcept;
void tvk_metrics_detach(tvk_node_entry_t *node) noexcept;

// The configuration connection delivered a map, now the instance's own
// unless `what` is TVK_CONFIGURATION_UNCHANGED: it ends a lost stream.
void tvk_log_map_received(tvk_t instance, tvk_configuration_t what) noexcept;

// The configuration connection failed; the next endpoint may take over.
void tvk_log_stream_lost(tvk_t instance, tvk_error_t error, const char *text) noexcept;

// The hot-path counts. Records that never went through initialisation (test
// fixtures) have no entry.
inline void tvk_metrics_bytes_in(tvk_node_entry_t *node, tvk_ssize_t n) noexcept {
    if (node != nullptr && n > 0) {
        node->metrics.bytes_in += static_cast<std::uint64_t>(n);
    }
}

inline void tvk_metrics_bytes_out(tvk_node_entry_t *node, tvk_ssize_t n) noexcept {
    if (node != nullptr && n > 0) {
        node->metrics.bytes_out += static_cast<std::uint64_t>(n);
    }
}

// A command of `opcode` ended after `delay` nanoseconds.
inline void tvk_metrics_command_end(tvk_node_entry_t *node, std::uint8_t opcode,
                                    hrtime_t delay) noexcept {
    const std::uint8_t opclass = tvk::kOpclassOf[opcode];
    if (node == nullptr || opclass == TVK_OPCLASS_COUNT) {
        return;
    }
    const std::uint64_t usec = delay / 1000;
    const auto bucket = static_cast<std::size_t>(std::bit_width(usec));
    tvk_latency_t &latency = node->metrics.latency[opclass];
    ++node->metrics.commands;
    ++latency.count;
    latency.total_usec += usec;
    ++latency.buckets[bucket < TVK_LATENCY_BUCKETS ? bucket : TVK_LATENCY_BUCKETS - 1];
}

// A command ended without an answer: the operation timer's are counted.
inline void tvk_metrics_command_failed(tvk_node_entry_t *node, tvk_error_t error) noexcept {
    if (node != nullptr && error == TVK_TIMED_OUT) {
        ++node->metrics.timeouts;
    }
}
