// Observe: where the copies of keys stand on their master and replica nodes.
// Whatever the number of keys, each node receives one packet per call, all
// with the same opaque, so that the response handler can tell when the last
// node has answered.
#include <cstdint>
#include <limits>

#include <tarvik/operations.h>
#include <tarvik/vbucket.h>

#include "conn/packet.h"
#include "conn/server.h"
#include "core/instance.h"
#include "ops/operation.h"
#include "proto/observe_body.h"

namespace {

using observe_v0 = decltype(tvk_observe_cmd_t::v.v0);

tvk_error_t observe_keys(tvk_t instance, const void *cookie, std::size_t num,
                         const tvk_observe_cmd_t *const *commands) {
    tvk_error_t rc = tvk_check_call(instance, num, commands, tvk_check_key_of<observe_v0>);
    if (rc != TVK_SUCCESS) {
        return rc;
    }
    const vbucket_config_t *map = instance->vbucket_config;
    // A ketama map has no vbuckets and keeps no replicas.
    if (vbucket_config_get_distribution_type(map) != VBUCKET_DISTRIBUTION_VBUCKET) {
        return TVK_NOT_SUPPORTED;
    }
    // Every copy of every key is placed, and every body measured, before
    // anything is queued: a key without a master, a body too large for its
    // length field or a lack of memory leaves nothing behind.
    const std::size_t ncopies = 1 + static_cast<std::size_t>(vbucket_config_get_num_replicas(map));
    tvk_vector<int> vbuckets(num);
    tvk_vector<int> nodes(num * ncopies);
    tvk_vector<std::size_t> body(instance->nservers, 0);
    for (std::size_t i = 0; i < num; ++i) {
        const auto &cmd = commands[i]->v.v0;
        // The hash key places the entry; the key itself is what the entry
        // names.
        vbuckets[i] = cmd.nhashkey != 0 ? vbucket_get_vbucket_by_key(map, cmd.hashkey, cmd.nhashkey)
                                        : vbucket_get_vbucket_by_key(map, cmd.key, cmd.nkey);
        for (std::size_t c = 0; c < ncopies; ++c) {
            // Copy 0 is the master; a replica slot without a node is skipped.
            const int server = tvk_vbucket_copy_server(instance, vbuckets[i], int(c) - 1);
            nodes[i * ncopies + c] = server;
            if (server < 0) {
                if (c == 0) {
                    return TVK_NETWORK_ERROR;
                }
                continue;
            }
            std::size_t &length = body[static_cast<std::size_t>(server)];
            length += TVK_OBSERVE_ENTRY_HEADER + cmd.nkey;
            if (length > std::numeric_limits<std::uint32_t>::max()) {
                return TVK_INVALID_ARGUMENTS;
            }
        }
    }
    tvk_request_plan_t plan(instance);
    for (std::size_t s = 0; s < instance->nservers; ++s) {
        if (body[s] != 0) {
            plan.add(static_cast<int>(s), PROTOCOL_BINARY_HEADER_SIZE + body[s]);
        }
    }
    rc = plan.reserve();
    if (rc != TVK_SUCCESS) {
        return rc;
    }
    // One opaque for the whole call.
    tvk_header_t header = tvk_request_header(instance, PROTOCOL_BINARY_CMD_OBSERVE, 0, 0, 0, 0);
    for (std::size_t s = 0; s < instance->nservers; ++s) {
        if (body[s] == 0) {
            continue;
        }
        tvk_server_t *server = instance->servers[s];
        header.bodylen = static_cast<std::uint32_t>(body[s]);
        tvk_server_begin_request(server, cookie, plan.start(), header);
        for (std::size_t i = 0; i < num; ++i) {
            const auto &cmd = commands[i]->v.v0;
            for (std::size_t c = 0; c < ncopies; ++c) {
                if (nodes[i * ncopies + c] != static_cast<int>(s)) {
                    continue;
                }
                std::uint8_t entry[TVK_OBSERVE_ENTRY_HEADER];
                tvk_put_be16(entry, static_cast<std::uint16_t>(vbuckets[i]));
                tvk_put_be16(entry + 2, static_cast<std::uint16_t>(cmd.nkey));
                tvk_server_write_packet(server, entry, sizeof(entry));
                tvk_server_write_packet(server, cmd.key, cmd.nkey);
            }
        }
        tvk_server_end_packet(server);
    }
    plan.send();
    return rc;
}

}  // namespace

extern "C" TVK_API tvk_error_t tvk_observe(tvk_t instance, const void *command_cookie, size_t num,
                                           const tvk_observe_cmd_t *const *commands) noexcept {
    return tvk_run_operation(instance, num,
                             [&] { return observe_keys(instance, command_cookie, num, commands); });
}
