/*
 * Serves the memcached binary protocol for one node of the cluster. A connection's on_input frames
 * requests from the buffered bytes, and dispatch counts each one and answers it directly or
 * through a handler chosen by opcode. Key handlers other than the replica read get their partition
 * from key_partition and route, which answer errors themselves and return null, so a handler given
 * null must return without replying. The cluster says which node is master or replica, the store
 * holds the items, and the node keeps the counters and forced refusals that its connections share.
 */
#include "data_node.h"

#include <unistd.h>

#include <ctime>

#include "sasl.h"
#include "wire.h"

namespace devcluster {

using namespace wire;

namespace {

constexpr std::string_view kVersion = "1.0.0-tvk-devcluster";
constexpr size_t kMaxKeyLength = 250;
// Room for the extras and key of the largest item.
constexpr size_t kBodyAllowance = 64 * 1024;
// The times an observe answer gives for persistence and replication, in
// milliseconds: nothing waits for a disk or a replica here.
constexpr uint32_t kObservePersistMs = 10;
constexpr uint32_t kObserveReplicateMs = 5;

// Set once for the process, so nodes started later still report the uptime of the whole program.
const std::time_t kStartTime = std::time(nullptr);

// The texts memcached puts in the body of an error answer.
std::string_view error_text(uint16_t status) {
    // The text becomes the body of answers sent through fail. A status without a case of its own
    // still gets a body, "Error".
    switch (status) {
        case PROTOCOL_BINARY_RESPONSE_KEY_ENOENT:
            return "Not found";
        case PROTOCOL_BINARY_RESPONSE_KEY_EEXISTS:
            return "Data exists for key.";
        case PROTOCOL_BINARY_RESPONSE_E2BIG:
            return "Too large.";
        case PROTOCOL_BINARY_RESPONSE_EINVAL:
            return "Invalid arguments";
        case PROTOCOL_BINARY_RESPONSE_NOT_STORED:
            return "Not stored.";
        case PROTOCOL_BINARY_RESPONSE_DELTA_BADVAL:
            return "Non-numeric server-side value for incr or decr";
        case PROTOCOL_BINARY_RESPONSE_NOT_MY_VBUCKET:
            return "Not my vbucket";
        case PROTOCOL_BINARY_RESPONSE_AUTH_ERROR:
            return "Auth failure.";
        case PROTOCOL_BINARY_RESPONSE_UNKNOWN_COMMAND:
            return "Unknown command";
        case PROTOCOL_BINARY_RESPONSE_NOT_SUPPORTED:
            return "Not supported";
        case PROTOCOL_BINARY_RESPONSE_ETMPFAIL:
            return "Temporary failure";
        default:
            return "Error";
    }
}

std::string be32(uint32_t value) {
    std::string out;
    append32(out, value);
    return out;
}

// What an opcode demands of the key. With kOptional neither an empty nor a present key is refused,
// and just the length limit applies.
enum class Key { kRequired, kNone, kOptional };

// Whether the request has the extras, key and value its opcode takes.
bool well_formed(const Request &request, size_t extras_a, size_t extras_b, Key key,
                 bool value_allowed) {
    // Two sizes are allowed because some opcodes have optional extras: flush passes 0 and 4. A
    // caller with one fixed size passes it twice.
    if (request.extras.size() != extras_a && request.extras.size() != extras_b) {
        return false;
    }
    // The length limit holds for each kind of key: 250 bytes pass, 251 do not.
    if ((key == Key::kRequired && request.key.empty()) ||
        (key == Key::kNone && !request.key.empty()) || request.key.size() > kMaxKeyLength) {
        return false;
    }
    return value_allowed || request.value.empty();
}

}  // namespace

// One client's session with the node. Being nested in DataNode, it can use the node's private
// members, and it holds the node by reference, so the node must outlive it. Its own state is the
// selected bucket; everything else it changes belongs to the node or the store.
class DataNode::DataConnection : public Connection {
  public:
    DataConnection(EventLoop &loop, int fd, DataNode &node);

  protected:
    void on_input() override;

  private:
    void dispatch(const Request &request);
    // The partition a key command works on, or null once an error has been
    // answered.
    Partition *route(const Request &request);
    // The same for a key command whose extras are `extras_a` or `extras_b`
    // bytes long: a malformed request is answered EINVAL, and one that
    // `locks` is not supported on a memcached bucket, which keeps no locks.
    Partition *key_partition(const Request &request, size_t extras_a, size_t extras_b,
                             bool value_allowed, bool locks = false);
    const Bucket *bucket() const;

    // Appends to the connection's output buffer, so answers leave in the order in which the
    // requests were handled.
    void reply(const Request &request, uint16_t status, std::string_view extras = {},
               std::string_view key = {}, std::string_view value = {}, uint64_t cas = 0) {
        append_response(output_buffer(), request, status, extras, key, value, cas);
    }
    // Puts the error text in the body. Observe must not use this, as its body is read as entries,
    // and a replica read uses it just for malformed requests.
    void fail(const Request &request, uint16_t status) {
        reply(request, status, {}, {}, error_text(status));
    }
    // A key command's answer: its error, or success with the item's new CAS
    // and `value`.
    void answer(const Request &request, const Outcome &outcome, std::string_view value = {}) {
        // The value is dropped on an error, so callers may build it before they know the status.
        if (outcome.status != PROTOCOL_BINARY_RESPONSE_SUCCESS) {
            fail(request, outcome.status);
            return;
        }
        reply(request, PROTOCOL_BINARY_RESPONSE_SUCCESS, {}, {}, value, outcome.cas);
    }

    void on_get(const Request &request);
    void on_get_replica(const Request &request);
    void on_store(const Request &request);
    void on_delete(const Request &request);
    void on_arithmetic(const Request &request);
    void on_touch(const Request &request);
    void on_unlock(const Request &request);
    void on_observe(const Request &request);
    void on_flush(const Request &request);
    void on_stat(const Request &request);
    void on_sasl_auth(const Request &request);

    DataNode &node_;
    int bucket_ = -1;  // index in the cluster's buckets; -1: none selected
};

// A new connection starts on the bucket named "default" if the cluster has one, with no SASL
// exchange. Otherwise bucket_ stays -1 and key commands get an authentication error until a SASL
// login selects a bucket.
DataNode::DataConnection::DataConnection(EventLoop &loop, int fd, DataNode &node)
    : Connection(loop, fd), node_(node) {
    const auto &buckets = node_.cluster_.buckets();
    for (size_t i = 0; i < buckets.size(); ++i) {
        if (buckets[i].settings.name == "default") {
            bucket_ = static_cast<int>(i);
        }
    }
}

// Looks the bucket up by index on each call instead of keeping a pointer between requests, so
// every request works with the cluster's current bucket data. The index relies on the bucket list
// keeping its order. The result is null while no bucket is selected, and callers must check for
// that.
const Bucket *DataNode::DataConnection::bucket() const {
    return bucket_ < 0 ? nullptr : &node_.cluster_.buckets()[bucket_];
}

void DataNode::DataConnection::on_input() {
    // The limit covers the whole body, so an item of the largest size still fits together with its
    // key and extras. With a maximum item size of 1 MiB, for example, the limit is 1048576 + 65536
    // = 1114112 bytes.
    const size_t max_body = node_.store_.max_item_size() + kBodyAllowance;
    // Both conditions are tested again before each packet, because handling one may close or pause
    // the connection. Packets behind it then stay in the buffer unhandled.
    while (!closing() && !paused()) {
        const std::string_view bytes = input();
        Request request;
        switch (frame_request(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size(),
                              max_body, request)) {
            case FrameResult::kNeedMore:
                return;
            // Without a valid magic byte there is no telling where the next packet starts, so the
            // connection closes with no answer.
            case FrameResult::kBadMagic:
                close();
                return;
            // The rest of the body may still be on its way and would be misread as new requests.
            // So the error is queued, the buffered bytes are dropped and the connection closes
            // after the flush.
            case FrameResult::kTooLarge:
                fail(request, PROTOCOL_BINARY_RESPONSE_E2BIG);
                consume(bytes.size());
                close_after_flush();
                return;
            // The packet's total size is still known here, so just this packet is skipped and the
            // connection carries on with the next one.
            case FrameResult::kBadLengths:
                fail(request, PROTOCOL_BINARY_RESPONSE_EINVAL);
                consume(request.size);
                break;
            case FrameResult::kPacket:
                dispatch(request);
                consume(request.size);
                break;
        }
    }
}

void DataNode::DataConnection::dispatch(const Request &request) {
    NodeCounts &counts = node_.counts_;
    // Counted before any checks, so malformed, refused and unknown commands are included. Packets
    // that on_input rejects while framing never get here and are not counted.
    ++counts.operations;
    ++counts.by_opcode[request.opcode];
    switch (request.opcode) {
        case PROTOCOL_BINARY_CMD_GET:
        case PROTOCOL_BINARY_CMD_GETQ:
        case PROTOCOL_BINARY_CMD_GAT:
        case PROTOCOL_BINARY_CMD_GATQ:
        case PROTOCOL_BINARY_CMD_GET_LOCKED:
            on_get(request);
            break;
        case PROTOCOL_BINARY_CMD_GET_REPLICA:
            on_get_replica(request);
            break;
        case PROTOCOL_BINARY_CMD_SET:
        case PROTOCOL_BINARY_CMD_ADD:
        case PROTOCOL_BINARY_CMD_REPLACE:
        case PROTOCOL_BINARY_CMD_APPEND:
        case PROTOCOL_BINARY_CMD_PREPEND:
            on_store(request);
            break;
        case PROTOCOL_BINARY_CMD_DELETE:
            on_delete(request);
            break;
        case PROTOCOL_BINARY_CMD_INCREMENT:
        case PROTOCOL_BINARY_CMD_DECREMENT:
            on_arithmetic(request);
            break;
        case PROTOCOL_BINARY_CMD_TOUCH:
            on_touch(request);
            break;
        case PROTOCOL_BINARY_CMD_UNLOCK_KEY:
            on_unlock(request);
            break;
        case PROTOCOL_BINARY_CMD_OBSERVE:
            on_observe(request);
            break;
        case PROTOCOL_BINARY_CMD_FLUSH:
            on_flush(request);
            break;
        case PROTOCOL_BINARY_CMD_STAT:
            on_stat(request);
            break;
        case PROTOCOL_BINARY_CMD_SASL_AUTH:
            on_sasl_auth(request);
            break;
        case PROTOCOL_BINARY_CMD_NOOP:
            reply(request, PROTOCOL_BINARY_RESPONSE_SUCCESS);
            break;
        case PROTOCOL_BINARY_CMD_VERSION:
            reply(request, PROTOCOL_BINARY_RESPONSE_SUCCESS, {}, {}, kVersion);
            break;
        case PROTOCOL_BINARY_CMD_VERBOSITY:
            if (!well_formed(request, 4, 4, Key::kNone, false)) {
                fail(request, PROTOCOL_BINARY_RESPONSE_EINVAL);
            } else {
                reply(request, PROTOCOL_BINARY_RESPONSE_SUCCESS);
            }
            break;
        case PROTOCOL_BINARY_CMD_SASL_LIST_MECHS:
            reply(request, PROTOCOL_BINARY_RESPONSE_SUCCESS, {}, {}, kSaslMechanisms);
            break;
        case PROTOCOL_BINARY_CMD_SASL_STEP:
            // PLAIN finishes in one step; there is never a step to continue.
            fail(request, PROTOCOL_BINARY_RESPONSE_AUTH_ERROR);
            break;
        // The connection closes after the flush, not at once, so that the client still receives
        // the answer.
        case PROTOCOL_BINARY_CMD_QUIT:
            reply(request, PROTOCOL_BINARY_RESPONSE_SUCCESS);
            close_after_flush();
            break;
        // Quiet opcodes other than GETQ and GATQ, such as SETQ, also end up here and are answered
        // as unknown.
        default:
            fail(request, PROTOCOL_BINARY_RESPONSE_UNKNOWN_COMMAND);
            break;
    }
}

// Picks the partition by bucket type. In a vbucket bucket the partition number is the vbucket, so
// whichever node is master reaches the same data and a change of master moves no items.
Partition *DataNode::DataConnection::route(const Request &request) {
    const Bucket *selected = bucket();
    if (selected == nullptr) {
        fail(request, PROTOCOL_BINARY_RESPONSE_AUTH_ERROR);
        return nullptr;
    }
    Store &store = node_.store_;
    // The partition number is the node's id and the request's vbucket is ignored: node 2 uses
    // partition 2 for all its keys. Ownership and forced refusals play no part here.
    if (selected->settings.type == BucketType::kMemcached) {
        return &store.partition(selected->settings.name, static_cast<uint32_t>(node_.id_));
    }
    const Cluster &cluster = node_.cluster_;
    // The order matters: take_refusal uses up one forced refusal, so it must run only when the
    // node is master and would otherwise serve the command. Swapped, requests for vbuckets the
    // node does not own would eat into the count.
    if (!cluster.is_master(*selected, node_.id_, request.vbucket) ||
        node_.take_refusal(request.vbucket)) {
        ++node_.counts_.not_my_vbucket;
        fail(request, PROTOCOL_BINARY_RESPONSE_NOT_MY_VBUCKET);
        return nullptr;
    }
    return &store.partition(selected->settings.name, request.vbucket);
}

// Checks the form first, then lock support, then the route. A malformed request therefore gets
// EINVAL even on a vbucket the node does not own, and uses up no forced refusal.
Partition *DataNode::DataConnection::key_partition(const Request &request, size_t extras_a,
                                                   size_t extras_b, bool value_allowed,
                                                   bool locks) {
    if (!well_formed(request, extras_a, extras_b, Key::kRequired, value_allowed)) {
        fail(request, PROTOCOL_BINARY_RESPONSE_EINVAL);
        return nullptr;
    }
    // With no bucket selected this test is passed over, and route gives the authentication error.
    if (locks && bucket() != nullptr && bucket()->settings.type == BucketType::kMemcached) {
        fail(request, PROTOCOL_BINARY_RESPONSE_NOT_SUPPORTED);
        return nullptr;
    }
    return route(request);
}

// Handles plain, quiet, touching and locking reads, which differ in their extras, in the partition
// method they call and in whether a miss is answered.
void DataNode::DataConnection::on_get(const Request &request) {
    const uint8_t op = request.opcode;
    const bool touch = op == PROTOCOL_BINARY_CMD_GAT || op == PROTOCOL_BINARY_CMD_GATQ;
    const bool lock = op == PROTOCOL_BINARY_CMD_GET_LOCKED;
    const bool quiet = op == PROTOCOL_BINARY_CMD_GETQ || op == PROTOCOL_BINARY_CMD_GATQ;
    const size_t extras = touch ? 4 : 0;
    // A plain get takes no extras and a get-and-touch exactly 4 bytes, while a locking get takes
    // either 0 or 4. A locking get without extras passes 0 seconds to get_and_lock.
    Partition *partition = key_partition(request, extras, lock ? 4 : extras, false, lock);
    if (partition == nullptr) {
        return;
    }
    const uint32_t seconds = request.extras.empty()
                                 ? 0
                                 : load32(reinterpret_cast<const uint8_t *>(request.extras.data()));
    const Outcome outcome = touch  ? partition->get_and_touch(request.key, seconds)
                            : lock ? partition->get_and_lock(request.key, seconds)
                                   : partition->get(request.key);
    // A quiet get suppresses nothing but the miss. Hits and other errors, NOT_MY_VBUCKET among
    // them, are still answered, so a client that ends a batch of quiet gets with a NOOP can take
    // the keys left unanswered as misses.
    if (outcome.status == PROTOCOL_BINARY_RESPONSE_KEY_ENOENT && quiet) {
        return;
    }
    if (outcome.status != PROTOCOL_BINARY_RESPONSE_SUCCESS) {
        fail(request, outcome.status);
        return;
    }
    // The flags travel as 4 bytes of extras. The item is read only at this point, after the status
    // has been found to be success.
    reply(request, PROTOCOL_BINARY_RESPONSE_SUCCESS, be32(outcome.item->flags), {},
          outcome.item->value, outcome.cas);
}

// Serves a key only where this node is a replica of its vbucket; the master refuses, the reverse
// of route. It cannot go through key_partition, whose errors lack the flags slot and the key.
void DataNode::DataConnection::on_get_replica(const Request &request) {
    if (!well_formed(request, 0, 0, Key::kRequired, false)) {
        fail(request, PROTOCOL_BINARY_RESPONSE_EINVAL);
        return;
    }
    // A client reads the key of a replica answer from after four bytes of
    // extras whatever the status, and sends that key on to the next replica
    // when this one fails; so errors carry the flags slot and the key too.
    const auto refuse = [&](uint16_t status) { reply(request, status, be32(0), request.key); };
    if (bucket() != nullptr && bucket()->settings.type == BucketType::kMemcached) {
        refuse(PROTOCOL_BINARY_RESPONSE_NOT_SUPPORTED);
        return;
    }
    if (bucket() == nullptr) {
        refuse(PROTOCOL_BINARY_RESPONSE_AUTH_ERROR);
        return;
    }
    const Bucket &selected = *bucket();
    const Cluster &cluster = node_.cluster_;
    // As in route, the role is tested first, so a forced refusal is spent only on a read this node
    // would have served.
    if (!cluster.is_replica(selected, node_.id_, request.vbucket) ||
        node_.take_refusal(request.vbucket)) {
        ++node_.counts_.not_my_vbucket;
        refuse(PROTOCOL_BINARY_RESPONSE_NOT_MY_VBUCKET);
        return;
    }
    Partition &partition = node_.store_.partition(selected.settings.name, request.vbucket);
    const Outcome outcome = partition.get(request.key);
    if (outcome.status != PROTOCOL_BINARY_RESPONSE_SUCCESS) {
        refuse(outcome.status);
        return;
    }
    // Unlike a plain get, the answer names the key.
    reply(request, PROTOCOL_BINARY_RESPONSE_SUCCESS, be32(outcome.item->flags), request.key,
          outcome.item->value, outcome.cas);
}

// Maps the opcode to a StoreOp. The plain set has no case of its own and keeps the initial value,
// which holds as long as dispatch sends just the five store opcodes here.
void DataNode::DataConnection::on_store(const Request &request) {
    StoreOp op = StoreOp::kSet;
    switch (request.opcode) {
        case PROTOCOL_BINARY_CMD_ADD:
            op = StoreOp::kAdd;
            break;
        case PROTOCOL_BINARY_CMD_REPLACE:
            op = StoreOp::kReplace;
            break;
        case PROTOCOL_BINARY_CMD_APPEND:
            op = StoreOp::kAppend;
            break;
        case PROTOCOL_BINARY_CMD_PREPEND:
            op = StoreOp::kPrepend;
            break;
        default:
            break;
    }
    // Append and prepend carry no extras. The others carry 8 bytes: flags in the first four and
    // the expiry time in the last four.
    const size_t extras = (op == StoreOp::kAppend || op == StoreOp::kPrepend) ? 0 : 8;
    Partition *partition = key_partition(request, extras, extras, true);
    if (partition == nullptr) {
        return;
    }
    const auto *ext = reinterpret_cast<const uint8_t *>(request.extras.data());
    // The extras are read only when the opcode has them; key_partition has already made sure that
    // all 8 bytes are present. Append and prepend pass 0 for both fields.
    const uint32_t flags = extras ? load32(ext) : 0;
    const uint32_t exptime = extras ? load32(ext + 4) : 0;
    answer(request, partition->store(op, request.key, request.value, flags, exptime, request.cas));
}

void DataNode::DataConnection::on_delete(const Request &request) {
    Partition *partition = key_partition(request, 0, 0, false);
    if (partition == nullptr) {
        return;
    }
    answer(request, partition->remove(request.key, request.cas));
}

// The 20 bytes of extras are the delta at offset 0, the initial value at 8 and the expiry time at
// 16. On success the new counter goes back as an 8-byte integer, not as decimal text.
void DataNode::DataConnection::on_arithmetic(const Request &request) {
    Partition *partition = key_partition(request, 20, 20, false);
    if (partition == nullptr) {
        return;
    }
    const auto *ext = reinterpret_cast<const uint8_t *>(request.extras.data());
    const Outcome outcome =
        partition->arithmetic(request.opcode == PROTOCOL_BINARY_CMD_INCREMENT, request.key,
                              load64(ext), load64(ext + 8), load32(ext + 16));
    std::string value;
    append64(value, outcome.counter);
    answer(request, outcome, value);
}

void DataNode::DataConnection::on_touch(const Request &request) {
    Partition *partition = key_partition(request, 4, 4, false);
    if (partition == nullptr) {
        return;
    }
    answer(request,
           partition->touch(request.key,
                            load32(reinterpret_cast<const uint8_t *>(request.extras.data()))));
}

// Passing true for locks makes a memcached bucket answer NOT_SUPPORTED. The request's CAS should
// be the one that the locking get returned.
void DataNode::DataConnection::on_unlock(const Request &request) {
    Partition *partition = key_partition(request, 0, 0, false, true);
    if (partition == nullptr) {
        return;
    }
    answer(request, partition->unlock(request.key, request.cas));
}

// The body lists (vbucket, key length, key) entries; the answer repeats each
// with the key's state and CAS. A vbucket this node holds no copy of reports
// the key as not found. Errors carry no body, since the body of an observe
// answer is read as entries whatever its status.
void DataNode::DataConnection::on_observe(const Request &request) {
    if (!well_formed(request, 0, 0, Key::kNone, true)) {
        reply(request, PROTOCOL_BINARY_RESPONSE_EINVAL);
        return;
    }
    const Bucket *selected = bucket();
    if (selected == nullptr) {
        reply(request, PROTOCOL_BINARY_RESPONSE_AUTH_ERROR);
        return;
    }
    if (selected->settings.type == BucketType::kMemcached) {
        reply(request, PROTOCOL_BINARY_RESPONSE_NOT_SUPPORTED);
        return;
    }
    const Cluster &cluster = node_.cluster_;
    const auto *body = reinterpret_cast<const uint8_t *>(request.value.data());
    const size_t size = request.value.size();
    std::string answer;
    for (size_t pos = 0; pos < size;) {
        // The first test ensures the 4-byte header is there before its key length is read, and
        // keeps the subtraction in the second from wrapping. For a 5-byte key, 9 remaining bytes
        // are enough (9 - 4 = 5), while 8 give EINVAL. One bad entry fails the whole request, and
        // the entries already gathered are discarded.
        if (size - pos < 4 || size - pos - 4 < load16(body + pos + 2)) {
            reply(request, PROTOCOL_BINARY_RESPONSE_EINVAL);
            return;
        }
        const uint16_t vbucket = load16(body + pos);
        const uint16_t keylen = load16(body + pos + 2);
        const std::string_view key(request.value.data() + pos + 4, keylen);
        pos += 4 + keylen;
        uint64_t cas = 0;
        uint8_t state = OBSERVE_NOT_FOUND;
        // Master and replicas alike report on the key. Forced refusals are not consulted, so an
        // observe neither fails because of one nor uses one up.
        if (cluster.is_master(*selected, node_.id_, vbucket) ||
            cluster.is_replica(*selected, node_.id_, vbucket)) {
            state = node_.store_.partition(selected->settings.name, vbucket).observe(key, cas);
        }
        // Each entry in the answer is 13 bytes plus the key: vbucket 2, key length 2, state 1 and
        // CAS 8. For the key "abc" that makes 16.
        append16(answer, vbucket);
        append16(answer, keylen);
        answer.append(key);
        answer.push_back(static_cast<char>(state));
        append64(answer, cas);
    }
    // The header's CAS field carries the two times instead of a CAS: persistence in the upper 32
    // bits and replication in the lower. With 10 and 5 it is 10 * 2^32 + 5 = 42949672965.
    reply(request, PROTOCOL_BINARY_RESPONSE_SUCCESS, {}, {}, answer,
          (uint64_t{kObservePersistMs} << 32) | kObserveReplicateMs);
}

void DataNode::DataConnection::on_flush(const Request &request) {
    if (!well_formed(request, 0, 4, Key::kNone, false)) {
        fail(request, PROTOCOL_BINARY_RESPONSE_EINVAL);
        return;
    }
    const Bucket *selected = bucket();
    if (selected == nullptr) {
        fail(request, PROTOCOL_BINARY_RESPONSE_AUTH_ERROR);
        return;
    }
    // A vbucket bucket's data is shared by all its nodes, so flushing any node
    // empties the bucket; a memcached bucket's node holds its own share.
    if (selected->settings.type == BucketType::kVbucket) {
        node_.store_.clear_bucket(selected->settings.name);
    } else {
        node_.store_.clear_partition(selected->settings.name, static_cast<uint32_t>(node_.id_));
    }
    reply(request, PROTOCOL_BINARY_RESPONSE_SUCCESS);
}

// One answer per statistic, each with the statistic's name as key, then one
// with neither key nor value. Groups: "" (the default) and "vbucket".
void DataNode::DataConnection::on_stat(const Request &request) {
    if (!well_formed(request, 0, 0, Key::kOptional, false)) {
        fail(request, PROTOCOL_BINARY_RESPONSE_EINVAL);
        return;
    }
    // Each call queues a separate answer packet to the same request, so the client reads on until
    // the closing packet sent at the end.
    auto stat = [&](std::string_view name, const std::string &value) {
        reply(request, PROTOCOL_BINARY_RESPONSE_SUCCESS, {}, name, value);
    };
    const Bucket *selected = bucket();
    const Cluster &cluster = node_.cluster_;
    if (request.key.empty()) {
        const NodeCounts &counts = node_.counts_;
        stat("pid", std::to_string(::getpid()));
        // Uptime follows the system clock while "time" below comes from the store's clock, so the
        // two need not advance together.
        stat("uptime", std::to_string(std::time(nullptr) - kStartTime));
        stat("time", std::to_string(node_.store_.clock().now()));
        stat("version", std::string(kVersion));
        stat("curr_connections", std::to_string(node_.connection_count()));
        stat("total_connections", std::to_string(node_.accepted()));
        stat("cmd_total", std::to_string(counts.operations));
        stat("not_my_vbucket", std::to_string(counts.not_my_vbucket));
        stat("bucket", selected == nullptr ? std::string() : selected->settings.name);
    } else if (request.key == "vbucket") {
        // Without a vbucket bucket selected, the group is empty and the client gets just the
        // closing answer.
        if (selected != nullptr && selected->settings.type == BucketType::kVbucket) {
            for (uint32_t vb = 0; vb < selected->map.size(); ++vb) {
                // A vbucket of which this node holds no copy gets no line at all.
                if (cluster.is_master(*selected, node_.id_, vb)) {
                    stat("vb_" + std::to_string(vb), "active");
                } else if (cluster.is_replica(*selected, node_.id_, vb)) {
                    stat("vb_" + std::to_string(vb), "replica");
                }
            }
        }
    } else {
        // The error is the sole answer for an unknown group, so the closing packet must not follow
        // it.
        fail(request, PROTOCOL_BINARY_RESPONSE_KEY_ENOENT);
        return;
    }
    reply(request, PROTOCOL_BINARY_RESPONSE_SUCCESS);
}

void DataNode::DataConnection::on_sasl_auth(const Request &request) {
    PlainCredentials credentials;
    // The request's key names the mechanism and must equal the very string that SASL_LIST_MECHS
    // answers.
    if (request.key != kSaslMechanisms || !request.extras.empty()) {
        fail(request, PROTOCOL_BINARY_RESPONSE_AUTH_ERROR);
        return;
    }
    // A failed attempt leaves the connection without a bucket.
    bucket_ = -1;
    if (!parse_plain_response(request.value, credentials)) {
        fail(request, PROTOCOL_BINARY_RESPONSE_AUTH_ERROR);
        return;
    }
    const auto &buckets = node_.cluster_.buckets();
    // The user name is the bucket name, so logging in is also how a client selects a bucket, and a
    // later login can move the connection to another one.
    for (size_t i = 0; i < buckets.size(); ++i) {
        if (buckets[i].settings.name == credentials.user &&
            buckets[i].settings.password == credentials.password) {
            bucket_ = static_cast<int>(i);
            reply(request, PROTOCOL_BINARY_RESPONSE_SUCCESS, {}, {}, "Authenticated");
            return;
        }
    }
    fail(request, PROTOCOL_BINARY_RESPONSE_AUTH_ERROR);
}

DataNode::DataNode(EventLoop &loop, const Cluster &cluster, Store &store, int id)
    : Server(loop), cluster_(cluster), store_(store), id_(id) {}

DataNode::~DataNode() = default;

std::unique_ptr<Connection> DataNode::make_connection(int fd) {
    return std::make_unique<DataConnection>(event_loop(), fd, *this);
}

// Replaces any earlier setting for the vbucket instead of adding to it. A positive count is the
// number of refusals, a negative one refuses until cleared, and 0 clears. Zero is never stored,
// since take_refusal would treat it as endless.
void DataNode::refuse_vbucket(uint16_t vbucket, int count) {
    if (count == 0) {
        refused_.erase(vbucket);
    } else {
        refused_[vbucket] = count;
    }
}

// Tells whether to refuse this command, and uses up one refusal if so. With a count of 2, the
// first call leaves 1, the second reaches 0 and erases the entry, both returning true, and the
// third returns false. A negative count is never decremented.
bool DataNode::take_refusal(uint16_t vbucket) {
    auto it = refused_.find(vbucket);
    if (it == refused_.end()) {
        return false;
    }
    if (it->second > 0 && --it->second == 0) {
        refused_.erase(it);
    }
    return true;
}

}  // namespace devcluster
