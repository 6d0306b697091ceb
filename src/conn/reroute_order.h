// The order of one vbucket's commands while NOT_MY_VBUCKET answers and map
// changes send them on to other nodes.
//
// A node answers its connection's requests in order, and each request it
// refuses is sent on as its refusal arrives, so the commands of one node
// reach their next node in the order they were queued. Not so when their
// next nodes differ: a map that arrives while one command of a vbucket is
// already on its way to a guessed node sends the later ones of that
// vbucket, refused a moment later by the same node, straight to the new
// owner, ahead of the earlier one, which is refused in its turn and arrives
// behind them (a get then reads the value of a set queued after it). So a
// command sent on follows the previous command of its vbucket that was sent
// on, as long as that one is still queued on its record: refused there too,
// it is sent on behind it, or run there after it.
//
// Commands the application queues go where the map says: following them
// all would send every command of a busy vbucket through the old node for
// as long as any of them is there.
#pragma once

#include <cstdint>

#include <tarvik/types.h>

struct tvk_server_t;

// The last command of each vbucket that was sent on, by the record it went
// to and its opaque there (owned by the instance; null until the first).
struct tvk_reroute_trail_t {
    tvk_server_t *server;
    std::uint32_t opaque;
};

// Where a command of `vbucket` refused by `from`, or moved off a departed
// record, goes: `target`, the map's choice, unless the previous command of
// the vbucket sent on is still queued on another record than `from`.
tvk_server_t *tvk_reroute_destination(tvk_t instance, int vbucket, const tvk_server_t *from,
                                      tvk_server_t *target) noexcept;

// A command of `vbucket` was sent on to `to` with `opaque`. When memory for
// the table runs out, commands sent on go where the map says.
void tvk_reroute_sent(tvk_t instance, int vbucket, tvk_server_t *to, std::uint32_t opaque) noexcept;

// A new map is in force: trails into the records of departed nodes end (the
// commands still queued there fail with them), and so do those of vbuckets
// the new map does not have.
void tvk_reroute_map_changed(tvk_t instance) noexcept;

// Releases the table (instance destruction).
void tvk_reroute_release(tvk_t instance) noexcept;
