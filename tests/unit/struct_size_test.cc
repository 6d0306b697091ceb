/*
 * Pins down which combinations of record identifier, version and size tvk_verify_struct_size
 * accepts, and the field offsets that let the public records grow. One table-driven test gives the
 * library each record's current sizeof and then nearby wrong values. Two further tests rebuild the
 * smaller layouts of older callers from the header's own member types and check that those sizes
 * pass for the old versions only. The remaining tests cover identifiers outside the table and the
 * position of the version field and the union. The tests share no mutable state, so they can run
 * in any order.
 */
#include <tarvik/tarvik.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <set>

namespace {

// One expected entry of the library's size check. A record that gains a version needs its
// highest_version raised here, because the table test also requires the next version up to be
// refused.
struct Row {
    tvk_struct_id_t id;
    // Used only to name the row in failure output.
    const char *record;
    std::uint32_t highest_version;
    // Full sizeof under the current header, which has to be accepted for version 0 as well as for
    // the newest version.
    std::size_t size;
};

// The header's records, listed independently of the library's table.
const Row kRows[] = {
    {TVK_STRUCT_CREATE_OPTIONS, "tvk_create_options_t", 2, sizeof(tvk_create_options_t)},
    {TVK_STRUCT_CREATE_IO_OPS, "tvk_create_io_ops_t", 1, sizeof(tvk_create_io_ops_t)},
    {TVK_STRUCT_GET_CMD, "tvk_get_cmd_t", 0, sizeof(tvk_get_cmd_t)},
    {TVK_STRUCT_GET_REPLICA_CMD, "tvk_get_replica_cmd_t", 0, sizeof(tvk_get_replica_cmd_t)},
    {TVK_STRUCT_UNLOCK_CMD, "tvk_unlock_cmd_t", 0, sizeof(tvk_unlock_cmd_t)},
    {TVK_STRUCT_TOUCH_CMD, "tvk_touch_cmd_t", 0, sizeof(tvk_touch_cmd_t)},
    {TVK_STRUCT_STORE_CMD, "tvk_store_cmd_t", 0, sizeof(tvk_store_cmd_t)},
    {TVK_STRUCT_ARITHMETIC_CMD, "tvk_arithmetic_cmd_t", 0, sizeof(tvk_arithmetic_cmd_t)},
    {TVK_STRUCT_OBSERVE_CMD, "tvk_observe_cmd_t", 0, sizeof(tvk_observe_cmd_t)},
    {TVK_STRUCT_REMOVE_CMD, "tvk_remove_cmd_t", 0, sizeof(tvk_remove_cmd_t)},
    {TVK_STRUCT_HTTP_CMD, "tvk_http_cmd_t", 1, sizeof(tvk_http_cmd_t)},
    {TVK_STRUCT_SERVER_STATS_CMD, "tvk_server_stats_cmd_t", 0, sizeof(tvk_server_stats_cmd_t)},
    {TVK_STRUCT_FLUSH_CMD, "tvk_flush_cmd_t", 0, sizeof(tvk_flush_cmd_t)},
    {TVK_STRUCT_VERBOSITY_CMD, "tvk_verbosity_cmd_t", 0, sizeof(tvk_verbosity_cmd_t)},
    {TVK_STRUCT_SERVER_VERSION_CMD, "tvk_server_version_cmd_t", 0,
     sizeof(tvk_server_version_cmd_t)},
    {TVK_STRUCT_GET_RESP, "tvk_get_resp_t", 1, sizeof(tvk_get_resp_t)},
    {TVK_STRUCT_STORE_RESP, "tvk_store_resp_t", 1, sizeof(tvk_store_resp_t)},
    {TVK_STRUCT_REMOVE_RESP, "tvk_remove_resp_t", 1, sizeof(tvk_remove_resp_t)},
    {TVK_STRUCT_TOUCH_RESP, "tvk_touch_resp_t", 1, sizeof(tvk_touch_resp_t)},
    {TVK_STRUCT_UNLOCK_RESP, "tvk_unlock_resp_t", 1, sizeof(tvk_unlock_resp_t)},
    {TVK_STRUCT_ARITHMETIC_RESP, "tvk_arithmetic_resp_t", 1, sizeof(tvk_arithmetic_resp_t)},
    {TVK_STRUCT_OBSERVE_RESP, "tvk_observe_resp_t", 1, sizeof(tvk_observe_resp_t)},
    {TVK_STRUCT_HTTP_RESP, "tvk_http_resp_t", 0, sizeof(tvk_http_resp_t)},
    {TVK_STRUCT_SERVER_STAT_RESP, "tvk_server_stat_resp_t", 0, sizeof(tvk_server_stat_resp_t)},
    {TVK_STRUCT_SERVER_VERSION_RESP, "tvk_server_version_resp_t", 0,
     sizeof(tvk_server_version_resp_t)},
    {TVK_STRUCT_VERBOSITY_RESP, "tvk_verbosity_resp_t", 0, sizeof(tvk_verbosity_resp_t)},
    {TVK_STRUCT_FLUSH_RESP, "tvk_flush_resp_t", 0, sizeof(tvk_flush_resp_t)},
};

TEST(StructSize, EveryRowMatchesTheHeadersRecord) {
    std::set<int> ids;
    for (const Row &row : kRows) {
        SCOPED_TRACE(row.record);
        // insert() reports false in second when the identifier is already present, so a row pasted
        // with a stale identifier is caught here.
        EXPECT_TRUE(ids.insert(row.id).second) << "identifier used twice";
        for (std::uint32_t version = 0; version <= row.highest_version; ++version) {
            EXPECT_EQ(tvk_verify_struct_size(row.id, version, row.size), TVK_SUCCESS) << version;
        }
        // For the create options, with highest version 2, the loop above accepts 0, 1 and 2, and
        // this call expects 3 to be refused.
        EXPECT_EQ(tvk_verify_struct_size(row.id, row.highest_version + 1, row.size),
                  TVK_INVALID_ARGUMENTS);
        // The largest value would become -1 in a signed 32-bit comparison and slip under an upper
        // bound.
        EXPECT_EQ(tvk_verify_struct_size(row.id, UINT32_MAX, row.size), TVK_INVALID_ARGUMENTS);
        // Sizes must match exactly, not merely be large enough. One byte less can't be an older
        // layout either: each record holds an int, so real sizes are multiples of its alignment.
        EXPECT_EQ(tvk_verify_struct_size(row.id, 0, row.size - 1), TVK_INVALID_ARGUMENTS);
        EXPECT_EQ(tvk_verify_struct_size(row.id, 0, row.size + 1), TVK_INVALID_ARGUMENTS);
        EXPECT_EQ(tvk_verify_struct_size(row.id, 0, 0), TVK_INVALID_ARGUMENTS);
    }
    // 27 distinct identifiers with 26 as the largest fill 0 to 26 without a gap, provided none is
    // negative. A new record changes both numbers.
    EXPECT_EQ(ids.size(), 27u);
    EXPECT_EQ(*ids.rbegin(), 26);
}

// The layout a program built before version 1 of the key-value answers has.
template <class Record>
constexpr std::size_t v0_layout_size() {
    // Using the header's own v0 type lets the compiler work out padding and alignment, so the
    // result holds on 32-bit and 64-bit targets without hard-coded sizes.
    struct only_v0 {
        int version;
        union {
            decltype(Record::v.v0) v0;
        } v;
    };
    return sizeof(only_v0);
}

// Version 0 callers may pass either the old or the current size. The table test covers the current
// one, and this test covers the old one.
TEST(StructSize, AnswerRecordsThatGrewStillAcceptTheirVersionZeroSize) {
    const struct {
        tvk_struct_id_t id;
        const char *record;
        std::size_t v0_size;
        std::size_t size;
    } cases[] = {
        {TVK_STRUCT_GET_RESP, "get", v0_layout_size<tvk_get_resp_t>(), sizeof(tvk_get_resp_t)},
        {TVK_STRUCT_STORE_RESP, "store", v0_layout_size<tvk_store_resp_t>(),
         sizeof(tvk_store_resp_t)},
        {TVK_STRUCT_REMOVE_RESP, "remove", v0_layout_size<tvk_remove_resp_t>(),
         sizeof(tvk_remove_resp_t)},
        {TVK_STRUCT_TOUCH_RESP, "touch", v0_layout_size<tvk_touch_resp_t>(),
         sizeof(tvk_touch_resp_t)},
        {TVK_STRUCT_UNLOCK_RESP, "unlock", v0_layout_size<tvk_unlock_resp_t>(),
         sizeof(tvk_unlock_resp_t)},
        {TVK_STRUCT_ARITHMETIC_RESP, "arithmetic", v0_layout_size<tvk_arithmetic_resp_t>(),
         sizeof(tvk_arithmetic_resp_t)},
        {TVK_STRUCT_OBSERVE_RESP, "observe", v0_layout_size<tvk_observe_resp_t>(),
         sizeof(tvk_observe_resp_t)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.record);
        // If both sizes were equal, the version 1 refusal below would contradict the table test,
        // which accepts the full size. A failure here ends the whole test, so later cases don't
        // run.
        ASSERT_LT(c.v0_size, c.size) << "version 1 adds the endpoint";
        EXPECT_EQ(tvk_verify_struct_size(c.id, 0, c.v0_size), TVK_SUCCESS);
        // A program that asks for version 1 has the endpoint in its layout.
        EXPECT_EQ(tvk_verify_struct_size(c.id, 1, c.v0_size), TVK_INVALID_ARGUMENTS);
    }
}

// A program built before version 2 of the create options (TLS) has the
// smaller union of versions 0 and 1.
TEST(StructSize, CreateOptionsOfEarlierVersionsKeepTheirSize) {
    // The union needs both members because its size follows the larger of the two, and callers of
    // either version passed that same size.
    struct before_tls {
        int version;
        union {
            decltype(tvk_create_options_t::v.v0) v0;
            decltype(tvk_create_options_t::v.v1) v1;
        } v;
    };
    ASSERT_LT(sizeof(before_tls), sizeof(tvk_create_options_t));
    for (std::uint32_t version : {0u, 1u}) {
        EXPECT_EQ(tvk_verify_struct_size(TVK_STRUCT_CREATE_OPTIONS, version, sizeof(before_tls)),
                  TVK_SUCCESS)
            << version;
    }
    // The same size that passes for 0 and 1 must fail for 2, since such a caller has no room for
    // the version 2 fields.
    EXPECT_EQ(tvk_verify_struct_size(TVK_STRUCT_CREATE_OPTIONS, 2, sizeof(before_tls)),
              TVK_INVALID_ARGUMENTS);
}

TEST(StructSize, UnknownIdentifiersAreRefused) {
    // 27 is the first value past the table. The two large values turn negative as 32-bit signed
    // integers, which would defeat a check against the upper bound alone. Version 0 and a real
    // record's size leave the identifier as the only reason to refuse.
    for (std::uint32_t id : {27u, 28u, 0x80000000u, UINT32_MAX}) {
        EXPECT_EQ(tvk_verify_struct_size(id, 0, sizeof(tvk_get_cmd_t)), TVK_INVALID_ARGUMENTS)
            << id;
    }
}

// Each record keeps the shape that lets it grow: `version` first, the
// versioned fields in the union right after.
TEST(StructSize, RecordsStartWithTheirVersion) {
    EXPECT_EQ(offsetof(tvk_create_options_t, version), 0u);
    // The int takes 4 bytes. With 8-byte pointers in the union, 4 bytes of padding follow it and
    // the union starts at 8; with 4-byte pointers it starts at 4.
    EXPECT_EQ(offsetof(tvk_create_options_t, v), sizeof(void *) == 8 ? 8u : 4u);
    EXPECT_EQ(offsetof(tvk_get_cmd_t, v), sizeof(void *) == 8 ? 8u : 4u);
    EXPECT_EQ(offsetof(tvk_store_cmd_t, v), 8u) << "the union holds 64-bit fields";
    EXPECT_EQ(offsetof(tvk_http_resp_t, v), sizeof(void *) == 8 ? 8u : 4u);
    // Version 1 of the create options extends version 0 in place.
    EXPECT_EQ(offsetof(tvk_create_options_t, v.v1.io), offsetof(tvk_create_options_t, v.v0.io));
    // Equal offsets mean content_type occupies the same place whichever union member it is read
    // through.
    EXPECT_EQ(offsetof(tvk_http_cmd_t, v.v1.content_type),
              offsetof(tvk_http_cmd_t, v.v0.content_type));
}

}  // namespace
