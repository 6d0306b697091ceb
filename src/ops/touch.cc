// Touch: new expiry times for existing keys.
#include <tarvik/operations.h>

#include "core/instance.h"
#include "ops/operation.h"

namespace {

using touch_v0 = decltype(tvk_touch_cmd_t::v.v0);

// The CAS and the value keep their zero defaults, so a touch does not depend on the item's CAS.
tvk_key_packet_t describe_touch(const touch_v0 &cmd) {
    tvk_key_packet_t packet;
    packet.opcode = PROTOCOL_BINARY_CMD_TOUCH;
    // Must equal the number of bytes written into the extras below, since the packet's size and
    // its fit check both count it. An exptime of 300 is stored as 00 00 01 2c.
    packet.extlen = 4;
    tvk_put_be32(packet.extras, cmd.exptime);
    return packet;
}

tvk_error_t touch_keys(tvk_t instance, const void *cookie, std::size_t num,
                       const tvk_touch_cmd_t *const *commands) {
    // The expiry is not checked and goes out as given; only the record's form, its keys and the
    // map can fail here.
    const tvk_error_t rc = tvk_check_call(instance, num, commands, tvk_check_key_of<touch_v0>);
    if (rc != TVK_SUCCESS) {
        return rc;
    }
    return tvk_queue_key_commands(instance, cookie, num, commands, tvk_route_by_hashkey_t{},
                                  describe_touch, false);
}

}  // namespace

extern "C" TVK_API tvk_error_t tvk_touch(tvk_t instance, const void *command_cookie, size_t num,
                                         const tvk_touch_cmd_t *const *commands) noexcept {
    return tvk_run_operation(instance, num,
                             [&] { return touch_keys(instance, command_cookie, num, commands); });
}
