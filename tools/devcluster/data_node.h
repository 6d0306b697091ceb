// One data node: a loopback port speaking the memcached binary protocol with
// the clustered store's additions (vbucket ids, replica reads, observe, get
// with lock). A connection starts on the bucket named "default" when there is
// one; SASL PLAIN as a bucket's name and password switches it to that bucket.
//
// Per request, in order: an unauthenticated connection without a bucket gets
// AUTH_ERROR for key commands; in a vbucket bucket a key command for a vbucket
// this node is not master of (for a replica read: not a replica of) gets
// NOT_MY_VBUCKET, as does one the control port made it refuse; otherwise the
// store answers (store.h). Quiet gets stay silent on a miss only.
//
// Bad input: a packet that is not a request closes the connection (the stream
// cannot be resynchronised); a body over the limit gets E2BIG and the
// connection closes without reading it; key and extras longer than the body,
// or wrong extras for the opcode, get EINVAL; an unknown opcode gets
// UNKNOWN_COMMAND. Other connections are never affected.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "cluster.h"
#include "event_loop.h"
#include "store.h"

namespace devcluster {

struct NodeCounts {
    uint64_t operations = 0;
    uint64_t not_my_vbucket = 0;
    std::map<uint8_t, uint64_t> by_opcode;
};

class DataNode : public Server {
  public:
    DataNode(EventLoop &loop, const Cluster &cluster, Store &store, int id);
    ~DataNode() override;

    int id() const { return id_; }
    // Makes the node answer NOT_MY_VBUCKET for the next `count` key commands
    // on `vbucket` it would otherwise serve (count < 0: until cleared; 0
    // clears it).
    void refuse_vbucket(uint16_t vbucket, int count);
    void clear_refusals() { refused_.clear(); }

    const NodeCounts &counts() const { return counts_; }
    void reset_counts() { counts_ = NodeCounts{}; }

  protected:
    std::unique_ptr<Connection> make_connection(int fd) override;

  private:
    class DataConnection;
    friend class DataConnection;

    // Whether a forced refusal applies to this command; uses one up.
    bool take_refusal(uint16_t vbucket);

    const Cluster &cluster_;
    Store &store_;
    int id_;
    std::map<uint16_t, int> refused_;
    NodeCounts counts_;
};

}  // namespace devcluster
