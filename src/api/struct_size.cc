#include <tarvik/callbacks.h>
#include <tarvik/instance.h>
#include <tarvik/io.h>
#include <tarvik/records.h>

#include <cstddef>
#include <cstdint>

namespace {

struct StructRow {
    std::uint32_t highest_version;
    std::size_t size;
    // A program built before a record grew (with version `grew_at`) has
    // the size of its older layout, and uses only the versions before: its
    // check still passes.
    std::size_t size_before = size;
    std::uint32_t grew_at = 0;
};

// The size of a record whose union held only `v0`.
template <class Record>
constexpr std::size_t v0_size() {
    struct only_v0 {
        int version;
        union {
            decltype(Record::v.v0) v0;
        } v;
    };
    return sizeof(only_v0);
}

template <class Record>
constexpr StructRow grown_row(std::uint32_t highest_version) {
    return {highest_version, sizeof(Record), v0_size<Record>(), 1};
}

// The create options before version 2 (TLS) made the union larger.
struct create_options_v1_layout {
    int version;
    union {
        decltype(tvk_create_options_t::v.v0) v0;
        decltype(tvk_create_options_t::v.v1) v1;
    } v;
};

// Indexed by tvk_struct_id_t; the sizes are those of this build, so a
// program compiled with other packing or another header disagrees.
constexpr StructRow kRows[] = {
    {2, sizeof(tvk_create_options_t), sizeof(create_options_v1_layout), 2},
    {1, sizeof(tvk_create_io_ops_t)},
    {0, sizeof(tvk_get_cmd_t)},
    {0, sizeof(tvk_get_replica_cmd_t)},
    {0, sizeof(tvk_unlock_cmd_t)},
    {0, sizeof(tvk_touch_cmd_t)},
    {0, sizeof(tvk_store_cmd_t)},
    {0, sizeof(tvk_arithmetic_cmd_t)},
    {0, sizeof(tvk_observe_cmd_t)},
    {0, sizeof(tvk_remove_cmd_t)},
    {1, sizeof(tvk_http_cmd_t)},
    {0, sizeof(tvk_server_stats_cmd_t)},
    {0, sizeof(tvk_flush_cmd_t)},
    {0, sizeof(tvk_verbosity_cmd_t)},
    {0, sizeof(tvk_server_version_cmd_t)},
    grown_row<tvk_get_resp_t>(1),
    grown_row<tvk_store_resp_t>(1),
    grown_row<tvk_remove_resp_t>(1),
    grown_row<tvk_touch_resp_t>(1),
    grown_row<tvk_unlock_resp_t>(1),
    grown_row<tvk_arithmetic_resp_t>(1),
    grown_row<tvk_observe_resp_t>(1),
    {0, sizeof(tvk_http_resp_t)},
    {0, sizeof(tvk_server_stat_resp_t)},
    {0, sizeof(tvk_server_version_resp_t)},
    {0, sizeof(tvk_verbosity_resp_t)},
    {0, sizeof(tvk_flush_resp_t)},
};
static_assert(sizeof(kRows) / sizeof(kRows[0]) == TVK_STRUCT_FLUSH_RESP + 1,
              "one row per identifier");

}  // namespace

extern "C" TVK_API tvk_error_t tvk_verify_struct_size(std::uint32_t id, std::uint32_t version,
                                                      std::size_t size) noexcept {
    if (id >= sizeof(kRows) / sizeof(kRows[0])) {
        return TVK_INVALID_ARGUMENTS;
    }
    const StructRow &row = kRows[id];
    const bool fits = size == row.size || (version < row.grew_at && size == row.size_before);
    return version <= row.highest_version && fits ? TVK_SUCCESS : TVK_INVALID_ARGUMENTS;
}
