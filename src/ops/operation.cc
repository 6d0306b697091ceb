// The shared steps of the key-value request operations.
#include "ops/operation.h"

#include <cstring>

#include <tarvik/instance.h>
#include <tarvik/vbucket.h>

#include "conn/packet.h"
#include "conn/server.h"
#include "core/instance.h"
#include "util/ringbuffer.h"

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
    if (nhashkey != 0) {
        key = hashkey;
        nkey = nhashkey;
    }
    vbucket_map(instance->vbucket_config, key, nkey, &route->vbucket, &route->server);
    return valid_server(instance, route->server);
}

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

std::size_t tvk_request_plan_t::find(int server) const {
    std::size_t at = 0;
    while (at < nodes_.size() && nodes_[at].server < server) {
        ++at;
    }
    return at;
}

void tvk_request_plan_t::add(int server, std::size_t size) {
    const std::size_t at = find(server);
    if (at == nodes_.size() || nodes_[at].server != server) {
        nodes_.insert(at, node_t{server, 0, 0, false});
    }
    nodes_[at].packets += 1;
    nodes_[at].bytes += size;
}

bool tvk_request_plan_t::uses(int server) const {
    const std::size_t at = find(server);
    return at < nodes_.size() && nodes_[at].server == server;
}

tvk_error_t tvk_request_plan_t::reserve() {
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
        node_t &node = nodes_[i];
        tvk_server_t *server = instance_->servers[node.server];
        // The plain framing writes to output while connected and to pending
        // otherwise; nothing between here and the queuing can change that.
        ringbuffer_t *packets = server->connected ? &server->output : &server->pending;
        ringbuffer_t *cookies =
            server->connected ? &server->output_cookies : &server->pending_cookies;
        node.idle = server->connected && ringbuffer_get_nbytes(&server->output) == 0;
        if (!make_room(&server->cmd_log, node.bytes) || !make_room(packets, node.bytes) ||
            !make_room(cookies, node.packets * sizeof(tvk_command_data_t))) {
            return TVK_CLIENT_OUT_OF_MEMORY;
        }
    }
    return TVK_SUCCESS;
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

tvk_error_t tvk_queue_request(tvk_server_t *server, const void *cookie, const void *header,
                              std::size_t nheader, const void *key, std::size_t nkey,
                              const void *value, std::size_t nvalue) {
    // A small packet is put together here first, so that it goes into each
    // buffer with one append instead of one per part; the bytes queued are
    // the same.
    constexpr std::size_t kAssembled = 512;
    if (nheader <= kAssembled && nkey <= kAssembled - nheader &&
        nvalue <= kAssembled - nheader - nkey) {
        char packet[kAssembled];
        std::memcpy(packet, header, nheader);
        if (nkey != 0) {
            std::memcpy(packet + nheader, key, nkey);
        }
        if (nvalue != 0) {
            std::memcpy(packet + nheader + nkey, value, nvalue);
        }
        const tvk_error_t rc =
            tvk_server_start_packet(server, cookie, packet, nheader + nkey + nvalue);
        if (rc == TVK_SUCCESS) {
            tvk_server_end_packet(server);
        }
        return rc;
    }
    const tvk_error_t rc = tvk_server_start_packet(server, cookie, header, nheader);
    if (rc != TVK_SUCCESS) {
        return rc;
    }
    if (nkey != 0) {
        tvk_server_write_packet(server, key, nkey);
    }
    if (nvalue != 0) {
        tvk_server_write_packet(server, value, nvalue);
    }
    tvk_server_end_packet(server);
    return TVK_SUCCESS;
}

tvk_error_t tvk_queue_key_packet(tvk_t instance, const tvk_route_t &route, const void *cookie,
                                 const void *key, std::size_t nkey,
                                 const tvk_key_packet_t &packet) {
    tvk_request_block_t<sizeof(packet.extras)> block;
    const tvk_error_t rc = tvk_request_header_init(instance, &block.header, packet.opcode,
                                                   static_cast<std::uint16_t>(route.vbucket),
                                                   packet.extlen, nkey, packet.nvalue);
    if (rc != TVK_SUCCESS) {
        return rc;
    }
    block.header.request.cas = packet.cas;
    std::memcpy(block.extras, packet.extras, packet.extlen);
    return tvk_queue_request(instance->servers[route.server], cookie, &block,
                             block.header_size(packet.extlen), key, nkey, packet.value,
                             packet.nvalue);
}

tvk_error_t tvk_queue_noop(tvk_t instance, int server, const void *cookie) {
    protocol_binary_request_header noop;
    const tvk_error_t rc =
        tvk_request_header_init(instance, &noop, PROTOCOL_BINARY_CMD_NOOP, 0, 0, 0, 0);
    if (rc != TVK_SUCCESS) {
        return rc;
    }
    return tvk_server_complete_packet(instance->servers[server], cookie, noop.bytes,
                                      sizeof(noop.bytes));
}
