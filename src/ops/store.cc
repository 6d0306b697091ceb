// Stores: set, add, replace, append and prepend.
#include <cstdint>
#include <limits>
#include <type_traits>

#include <tarvik/operations.h>

#include "core/error.h"
#include "core/instance.h"
#include "ops/operation.h"
#include "proto/opcodes.h"

namespace {

using store_v0 = decltype(tvk_store_cmd_t::v.v0);

// Flags and expiry, sent by set, add and replace; append and prepend send
// neither, since they keep the item's own.
constexpr std::size_t kStoreExtras = 8;

// `operation` is the number the caller stored (tvk_enum_value): false for
// one outside tvk_storage_t. `quiet`: the form a node answers only on error.
bool opcode_of(std::underlying_type_t<tvk_storage_t> operation, bool quiet, std::uint8_t *opcode) {
    switch (operation) {
#define TVK_OPCODE_OF_(name, quiet_name, storage)                                        \
    case storage:                                                                        \
        *opcode = quiet ? PROTOCOL_BINARY_CMD_##quiet_name : PROTOCOL_BINARY_CMD_##name; \
        return true;
        TVK_STORE_OPCODES(TVK_OPCODE_OF_)
#undef TVK_OPCODE_OF_
    }
    return false;
}

tvk_error_t check_store(tvk_t instance, const store_v0 &cmd) {
    if (tvk_check_key(cmd.key, cmd.nkey, cmd.hashkey, cmd.nhashkey) != TVK_SUCCESS ||
        !tvk_bytes_valid(cmd.bytes, cmd.nbytes)) {
        return TVK_INVALID_ARGUMENTS;
    }
    std::uint8_t opcode;
    if (!opcode_of(tvk_enum_value(cmd.operation), false, &opcode)) {
        return tvk_raise_error(instance, TVK_INVALID_ARGUMENTS,
                               "Invalid value passed as storage operation");
    }
    // The body length field has 32 bits.
    if (cmd.nbytes > std::numeric_limits<std::uint32_t>::max() - kStoreExtras - cmd.nkey) {
        return TVK_INVALID_ARGUMENTS;
    }
    return TVK_SUCCESS;
}

tvk_key_packet_t describe_store(const store_v0 &cmd, bool quiet) {
    tvk_key_packet_t packet;
    // Only checked commands are described, so the operation is one of the
    // enumeration.
    opcode_of(cmd.operation, quiet, &packet.opcode);
    if (cmd.operation != TVK_APPEND && cmd.operation != TVK_PREPEND) {
        packet.extlen = kStoreExtras;
        tvk_put_be32(packet.extras, cmd.flags);
        tvk_put_be32(packet.extras + 4, cmd.exptime);
    }
    packet.cas = cmd.cas;
    packet.value = cmd.bytes;
    packet.nvalue = cmd.nbytes;
    return packet;
}

tvk_error_t store_items(tvk_t instance, const void *cookie, std::size_t num,
                        const tvk_store_cmd_t *const *commands) {
    tvk_error_t rc = tvk_check_call(instance, num, commands, [instance](const store_v0 &cmd) {
        return check_store(instance, cmd);
    });
    if (rc != TVK_SUCCESS) {
        return rc;
    }
    // Quiet stores end with the NOOP behind them, as batched gets do.
    const bool quiet = num > 1 && instance->batched_quiet_stores != 0;
    rc = tvk_queue_key_commands(
        instance, cookie, num, commands, tvk_route_by_hashkey_t{},
        [quiet](const store_v0 &cmd) { return describe_store(cmd, quiet); }, quiet);
    if (rc == TVK_SUCCESS) {
        // A rejected storage operation stays in last_error only until the
        // next store that is queued.
        tvk_raise_error(instance, TVK_SUCCESS, nullptr);
    }
    return rc;
}

}  // namespace

extern "C" TVK_API tvk_error_t tvk_store(tvk_t instance, const void *command_cookie, size_t num,
                                         const tvk_store_cmd_t *const *commands) noexcept {
    return tvk_run_operation(instance, num,
                             [&] { return store_items(instance, command_cookie, num, commands); });
}
