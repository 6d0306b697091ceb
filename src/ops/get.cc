// Retrievals: get (plain, get-and-touch, get-and-lock; one key or a batch),
// unlock and replica reads.
#include <tarvik/operations.h>
#include <tarvik/vbucket.h>

#include "core/instance.h"
#include "ops/operation.h"

namespace {

using get_v0 = decltype(tvk_get_cmd_t::v.v0);
using unlock_v0 = decltype(tvk_unlock_cmd_t::v.v0);
using replica_v0 = decltype(tvk_get_replica_cmd_t::v.v0);

// One key goes out as a plain request, answered hit or miss. A batch goes out
// as quiet requests, which a node answers only on a hit, and one NOOP per
// node after them: the NOOP's answer tells that every quiet request before it
// without an answer was a miss. Get-and-lock has no quiet form, so a locked
// key is answered either way.
tvk_key_packet_t describe_get(const get_v0 &cmd, bool quiet) {
    tvk_key_packet_t packet;
    if (cmd.lock != 0) {
        packet.opcode = PROTOCOL_BINARY_CMD_GET_LOCKED;
    } else if (cmd.exptime != 0) {
        packet.opcode = quiet ? PROTOCOL_BINARY_CMD_GATQ : PROTOCOL_BINARY_CMD_GAT;
    } else {
        packet.opcode = quiet ? PROTOCOL_BINARY_CMD_GETQ : PROTOCOL_BINARY_CMD_GET;
    }
    // The expiry (or lock time) travels only when it is set: a get-and-lock
    // without one leaves the lock time to the node.
    if (cmd.exptime != 0) {
        packet.extlen = 4;
        tvk_put_be32(packet.extras, cmd.exptime);
    }
    return packet;
}

tvk_error_t get_keys(tvk_t instance, const void *cookie, std::size_t num,
                     const tvk_get_cmd_t *const *commands) {
    const tvk_error_t rc = tvk_check_call(instance, num, commands, tvk_check_key_of<get_v0>);
    if (rc != TVK_SUCCESS) {
        return rc;
    }
    const bool batch = num > 1;
    return tvk_queue_key_commands(
        instance, cookie, num, commands, tvk_route_by_hashkey_t{},
        [batch](const get_v0 &cmd) { return describe_get(cmd, batch); }, batch);
}

tvk_error_t unlock_keys(tvk_t instance, const void *cookie, std::size_t num,
                        const tvk_unlock_cmd_t *const *commands) {
    const tvk_error_t rc = tvk_check_call(instance, num, commands, tvk_check_key_of<unlock_v0>);
    if (rc != TVK_SUCCESS) {
        return rc;
    }
    return tvk_queue_key_commands(
        instance, cookie, num, commands, tvk_route_by_hashkey_t{},
        [](const unlock_v0 &cmd) {
            tvk_key_packet_t packet;
            packet.opcode = PROTOCOL_BINARY_CMD_UNLOCK_KEY;
            // The CAS goes back exactly as the get-and-lock response gave it.
            packet.cas = cmd.cas;
            return packet;
        },
        false);
}

// A replica read is found by the key itself, never by a hash key, and is
// always addressed to the first replica; the response handler moves on to the
// next replica when one answers with an error.
bool route_to_first_replica(tvk_t instance, const replica_v0 &cmd, tvk_route_t *route) {
    route->vbucket = vbucket_get_vbucket_by_key(instance->vbucket_config, cmd.key, cmd.nkey);
    route->server = tvk_vbucket_copy_server(instance, route->vbucket, 0);
    return route->server >= 0;
}

tvk_error_t get_replicas(tvk_t instance, const void *cookie, std::size_t num,
                         const tvk_get_replica_cmd_t *const *commands) {
    // The hash key is ignored, but a length without bytes is still bad input.
    const tvk_error_t rc = tvk_check_call(instance, num, commands, tvk_check_key_of<replica_v0>);
    if (rc != TVK_SUCCESS) {
        return rc;
    }
    // A ketama map keeps no replicas.
    if (vbucket_config_get_distribution_type(instance->vbucket_config) !=
        VBUCKET_DISTRIBUTION_VBUCKET) {
        return TVK_NOT_SUPPORTED;
    }
    return tvk_queue_key_commands(
        instance, cookie, num, commands, route_to_first_replica,
        [](const replica_v0 &) {
            tvk_key_packet_t packet;
            packet.opcode = PROTOCOL_BINARY_CMD_GET_REPLICA;
            return packet;
        },
        false);
}

}  // namespace

extern "C" TVK_API tvk_error_t tvk_get(tvk_t instance, const void *command_cookie, size_t num,
                                       const tvk_get_cmd_t *const *commands) noexcept {
    return tvk_run_operation(instance, num,
                             [&] { return get_keys(instance, command_cookie, num, commands); });
}

extern "C" TVK_API tvk_error_t tvk_unlock(tvk_t instance, const void *command_cookie, size_t num,
                                          const tvk_unlock_cmd_t *const *commands) noexcept {
    return tvk_run_operation(instance, num,
                             [&] { return unlock_keys(instance, command_cookie, num, commands); });
}

extern "C" TVK_API tvk_error_t
tvk_get_replica(tvk_t instance, const void *command_cookie, size_t num,
                const tvk_get_replica_cmd_t *const *commands) noexcept {
    return tvk_run_operation(instance, num,
                             [&] { return get_replicas(instance, command_cookie, num, commands); });
}
