#include "install_config.h"

#include <cstddef>
#include <cstring>

#include "alloc.h"
#include "error.h"
#include "gethrtime.h"
#include "host_list.h"
#include "instance.h"
#include "packet.h"
#include "protocol.h"
#include "ringbuffer.h"
#include "server.h"
#include "wait.h"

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

bool is_sasl_opcode(std::uint8_t opcode) {
    return opcode == PROTOCOL_BINARY_CMD_SASL_LIST_MECHS ||
           opcode == PROTOCOL_BINARY_CMD_SASL_AUTH || opcode == PROTOCOL_BINARY_CMD_SASL_STEP;
}

void destroy_records(tvk_server_t *servers, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        tvk_server_destroy(&servers[i]);
    }
    tvk::mem_free(servers);
}

// A growable block reused for every packet that passes through relocation.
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

// One flag per new record, allocated before anything moves.
struct Marks {
    bool *flags = nullptr;

    ~Marks() { tvk::mem_free(flags); }
    bool reserve(std::size_t n) {
        flags = static_cast<bool *>(tvk::mem_calloc(n == 0 ? 1 : n, sizeof(bool)));
        return flags != nullptr;
    }
    void mark(std::size_t i) { flags[i] = true; }
    bool marked(std::size_t i) const { return flags[i]; }
};

// The oldest request of an old record, after dropping the authentication
// packets in front of it: they belong to that connection's own handshake and
// mean nothing to another node. False when the record holds no whole request
// with its command-data record.
bool front_request(tvk_server_t *src, tvk_header_t *header) {
    for (;;) {
        protocol_binary_request_header raw;
        if (ringbuffer_peek(&src->cmd_log, raw.bytes, sizeof(raw.bytes)) < sizeof(raw.bytes)) {
            return false;
        }
        *header = tvk_decode_header(raw.bytes);
        if (ringbuffer_get_nbytes(&src->cmd_log) < header->size()) {
            return false;
        }
        if (!is_sasl_opcode(header->opcode)) {
            const ringbuffer_t *cookies =
                src->connected ? &src->output_cookies : &src->pending_cookies;
            return ringbuffer_get_nbytes(cookies) >= sizeof(tvk_command_data_t);
        }
        // Authentication packets and their records always sit in `cmd_log`
        // and `output_cookies`, whatever the state.
        if (ringbuffer_get_nbytes(&src->output_cookies) < sizeof(tvk_command_data_t)) {
            return false;
        }
        ringbuffer_consumed(&src->cmd_log, header->size());
        ringbuffer_consumed(&src->output_cookies, sizeof(tvk_command_data_t));
    }
}

// A command that found no destination, kept until every command has moved:
// reporting it runs application code, which may queue new commands, and
// those must come after the moved ones in the new records' logs.
struct Parked {
    tvk_command_data_t command;
    std::size_t old_index;
    tvk_error_t error;
};

class Relocation {
  public:
    Relocation(tvk_server_t *old_servers, std::size_t nold, tvk_t instance)
        : old_(old_servers), nold_(nold), instance_(instance) {}
    ~Relocation() {
        ringbuffer_destruct(&parked_packets_);
        ringbuffer_destruct(&parked_commands_);
    }

    void run() {
        if (!needs_terminator_.reserve(instance_->nservers)) {
            tvk_raise_error(instance_, TVK_CLIENT_OUT_OF_MEMORY, kNoMemory);
            for (std::size_t i = 0; i < nold_; ++i) {
                tvk_purge_single_server(&old_[i], TVK_CLIENT_OUT_OF_MEMORY);
            }
            return;
        }
        for (;;) {
            // Commands leave the old records in ascending opaque order, so
            // each destination's log ascends as the read path expects.
            tvk_server_t *src = nullptr;
            tvk_header_t header{};
            for (std::size_t i = 0; i < nold_; ++i) {
                tvk_header_t candidate;
                if (front_request(&old_[i], &candidate) &&
                    (src == nullptr || candidate.opaque < header.opaque)) {
                    src = &old_[i];
                    header = candidate;
                }
            }
            if (src == nullptr) {
                break;
            }
            if (!move_one(src, header)) {
                tvk_raise_error(instance_, TVK_CLIENT_OUT_OF_MEMORY, kNoMemory);
                for (std::size_t i = 0; i < nold_; ++i) {
                    tvk_purge_single_server(&old_[i], TVK_CLIENT_OUT_OF_MEMORY);
                }
                break;
            }
        }
        end_batches();
        report_parked();
    }

  private:
    // Moves the oldest request of `src`. False only when memory ran out
    // before the request left `src`.
    bool move_one(tvk_server_t *src, const tvk_header_t &header) {
        const std::size_t size = header.size();
        if (!scratch_.reserve(size)) {
            return false;
        }
        ringbuffer_t *cookies = src->connected ? &src->output_cookies : &src->pending_cookies;
        tvk_command_data_t command;
        ringbuffer_read(&src->cmd_log, scratch_.data, size);
        ringbuffer_read(cookies, &command, sizeof(command));
        if (!src->connected) {
            // `pending` mirrors the log of a record that is not connected.
            ringbuffer_read(&src->pending, nullptr, size);
        }

        if (!tvk_addresses_one_vbucket(header.opcode) &&
            header.opcode != PROTOCOL_BINARY_CMD_NOOP) {
            // A command sent to chosen nodes (statistics, versions, flush,
            // verbosity, observe) was meant for the old topology: it ends with
            // its callbacks, once. Its copies on the other old records share
            // its opaque and leave right after it in the opaque order; moved,
            // they would all land on one record and close the command twice.
            if (!dropped_any_ || header.opaque != dropped_opaque_) {
                dropped_any_ = true;
                dropped_opaque_ = header.opaque;
                park(src, command, size, TVK_NETWORK_ERROR);
            }
            return true;
        }
        if (header.opcode == PROTOCOL_BINARY_CMD_NOOP) {
            // A batch terminator of the old node: it answers nothing of its
            // own, and the quiet gets it closed may now be spread over other
            // nodes, each of which gets a terminator of its own at the end.
            return true;
        }
        const int destination = destination_of(header, command);
        if (destination < 0) {
            park(src, command, size, TVK_NETWORK_ERROR);
            return true;
        }
        tvk_server_t *dst = &instance_->servers[destination];
        const tvk_error_t rc =
            tvk_server_retry_packet(dst, &command, scratch_.data, PROTOCOL_BINARY_HEADER_SIZE);
        if (rc != TVK_SUCCESS) {
            park(src, command, size, rc);
            return true;
        }
        tvk_server_write_packet(dst, scratch_.data + PROTOCOL_BINARY_HEADER_SIZE, header.bodylen);
        tvk_server_end_packet(dst);
        if (header.opcode == PROTOCOL_BINARY_CMD_GETQ ||
            header.opcode == PROTOCOL_BINARY_CMD_GATQ) {
            needs_terminator_.mark(std::size_t(destination));
        }
        return true;
    }

    // A NOOP behind the moved quiet gets of every record that got some:
    // without one, a miss there would stay silent until the operation timer
    // failed it. Its opaque is the newest, so each log still ascends.
    void end_batches() {
        for (std::size_t i = 0; i < instance_->nservers; ++i) {
            if (!needs_terminator_.marked(i)) {
                continue;
            }
            protocol_binary_request_header noop;
            if (tvk_request_header_init(instance_, &noop, PROTOCOL_BINARY_CMD_NOOP, 0, 0, 0, 0) !=
                    TVK_SUCCESS ||
                tvk_server_complete_packet(&instance_->servers[i], nullptr, noop.bytes,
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
        if (int{vbucket} >= vbucket_config_get_num_vbuckets(map)) {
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
    void park(tvk_server_t *src, const tvk_command_data_t &command, std::size_t size,
              tvk_error_t error) {
        const Parked parked{command, std::size_t(src - old_), error};
        if (ringbuffer_ensure_capacity(&parked_packets_, size) &&
            ringbuffer_ensure_capacity(&parked_commands_, sizeof(parked))) {
            ringbuffer_write(&parked_packets_, scratch_.data, size);
            ringbuffer_write(&parked_commands_, &parked, sizeof(parked));
            return;
        }
        const tvk_packet_t request{tvk_decode_header(scratch_.data), scratch_.data};
        tvk_fail_command(src, &command, &request, error);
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
            tvk_fail_command(&old_[parked.old_index], &parked.command, &request, parked.error);
        }
    }

    tvk_server_t *old_;
    std::size_t nold_;
    tvk_t instance_;
    // The opaque of the last command for chosen nodes that was ended.
    bool dropped_any_ = false;
    std::uint32_t dropped_opaque_ = 0;
    Scratch scratch_;
    Marks needs_terminator_;
    ringbuffer_t parked_packets_{};
    ringbuffer_t parked_commands_{};
};

// A map that replaces the one in force: move or fail the commands of the old
// records, then dispose of them and of the old map.
void replace_config(tvk_t instance, vbucket_config_t *map) {
    vbucket_config_t *old_map = instance->vbucket_config;
    tvk_server_t *old_servers = instance->servers;
    const std::size_t nold = instance->nservers;
    if (tvk_install_config(instance, map) != TVK_SUCCESS) {
        vbucket_config_destroy(map);
        return;
    }
    // The old records are out of the cluster's map: the commands failed on
    // them below say nothing about the configuration connection, and must
    // not count towards declaring it stale.
    for (std::size_t i = 0; i < nold; ++i) {
        old_servers[i].is_config_node = 0;
    }
    if (vbucket_config_get_distribution_type(map) == VBUCKET_DISTRIBUTION_VBUCKET) {
        tvk_relocate_commands(old_servers, nold, instance);
    } else {
        // Keys of a ketama map land elsewhere than the queued packets say.
        for (std::size_t i = 0; i < nold; ++i) {
            tvk_failout_server(&old_servers[i], TVK_CLIENT_TEMPORARY_FAILURE);
        }
    }
    destroy_records(old_servers, nold);
    vbucket_config_destroy(old_map);
    for (std::size_t i = 0; i < instance->nservers; ++i) {
        tvk_server_t *server = &instance->servers[i];
        if (ringbuffer_get_nbytes(&server->cmd_log) != 0) {
            tvk_server_send_packets(server);
        }
    }
    instance->callbacks.configuration(instance, TVK_CONFIGURATION_CHANGED);
}

}  // namespace

void tvk_config_received(tvk_t instance, const char *text) noexcept {
    vbucket_config_t *map = vbucket_config_create();
    if (map == nullptr) {
        tvk_raise_error(instance, TVK_CLIENT_OUT_OF_MEMORY, "Failed to allocate memory for config");
        return;
    }
    if (vbucket_config_parse(map, VBUCKET_SOURCE_STRING, text) != 0) {
        tvk_raise_error(instance, TVK_PROTOCOL_ERROR, vbucket_get_error_message(map));
        vbucket_config_destroy(map);
        return;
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
            instance->callbacks.configuration(instance, TVK_CONFIGURATION_UNCHANGED);
            return;
        }
        replace_config(instance, map);
        return;
    }

    if (tvk_install_config(instance, map) != TVK_SUCCESS) {
        vbucket_config_destroy(map);
        return;
    }
    if (instance->timer != nullptr) {
        instance->io->delete_timer(instance->io, instance->timer);
    }
    instance->connected = true;
    instance->callbacks.configuration(instance, TVK_CONFIGURATION_NEW);
    tvk_stop_if_idle(instance);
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
    auto *servers =
        static_cast<tvk_server_t *>(tvk::mem_calloc(n == 0 ? 1 : n, sizeof(tvk_server_t)));
    auto **list = static_cast<char **>(tvk::mem_calloc(n + 1, sizeof(char *)));
    if (servers == nullptr || list == nullptr) {
        tvk::mem_free(servers);
        tvk::mem_free(list);
        return tvk_raise_error(instance, TVK_CLIENT_OUT_OF_MEMORY, kNoMemory);
    }
    // The records read their entries from the instance's map.
    vbucket_config_t *previous = instance->vbucket_config;
    instance->vbucket_config = map;
    for (std::size_t i = 0; i < n; ++i) {
        servers[i].instance = instance;
        if (tvk_server_initialize(&servers[i], int(i)) != TVK_SUCCESS) {
            // A record that failed its set-up is still safe to destroy.
            destroy_records(servers, i + 1);
            tvk::mem_free(list);
            instance->vbucket_config = previous;
            return tvk_raise_error(instance, TVK_CLIENT_OUT_OF_MEMORY, kNoMemory);
        }
    }

    // From here on nothing fails.
    instance->config_errors = 0;
    instance->servers = servers;
    instance->nservers = n;

    // The endpoints of the nodes, shuffled so that instances spread their
    // configuration connections over the cluster. Each step swaps the new
    // entry with one before it (never itself), which makes the order a single
    // cycle: with two or more endpoints none stays at its own position.
    // Nodes without a REST address are left out, so the list never ends early.
    std::size_t entries = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (servers[i].rest_api_server == nullptr) {
            continue;
        }
        list[entries] = servers[i].rest_api_server;
        if (entries > 0) {
            const std::uint32_t r = std::uint32_t(gethrtime() >> 10) % std::uint32_t(entries);
            char *swap = list[entries];
            list[entries] = list[r];
            list[r] = swap;
        }
        ++entries;
    }
    tvk_release_server_list(instance);
    instance->server_list = list;
    instance->owns_server_list_strings = false;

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

void tvk_relocate_commands(tvk_server_t *old_servers, std::size_t nold, tvk_t instance) noexcept {
    Relocation(old_servers, nold, instance).run();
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
