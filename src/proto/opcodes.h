// What each opcode means to the library, in one table: which handler reads
// its answer, which callback ends its command, what record that callback
// gets, and how the read path, the failure paths and a map change treat it.
// The handler registration, the failure dispatch, the rule for a request a
// node passed over and the predicates below are all generated from it, so an
// opcode cannot be added to one of them and forgotten in another.
#pragma once

#include <array>
#include <cstdint>

#include "proto/protocol.h"

// The record a command's callback gets when it ends.
enum class tvk_response_kind : std::uint8_t {
    // No command of the application's ends with it (NOOP, authentication).
    none,
    // One call with the request's key.
    keyed,
    // One call per node, then a closing call once no node owes an answer.
    node_wide,
    // One call per key copy asked about, then a closing call without key.
    observe,
};

// What it means when a node answers a later request and not this one. Nodes
// answer in order, so only a quiet command may be passed over.
enum class tvk_passed_over : std::uint8_t {
    // The node owes this answer: it broke the pairing of the stream.
    impossible,
    // A quiet read says nothing on a miss.
    miss,
    // A quiet store says nothing on success.
    succeeded,
    // Its own answer is on its way (NOOP answers after the quiet reads it
    // closes).
    answered_later,
    // The command is always answered: passing it over is the node's fault.
    misuse,
};

// X(opcode, response handler, callback slot, response kind, quiet,
//   addresses one vbucket, authentication, passed over)
//
// The handler is the read path's function for the answer; the slot names the
// member of the callback table that ends the command (`none` where no
// callback does). Only a command that addresses one vbucket can be moved to
// another node (NOT_MY_VBUCKET, a new map): node-wide commands and observe
// carry one opaque on every node, and moved they would be answered twice.
// The authentication exchange's packets carry opaque 0 and run before a
// connection counts as usable.
// clang-format off
#define TVK_OPCODES(X)                                                                                               \
    X(GET,             tvk_get_response_handler,         get,        keyed,     false, true,  false, impossible)     \
    X(GETQ,            tvk_get_response_handler,         get,        keyed,     true,  true,  false, miss)           \
    X(GAT,             tvk_get_response_handler,         get,        keyed,     false, true,  false, impossible)     \
    X(GATQ,            tvk_get_response_handler,         get,        keyed,     true,  true,  false, miss)           \
    X(GET_LOCKED,      tvk_get_response_handler,         get,        keyed,     false, true,  false, impossible)     \
    X(GET_REPLICA,     tvk_get_replica_response_handler, get,        keyed,     false, true,  false, impossible)     \
    X(SET,             tvk_store_response_handler,       store,      keyed,     false, true,  false, impossible)     \
    X(ADD,             tvk_store_response_handler,       store,      keyed,     false, true,  false, impossible)     \
    X(REPLACE,         tvk_store_response_handler,       store,      keyed,     false, true,  false, impossible)     \
    X(APPEND,          tvk_store_response_handler,       store,      keyed,     false, true,  false, impossible)     \
    X(PREPEND,         tvk_store_response_handler,       store,      keyed,     false, true,  false, impossible)     \
    X(SETQ,            tvk_store_response_handler,       store,      keyed,     true,  true,  false, succeeded)      \
    X(ADDQ,            tvk_store_response_handler,       store,      keyed,     true,  true,  false, succeeded)      \
    X(REPLACEQ,        tvk_store_response_handler,       store,      keyed,     true,  true,  false, succeeded)      \
    X(APPENDQ,         tvk_store_response_handler,       store,      keyed,     true,  true,  false, succeeded)      \
    X(PREPENDQ,        tvk_store_response_handler,       store,      keyed,     true,  true,  false, succeeded)      \
    X(DELETE,          tvk_remove_response_handler,      remove,     keyed,     false, true,  false, impossible)     \
    X(INCREMENT,       tvk_arithmetic_response_handler,  arithmetic, keyed,     false, true,  false, impossible)     \
    X(DECREMENT,       tvk_arithmetic_response_handler,  arithmetic, keyed,     false, true,  false, impossible)     \
    X(TOUCH,           tvk_touch_response_handler,       touch,      keyed,     false, true,  false, impossible)     \
    X(UNLOCK_KEY,      tvk_unlock_response_handler,      unlock,     keyed,     false, true,  false, impossible)     \
    X(OBSERVE,         tvk_observe_response_handler,     observe,    observe,   false, false, false, misuse)         \
    X(FLUSH,           tvk_flush_response_handler,       flush,      node_wide, false, false, false, impossible)     \
    X(VERSION,         tvk_version_response_handler,     version,    node_wide, false, false, false, impossible)     \
    X(STAT,            tvk_stat_response_handler,        stat,       node_wide, false, false, false, impossible)     \
    X(VERBOSITY,       tvk_verbosity_response_handler,   verbosity,  node_wide, false, false, false, impossible)     \
    X(NOOP,            tvk_dummy_response_handler,       none,       none,      false, false, false, answered_later) \
    X(SASL_LIST_MECHS, tvk_sasl_list_mechs_handler,      none,       none,      false, false, true,  impossible)     \
    X(SASL_AUTH,       tvk_sasl_auth_handler,            none,       none,      false, false, true,  impossible)     \
    X(SASL_STEP,       tvk_sasl_step_handler,            none,       none,      false, false, true,  impossible)
// clang-format on

// The store opcodes, plain and quiet, and the operation of tvk_storage_t
// each performs, for the request (operation to opcode) and for the callback
// (back again).
#define TVK_STORE_OPCODES(X)          \
    X(SET, SETQ, TVK_SET)             \
    X(ADD, ADDQ, TVK_ADD)             \
    X(REPLACE, REPLACEQ, TVK_REPLACE) \
    X(APPEND, APPENDQ, TVK_APPEND)    \
    X(PREPEND, PREPENDQ, TVK_PREPEND)

// The table's columns that are values, indexed by opcode. An opcode the
// library never sends has the zero entry: no response kind, never passed over.
struct tvk_opcode_info_t {
    tvk_response_kind response = tvk_response_kind::none;
    bool quiet = false;
    bool one_vbucket = false;
    bool auth = false;
    tvk_passed_over passed_over = tvk_passed_over::impossible;
};

inline constexpr std::array<tvk_opcode_info_t, 256> tvk_opcode_infos = [] {
    std::array<tvk_opcode_info_t, 256> table{};
#define TVK_OPCODE_INFO_(name, handler, slot, response, quiet, one_vbucket, auth, passed_over)  \
    table[PROTOCOL_BINARY_CMD_##name] = {tvk_response_kind::response, quiet, one_vbucket, auth, \
                                         tvk_passed_over::passed_over};
    TVK_OPCODES(TVK_OPCODE_INFO_)
#undef TVK_OPCODE_INFO_
    return table;
}();

constexpr const tvk_opcode_info_t &tvk_opcode_info(std::uint8_t opcode) {
    return tvk_opcode_infos[opcode];
}

constexpr bool tvk_is_auth_opcode(std::uint8_t opcode) {
    return tvk_opcode_info(opcode).auth;
}

constexpr bool tvk_addresses_one_vbucket(std::uint8_t opcode) {
    return tvk_opcode_info(opcode).one_vbucket;
}

// A quiet command moved to another node needs a NOOP behind it there:
// without one, a miss or a success would stay silent until the operation
// timer failed it.
constexpr bool tvk_is_quiet(std::uint8_t opcode) {
    return tvk_opcode_info(opcode).quiet;
}

// What the rest of the library takes for granted about the table.
constexpr bool tvk_opcode_table_consistent() {
    for (const tvk_opcode_info_t &info : tvk_opcode_infos) {
        // A quiet command's silence is its miss or its success.
        if (info.quiet && info.passed_over != tvk_passed_over::miss &&
            info.passed_over != tvk_passed_over::succeeded) {
            return false;
        }
        // Only a command for one key can move; the authentication exchange
        // ends no command.
        if ((info.one_vbucket && info.response != tvk_response_kind::keyed) ||
            (info.auth && info.response != tvk_response_kind::none)) {
            return false;
        }
    }
    return true;
}
static_assert(tvk_opcode_table_consistent());
