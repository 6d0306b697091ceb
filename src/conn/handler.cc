/*
 * Turns a node's answers into calls of the instance's callbacks. Setup fills a table indexed by
 * opcode; a handler from it then gets the connection record, the command and the packet bytes,
 * maps the status, fills a result record and calls the callback. Keys are read back from the
 * request at the front of `cmd_log`, so a handler has to run before that request is taken off the
 * log. Node-wide commands and observes search the other nodes' logs to decide when to make the
 * closing call. A failed replica read may be sent to another node instead, and then its callback
 * waits for that node's answer.
 */
#include "conn/handler.h"

#include <arpa/inet.h>

#include <cstring>

#include <tarvik/callbacks.h>
#include <tarvik/records.h>
#include <tarvik/vbucket.h>

#include "conn/event.h"
#include "conn/node_events.h"
#include "conn/packet.h"
#include "conn/sasl.h"
#include "conn/server.h"
#include "core/error.h"
#include "core/instance.h"
#include "proto/observe_body.h"
#include "proto/opcodes.h"
#include "proto/protocol.h"
#include "util/ringbuffer.h"

namespace {

// Only the header is decoded into the result; `bytes` stays a pointer into the caller's buffer, so
// the packet is usable only while that buffer is.
tvk_packet_t packet_of(const void *bytes) {
    tvk_packet_t packet;
    packet.header = tvk_decode_header(bytes);
    packet.bytes = static_cast<const char *>(bytes);
    return packet;
}

// The read path hands its decoded header along with the bytes; a handler
// called with other bytes decodes them itself.
tvk_packet_t packet_of(const tvk_server_t *server, const void *bytes) {
    // The test compares addresses, not contents: the decoded header is reused only when the
    // handler was given the very packet the read path is working on.
    if (server->response != nullptr && server->response->bytes == bytes) {
        return *server->response;
    }
    return packet_of(bytes);
}

// Goes through memcpy because a field inside a packet may sit at any alignment. The bytes 00 00 01
// 02 give 258.
std::uint32_t read_u32(const char *bytes) {
    std::uint32_t value;
    std::memcpy(&value, bytes, sizeof(value));
    return ntohl(value);
}

// The request's key for the response record. When it cannot be had the
// failure is already reported, and the callback still runs, with no key.
struct request_key_t {
    // `key` points at bytes obtained through `block`, so the two belong together and the struct
    // has to live until the callback has returned.
    tvk_ring_block_t block;
    const char *key = nullptr;
    std::size_t nkey = 0;

    // `key` is set in the body, not in an initializer list: there the call would run before the
    // default initializer of `nkey`, which would then reset the length to 0.
    explicit request_key_t(tvk_server_t *server) { key = tvk_get_key(server, &nkey, &block); }
};

// Commands sent to every node end with one closing call, made by the node
// that answers last.
bool last_to_answer(const tvk_server_t *server, const tvk_packet_t &packet) {
    // The answering node is skipped because its own log still holds the request at this point. A
    // negative result means that no other node holds a request with this opcode and opaque.
    return tvk_find_server_with_command(server->instance, packet.header.opcode,
                                        packet.header.opaque, server) < 0;
}

// The record of an answer about one key: the key comes from the request (an
// error answer need not echo it), the CAS, where the record has one, from the
// answer.
template <class Resp>
Resp keyed_resp(const request_key_t &key, const tvk_packet_t &packet) {
    // Value initialization leaves the fields not set here at zero or null, so a record without a
    // key has a null `key` and a length of 0.
    Resp resp{};
    resp.v.v0.key = key.key;
    resp.v.v0.nkey = key.nkey;
    // Decided at compile time for each record type, so one template serves records with and
    // without a CAS field.
    if constexpr (requires { resp.v.v0.cas; }) {
        resp.v.v0.cas = packet.header.cas;
    }
    return resp;
}

// One node's answer to a command sent to every node, then the closing call
// once no other node still holds the command. The slot is read for each call:
// the first callback may replace it.
template <class Resp, class Slot>
void answer_from_node(tvk_server_t *server, tvk_command_data_t *command, const tvk_packet_t &packet,
                      Slot tvk_callbacks_t::*slot, const Resp &resp) {
    // Each node's own status goes out with its own record, so one node's failure does not hide
    // another's success. The closing call has TVK_SUCCESS and an empty record, whose null endpoint
    // tells it from a node's answer.
    tvk_t instance = server->instance;
    (instance->callbacks.*slot)(instance, command->cookie, tvk_map_error(packet.header.status),
                                &resp);
    // This has to follow the node's own call, so that the closing call is the last one the
    // application sees for the command.
    if (last_to_answer(server, packet)) {
        const Resp closing{};
        (instance->callbacks.*slot)(instance, command->cookie, TVK_SUCCESS, &closing);
    }
}

// Stands in for opcodes that have no registered handler: the answer is ignored and no callback
// runs.
void tvk_dummy_response_handler(tvk_server_t *, tvk_command_data_t *, const void *) {}

void tvk_dummy_request_handler(tvk_server_t *, tvk_command_data_t *, const void *) {}

// Ends a get with one callback, hit or miss. On an error only the key, datatype and node are
// filled in; the value pointer stays null and its length, flags and CAS stay 0.
void tvk_get_response_handler(tvk_server_t *server, tvk_command_data_t *command,
                              const void *bytes) {
    tvk_t instance = server->instance;
    const tvk_packet_t packet = packet_of(server, bytes);
    const tvk_error_t error = tvk_map_error(packet.header.status);
    request_key_t key(server);
    tvk_get_resp_t resp{};
    resp.v.v0.key = key.key;
    resp.v.v0.nkey = key.nkey;
    resp.v.v0.datatype = packet.header.datatype;
    tvk_name_node(resp, server->authority);
    if (error == TVK_SUCCESS) {
        // The value follows the extras (the 4-byte item flags) and any key
        // the node echoes.
        resp.v.v0.bytes = packet.value();
        resp.v.v0.nbytes = packet.nvalue();
        // The length check keeps the read inside the extras: with fewer than 4 bytes there it
        // would run on into the key or value, so the flags are given as 0.
        resp.v.v0.flags = packet.header.extlen >= 4 ? read_u32(packet.extras()) : 0;
        resp.v.v0.cas = packet.header.cas;
    }
    instance->callbacks.get(instance, command->cookie, error, &resp);
}

// Calls the get callback for a replica read that ends without a value.
void replica_read_failed(tvk_server_t *server, const tvk_command_data_t *command, tvk_error_t error,
                         const request_key_t &key, std::uint8_t datatype) {
    // Value, flags and CAS stay zero. `error` is passed separately from the node's status because
    // the read may end for a local reason, such as a timeout or a failed resend.
    tvk_t instance = server->instance;
    tvk_get_resp_t resp{};
    resp.v.v0.key = key.key;
    resp.v.v0.nkey = key.nkey;
    resp.v.v0.datatype = datatype;
    tvk_name_node(resp, server->authority);
    instance->callbacks.get(instance, command->cookie, error, &resp);
}

// Either ends the read with one callback or sends it on with none; a resent read is ended by a
// later answer. With two replicas, an ordinary failure at replica 0 tries replica 1, and a failure
// there raises the index to 2 and ends the read.
void tvk_get_replica_response_handler(tvk_server_t *server, tvk_command_data_t *command,
                                      const void *bytes) {
    tvk_t instance = server->instance;
    const tvk_packet_t packet = packet_of(server, bytes);
    const tvk_error_t error = tvk_map_error(packet.header.status);
    // The key comes from the request: a node's error answer need not echo it.
    request_key_t key(server);
    if (error == TVK_SUCCESS) {
        tvk_get_resp_t resp{};
        resp.v.v0.key = key.key;
        resp.v.v0.nkey = key.nkey;
        resp.v.v0.bytes = packet.value();
        resp.v.v0.nbytes = packet.nvalue();
        resp.v.v0.flags = packet.header.extlen >= 4 ? read_u32(packet.extras()) : 0;
        resp.v.v0.cas = packet.header.cas;
        resp.v.v0.datatype = packet.header.datatype;
        tvk_name_node(resp, server->authority);
        instance->callbacks.get(instance, command->cookie, TVK_SUCCESS, &resp);
        return;
    }

    // A node that no longer owns the vbucket sends the read back to the first
    // replica of the current map, as long as the read may still be re-routed;
    // any other failure moves on to the next one.
    if (packet.header.status == PROTOCOL_BINARY_RESPONSE_NOT_MY_VBUCKET) {
        // The call also counts the re-route, so it must be made once per refusal. When it refuses,
        // its code, for example TVK_TIMED_OUT, is reported in place of the node's.
        const tvk_error_t refused = tvk_count_reroute(instance, command, gethrtime());
        if (refused != TVK_SUCCESS) {
            replica_read_failed(server, command, refused, key, packet.header.datatype);
            return;
        }
        // The old index counted replicas of a map that may have been replaced, so the walk starts
        // over. The re-route bound, not the index, is what ends repeated refusals.
        command->replica = 0;
    } else {
        // The index lives in the command, so it survives the resend and the next failure continues
        // from here.
        ++command->replica;
    }
    // Past the last replica the node's own error is reported. A missing key ends the read too,
    // since the new request could not be built; `tvk_get_key` has then raised the cause already.
    // With no replicas configured, even a restart at 0 stops here.
    if (command->replica >= instance->num_replicas || key.key == nullptr) {
        replica_read_failed(server, command, error, key, packet.header.datatype);
        return;
    }
    const int idx =
        vbucket_get_replica(instance->vbucket_config, command->vbucket, command->replica);
    // `idx` is about to index `servers`, so both ends are checked: the map may name no node for
    // this replica, or one beyond the current list.
    if (idx < 0 || static_cast<std::size_t>(idx) >= instance->nservers) {
        tvk_raise_node_error(server, TVK_NETWORK_ERROR, PROTOCOL_BINARY_CMD_GET_REPLICA,
                             command->vbucket, "no node holds the replica");
        replica_read_failed(server, command, TVK_NETWORK_ERROR, key, packet.header.datatype);
        return;
    }
    protocol_binary_request_header header;
    // The request is built anew from the vbucket and the key, not copied from the log. The vbucket
    // stays the same; only the node that is asked changes.
    tvk_error_t rc = tvk_request_header_init(instance, &header, PROTOCOL_BINARY_CMD_GET_REPLICA,
                                             command->vbucket, 0, key.nkey, 0);
    tvk_server_t *target = instance->servers[idx];
    if (rc == TVK_SUCCESS) {
        // Opens the packet on the target with the same command, so the cookie, the replica index
        // and the re-route count carry over. The key and the end of the packet must follow before
        // anything is sent.
        rc = tvk_server_retry_packet(target, command, header.bytes, sizeof(header.bytes));
    }
    if (rc != TVK_SUCCESS) {
        replica_read_failed(server, command, rc, key, packet.header.datatype);
        return;
    }
    tvk_server_write_packet(target, key.key, key.nkey);
    tvk_server_end_packet(target);
    // Only a refused vbucket is noted as a re-route. Moving on to the next replica after another
    // failure is ordinary progress of the read.
    if (packet.header.status == PROTOCOL_BINARY_RESPONSE_NOT_MY_VBUCKET) {
        tvk_node_rerouted(server, target, PROTOCOL_BINARY_CMD_GET_REPLICA, command->vbucket);
    }
    // Comes last, once the packet is complete.
    tvk_server_send_packets(target);
}

// Success and failure take the same path and differ only in the mapped status. The operation is
// derived from the opcode of the answer, so the request need not be decoded for it.
void tvk_store_response_handler(tvk_server_t *server, tvk_command_data_t *command,
                                const void *bytes) {
    tvk_t instance = server->instance;
    const tvk_packet_t packet = packet_of(server, bytes);
    const request_key_t key(server);
    tvk_store_resp_t resp = keyed_resp<tvk_store_resp_t>(key, packet);
    tvk_name_node(resp, server->authority);
    instance->callbacks.store(instance, command->cookie, tvk_storage_of(packet.header.opcode),
                              tvk_map_error(packet.header.status), &resp);
}

// The answer of a keyed command whose record holds only the key and the
// CAS: it ends the command through `callback` with the node's status.
template <class Resp, class Callback>
void answer_keyed(tvk_server_t *server, const tvk_command_data_t *command, const void *bytes,
                  Callback callback) {
    // `callback` is a copy taken by the caller when the answer arrived, so a callback installed
    // after a command was queued still applies to it.
    tvk_t instance = server->instance;
    const tvk_packet_t packet = packet_of(server, bytes);
    const request_key_t key(server);
    Resp resp = keyed_resp<Resp>(key, packet);
    tvk_name_node(resp, server->authority);
    callback(instance, command->cookie, tvk_map_error(packet.header.status), &resp);
}

void tvk_remove_response_handler(tvk_server_t *server, tvk_command_data_t *command,
                                 const void *bytes) {
    answer_keyed<tvk_remove_resp_t>(server, command, bytes, server->instance->callbacks.remove);
}

void tvk_touch_response_handler(tvk_server_t *server, tvk_command_data_t *command,
                                const void *bytes) {
    answer_keyed<tvk_touch_resp_t>(server, command, bytes, server->instance->callbacks.touch);
}

void tvk_unlock_response_handler(tvk_server_t *server, tvk_command_data_t *command,
                                 const void *bytes) {
    answer_keyed<tvk_unlock_resp_t>(server, command, bytes, server->instance->callbacks.unlock);
}

// The new counter value is the body of the answer, 8 bytes in big-endian order; the other fields
// are filled as for any keyed command.
void tvk_arithmetic_response_handler(tvk_server_t *server, tvk_command_data_t *command,
                                     const void *bytes) {
    tvk_t instance = server->instance;
    const tvk_packet_t packet = packet_of(server, bytes);
    const tvk_error_t error = tvk_map_error(packet.header.status);
    const request_key_t key(server);
    tvk_arithmetic_resp_t resp = keyed_resp<tvk_arithmetic_resp_t>(key, packet);
    tvk_name_node(resp, server->authority);
    // The length is checked before 8 bytes are copied. On an error, or with a shorter body,
    // `value` stays 0. A body of seven zero bytes and a 5 gives 5.
    if (error == TVK_SUCCESS && packet.nvalue() >= sizeof(std::uint64_t)) {
        std::uint64_t value;
        std::memcpy(&value, packet.value(), sizeof(value));
        resp.v.v0.value = tvk_ntohll(value);
    }
    instance->callbacks.arithmetic(instance, command->cookie, error, &resp);
}

// One answer can cover several keys, so the callback runs for each entry the walk finds, and a
// closing call with a null key follows once no other node still holds the command.
void tvk_observe_response_handler(tvk_server_t *server, tvk_command_data_t *command,
                                  const void *bytes) {
    tvk_t instance = server->instance;
    const vbucket_config_t *config = instance->vbucket_config;
    const tvk_packet_t packet = packet_of(server, bytes);
    const tvk_error_t error = tvk_map_error(packet.header.status);
    // The CAS field of an observe answer carries the persistence and
    // replication times, each big-endian.
    char cas[sizeof(packet.header.cas)];
    // The two times are taken from the field's bytes in memory, so this relies on the decoded
    // header keeping `cas` in wire order. The bytes 00 00 00 05 00 00 00 09 give `ttp` 5 and `ttr`
    // 9.
    std::memcpy(cas, &packet.header.cas, sizeof(cas));
    const std::uint32_t ttp = read_u32(cas);
    const std::uint32_t ttr = read_u32(cas + 4);
    // Without a map the count is 0, so the range test below fails first, the map is not consulted
    // and `from_master` is 0.
    const int nvbuckets = config != nullptr ? vbucket_config_get_num_vbuckets(config) : 0;

    const auto report = [&](const tvk_observe_entry_t &entry) {
        // The vbucket comes from the node: look it up only when the map has it.
        const bool from_master =
            entry.vbucket < nvbuckets && vbucket_get_master(config, entry.vbucket) == server->index;
        tvk_observe_resp_t resp{};
        resp.v.v0.key = entry.key;
        resp.v.v0.nkey = entry.nkey;
        // `rest` starts right after the key: one status byte, then the CAS, which is copied as it
        // came with no byte swap. This status belongs to the key, while `error` belongs to the
        // whole answer.
        resp.v.v0.status = static_cast<std::uint8_t>(entry.rest[0]);
        std::memcpy(&resp.v.v0.cas, entry.rest + 1, sizeof(resp.v.v0.cas));
        resp.v.v0.from_master = from_master ? 1 : 0;
        resp.v.v0.ttp = ttp;
        resp.v.v0.ttr = ttr;
        tvk_name_node(resp, server->authority);
        instance->callbacks.observe(instance, command->cookie, error, &resp);
    };
    // The walk covers the whole body, from its first byte for `bodylen` bytes, and calls `report`
    // before it returns, so the captured references stay valid.
    tvk_observe_walk(packet.extras(), packet.header.bodylen, TVK_OBSERVE_ANSWER_TRAILER, report);
    if (last_to_answer(server, packet)) {
        tvk_observe_resp_t closing{};
        instance->callbacks.observe(instance, command->cookie, TVK_SUCCESS, &closing);
    }
}

// A node answers one request with a packet per statistic and ends with one that has no key. A
// success with a key is reported and the handler returns; an error is reported and ends this
// node's part; a success without a key reports nothing itself.
void tvk_stat_response_handler(tvk_server_t *server, tvk_command_data_t *command,
                               const void *bytes) {
    tvk_t instance = server->instance;
    const tvk_packet_t packet = packet_of(server, bytes);
    const tvk_error_t error = tvk_map_error(packet.header.status);
    tvk_server_stat_resp_t resp{};
    // An error is reported even without a key, so that the application learns which node failed;
    // the key and value are left null then.
    if (error != TVK_SUCCESS || packet.header.keylen != 0) {
        resp.v.v0.server_endpoint = server->authority;
        if (error == TVK_SUCCESS) {
            resp.v.v0.key = packet.key();
            resp.v.v0.nkey = packet.header.keylen;
            resp.v.v0.bytes = packet.value();
            resp.v.v0.nbytes = packet.nvalue();
        }
        instance->callbacks.stat(instance, command->cookie, error, &resp);
        // Returning here also skips the closing call, which would otherwise come too early when
        // the other nodes have finished and this one is still sending.
        if (error == TVK_SUCCESS) {
            // More statistics of this node follow; the request stays queued.
            return;
        }
    }
    if (last_to_answer(server, packet)) {
        tvk_server_stat_resp_t closing{};
        instance->callbacks.stat(instance, command->cookie, TVK_SUCCESS, &closing);
    }
}

void tvk_version_response_handler(tvk_server_t *server, tvk_command_data_t *command,
                                  const void *bytes) {
    const tvk_packet_t packet = packet_of(server, bytes);
    tvk_server_version_resp_t resp{};
    resp.v.v0.server_endpoint = server->authority;
    resp.v.v0.nvstring = packet.nvalue();
    // The string points into the packet, so its length is `nvstring` and it must be copied to be
    // kept. An empty version gives a null pointer.
    resp.v.v0.vstring = packet.nvalue() != 0 ? packet.value() : nullptr;
    answer_from_node(server, command, packet, &tvk_callbacks_t::version, resp);
}

// The answer of a node-wide command whose record holds only the node.
template <class Resp, class Slot>
void answer_endpoint_only(tvk_server_t *server, tvk_command_data_t *command, const void *bytes,
                          Slot tvk_callbacks_t::*slot) {
    // The body of the answer is not looked at; only the status and opaque of the header matter
    // here.
    const tvk_packet_t packet = packet_of(server, bytes);
    Resp resp{};
    resp.v.v0.server_endpoint = server->authority;
    answer_from_node(server, command, packet, slot, resp);
}

void tvk_verbosity_response_handler(tvk_server_t *server, tvk_command_data_t *command,
                                    const void *bytes) {
    answer_endpoint_only<tvk_verbosity_resp_t>(server, command, bytes, &tvk_callbacks_t::verbosity);
}

void tvk_flush_response_handler(tvk_server_t *server, tvk_command_data_t *command,
                                const void *bytes) {
    answer_endpoint_only<tvk_flush_resp_t>(server, command, bytes, &tvk_callbacks_t::flush);
}

}  // namespace

// Fills both tables with handlers that do nothing before the known opcodes are registered. The
// order matters: filling afterwards would wipe the registrations. The request table keeps its
// defaults here.
void tvk_initialize_packet_handlers(tvk_t instance) noexcept {
    for (auto &entry : instance->response_handler) {
        entry = tvk_dummy_response_handler;
    }
    for (auto &entry : instance->request_handler) {
        entry = tvk_dummy_request_handler;
    }
#define TVK_REGISTER_HANDLER_(name, handler, ...) \
    instance->response_handler[PROTOCOL_BINARY_CMD_##name] = handler;
    // Expands to one assignment per opcode in the list, so a new opcode gets its handler by being
    // added there. Further columns of the list are swallowed by the macro's variable arguments.
    TVK_OPCODES(TVK_REGISTER_HANDLER_)
#undef TVK_REGISTER_HANDLER_
}

// Expects the status in host byte order, as the decoded header holds it.
tvk_error_t tvk_map_error(std::uint16_t status) noexcept {
    switch (status) {
        case PROTOCOL_BINARY_RESPONSE_SUCCESS:
            return TVK_SUCCESS;
        case PROTOCOL_BINARY_RESPONSE_KEY_ENOENT:
            return TVK_NO_SUCH_KEY;
        case PROTOCOL_BINARY_RESPONSE_KEY_EEXISTS:
            return TVK_KEY_EXISTS;
        case PROTOCOL_BINARY_RESPONSE_E2BIG:
            return TVK_OBJECT_TOO_BIG;
        case PROTOCOL_BINARY_RESPONSE_EINVAL:
            return TVK_INVALID_ARGUMENTS;
        case PROTOCOL_BINARY_RESPONSE_NOT_STORED:
            return TVK_NOT_STORED;
        case PROTOCOL_BINARY_RESPONSE_DELTA_BADVAL:
            return TVK_NOT_A_NUMBER;
        case PROTOCOL_BINARY_RESPONSE_NOT_MY_VBUCKET:
            return TVK_NOT_MY_VBUCKET;
        case PROTOCOL_BINARY_RESPONSE_AUTH_ERROR:
            return TVK_AUTH_ERROR;
        case PROTOCOL_BINARY_RESPONSE_AUTH_CONTINUE:
            return TVK_AUTH_CONTINUE;
        case PROTOCOL_BINARY_RESPONSE_ERANGE:
            return TVK_INVALID_RANGE;
        case PROTOCOL_BINARY_RESPONSE_UNKNOWN_COMMAND:
            return TVK_UNKNOWN_COMMAND;
        case PROTOCOL_BINARY_RESPONSE_ENOMEM:
            return TVK_OUT_OF_MEMORY;
        case PROTOCOL_BINARY_RESPONSE_NOT_SUPPORTED:
            return TVK_NOT_SUPPORTED;
        case PROTOCOL_BINARY_RESPONSE_EINTERNAL:
            return TVK_INTERNAL_ERROR;
        case PROTOCOL_BINARY_RESPONSE_EBUSY:
            return TVK_TOO_BUSY;
        case PROTOCOL_BINARY_RESPONSE_ETMPFAIL:
            return TVK_TEMPORARY_FAILURE;
        // A status that is not listed still counts as a failure, so a code this client does not
        // know is not mistaken for success.
        default:
            return TVK_GENERIC_ERROR;
    }
}

// The cases come from the list of store opcodes, so the mapping grows with it. An opcode outside
// the list gives TVK_SET, so the callback gets a valid operation in any case.
tvk_storage_t tvk_storage_of(std::uint8_t opcode) noexcept {
    switch (opcode) {
#define TVK_STORAGE_OF_(name, operation) \
    case PROTOCOL_BINARY_CMD_##name:     \
        return operation;
        TVK_STORE_OPCODES(TVK_STORAGE_OF_)
#undef TVK_STORAGE_OF_
        default:
            return TVK_SET;
    }
}

// Finds the key of the front request without taking the request off the log. It is right for a
// response only once the older requests have been settled. On failure it returns null with a
// length of 0 and has raised the error.
const char *tvk_get_key(tvk_server_t *server, std::size_t *nkey, tvk_ring_block_t *block) noexcept {
    *nkey = 0;
    tvk_header_t header;
    if (server->request != nullptr) {
        // The read path decoded the front request already.
        header = *server->request;
    } else {
        char raw[PROTOCOL_BINARY_HEADER_SIZE];
        // A short count means that the log does not hold even one header, so there is no request
        // to pair with the answer.
        if (ringbuffer_peek(&server->cmd_log, raw, sizeof(raw)) < sizeof(raw)) {
            tvk_raise_error(server->instance, TVK_INTERNAL_ERROR,
                            "No request is queued for a response");
            return nullptr;
        }
        header = tvk_decode_header(raw);
    }
    // Length of the part up to the end of the key. With a 24-byte header, 4 bytes of extras and a
    // 5-byte key it is 33, and the key starts at offset 28.
    const std::size_t prefix = PROTOCOL_BINARY_HEADER_SIZE + header.extlen + header.keylen;
    if (ringbuffer_get_nbytes(&server->cmd_log) < prefix) {
        tvk_raise_error(server->instance, TVK_INTERNAL_ERROR, "A queued request is incomplete");
        return nullptr;
    }
    // The value of a store is left out, so a large one costs no more here than a small one. The
    // pointer returned is read as one contiguous run, which bytes in a ring need not be.
    const char *bytes = block->copy(&server->cmd_log, prefix);
    if (bytes == nullptr) {
        tvk_raise_error(server->instance, TVK_CLIENT_OUT_OF_MEMORY, nullptr);
        return nullptr;
    }
    *nkey = header.keylen;
    return bytes + PROTOCOL_BINARY_HEADER_SIZE + header.extlen;
}

// Returns the position of a node other than `skip` that still holds the request, or -1. Departed
// nodes are numbered after the current ones: with 3 current nodes, the second departed one is 4.
// The time taken grows with the number of queued requests.
int tvk_find_server_with_command(tvk_t instance, std::uint8_t opcode, std::uint32_t opaque,
                                 const tvk_server_t *skip) noexcept {
    // The log ascends by opaque: walk it until the wanted one is reached.
    const auto holds = [opcode, opaque](const tvk_server_t *server) {
        std::size_t offset = 0;
        char raw[PROTOCOL_BINARY_HEADER_SIZE];
        // Only headers are read; the offset jumps over each body. The loop ends when less than a
        // header is left, which also covers an empty log.
        while (ringbuffer_peek_at(&server->cmd_log, offset, raw, sizeof(raw)) == sizeof(raw)) {
            const tvk_header_t header = tvk_decode_header(raw);
            // With 4, 7 and 9 queued, a search for 7 stops at the second request and a search for
            // 5 stops there too, without a match. An equal opaque under another opcode does not
            // count.
            if (header.opaque >= opaque) {
                return header.opaque == opaque && header.opcode == opcode;
            }
            offset += header.size();
        }
        return false;
    };
    for (std::size_t i = 0; i < instance->nservers; ++i) {
        const tvk_server_t *server = instance->servers[i];
        // While the instance is torn down, records already destroyed (every
        // byte 0xff, so their index no longer matches) hold nothing.
        if (server != skip && server->index == static_cast<int>(i) && holds(server)) {
            return static_cast<int>(i);
        }
    }
    // Nodes that left the list can still owe an answer; leaving them out would let the closing
    // call run before their answers. They have no place in `servers`, so there is no index to
    // compare.
    for (std::size_t i = 0; i < instance->ndeparted; ++i) {
        if (instance->departed[i] != skip && holds(instance->departed[i])) {
            return static_cast<int>(instance->nservers + i);
        }
    }
    return -1;
}
