// The control port: one command per line (words separated by blanks), one
// JSON line in answer, always with "ok" true or false and, when false,
// "error" saying why. A connection may send any number of commands. NODE is
// a node id: 0..N-1 for the nodes started, then the ids "rebalance add"
// returns. BUCKET defaults to the vbucket bucket.
//
//   help                      {"ok":true,"commands":"..."}
//   ports                     the start-up line's fields, with "ok":true
//   map [BUCKET]              {"ok":true,"map":<the bucket's current map>}
//   locate KEY [BUCKET]       {"ok":true,"vbucket":V,"master":ID,"replicas":[ID..]
//                             [,"forward":[ID..]]} (node ids, -1 for none)
//   failover NODE             the node leaves the maps; for each of its
//                             vbuckets the first replica becomes master (the
//                             data is shared, so nothing is lost); every open
//                             stream gets the new map. The node keeps
//                             running and answers NOT_MY_VBUCKET.
//   rebalance add [MS]        starts one more node (fresh ports) and streams
//                             a map with "vBucketMapForward"; answers
//                             {"ok":true,"node":ID,"port":DATA,"rest":REST,
//                             "view":VIEW}. With MS the rebalance finishes by
//                             itself after MS milliseconds.
//   rebalance remove NODE [MS]  the same for removing a node
//   rebalance finish          the forward map becomes the map (streamed)
//   spare add                 starts one more node (fresh ports) that the maps
//                             list but that owns no vbucket, at any time, even
//                             during a rebalance: the streamed map changes
//                             only in its server list. {"ok":true,"node":ID,
//                             "port":DATA}
//   spare remove NODE         a spare leaves the maps again (its servers keep
//                             running); refused for a node that is no spare
//   stall NODE                its data and view ports accept connections and
//                             read nothing, answer nothing (the memcached
//                             backend: SIGSTOP)
//   resume NODE               undoes stall (memcached backend: SIGCONT)
//   stop NODE                 closes its listeners and connections: connects
//                             are refused (memcached backend: the process ends)
//   start NODE                undoes stop on the same ports
//   close NODE                closes every client connection of its data port,
//                             the listener stays; {"ok":true,"closed":COUNT}
//   nmvb NODE VBUCKET [COUNT|always]
//                             the node answers NOT_MY_VBUCKET to the next COUNT
//                             (default 1) key commands on VBUCKET that it would
//                             otherwise serve, or to all of them until cleared
//   nmvb clear                forgets every forced NOT_MY_VBUCKET
//   drop-streams              closes every streaming map connection;
//                             {"ok":true,"dropped":COUNT}
//   stall-manager             every REST port accepts and never answers
//   resume-manager            undoes stall-manager
//   counts                    {"ok":true,"nodes":[{"node":ID,"port":P,"state":
//                             "active|joining|leaving|spare|out","operations":N,
//                             "not_my_vbucket":N,"connections":N,"accepted":N,
//                             "opcodes":{"get":N,...}},...],"manager":
//                             {"requests":N,"streams_opened":N,"open_streams":N}}
//                             (operation figures: internal backend only)
//   reset-counts              zeroes the operation and request counts
//   clock [advance SECONDS]   the item clock used for expiry and locks, in
//                             seconds; advancing it expires items and locks at
//                             once. {"ok":true,"now":SECONDS}
//   shutdown                  answers, then the devcluster exits with status 0
//
// With the memcached backend, nmvb and close refuse with an error, counts
// has no operation figures and clock does not reach memcached's own clock;
// the other commands work (a node is a memcached process there).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "event_loop.h"

namespace devcluster {

class ControlServer : public Server {
  public:
    using Handler = std::function<std::string(const std::vector<std::string> &words)>;
    ControlServer(EventLoop &loop, Handler handler) : Server(loop), handler_(std::move(handler)) {}

  protected:
    std::unique_ptr<Connection> make_connection(int fd) override;
    bool speaks_tls() const override { return false; }

  private:
    class ControlConnection;
    Handler handler_;
};

// Splits a command line at blanks.
std::vector<std::string> split_words(std::string_view line);

}  // namespace devcluster
