// Response dispatch: the per-opcode handler tables of the instance, the
// handlers that turn a node's answer into the application's callback, and the
// lookups they share with the failure paths.
#pragma once

#include <cstddef>
#include <cstdint>

#include <tarvik/error.h>
#include <tarvik/records.h>
#include <tarvik/types.h>

struct tvk_server_t;
struct tvk_command_data_t;
struct tvk_packet_t;
class tvk_ring_block_t;

// The tables' entry type, tvk_packet_handler_t, is declared with the instance
// record (instance.h). The read path calls an entry with the record the
// packet arrived on, a copy of the command-data record of the oldest request
// in its log (`vbucket` filled in from that request), and the whole packet,
// contiguous and with lengths already checked, which lives only during the
// call. The answered request is still at the front of the record's `cmd_log`
// while the handler runs; the read path removes it afterwards.

// Fills both tables of `instance`: every opcode that the library answers gets
// its handler, every other entry one that ignores the packet. Called once when
// the instance is created.
void tvk_initialize_packet_handlers(tvk_t instance) noexcept;

// The error code of a node's status (host order); statuses the library does
// not know give TVK_GENERIC_ERROR.
tvk_error_t tvk_map_error(std::uint16_t status) noexcept;

// The key of the oldest request in `server`'s `cmd_log` and its length,
// copied into `block` (not pointing into the log, so it stays valid while a
// callback queues more requests and the log grows). Returns null, after
// reporting TVK_CLIENT_OUT_OF_MEMORY or TVK_INTERNAL_ERROR, when the key
// cannot be had; `*nkey` is then 0.
const char *tvk_get_key(tvk_server_t *server, std::size_t *nkey, tvk_ring_block_t *block) noexcept;

// The store operation of a store opcode (SET, ADD, REPLACE, APPEND,
// PREPEND).
tvk_storage_t tvk_storage_of(std::uint8_t opcode) noexcept;

// The index of a record other than `skip` whose `cmd_log` still holds a
// request with `opcode` and `opaque`, or -1; the records of departed nodes
// that a map change is failing (`departed`) count after `servers`. Commands
// sent to every node carry one opaque on all of them, so this tells whether
// the node answering now is the last one that owes an answer.
int tvk_find_server_with_command(tvk_t instance, std::uint8_t opcode, std::uint32_t opaque,
                                 const tvk_server_t *skip) noexcept;
