// The shared steps of the key-value request operations.
#include "ops/operation.h"

#include <tarvik/instance.h>
#include <tarvik/vbucket.h>

#include "conn/packet.h"
#include "conn/server.h"
#include "core/instance.h"
#include "util/ringbuffer.h"

// Checks, routes, counts, reserves, queues and sends key requests. A key and the map are checked
// first, then a route gives the vbucket and server. A tvk_request_plan_t collects the packets and
// bytes due to each server, and its reserve() makes room for them all before the first packet is
// queued. Requests then go into the server logs, and send() starts the writing. That order lets a
// bad key, a missing server or a lack of memory end a call with nothing queued.
tvk_error_t tvk_check_key(const void *key, std::size_t nkey, const void *hashkey,
                          std::size_t nhashkey) {
    if (key == nullptr || nkey == 0 || nkey > TVK_MAX_KEY_LENGTH ||
        !tvk_bytes_valid(hashkey, nhashkey)) {
        return TVK_INVALID_ARGUMENTS;
    }
    return TVK_SUCCESS;
}

tvk_error_t tvk_check_map(tvk_t instance) {
    if (instance->vbucket_config != nullptr) {
        return TVK_SUCCESS;
    }
    return instance->type == TVK_TYPE_CLUSTER ? TVK_INVALID_HANDLE_TYPE
                                              : TVK_CLIENT_TEMPORARY_FAILURE;
}

namespace {

// Grows `buffer` only when fewer than `n` bytes are free.
bool make_room(ringbuffer_t *buffer, std::size_t n) {
    return ringbuffer_get_size(buffer) - ringbuffer_get_nbytes(buffer) >= n ||
           ringbuffer_ensure_capacity(buffer, n) == 1;
}

bool valid_server(tvk_t instance, int server) {
    return server >= 0 && static_cast<std::size_t>(server) < instance->nservers;
}

}  // namespace

bool tvk_route_key(tvk_t instance, const void *key, std::size_t nkey, const void *hashkey,
                   std::size_t nhashkey, tvk_route_t *route) {
    // A hash key changes only the placement: tvk_queue_key_request still sends the real key.
    if (nhashkey != 0) {
        key = hashkey;
        nkey = nhashkey;
    }
    // The route is filled in even when the result is false, so its server may be used as an index
    // only after true.
    vbucket_map(instance->vbucket_config, key, nkey, &route->vbucket, &route->server);
    return valid_server(instance, route->server);
}

// Copy -1 is the master and 0 the first replica, so a map with 2 replicas accepts -1, 0 and 1. A
// result of -1 means no usable node.
int tvk_vbucket_copy_server(tvk_t instance, int vbucket, int copy) {
    const vbucket_config_t *map = instance->vbucket_config;
    // The map's accessors check nothing, so the bounds are kept here: a map
    // of an unknown locator has no table at all.
    if (vbucket < 0 || vbucket >= vbucket_config_get_num_vbuckets(map) || copy < -1 ||
        copy >= vbucket_config_get_num_replicas(map)) {
        return -1;
    }
    const int server = vbucket_get_replica(map, vbucket, copy);
    return valid_server(instance, server) ? server : -1;
}

// Returns the first entry whose server is not lower, which is also where a new one belongs: with
// servers 1 and 4 planned, 3 gives 1 and 5 gives 2, the end.
std::size_t tvk_request_plan_t::find(int server) const {
    std::size_t at = 0;
    while (at < nodes_.size() && nodes_[at].server < server) {
        ++at;
    }
    return at;
}

void tvk_request_plan_t::add(int server, std::size_t size) {
    // Successive packets for one server skip the search; the bounds test covers a plan that is
    // still empty.
    std::size_t at = last_;
    if (at >= nodes_.size() || nodes_[at].server != server) {
        at = find(server);
        if (at == nodes_.size() || nodes_[at].server != server) {
            nodes_.insert(at, node_t{server, 0, 0, false});
        }
        last_ = at;
    }
    nodes_[at].packets += 1;
    nodes_[at].bytes += size;
}

// Reaches only the servers already planned, so it belongs after the last add() and before
// reserve().
void tvk_request_plan_t::add_to_each(std::size_t size) {
    for (node_t &node : nodes_) {
        node.packets += 1;
        node.bytes += size;
    }
}

tvk_error_t tvk_request_plan_t::reserve() {
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
        node_t &node = nodes_[i];
        tvk_server_t *server = instance_->servers[node.server];
        // The plain framing writes the packets to the log, and their records
        // to `output_cookies` while connected and to `pending_cookies`
        // otherwise; nothing between here and the queuing can change that.
        ringbuffer_t *cookies =
            server->connected ? &server->output_cookies : &server->pending_cookies;
        // Sampled before queuing, because the plan's own packets would make every log look busy by
        // the time send() runs.
        node.idle = server->connected && tvk_server_unwritten(server) == 0;
        if (!make_room(&server->cmd_log, node.bytes) ||
            !make_room(cookies, node.packets * sizeof(tvk_command_data_t))) {
            return TVK_CLIENT_OUT_OF_MEMORY;
        }
    }
    return TVK_SUCCESS;
}

// The header is built inside the loop, so each node's NOOP is a separate request; its room must
// already have been counted and reserved.
void tvk_request_plan_t::queue_noops(const void *cookie) const {
    for (const node_t &node : nodes_) {
        const tvk_header_t noop =
            tvk_request_header(instance_, PROTOCOL_BINARY_CMD_NOOP, 0, 0, 0, 0);
        tvk_server_queue_request(instance_->servers[node.server], cookie, start_, noop, nullptr,
                                 nullptr, nullptr);
    }
}

void tvk_request_plan_t::send() const {
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
        const node_t &node = nodes_[i];
        tvk_server_t *server = instance_->servers[node.server];
        if (node.idle) {
            tvk_server_send_now(server);
        } else {
            tvk_server_send_packets(server);
        }
    }
}

// Checks neither route nor room: the server must come from a successful routing and its packet
// from a reserved plan.
void tvk_queue_key_request(tvk_t instance, const void *cookie, hrtime_t start, const void *key,
                           std::size_t nkey, const tvk_key_request_t &request) {
    const tvk_key_packet_t &packet = request.packet;
    tvk_header_t header = tvk_request_header(instance, packet.opcode,
                                             static_cast<std::uint16_t>(request.route.vbucket),
                                             packet.extlen, nkey, packet.nvalue);
    header.cas = packet.cas;
    tvk_server_queue_request(instance->servers[request.route.server], cookie, start, header,
                             packet.extras, key, packet.value);
}
