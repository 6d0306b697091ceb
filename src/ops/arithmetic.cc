// Counters: increment and decrement, optionally creating the counter.
#include <cstdint>

#include <tarvik/operations.h>

#include "core/instance.h"
#include "ops/operation.h"

namespace {

using arithmetic_v0 = decltype(tvk_arithmetic_cmd_t::v.v0);

// The expiration that tells the node not to create a missing counter.
constexpr std::uint32_t kDoNotCreate = 0xffffffff;

tvk_key_packet_t describe_arithmetic(const arithmetic_v0 &cmd) {
    // The node takes an unsigned amount, so a negative delta becomes a
    // decrement by its magnitude; computed unsigned, the most negative delta
    // gives 2^63 instead of overflowing.
    const bool decrement = cmd.delta < 0;
    const std::uint64_t amount =
        decrement ? std::uint64_t{0} - std::uint64_t(cmd.delta) : std::uint64_t(cmd.delta);
    tvk_key_packet_t packet;
    packet.opcode = decrement ? PROTOCOL_BINARY_CMD_DECREMENT : PROTOCOL_BINARY_CMD_INCREMENT;
    // Amount, initial value, expiration.
    packet.extlen = 20;
    tvk_put_be64(packet.extras, amount);
    tvk_put_be64(packet.extras + 8, cmd.initial);
    tvk_put_be32(packet.extras + 16, cmd.create != 0 ? cmd.exptime : kDoNotCreate);
    return packet;
}

tvk_error_t count_items(tvk_t instance, const void *cookie, std::size_t num,
                        const tvk_arithmetic_cmd_t *const *commands) {
    const tvk_error_t rc = tvk_check_call(instance, num, commands, tvk_check_key_of<arithmetic_v0>);
    if (rc != TVK_SUCCESS) {
        return rc;
    }
    return tvk_queue_key_commands(instance, cookie, num, commands, tvk_route_by_hashkey_t{},
                                  describe_arithmetic, false);
}

}  // namespace

extern "C" TVK_API tvk_error_t
tvk_arithmetic(tvk_t instance, const void *command_cookie, size_t num,
               const tvk_arithmetic_cmd_t *const *commands) noexcept {
    return tvk_run_operation(instance, num,
                             [&] { return count_items(instance, command_cookie, num, commands); });
}
