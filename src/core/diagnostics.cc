/*
 * Keeps per-node counters and latency histograms for an instance, writes its log lines, and
 * renders metrics snapshots as JSON or OpenMetrics text. tvk_metrics_attach hands out the entry
 * that a node's numbers go into, tvk_get_metrics copies the entries into the caller's record, and
 * both renderers work from that copy alone, without the instance. Log lines, including those the
 * I/O table reports through tvk_io_log_sink, pass through tvk_log, which filters by level and
 * picks the application's callback or standard error. tvk_diagnostics_init comes before the rest,
 * and tvk_diagnostics_release frees the entries, so no entry pointer may be used after it.
 */
#include "core/diagnostics.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <tarvik/vbucket.h>

#include "core/instance.h"
#include "util/alloc.h"

namespace {

// The class of each callback slot that ends commands, by the slot's name in
// the opcode table.
struct opclass_of_slot {
    // The member names have to match the slot tokens in TVK_OPCODES, because kOpclassOf pastes the
    // token behind this struct's name; a slot without a member here does not compile.
    static constexpr std::uint8_t get = TVK_OPCLASS_GET;
    static constexpr std::uint8_t store = TVK_OPCLASS_STORE;
    static constexpr std::uint8_t arithmetic = TVK_OPCLASS_ARITHMETIC;
    static constexpr std::uint8_t remove = TVK_OPCLASS_REMOVE;
    static constexpr std::uint8_t touch = TVK_OPCLASS_TOUCH;
    // Unlock has no class of its own and is counted together with touch.
    static constexpr std::uint8_t unlock = TVK_OPCLASS_TOUCH;
    static constexpr std::uint8_t observe = TVK_OPCLASS_OBSERVE;
    // This slot and the three below share the class that is rendered as "node".
    static constexpr std::uint8_t flush = TVK_OPCLASS_NODE;
    static constexpr std::uint8_t version = TVK_OPCLASS_NODE;
    static constexpr std::uint8_t stat = TVK_OPCLASS_NODE;
    static constexpr std::uint8_t verbosity = TVK_OPCLASS_NODE;
    // One past the last class, the same value kOpclassOf gives to opcodes that are not listed. It
    // must be tested for before it is used as an index.
    static constexpr std::uint8_t none = TVK_OPCLASS_COUNT;
};

// Indexed by class, so the order has to follow tvk_opclass_t. A class added there without a name
// here would leave a null pointer at the end.
constexpr const char *kOpclassNames[TVK_OPCLASS_COUNT] = {
    "get", "store", "arithmetic", "remove", "touch", "observe", "node"};

// Indexed by level, so the order has to follow tvk_log_level_t. TVK_LOG_NONE needs no name because
// tvk_log_enabled turns it away.
constexpr const char *kLevelNames[] = {"DEBUG", "INFO", "WARN", "ERROR"};

// Standard output belongs to the application.
void default_writer(tvk_log_level_t level, const char *node, const char *message) {
    std::fprintf(stderr, "tarvik: %s %s%s%s\n", kLevelNames[level], node != nullptr ? node : "",
                 node != nullptr ? ": " : "", message);
}

// An endpoint longer than the field is cut to fit and still terminated; tvk_metrics_attach allows
// for the cut when it compares.
void copy_endpoint(tvk_node_metrics_t *metrics, const char *endpoint) {
    std::snprintf(metrics->endpoint, sizeof(metrics->endpoint), "%s", endpoint);
}

// Appends to a caller's buffer like snprintf: `length` counts the whole
// text, whatever fitted.
class text_out {
  public:
    // The buffer becomes an empty string at once, so a caller whose record is rejected still gets
    // terminated text. With size 0 it is never touched and may be null.
    text_out(char *buffer, std::size_t size) : buffer_(buffer), size_(size) {
        if (size_ > 0) {
            buffer_[0] = '\0';
        }
    }

    // Once the text has outgrown the buffer, vsnprintf gets a null pointer and no room and only
    // counts. With size 8, putting "abcde" leaves room 3, so a following "fghij" stores "fg" and
    // the terminator while length_ becomes 10; later calls store nothing. The format attribute
    // counts from 2 because `this` is argument 1.
    [[gnu::format(printf, 2, 3)]] void put(const char *format, ...) {
        char *at = length_ < size_ ? buffer_ + length_ : nullptr;
        const std::size_t room = length_ < size_ ? size_ - length_ : 0;
        va_list args;
        va_start(args, format);
        const int n = std::vsnprintf(at, room, format, args);
        va_end(args);
        if (n > 0) {
            length_ += static_cast<std::size_t>(n);
        }
    }

    // `text` inside a JSON string or an OpenMetrics label value: both escape
    // the backslash, the quote and the line feed the same way; JSON also
    // wants every other control character escaped.
    void put_escaped(const char *text) {
        for (const char *p = text; *p != '\0'; ++p) {
            // Unsigned, so that bytes of 0x80 and above, as in UTF-8 text, do not turn negative
            // and pass for control characters below.
            const auto c = static_cast<unsigned char>(*p);
            if (c == '\\' || c == '"') {
                put("\\%c", c);
            } else if (c == '\n') {
                put("\\n");
            } else if (c < 0x20) {
                put("\\u%04x", c);
            } else {
                put("%c", c);
            }
        }
    }

    std::size_t length() const { return length_; }

  private:
    char *buffer_;
    std::size_t size_;
    std::size_t length_ = 0;
};

// tvk_get_metrics sets nnodes to the number of nodes that exist, which may exceed the array. The
// renderers take the smaller of the two to stay within what was filled in.
std::size_t nodes_written(const tvk_metrics_t *metrics) {
    const auto &v0 = metrics->v.v0;
    return v0.nodes == nullptr ? 0 : (v0.nnodes < v0.capacity ? v0.nnodes : v0.capacity);
}

// The version selects the member of the union `v`; only v0 is understood here.
bool valid_record(const tvk_metrics_t *metrics) {
    return metrics != nullptr && metrics->version == 0;
}

// The counters, in the order both renderings list them.
struct counter_t {
    const char *name;
    std::uint64_t tvk_node_metrics_t::*field;
};
// Each name serves both as a JSON key and as part of an OpenMetrics metric name, so it has to be
// valid in both without escaping.
constexpr counter_t kCounters[] = {
    {"connects", &tvk_node_metrics_t::connects},   {"failouts", &tvk_node_metrics_t::failouts},
    {"timeouts", &tvk_node_metrics_t::timeouts},   {"reroutes", &tvk_node_metrics_t::reroutes},
    {"commands", &tvk_node_metrics_t::commands},   {"bytes_in", &tvk_node_metrics_t::bytes_in},
    {"bytes_out", &tvk_node_metrics_t::bytes_out},
};

}  // namespace

const std::array<std::uint8_t, 256> tvk::kOpclassOf = [] {
    std::array<std::uint8_t, 256> table{};
    // Opcodes that the list below does not mention keep this value and so belong to no class.
    table.fill(TVK_OPCLASS_COUNT);
#define TVK_OPCLASS_OF_(name, handler, slot, ...) \
    table[PROTOCOL_BINARY_CMD_##name] = opclass_of_slot::slot;
    TVK_OPCODES(TVK_OPCLASS_OF_)
#undef TVK_OPCLASS_OF_
    return table;
}();

void tvk_diagnostics_init(tvk_t instance) noexcept {
    tvk_diagnostics_t &diag = instance->diagnostics;
    diag.log_level = TVK_LOG_WARN;
    // The overflow entry is listed like a node, so it needs a name that stands for all the nodes
    // that got no entry of their own.
    copy_endpoint(&diag.overflow.metrics, "other");
    tvk_io_opt_t *io = instance->io;
    // A table of version 0 ends before the log slot.
    if (io != nullptr && io->version >= 1) {
        io->log = tvk_io_log_sink;
        io->log_context = instance;
    }
}

void tvk_diagnostics_release(tvk_t instance) noexcept {
    tvk_diagnostics_t &diag = instance->diagnostics;
    // The entries were allocated one by one and are freed the same way; the overflow entry is part
    // of the instance and is not.
    for (std::size_t i = 0; i < diag.nnodes; ++i) {
        tvk::mem_free(diag.nodes[i]);
    }
    tvk::mem_free(diag.nodes);
    diag.nodes = nullptr;
    diag.nnodes = diag.capacity = 0;
    // An application's table may outlive the instance.
    tvk_io_opt_t *io = instance->io;
    // The slot is cleared only while it still names this instance. If another instance has since
    // put itself into a shared table, its logging must go on.
    if (io != nullptr && io->version >= 1 && io->log_context == instance) {
        io->log = nullptr;
        io->log_context = nullptr;
    }
}

// A log_level of TVK_LOG_NONE silences everything, since no level can be both at least that and
// below it.
bool tvk_log_enabled(tvk_t instance, tvk_log_level_t level) noexcept {
    // Once its destruction is asked for, the application hears nothing more
    // of the instance, as with its callbacks.
    return level >= instance->diagnostics.log_level && level < TVK_LOG_NONE &&
           !instance->destroy_requested;
}

void tvk_log(tvk_t instance, tvk_log_level_t level, const char *node, const char *format,
             ...) noexcept {
    // Tested before formatting, so a suppressed message costs no vsnprintf call.
    if (!tvk_log_enabled(instance, level)) {
        return;
    }
    // Text beyond 511 characters is cut off; the message is terminated either way.
    char message[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(message, sizeof(message), format, args);
    va_end(args);
    const tvk_log_callback callback = instance->diagnostics.log_callback;
    if (callback != nullptr) {
        callback(instance, level, node, message);
    } else {
        default_writer(level, node, message);
    }
}

// Receives the messages of the I/O table. A null context means that no instance is attached, and
// the message is dropped.
void tvk_io_log_sink(tvk_io_opt_t *iops, int level, const char *message) noexcept {
    auto *instance = static_cast<tvk_t>(iops->log_context);
    if (instance == nullptr || message == nullptr) {
        return;
    }
    // The table passes a plain int, while the level later indexes kLevelNames. Clamping to
    // TVK_LOG_ERROR also keeps a too high value from reaching TVK_LOG_NONE, which would suppress
    // the message.
    const auto clamped = static_cast<tvk_log_level_t>(
        level < TVK_LOG_DEBUG ? TVK_LOG_DEBUG : (level > TVK_LOG_ERROR ? TVK_LOG_ERROR : level));
    // The message goes in as an argument, not as the format, so a percent sign in it stays text.
    tvk_log(instance, clamped, nullptr, "event loop: %s", message);
}

// Finds or creates the entry for an endpoint and never returns null: when there is no room or no
// memory, the shared overflow entry is used. An endpoint seen before gets its old entry back, so
// its counters go on from where they were when it returns to the map.
tvk_node_entry_t *tvk_metrics_attach(tvk_t instance, const char *endpoint) noexcept {
    tvk_diagnostics_t &diag = instance->diagnostics;
    tvk_node_entry_t *entry = nullptr;
    for (std::size_t i = 0; i < diag.nnodes && entry == nullptr; ++i) {
        // The stored name may have been cut by copy_endpoint, so only as many characters as it can
        // hold are compared. A long endpoint thus finds its own entry again instead of adding one
        // at every call.
        if (std::strncmp(diag.nodes[i]->metrics.endpoint, endpoint,
                         sizeof(diag.nodes[i]->metrics.endpoint) - 1) == 0) {
            entry = diag.nodes[i];
        }
    }
    if (entry == nullptr && diag.nnodes < tvk::kMaxNodeEntries) {
        if (diag.nnodes == diag.capacity) {
            // The array grows 8, 16, 32 and so on. It holds pointers, so moving it leaves the
            // entries in place and pointers handed out earlier stay valid.
            const std::size_t grown = diag.capacity == 0 ? 8 : diag.capacity * 2;
            void *nodes = tvk::mem_realloc(diag.nodes, grown * sizeof(*diag.nodes));
            if (nodes != nullptr) {
                diag.nodes = static_cast<tvk_node_entry_t **>(nodes);
                diag.capacity = grown;
            }
        }
        // False when growing has just failed; the old array is then still in use and full.
        if (diag.nnodes < diag.capacity) {
            entry = static_cast<tvk_node_entry_t *>(tvk::mem_calloc(1, sizeof(tvk_node_entry_t)));
            if (entry != nullptr) {
                copy_endpoint(&entry->metrics, endpoint);
                diag.nodes[diag.nnodes++] = entry;
            }
        }
    }
    if (entry == nullptr) {
        entry = &diag.overflow;
        // Never reset here, so tvk_get_metrics goes on listing the overflow entry after its nodes
        // have left.
        diag.overflow_used = true;
    }
    entry->metrics.in_map = 1;
    return entry;
}

// The entry stays in the list with its counters, and only the in-map mark goes. Null is accepted
// for a node that has no entry.
void tvk_metrics_detach(tvk_node_entry_t *node) noexcept {
    if (node != nullptr) {
        node->metrics.in_map = 0;
    }
}

void tvk_log_map_received(tvk_t instance, tvk_configuration_t what) noexcept {
    tvk_diagnostics_t &diag = instance->diagnostics;
    const char *from = instance->host;
    if (diag.stream_lost) {
        // Cleared at the first map after a loss, even an unchanged one, so each loss is answered
        // by one message.
        diag.stream_lost = false;
        tvk_log(instance, TVK_LOG_INFO, nullptr, "configuration stream regained from %s:%s", from,
                instance->port);
    }
    const vbucket_config_t *map = instance->vbucket_config;
    if (what == TVK_CONFIGURATION_UNCHANGED || map == nullptr) {
        tvk_log(instance, TVK_LOG_DEBUG, nullptr, "cluster map unchanged");
        return;
    }
    tvk_log(instance, TVK_LOG_INFO, nullptr, "cluster map installed: revision %lld, %d nodes%s",
            vbucket_config_get_revision(map), vbucket_config_get_num_servers(map),
            what == TVK_CONFIGURATION_NEW ? " (first)" : "");
}

void tvk_log_stream_lost(tvk_t instance, tvk_error_t error, const char *text) noexcept {
    // Before the first map this is one endpoint of the bootstrap failing,
    // which the bootstrap reports itself once none is left.
    const bool lost = instance->vbucket_config != nullptr;
    // Only ever raised here; a failure that does not count as a loss must not wipe out an earlier
    // one that is still to be reported as regained.
    instance->diagnostics.stream_lost = instance->diagnostics.stream_lost || lost;
    tvk_log(instance, lost ? TVK_LOG_WARN : TVK_LOG_DEBUG, nullptr,
            "configuration stream from %s:%s %s: %s%s%s", instance->host, instance->port,
            lost ? "lost" : "failed", tvk_strerror(instance, error), text != nullptr ? ": " : "",
            text != nullptr ? text : "");
}

// A null callback brings back the writer to standard error. TVK_LOG_NONE is a valid threshold and
// turns logging off; a rejected call changes nothing.
extern "C" TVK_API tvk_error_t tvk_set_log_callback(tvk_t instance, tvk_log_level_t level,
                                                    tvk_log_callback callback) noexcept {
    if (!tvk_instance_usable(instance) || level < TVK_LOG_DEBUG || level > TVK_LOG_NONE) {
        return TVK_INVALID_ARGUMENTS;
    }
    instance->diagnostics.log_level = level;
    instance->diagnostics.log_callback = callback;
    return TVK_SUCCESS;
}

// A null array with capacity 0 is a plain query for the number of nodes. Otherwise as many entries
// as fit are copied, and nnodes still gives the full number: with 9 entries and capacity 4, four
// are copied and nnodes is 9, which tells the caller to retry with a larger array.
extern "C" TVK_API tvk_error_t tvk_get_metrics(tvk_t instance, tvk_metrics_t *metrics) noexcept {
    if (!tvk_instance_usable(instance) || !valid_record(metrics) ||
        (metrics->v.v0.nodes == nullptr && metrics->v.v0.capacity != 0)) {
        return TVK_INVALID_ARGUMENTS;
    }
    const tvk_diagnostics_t &diag = instance->diagnostics;
    const bool overflow = diag.overflow_used;
    const std::size_t total = diag.nnodes + (overflow ? 1 : 0);
    auto &v0 = metrics->v.v0;
    for (std::size_t i = 0; i < total && i < v0.capacity; ++i) {
        // Copied by value, so the snapshot stays as it is while the instance goes on counting. The
        // overflow entry, if used, comes last.
        v0.nodes[i] = i < diag.nnodes ? diag.nodes[i]->metrics : diag.overflow.metrics;
    }
    v0.nnodes = total;
    return TVK_SUCCESS;
}

extern "C" TVK_API std::uint64_t tvk_latency_percentile(const tvk_latency_t *latency,
                                                        double fraction) noexcept {
    if (latency == nullptr || latency->count == 0) {
        return 0;
    }
    fraction = fraction < 0 ? 0 : (fraction > 1 ? 1 : fraction);
    // The rank of the command at `fraction`, counting from 1.
    auto wanted =
        static_cast<std::uint64_t>(std::ceil(fraction * static_cast<double>(latency->count)));
    // Fraction 0 gives rank 0, which even an empty first bucket would satisfy, so it is raised to
    // 1. The upper limit matters for huge counts, which a double may round upwards.
    wanted = std::clamp<std::uint64_t>(wanted, 1, latency->count);
    std::uint64_t seen = 0;
    for (int i = 0; i < TVK_LATENCY_BUCKETS; ++i) {
        seen += latency->buckets[i];
        if (seen >= wanted) {
            return std::uint64_t{1} << i;
        }
    }
    // Reached only when the buckets add up to less than the wanted rank; the highest bound is the
    // answer then.
    return std::uint64_t{1} << (TVK_LATENCY_BUCKETS - 1);
}

// Null for anything out of range, including TVK_OPCLASS_COUNT, the mark for opcodes without a
// class.
extern "C" TVK_API const char *tvk_opclass_name(tvk_opclass_t opclass) noexcept {
    return opclass >= 0 && opclass < TVK_OPCLASS_COUNT ? kOpclassNames[opclass] : nullptr;
}

// Returns the length of the whole text without its terminator, so a call with size 0 tells how
// much to allocate: the result plus one. A result of `size` or more means the text was cut and is
// not complete JSON.
extern "C" TVK_API std::size_t tvk_metrics_to_json(const tvk_metrics_t *metrics, char *buffer,
                                                   std::size_t size) noexcept {
    text_out out(buffer, size);
    if (!valid_record(metrics)) {
        return 0;
    }
    out.put("{\"nodes\":[");
    const std::size_t n = nodes_written(metrics);
    for (std::size_t i = 0; i < n; ++i) {
        const tvk_node_metrics_t &node = metrics->v.v0.nodes[i];
        out.put("%s{\"endpoint\":\"", i == 0 ? "" : ",");
        out.put_escaped(node.endpoint);
        out.put("\",\"in_map\":%s", node.in_map != 0 ? "true" : "false");
        for (const counter_t &counter : kCounters) {
            out.put(",\"%s\":%" PRIu64, counter.name, node.*counter.field);
        }
        out.put(",\"latency\":{");
        // Classes without commands are left out, so the comma cannot depend on `c` being 0.
        bool first = true;
        for (int c = 0; c < TVK_OPCLASS_COUNT; ++c) {
            const tvk_latency_t &latency = node.latency[c];
            if (latency.count == 0) {
                continue;
            }
            out.put("%s\"%s\":{\"count\":%" PRIu64 ",\"total_usec\":%" PRIu64
                    ",\"p50_usec\":%" PRIu64 ",\"p99_usec\":%" PRIu64 ",\"buckets\":[",
                    first ? "" : ",", kOpclassNames[c], latency.count, latency.total_usec,
                    tvk_latency_percentile(&latency, 0.5), tvk_latency_percentile(&latency, 0.99));
            // These are the counts of the single buckets, while the OpenMetrics rendering adds
            // them up.
            for (int b = 0; b < TVK_LATENCY_BUCKETS; ++b) {
                out.put("%s%" PRIu64, b == 0 ? "" : ",", latency.buckets[b]);
            }
            out.put("]}");
            first = false;
        }
        out.put("}}");
    }
    out.put("]}");
    return out.length();
}

extern "C" TVK_API std::size_t tvk_metrics_to_openmetrics(const tvk_metrics_t *metrics,
                                                          char *buffer, std::size_t size) noexcept {
    text_out out(buffer, size);
    if (!valid_record(metrics)) {
        return 0;
    }
    const std::size_t n = nodes_written(metrics);
    const tvk_node_metrics_t *nodes = metrics->v.v0.nodes;
    // Leaves the brace open so that the latency samples can add their class and bound; each caller
    // closes it.
    const auto label = [&](const tvk_node_metrics_t &node) {
        out.put("{node=\"");
        out.put_escaped(node.endpoint);
        out.put("\"");
    };
    out.put("# TYPE tarvik_node_in_map gauge\n");
    for (std::size_t i = 0; i < n; ++i) {
        out.put("tarvik_node_in_map");
        label(nodes[i]);
        out.put("} %d\n", nodes[i].in_map != 0 ? 1 : 0);
    }
    // The counter is the outer loop, unlike in the JSON rendering, because OpenMetrics wants all
    // samples of one metric together under its TYPE line.
    for (const counter_t &counter : kCounters) {
        out.put("# TYPE tarvik_node_%s counter\n", counter.name);
        for (std::size_t i = 0; i < n; ++i) {
            out.put("tarvik_node_%s_total", counter.name);
            label(nodes[i]);
            out.put("} %" PRIu64 "\n", nodes[i].*counter.field);
        }
    }
    out.put("# TYPE tarvik_node_latency_seconds histogram\n");
    out.put("# UNIT tarvik_node_latency_seconds seconds\n");
    for (std::size_t i = 0; i < n; ++i) {
        for (int c = 0; c < TVK_OPCLASS_COUNT; ++c) {
            const tvk_latency_t &latency = nodes[i].latency[c];
            if (latency.count == 0) {
                continue;
            }
            std::uint64_t cumulative = 0;
            // The last bucket gets no bound of its own, since its commands are covered by the
            // "+Inf" sample below, which takes the full count.
            for (int b = 0; b < TVK_LATENCY_BUCKETS - 1; ++b) {
                cumulative += latency.buckets[b];
                out.put("tarvik_node_latency_seconds_bucket");
                label(nodes[i]);
                // Bounds are turned from microseconds into seconds, and six decimals show them
                // exactly: b = 0 gives 0.000001 and b = 10 gives 0.001024.
                out.put(",class=\"%s\",le=\"%.6f\"} %" PRIu64 "\n", kOpclassNames[c],
                        static_cast<double>(std::uint64_t{1} << b) / 1e6, cumulative);
            }
            out.put("tarvik_node_latency_seconds_bucket");
            label(nodes[i]);
            out.put(",class=\"%s\",le=\"+Inf\"} %" PRIu64 "\n", kOpclassNames[c], latency.count);
            out.put("tarvik_node_latency_seconds_count");
            label(nodes[i]);
            out.put(",class=\"%s\"} %" PRIu64 "\n", kOpclassNames[c], latency.count);
            out.put("tarvik_node_latency_seconds_sum");
            label(nodes[i]);
            out.put(",class=\"%s\"} %.6f\n", kOpclassNames[c],
                    static_cast<double>(latency.total_usec) / 1e6);
        }
    }
    // OpenMetrics requires this closing line; a reader can tell by its absence that the text was
    // cut.
    out.put("# EOF\n");
    return out.length();
}
