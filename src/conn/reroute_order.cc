#include "conn/reroute_order.h"

#include <tarvik/vbucket.h>

#include "conn/server.h"
#include "core/instance.h"
#include "proto/header.h"
#include "proto/protocol.h"
#include "util/alloc.h"
#include "util/ringbuffer.h"

namespace {

// Whether the command sent on with `trail.opaque` may still be queued on its
// record. A connected record's log ascends and loses requests from its front
// only, so its front tells; one that is not connected also holds its
// authentication exchange, whose opaques are newer, so any command there
// counts.
bool still_queued(const tvk_reroute_trail_t &trail) {
    const tvk_server_t *server = trail.server;
    if (server == nullptr || ringbuffer_get_nbytes(&server->cmd_log) == 0) {
        return false;
    }
    if (!server->connected) {
        return true;
    }
    char raw[PROTOCOL_BINARY_HEADER_SIZE];
    if (ringbuffer_peek(const_cast<ringbuffer_t *>(&server->cmd_log), raw, sizeof(raw)) <
        sizeof(raw)) {
        return false;
    }
    return tvk_decode_header(raw).opaque <= trail.opaque;
}

}  // namespace

tvk_server_t *tvk_reroute_destination(tvk_t instance, int vbucket, const tvk_server_t *from,
                                      tvk_server_t *target) noexcept {
    if (instance->reroute_trails == nullptr || vbucket < 0 ||
        std::size_t(vbucket) >= instance->nreroute_trails) {
        return target;
    }
    const tvk_reroute_trail_t &trail = instance->reroute_trails[vbucket];
    if (trail.server != from && still_queued(trail)) {
        return trail.server;
    }
    return target;
}

void tvk_reroute_sent(tvk_t instance, int vbucket, tvk_server_t *to,
                      std::uint32_t opaque) noexcept {
    if (instance->reroute_trails == nullptr) {
        const int count = vbucket_config_get_num_vbuckets(instance->vbucket_config);
        if (count <= 0) {
            return;
        }
        instance->reroute_trails = static_cast<tvk_reroute_trail_t *>(
            tvk::mem_calloc(std::size_t(count), sizeof(tvk_reroute_trail_t)));
        if (instance->reroute_trails == nullptr) {
            return;
        }
        instance->nreroute_trails = std::size_t(count);
    }
    if (vbucket >= 0 && std::size_t(vbucket) < instance->nreroute_trails) {
        instance->reroute_trails[vbucket] = tvk_reroute_trail_t{to, opaque};
    }
}

void tvk_reroute_map_changed(tvk_t instance) noexcept {
    if (instance->reroute_trails == nullptr) {
        return;
    }
    const vbucket_config_t *map = instance->vbucket_config;
    const int count =
        map == nullptr || vbucket_config_get_distribution_type(map) != VBUCKET_DISTRIBUTION_VBUCKET
            ? 0
            : vbucket_config_get_num_vbuckets(map);
    // Another number of vbuckets hashes the keys anew: no trail means
    // anything under it.
    if (count <= 0 || std::size_t(count) != instance->nreroute_trails) {
        tvk_reroute_release(instance);
        return;
    }
    for (std::size_t v = 0; v < instance->nreroute_trails; ++v) {
        tvk_reroute_trail_t &trail = instance->reroute_trails[v];
        for (std::size_t d = 0; trail.server != nullptr && d < instance->ndeparted; ++d) {
            if (trail.server == instance->departed[d]) {
                trail = tvk_reroute_trail_t{};
            }
        }
    }
}

void tvk_reroute_release(tvk_t instance) noexcept {
    tvk::mem_free(instance->reroute_trails);
    instance->reroute_trails = nullptr;
    instance->nreroute_trails = 0;
}
