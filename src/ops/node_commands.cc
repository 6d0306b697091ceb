// Commands addressed to nodes rather than to a key's owner: flush,
// statistics, versions and verbosity. Each command goes to all of its nodes
// with one opaque, which lets the response handlers tell when the last node
// has answered and the closing callback is due.
#include <cstring>
#include <type_traits>

#include <tarvik/operations.h>

#include "conn/packet.h"
#include "conn/server.h"
#include "core/instance.h"
#include "ops/operation.h"

namespace {

using stats_v0 = decltype(tvk_server_stats_cmd_t::v.v0);
using verbosity_v0 = decltype(tvk_verbosity_cmd_t::v.v0);

// What one node-wide command sends to each of its nodes.
struct node_packet_t {
    std::uint8_t opcode = 0;
    std::size_t extlen = 0;
    std::uint8_t extras[4] = {};
    const void *key = nullptr;
    std::size_t nkey = 0;

    std::size_t size() const { return PROTOCOL_BINARY_HEADER_SIZE + extlen + nkey; }
};

// Queues every command on every node that `targets(instance, v0, index)`
// accepts, as `describe(v0)` builds it. `unmatched` is returned, with nothing
// queued, for a command that reaches no node.
template <class Command, class Describe, class Targets>
tvk_error_t queue_node_commands(tvk_t instance, const void *cookie, std::size_t num,
                                const Command *const *commands, Describe &&describe,
                                Targets &&targets, tvk_error_t unmatched) {
    tvk_small_vector<node_packet_t, 4> packets(num);
    tvk_request_plan_t plan(instance);
    for (std::size_t i = 0; i < num; ++i) {
        const auto &cmd = commands[i]->v.v0;
        packets[i] = describe(cmd);
        bool matched = false;
        for (std::size_t s = 0; s < instance->nservers; ++s) {
            if (targets(instance, cmd, s)) {
                plan.add(static_cast<int>(s), packets[i].size());
                matched = true;
            }
        }
        if (!matched) {
            return unmatched;
        }
    }
    const tvk_error_t rc = plan.reserve();
    for (std::size_t i = 0; rc == TVK_SUCCESS && i < num; ++i) {
        const auto &cmd = commands[i]->v.v0;
        const node_packet_t &packet = packets[i];
        // One header, and so one opaque, for every node of the command.
        const tvk_header_t header =
            tvk_request_header(instance, packet.opcode, 0, packet.extlen, packet.nkey, 0);
        for (std::size_t s = 0; s < instance->nservers; ++s) {
            if (targets(instance, cmd, s)) {
                tvk_server_queue_request(instance->servers[s], cookie, plan.start(), header,
                                         packet.extras, packet.key, nullptr);
            }
        }
    }
    plan.send();
    return rc;
}

template <class V0>
tvk_error_t nothing_to_check(const V0 &) {
    return TVK_SUCCESS;
}

// The commands without arguments: flush and version.
template <class Command>
tvk_error_t queue_plain(tvk_t instance, const void *cookie, std::size_t num,
                        const Command *const *commands, std::uint8_t opcode) {
    using v0 = decltype(Command::v.v0);
    const tvk_error_t rc = tvk_check_call(instance, num, commands, nothing_to_check<v0>);
    if (rc != TVK_SUCCESS) {
        return rc;
    }
    return queue_node_commands(
        instance, cookie, num, commands,
        [opcode](const v0 &) {
            node_packet_t packet;
            packet.opcode = opcode;
            return packet;
        },
        [](tvk_t, const v0 &, std::size_t) { return true; }, TVK_NETWORK_ERROR);
}

tvk_error_t queue_stats(tvk_t instance, const void *cookie, std::size_t num,
                        const tvk_server_stats_cmd_t *const *commands) {
    const tvk_error_t rc = tvk_check_call(instance, num, commands, [](const stats_v0 &cmd) {
        // The group travels as the key; an empty one asks for the default
        // group.
        return tvk_bytes_valid(cmd.name, cmd.nname) && cmd.nname <= TVK_MAX_KEY_LENGTH
                   ? TVK_SUCCESS
                   : TVK_INVALID_ARGUMENTS;
    });
    if (rc != TVK_SUCCESS) {
        return rc;
    }
    return queue_node_commands(
        instance, cookie, num, commands,
        [](const stats_v0 &cmd) {
            node_packet_t packet;
            packet.opcode = PROTOCOL_BINARY_CMD_STAT;
            packet.key = cmd.name;
            packet.nkey = cmd.nname;
            return packet;
        },
        [](tvk_t, const stats_v0 &, std::size_t) { return true; }, TVK_NETWORK_ERROR);
}

// The node's own scale runs the other way: 3 is the most talkative. `level`
// is the number the caller stored (tvk_enum_value); every value outside the
// enumeration counts as TVK_VERBOSITY_WARNING.
std::uint32_t node_level(std::underlying_type_t<tvk_verbosity_level_t> level) {
    switch (level) {
        case TVK_VERBOSITY_DETAIL:
            return 3;
        case TVK_VERBOSITY_DEBUG:
            return 2;
        case TVK_VERBOSITY_INFO:
            return 1;
        default:
            return 0;
    }
}

// A name selects every node whose "host:port" starts with it, so "ab" selects
// both ab:11211 and abc:11211.
bool verbosity_targets(tvk_t instance, const verbosity_v0 &cmd, std::size_t s) {
    if (cmd.server == nullptr) {
        return true;
    }
    const char *authority = instance->servers[s]->authority;
    return authority != nullptr &&
           std::strncmp(authority, cmd.server, std::strlen(cmd.server)) == 0;
}

tvk_error_t queue_verbosity(tvk_t instance, const void *cookie, std::size_t num,
                            const tvk_verbosity_cmd_t *const *commands) {
    const tvk_error_t rc = tvk_check_call(instance, num, commands, nothing_to_check<verbosity_v0>);
    if (rc != TVK_SUCCESS) {
        return rc;
    }
    return queue_node_commands(
        instance, cookie, num, commands,
        [](const verbosity_v0 &cmd) {
            node_packet_t packet;
            packet.opcode = PROTOCOL_BINARY_CMD_VERBOSITY;
            packet.extlen = 4;
            tvk_put_be32(packet.extras, node_level(tvk_enum_value(cmd.level)));
            return packet;
        },
        verbosity_targets, TVK_UNKNOWN_HOST);
}

}  // namespace

extern "C" TVK_API tvk_error_t tvk_flush(tvk_t instance, const void *command_cookie, size_t num,
                                         const tvk_flush_cmd_t *const *commands) noexcept {
    return tvk_run_operation(instance, num, [&] {
        return queue_plain(instance, command_cookie, num, commands, PROTOCOL_BINARY_CMD_FLUSH);
    });
}

extern "C" TVK_API tvk_error_t
tvk_server_stats(tvk_t instance, const void *command_cookie, size_t num,
                 const tvk_server_stats_cmd_t *const *commands) noexcept {
    return tvk_run_operation(instance, num,
                             [&] { return queue_stats(instance, command_cookie, num, commands); });
}

extern "C" TVK_API tvk_error_t
tvk_server_versions(tvk_t instance, const void *command_cookie, size_t num,
                    const tvk_server_version_cmd_t *const *commands) noexcept {
    return tvk_run_operation(instance, num, [&] {
        return queue_plain(instance, command_cookie, num, commands, PROTOCOL_BINARY_CMD_VERSION);
    });
}

extern "C" TVK_API tvk_error_t
tvk_set_verbosity(tvk_t instance, const void *command_cookie, size_t num,
                  const tvk_verbosity_cmd_t *const *commands) noexcept {
    return tvk_run_operation(
        instance, num, [&] { return queue_verbosity(instance, command_cookie, num, commands); });
}
