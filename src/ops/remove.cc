// Removal of keys.
#include <tarvik/operations.h>

#include "core/instance.h"
#include "ops/operation.h"

namespace {

using remove_v0 = decltype(tvk_remove_cmd_t::v.v0);

// The extras and value lengths keep their zero defaults, so the room counted for a removal is the
// header plus its key.
tvk_key_packet_t describe_remove(const remove_v0 &cmd) {
    tvk_key_packet_t packet;
    packet.opcode = PROTOCOL_BINARY_CMD_DELETE;
    // 0, or the CAS the item must still have, as a response gave it.
    packet.cas = cmd.cas;
    return packet;
}

tvk_error_t remove_keys(tvk_t instance, const void *cookie, std::size_t num,
                        const tvk_remove_cmd_t *const *commands) {
    // One bad key anywhere in the array refuses the whole call here, before any key is routed.
    const tvk_error_t rc = tvk_check_call(instance, num, commands, tvk_check_key_of<remove_v0>);
    if (rc != TVK_SUCCESS) {
        return rc;
    }
    // No closing NOOP is asked for: the delete opcode is not a quiet one, so the node answers each
    // command itself.
    return tvk_queue_key_commands(instance, cookie, num, commands, tvk_route_by_hashkey_t{},
                                  describe_remove, false);
}

}  // namespace

extern "C" TVK_API tvk_error_t tvk_remove(tvk_t instance, const void *command_cookie, size_t num,
                                          const tvk_remove_cmd_t *const *commands) noexcept {
    return tvk_run_operation(instance, num,
                             [&] { return remove_keys(instance, command_cookie, num, commands); });
}
