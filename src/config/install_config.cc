#include "config/install_config.h"

#include <cstddef>
#include <cstring>
#include <functional>
#include <new>
#include <queue>
#include <string_view>
#include <unordered_map>

#include "config/host_list.h"
#include "conn/event.h"
#include "conn/handler.h"
#include "conn/packet.h"
#include "conn/reroute_order.h"
#include "conn/server.h"
#include "core/diagnostics.h"
#include "core/error.h"
#include "core/instance.h"
#include "core/wait.h"
#include "proto/opcodes.h"
#include "proto/protocol.h"
#include "util/alloc.h"
#include "util/gethrtime.h"
#include "util/ringbuffer.h"

namespace {

constexpr const char *kNoMemory = "Failed to allocate memory";
// The secret area holds a 32-bit length and 252 bytes of text, and the text
// always keeps a terminating 0.
constexpr std::size_t kSecretCapacity =
    sizeof(tvk_sasl_secret_area_t) - offsetof(tvk::sasl_secret_t, data);
constexpr std::size_t kMaxPassword = kSecretCapacity - 1;

// Entries of the SASL client's callback table hold one generic procedure
// type; the client casts each back to the type its identifier names.
template <class F>
tvk::sasl_proc_t sasl_proc(F *f) {
    return reinterpret_cast<tvk::sasl_proc_t>(f);
}

// A record allocated zero-filled and set up from entry `index` of the
// instance's map, or null when memory ran out.
tvk_server_t *new_record(tvk_t instance, int index) {
    auto *server = static_cast<tvk_server_t *>(tvk::mem_calloc(1, sizeof(tvk_server_t)));
    if (server == nullptr) {
        return nullptr;
    }
    server->instance = instance;
    if (tvk_server_initialize(server, index) != TVK_SUCCESS) {
        // A record that failed its set-up is still safe to destroy.
        tvk_server_destroy(server);
        tvk::mem_free(server);
        return nullptr;
    }
    return server;
}

bool same_text(const char *a, const char *b) {
    return a == b || (a != nullptr && b != nullptr && std::strcmp(a, b) == 0);
}

// How one entry of the new map gets its record: the record of the same
// host:port under the map in force, with copies of the entry's texts that
// may change, or a fresh record.
struct Entry {
    tvk_server_t *record = nullptr;
    bool kept = false;
    char *quorv_api_base = nullptr;
    char *rest_api_server = nullptr;
};

// The records of the map in force by authority. A connection authenticated
// as another bucket user would reach another bucket, so none is kept when
// the user changes; a node named twice keeps its record once.
using RecordsByAuthority =
    std::unordered_map<std::string_view, std::size_t, std::hash<std::string_view>,
                       std::equal_to<std::string_view>,
                       tvk::Allocator<std::pair<const std::string_view, std::size_t>>>;

// The commands of the records of departed nodes (the instance's `departed`)
// that were never written move to the records that own their vbuckets under
// the new map. What was written, even in part, stays on the departed record
// to be failed with it, and so do node-wide commands, which each node answers
// for itself.
class Departure {
  public:
    explicit Departure(tvk_t instance) : instance_(instance) {}
    ~Departure() {
        ringbuffer_destruct(&parked_packets_);
        ringbuffer_destruct(&parked_commands_);
    }

    void run() {
        const std::size_t n = instance_->ndeparted;
        if (n == 0) {
            return;
        }
        try {
            unwritten_.assign(n, 0);
            needs_terminator_.assign(instance_->nservers, false);
            tvk_vector<Front> storage;
            storage.reserve(n);
            fronts_ = Queue(std::greater<Front>(), std::move(storage));
        } catch (const std::bad_alloc &) {
            // The unwritten commands then stay behind and fail with the
            // departed records.
            tvk_raise_error(instance_, TVK_CLIENT_OUT_OF_MEMORY, kNoMemory);
            return;
        }
        for (std::size_t i = 0; i < n; ++i) {
            split(i);
            push_front(i);
        }
        // Commands leave the departed records in the order they were queued
        // (ascending opaques), so that two of them for one key keep their
        // order at a common destination.
        while (!fronts_.empty()) {
            const std::size_t i = fronts_.top().record;
            fronts_.pop();
            if (!move_front(i)) {
                tvk_raise_error(instance_, TVK_CLIENT_OUT_OF_MEMORY, kNoMemory);
                for (std::size_t j = 0; j < n; ++j) {
                    keep_rest(j);
                }
                break;
            }
            push_front(i);
        }
        end_batches();
        report_parked();
    }

  private:
    // The oldest unwritten request of a departed record, by its opaque.
    struct Front {
        std::uint32_t opaque;
        std::size_t record;
        bool operator>(const Front &other) const { return opaque > other.opaque; }
    };
    using Queue = std::priority_queue<Front, tvk_vector<Front>, std::greater<Front>>;

    // A command that found no destination, kept until every command has
    // moved: reporting it runs application code, which may queue new
    // commands, and those must come after the moved ones.
    struct Parked {
        tvk_command_data_t command;
        std::size_t record;
        tvk_error_t error;
    };

    static ringbuffer_t *cookies_of(tvk_server_t *server) {
        return server->connected ? &server->output_cookies : &server->pending_cookies;
    }

    // Puts the unwritten requests of departed record `i` at the front of its
    // log and counts them. Connected, the log's written bytes come first and
    // its last `unwritten` bytes are the rest: every packet with at least one
    // byte written goes to the back. Not connected, nothing of a request was written on
    // the connection. Either way no byte goes out on this record any more.
    void split(std::size_t i) {
        tvk_server_t *server = instance_->departed[i];
        ringbuffer_t *cookies = cookies_of(server);
        if (server->connected) {
            const std::size_t log = ringbuffer_get_nbytes(&server->cmd_log);
            const std::size_t written = log - server->unwritten;
            std::size_t offset = 0;
            std::size_t records = 0;
            char raw[PROTOCOL_BINARY_HEADER_SIZE];
            while (offset < written &&
                   ringbuffer_peek_at(&server->cmd_log, offset, raw, sizeof(raw)) == sizeof(raw)) {
                offset += tvk_decode_header(raw).size();
                ++records;
            }
            const std::size_t cookie_bytes =
                std::min(records * sizeof(tvk_command_data_t), ringbuffer_get_nbytes(cookies));
            tvk_ring_rotate(&server->cmd_log, std::min(offset, log));
            tvk_ring_rotate(cookies, cookie_bytes);
            unwritten_[i] =
                (ringbuffer_get_nbytes(cookies) - cookie_bytes) / sizeof(tvk_command_data_t);
            ringbuffer_reset(&server->output);
            server->unwritten = 0;
        } else {
            unwritten_[i] = ringbuffer_get_nbytes(cookies) / sizeof(tvk_command_data_t);
        }
    }

    // The front request of departed record `i` when it is an unwritten one,
    // after dropping the authentication packets in front of it: they belong
    // to that connection's own handshake.
    bool front_request(std::size_t i, tvk_header_t *header) {
        tvk_server_t *server = instance_->departed[i];
        while (unwritten_[i] > 0) {
            protocol_binary_request_header raw;
            if (ringbuffer_peek(&server->cmd_log, raw.bytes, sizeof(raw.bytes)) <
                sizeof(raw.bytes)) {
                return false;
            }
            *header = tvk_decode_header(raw.bytes);
            if (ringbuffer_get_nbytes(&server->cmd_log) < header->size()) {
                return false;
            }
            if (server->connected || !tvk_is_auth_opcode(header->opcode)) {
                return ringbuffer_get_nbytes(cookies_of(server)) >= sizeof(tvk_command_data_t);
            }
            // Authentication packets and their records always sit in
            // `cmd_log` and `output_cookies`, whatever the state.
            if (ringbuffer_get_nbytes(&server->output_cookies) < sizeof(tvk_command_data_t)) {
                return false;
            }
            ringbuffer_consumed(&server->cmd_log, header->size());
            ringbuffer_consumed(&server->output_cookies, sizeof(tvk_command_data_t));
        }
        return false;
    }

    // Memory ran out before every unwritten request moved: those left go
    // behind the others, where the log's ascending order puts them, to fail
    // with the record.
    void keep_rest(std::size_t i) {
        tvk_server_t *server = instance_->departed[i];
        std::size_t offset = 0;
        std::size_t left = unwritten_[i];
        char raw[PROTOCOL_BINARY_HEADER_SIZE];
        while (left > 0 &&
               ringbuffer_peek_at(&server->cmd_log, offset, raw, sizeof(raw)) == sizeof(raw)) {
            const tvk_header_t header = tvk_decode_header(raw);
            if (server->connected || !tvk_is_auth_opcode(header.opcode)) {
                --left;
            }
            offset += header.size();
        }
        tvk_ring_rotate(&server->cmd_log,
                        std::min(offset, ringbuffer_get_nbytes(&server->cmd_log)));
        tvk_ring_rotate(cookies_of(server), std::min(unwritten_[i] * sizeof(tvk_command_data_t),
                                                     ringbuffer_get_nbytes(cookies_of(server))));
        unwritten_[i] = 0;
    }

    void push_front(std::size_t i) {
        tvk_header_t header{};
        if (front_request(i, &header)) {
            // Never grows past the reserved size: one entry per record.
            fronts_.push(Front{header.opaque, i});
        }
    }

    // Moves the front request of departed record `i` (an unwritten one).
    // False only when memory ran out before it left the record.
    bool move_front(std::size_t i) {
        tvk_server_t *src = instance_->departed[i];
        ringbuffer_t *cookies = cookies_of(src);
        // The queue holds `i` only while its front is an unwritten request.
        tvk_header_t header{};
        front_request(i, &header);
        const std::size_t size = header.size();
        const bool keyed = tvk_addresses_one_vbucket(header.opcode);
        if (keyed && !scratch_.reserve(size)) {
            return false;
        }
        --unwritten_[i];
        if (!keyed && header.opcode != PROTOCOL_BINARY_CMD_NOOP) {
            // Node-wide: this node's part ends with the record, behind the
            // written requests, which keeps the log ascending.
            tvk_ring_rotate(&src->cmd_log, size);
            tvk_ring_rotate(cookies, sizeof(tvk_command_data_t));
            return true;
        }
        if (header.opcode == PROTOCOL_BINARY_CMD_NOOP) {
            // A batch terminator of the old node: the quiet gets it closes
            // may now be spread over other nodes, each of which gets a
            // terminator of its own at the end.
            ringbuffer_consumed(&src->cmd_log, size);
            ringbuffer_consumed(cookies, sizeof(tvk_command_data_t));
            return true;
        }
        tvk_command_data_t command;
        ringbuffer_read(&src->cmd_log, scratch_.data, size);
        ringbuffer_read(cookies, &command, sizeof(command));

        const int destination = destination_of(header, command);
        if (destination < 0) {
            // Ketama keys land elsewhere than the packets say; a vbucket
            // without any owner has nowhere to go.
            park(i, command, size,
                 instance_->distribution == VBUCKET_DISTRIBUTION_VBUCKET
                     ? TVK_NETWORK_ERROR
                     : TVK_CLIENT_TEMPORARY_FAILURE);
            return true;
        }
        // A new opaque, the newest: the destination's log must ascend, and
        // it may hold newer commands than this one.
        protocol_binary_request_header renumbered;
        std::memcpy(renumbered.bytes, scratch_.data, sizeof(renumbered.bytes));
        renumbered.request.opaque = ++instance_->seqno;
        tvk_server_t *dst = instance_->servers[destination];
        if (header.opcode != PROTOCOL_BINARY_CMD_GET_REPLICA) {
            dst = tvk_reroute_destination(instance_, header.vbucket, src, dst);
        }
        const tvk_error_t rc =
            tvk_server_retry_packet(dst, &command, renumbered.bytes, sizeof(renumbered.bytes));
        if (rc != TVK_SUCCESS) {
            park(i, command, size, rc);
            return true;
        }
        if (header.opcode != PROTOCOL_BINARY_CMD_GET_REPLICA) {
            tvk_reroute_sent(instance_, header.vbucket, dst, renumbered.request.opaque);
        }
        tvk_server_write_packet(dst, scratch_.data + PROTOCOL_BINARY_HEADER_SIZE, header.bodylen);
        tvk_server_end_packet(dst);
        if (tvk_is_quiet(header.opcode)) {
            needs_terminator_[std::size_t(dst->index)] = true;
        }
        return true;
    }

    // A NOOP behind the moved quiet gets of every record that got some:
    // without one, a miss there would stay silent until the operation timer
    // failed it. Its opaque is the newest, so each log still ascends.
    void end_batches() {
        for (std::size_t i = 0; i < instance_->nservers; ++i) {
            if (!needs_terminator_[i]) {
                continue;
            }
            protocol_binary_request_header noop;
            if (tvk_request_header_init(instance_, &noop, PROTOCOL_BINARY_CMD_NOOP, 0, 0, 0, 0) !=
                    TVK_SUCCESS ||
                tvk_server_complete_packet(instance_->servers[i], nullptr, noop.bytes,
                                           sizeof(noop.bytes)) != TVK_SUCCESS) {
                // The misses are then settled by the next answer on that
                // record, or failed by its operation timer.
                tvk_raise_error(instance_, TVK_CLIENT_OUT_OF_MEMORY, kNoMemory);
            }
        }
    }

    // The index of the record that the request goes to under the current
    // map, or -1 when no record may take it.
    int destination_of(const tvk_header_t &header, const tvk_command_data_t &command) const {
        vbucket_config_t *map = instance_->vbucket_config;
        const std::uint16_t vbucket = header.vbucket;
        // A map with fewer vbuckets has no row for this one.
        if (instance_->distribution != VBUCKET_DISTRIBUTION_VBUCKET ||
            int{vbucket} >= vbucket_config_get_num_vbuckets(map)) {
            return -1;
        }
        if (header.opcode == PROTOCOL_BINARY_CMD_GET_REPLICA) {
            // A replica read stays with the replica it was addressed to: the
            // master would refuse it.
            const int replica = vbucket_get_replica(map, vbucket, command.replica);
            return replica >= 0 && std::size_t(replica) < instance_->nservers ? replica : -1;
        }
        int master = vbucket_get_master(map, vbucket);
        if (master < 0) {
            master = vbucket_found_incorrect_master(map, vbucket, master);
        }
        if (master < 0 || std::size_t(master) >= instance_->nservers) {
            return -1;
        }
        return master;
    }

    // Keeps the request in the scratch block for reporting after the moves;
    // reports it at once when it cannot be kept.
    void park(std::size_t i, const tvk_command_data_t &command, std::size_t size,
              tvk_error_t error) {
        const Parked parked{command, i, error};
        if (ringbuffer_ensure_capacity(&parked_packets_, size) &&
            ringbuffer_ensure_capacity(&parked_commands_, sizeof(parked))) {
            ringbuffer_write(&parked_packets_, scratch_.data, size);
            ringbuffer_write(&parked_commands_, &parked, sizeof(parked));
            return;
        }
        const tvk_packet_t request{tvk_decode_header(scratch_.data), scratch_.data};
        tvk_fail_command(instance_->departed[i], &command, &request, error);
    }

    void report_parked() {
        Parked parked;
        while (ringbuffer_read(&parked_commands_, &parked, sizeof(parked)) == sizeof(parked)) {
            char raw[PROTOCOL_BINARY_HEADER_SIZE];
            ringbuffer_peek(&parked_packets_, raw, sizeof(raw));
            const tvk_header_t header = tvk_decode_header(raw);
            // Every parked request passed through the scratch block, which is
            // therefore large enough for it.
            ringbuffer_read(&parked_packets_, scratch_.data, header.size());
            const tvk_packet_t request{header, scratch_.data};
            tvk_fail_command(instance_->departed[parked.record], &parked.command, &request,
                             parked.error);
        }
    }

    // A growable block reused for every packet that moves.
    struct Scratch {
        char *data = nullptr;
        std::size_t size = 0;

        ~Scratch() { tvk::mem_free(data); }
        bool reserve(std::size_t n) {
            if (n <= size) {
                return true;
            }
            char *grown = static_cast<char *>(tvk::mem_realloc(data, n));
            if (grown == nullptr) {
                return false;
            }
            data = grown;
            size = n;
            return true;
        }
    };

    tvk_t instance_;
    // Per departed record: how many of its requests at the front of its log
    // were never written and have not moved yet.
    tvk_vector<std::size_t> unwritten_;
    tvk_vector<bool> needs_terminator_;
    Queue fronts_;
    Scratch scratch_;
    ringbuffer_t parked_packets_{};
    ringbuffer_t parked_commands_{};
};

// After the moves: the departed records fail what they still hold (written
// requests, whose outcome nobody knows, and their parts of node-wide
// commands) with TVK_NETWORK_ERROR, as a lost connection would, and go. They
// stay listed in `departed` until all have failed, so that a node-wide
// command closes once.
void retire_departed(tvk_t instance) {
    const std::size_t n = instance->ndeparted;
    for (std::size_t i = 0; i < n; ++i) {
        tvk_server_t *server = instance->departed[i];
        // Answers that arrived whole before the change are still answers.
        const hrtime_t now = gethrtime();
        while (server->connected && tvk_parse_single(server, now) > 0) {
            // One answer per pass, to its callback.
        }
        tvk_purge_single_server(server, TVK_NETWORK_ERROR);
    }
    // Nothing is left on them to look for; their destruction (view requests
    // end with their callbacks) must not find them half destroyed.
    tvk_server_t **departed = instance->departed;
    instance->departed = nullptr;
    instance->ndeparted = 0;
    for (std::size_t i = 0; i < n; ++i) {
        tvk_server_destroy(departed[i]);
    }
    for (std::size_t i = 0; i < n; ++i) {
        tvk::mem_free(departed[i]);
    }
    tvk::mem_free(departed);
}

// A map that replaces the one in force: records of nodes in both maps go on
// as they are; the commands of departed nodes move or fail.
tvk_error_t replace_config(tvk_t instance, vbucket_config_t *map) {
    vbucket_config_t *old_map = instance->vbucket_config;
    const tvk_error_t rc = tvk_install_config(instance, map);
    if (rc != TVK_SUCCESS) {
        vbucket_config_destroy(map);
        return rc;
    }
    vbucket_config_destroy(old_map);
    // The departed records are out of the cluster's map: the commands failed
    // on them say nothing about the configuration connection, and must not
    // count towards declaring it stale.
    for (std::size_t i = 0; i < instance->ndeparted; ++i) {
        instance->departed[i]->is_config_node = 0;
    }
    tvk_reroute_map_changed(instance);
    Departure(instance).run();
    retire_departed(instance);
    for (std::size_t i = 0; i < instance->nservers; ++i) {
        tvk_server_t *server = instance->servers[i];
        if (ringbuffer_get_nbytes(&server->cmd_log) != 0) {
            tvk_server_send_packets(server);
        }
    }
    tvk_log_map_received(instance, TVK_CONFIGURATION_CHANGED);
    instance->callbacks.configuration(instance, TVK_CONFIGURATION_CHANGED);
    // The change may have ended the last outstanding commands.
    tvk_stop_if_idle(instance);
    return TVK_SUCCESS;
}

}  // namespace

tvk_error_t tvk_config_received(tvk_t instance, const char *text) noexcept {
    // The answer to a refresh the re-route bound asked for, if any.
    instance->map_refresh_asked = false;
    vbucket_config_t *map = vbucket_config_create();
    if (map == nullptr) {
        return tvk_raise_error(instance, TVK_CLIENT_OUT_OF_MEMORY,
                               "Failed to allocate memory for config");
    }
    if (vbucket_config_parse(map, VBUCKET_SOURCE_STRING, text) != 0) {
        tvk_raise_error(instance, TVK_PROTOCOL_ERROR, vbucket_get_error_message(map));
        vbucket_config_destroy(map);
        return TVK_PROTOCOL_ERROR;
    }

    if (instance->vbucket_config != nullptr) {
        vbucket_config_diff_t *diff = vbucket_compare(instance->vbucket_config, map);
        // Without a comparison (memory ran out) the map in force stays until
        // the next document, and the application hears "unchanged".
        const bool changed = diff != nullptr && (diff->list_changed != 0 || diff->vb_changes > 0);
        if (diff != nullptr) {
            vbucket_free_diff(diff);
        }
        if (!changed) {
            vbucket_config_destroy(map);
            tvk_log_map_received(instance, TVK_CONFIGURATION_UNCHANGED);
            instance->callbacks.configuration(instance, TVK_CONFIGURATION_UNCHANGED);
            return TVK_SUCCESS;
        }
        return replace_config(instance, map);
    }

    const tvk_error_t rc = tvk_install_config(instance, map);
    if (rc != TVK_SUCCESS) {
        vbucket_config_destroy(map);
        return rc;
    }
    if (instance->timer != nullptr) {
        instance->io->delete_timer(instance->io, instance->timer);
    }
    instance->connected = true;
    tvk_log_map_received(instance, TVK_CONFIGURATION_NEW);
    instance->callbacks.configuration(instance, TVK_CONFIGURATION_NEW);
    tvk_stop_if_idle(instance);
    return TVK_SUCCESS;
}

tvk_error_t tvk_install_config(tvk_t instance, vbucket_config_t *map) noexcept {
    // Everything that can fail happens before the instance changes, so a
    // failure leaves it on its previous map and records.
    const char *password = vbucket_config_get_password(map);
    const std::size_t password_len = password == nullptr ? 0 : std::strlen(password);
    if (password_len > kMaxPassword) {
        return tvk_raise_error(instance, TVK_INVALID_ARGUMENTS, "Password too long");
    }

    const int count = vbucket_config_get_num_servers(map);
    const std::size_t n = count > 0 ? std::size_t(count) : 0;
    const std::size_t nold = instance->nservers;
    tvk_server_t **old = instance->servers;
    auto **servers =
        static_cast<tvk_server_t **>(tvk::mem_calloc(n == 0 ? 1 : n, sizeof(tvk_server_t *)));
    auto **departed =
        static_cast<tvk_server_t **>(tvk::mem_calloc(nold == 0 ? 1 : nold, sizeof(tvk_server_t *)));
    auto **list = static_cast<char **>(tvk::mem_calloc(n + 1, sizeof(char *)));
    auto *plan = static_cast<Entry *>(tvk::mem_calloc(n == 0 ? 1 : n, sizeof(Entry)));
    auto *kept_old = static_cast<bool *>(tvk::mem_calloc(nold == 0 ? 1 : nold, sizeof(bool)));
    // The records read their entries from the instance's map.
    vbucket_config_t *previous = instance->vbucket_config;
    bool ok = servers != nullptr && departed != nullptr && list != nullptr && plan != nullptr &&
              kept_old != nullptr;
    if (ok) {
        try {
            RecordsByAuthority by_authority;
            if (previous != nullptr &&
                same_text(vbucket_config_get_user(previous), vbucket_config_get_user(map))) {
                by_authority.reserve(nold);
                for (std::size_t i = 0; i < nold; ++i) {
                    by_authority.emplace(old[i]->authority, i);
                }
            }
            instance->vbucket_config = map;
            for (std::size_t i = 0; ok && i < n; ++i) {
                Entry &entry = plan[i];
                const char *authority = vbucket_config_get_server(map, int(i));
                const auto found =
                    authority == nullptr ? by_authority.end() : by_authority.find(authority);
                if (found == by_authority.end()) {
                    entry.record = new_record(instance, int(i));
                    ok = entry.record != nullptr;
                    continue;
                }
                entry.record = old[found->second];
                entry.kept = true;
                kept_old[found->second] = true;
                by_authority.erase(found);
                const char *quorv = vbucket_config_get_quorv_api_base(map, int(i));
                const char *rest = vbucket_config_get_rest_api_server(map, int(i));
                entry.quorv_api_base = tvk::mem_strdup(quorv);
                entry.rest_api_server = tvk::mem_strdup(rest);
                ok = (quorv == nullptr || entry.quorv_api_base != nullptr) &&
                     (rest == nullptr || entry.rest_api_server != nullptr);
            }
        } catch (const std::bad_alloc &) {
            ok = false;
        }
    }
    if (!ok) {
        for (std::size_t i = 0; plan != nullptr && i < n; ++i) {
            if (!plan[i].kept && plan[i].record != nullptr) {
                tvk_server_destroy(plan[i].record);
                tvk::mem_free(plan[i].record);
            }
            tvk::mem_free(plan[i].quorv_api_base);
            tvk::mem_free(plan[i].rest_api_server);
        }
        tvk::mem_free(servers);
        tvk::mem_free(departed);
        tvk::mem_free(list);
        tvk::mem_free(plan);
        tvk::mem_free(kept_old);
        instance->vbucket_config = previous;
        return tvk_raise_error(instance, TVK_CLIENT_OUT_OF_MEMORY, kNoMemory);
    }

    // From here on nothing fails.
    for (std::size_t i = 0; i < n; ++i) {
        servers[i] = plan[i].record;
        if (plan[i].kept) {
            tvk_server_take_entry(servers[i], int(i), plan[i].quorv_api_base,
                                  plan[i].rest_api_server);
        }
    }
    std::size_t ndeparted = 0;
    for (std::size_t i = 0; i < nold; ++i) {
        if (!kept_old[i]) {
            departed[ndeparted++] = old[i];
        }
    }
    tvk::mem_free(plan);
    tvk::mem_free(kept_old);
    tvk::mem_free(old);
    instance->config_errors = 0;
    instance->servers = servers;
    instance->nservers = n;
    if (ndeparted == 0) {
        tvk::mem_free(departed);
        departed = nullptr;
    }
    instance->departed = departed;
    instance->ndeparted = ndeparted;

    // The endpoints of the nodes, shuffled so that instances spread their
    // configuration connections over the cluster. Each step swaps the new
    // entry with one before it (never itself), which makes the order a single
    // cycle: with two or more endpoints none stays at its own position.
    // Nodes without a REST address are left out, so the list never ends early;
    // a map that names none keeps the endpoints the instance was created
    // with, or a stream lost later would have nowhere to come back to.
    std::size_t entries = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (servers[i]->rest_api_server == nullptr) {
            continue;
        }
        list[entries] = servers[i]->rest_api_server;
        if (entries > 0) {
            const std::uint32_t r = std::uint32_t(gethrtime() >> 10) % std::uint32_t(entries);
            char *swap = list[entries];
            list[entries] = list[r];
            list[r] = swap;
        }
        ++entries;
    }
    if (entries == 0) {
        tvk::mem_free(list);
        list = nullptr;
    }
    tvk_set_server_list(instance, list);

    instance->sasl.name = vbucket_config_get_user(map);
    std::memset(&instance->sasl.secret, 0, sizeof(instance->sasl.secret));
    if (password != nullptr) {
        instance->sasl.secret.secret.len = std::uint32_t(password_len);
        std::memcpy(instance->sasl.secret.bytes + offsetof(tvk::sasl_secret_t, data), password,
                    password_len);
    }
    const tvk::sasl_callback_t callbacks[] = {
        {tvk::SASL_CB_USER, sasl_proc(&tvk_sasl_get_username), instance},
        {tvk::SASL_CB_AUTHNAME, sasl_proc(&tvk_sasl_get_username), instance},
        {tvk::SASL_CB_PASS, sasl_proc(&tvk_sasl_get_password), instance},
        {tvk::SASL_CB_LIST_END, nullptr, nullptr},
    };
    static_assert(sizeof(callbacks) == sizeof(instance->sasl.callbacks));
    std::memcpy(instance->sasl.callbacks, callbacks, sizeof(callbacks));

    instance->num_replicas = std::uint16_t(vbucket_config_get_num_replicas(map));
    instance->distribution = vbucket_config_get_distribution_type(map);
    return TVK_SUCCESS;
}

int tvk_sasl_get_username(void *context, int id, const char **result, unsigned *len) noexcept {
    if (context == nullptr || result == nullptr ||
        (id != tvk::SASL_CB_USER && id != tvk::SASL_CB_AUTHNAME)) {
        return tvk::SASL_BADPARAM;
    }
    const char *name = static_cast<tvk_t>(context)->sasl.name;
    *result = name;
    if (len != nullptr) {
        *len = name == nullptr ? 0 : unsigned(std::strlen(name));
    }
    return tvk::SASL_OK;
}

int tvk_sasl_get_password(tvk::sasl_conn_t *conn, void *context, int id,
                          tvk::sasl_secret_t **psecret) noexcept {
    if (conn == nullptr || context == nullptr || psecret == nullptr || id != tvk::SASL_CB_PASS) {
        return tvk::SASL_BADPARAM;
    }
    *psecret = &static_cast<tvk_t>(context)->sasl.secret.secret;
    return tvk::SASL_OK;
}
