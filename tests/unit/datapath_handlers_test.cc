// The response record each opcode's answer gives its callback, one table row
// per kind of answer, through a scripted node.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "conn/handler.h"
#include "datapath_helpers.h"

// The table rows name only the fields that matter; the others keep their
// defaults, which is what designated initializers give.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tvk::test {
namespace {

// Checks what a command's callback is given for each kind of server answer, by playing canned
// response bytes from a fake node and comparing the recorded callbacks field by field. A table row
// holds a request, a function that builds the answer from the packet the node received, and the
// callback records wanted in order. One parameterized test runs per row: it scripts the node,
// queues the request, waits, then compares. The small byte builders above the table put together
// packet bodies in wire order. A separate plain test checks the status-to-error mapping directly,
// with no node involved.
std::string be16(std::uint16_t value) {
    // High byte first: 700 is 0x02bc and gives the bytes 02 bc. The braces build a two-character
    // string, so a zero high byte, as in be16(3), is kept as data and does not end the string.
    return {static_cast<char>(value >> 8), static_cast<char>(value & 0xff)};
}

std::string be64(std::uint64_t value) {
    // Upper half first, so be64(42) is be32(0) followed by be32(42), eight bytes in all.
    return FakeNode::be32(static_cast<std::uint32_t>(value >> 32)) +
           FakeNode::be32(static_cast<std::uint32_t>(value));
}

// The 64-bit number whose bytes in memory are `bytes`, as a CAS travels.
std::uint64_t raw64(const std::string &bytes) {
    std::uint64_t value = 0;
    // Copies without swapping, so the number depends on the host: kCasA reads as
    // 0x0807060504030201 on a little-endian machine. It reads eight bytes whatever the string's
    // length, so callers must pass at least that many. memcpy also avoids an unaligned read
    // through a cast pointer.
    std::memcpy(&value, bytes.data(), sizeof(value));
    return value;
}

// One row of the table. An empty `want` is meaningful: it says that the command must produce no
// callback at all, as the noop row does.
struct HandlerCase {
    // Becomes part of the gtest test name unchanged, so it must be unique in the table and use
    // only letters, digits and underscores.
    const char *name;
    // The rows leave `server` out because the test sets it on its own copy.
    Request request;
    // The bytes the node answers `p` with.
    std::function<std::string(const NodePacket &p)> answer;
    // Every callback the command gets, in order; "@" as endpoint stands for
    // the node's authority.
    std::vector<CallbackRecord> want;
};

// Test names and failure messages show the case by its name.
void PrintTo(const HandlerCase &c, std::ostream *os) {
    *os << c.name;
}

using P = const NodePacket &;

// Builds an answer that echoes the request's opcode and opaque and has an empty key. Rows whose
// answer must carry a key call FakeNode::response() themselves. Note the order of the optional
// arguments: extras, value, cas, datatype.
std::string reply(P p, std::uint16_t status, std::string_view extras = {},
                  std::string_view value = {}, std::uint64_t cas = 0, std::uint8_t datatype = 0) {
    return FakeNode::response(p.opcode, p.opaque, status, extras, {}, value, cas, datatype);
}

// The last callback of the commands that may report several times: success with every other field
// at its default. It is wanted even after a failure, so flush_internal_error expects
// TVK_INTERNAL_ERROR first and then this record with TVK_SUCCESS.
CallbackRecord closing(const char *slot) {
    return {.slot = slot, .error = TVK_SUCCESS};
}

// Two entries, each a vbucket, a key length and the key: 2+2+4 bytes for key1 and 2+2+5 for key22,
// 17 in all. The lengths are written by hand and must change together with the keys.
const std::string kObserveBody = be16(3) + be16(4) + "key1" + be16(700) + be16(5) + "key22";
// Eight distinct bytes, so a swapped or shifted CAS shows up in the comparison. None is zero,
// because building a std::string from a literal stops at the first zero byte.
const std::string kCasA = "\x01\x02\x03\x04\x05\x06\x07\x08";
const std::string kCasB = "\x11\x12\x13\x14\x15\x16\x17\x18";

const std::vector<HandlerCase> &cases() {
    // Built once, on the first call, and kept until the program ends, so the returned reference
    // stays valid. The constants used by the rows are defined above and so are initialized before
    // it.
    static const std::vector<HandlerCase> rows = {
        {"get_hit",
         {.opcode = PROTOCOL_BINARY_CMD_GET, .key = "key"},
         [](P p) { return reply(p, 0, FakeNode::be32(1), "abc", 0x0807060504030201ull, 1); },
         {{.slot = "get",
           .error = TVK_SUCCESS,
           .has_key = true,
           .key = "key",
           .has_value = true,
           .value = "abc",
           .flags = 1,
           .cas = 0x0807060504030201ull,
           .datatype = 1}}},
        {"get_miss",
         {.opcode = PROTOCOL_BINARY_CMD_GET, .key = "key"},
         [](P p) { return reply(p, PROTOCOL_BINARY_RESPONSE_KEY_ENOENT, {}, "Not found", 77); },
         {{.slot = "get", .error = TVK_NO_SUCH_KEY, .has_key = true, .key = "key"}}},
        {"get_unknown_status",
         {.opcode = PROTOCOL_BINARY_CMD_GET, .key = "key"},
         [](P p) { return reply(p, 0x0042); },
         {{.slot = "get", .error = TVK_GENERIC_ERROR, .has_key = true, .key = "key"}}},
        {"get_and_touch",
         {.opcode = PROTOCOL_BINARY_CMD_GAT, .key = "key", .extras = FakeNode::be32(100)},
         [](P p) { return reply(p, 0, FakeNode::be32(2), "touched", 5); },
         {{.slot = "get",
           .error = TVK_SUCCESS,
           .has_key = true,
           .key = "key",
           .has_value = true,
           .value = "touched",
           .flags = 2,
           .cas = 5}}},
        {"get_locked",
         {.opcode = PROTOCOL_BINARY_CMD_GET_LOCKED, .key = "key"},
         [](P p) { return reply(p, 0, FakeNode::be32(0), "locked", 99); },
         {{.slot = "get",
           .error = TVK_SUCCESS,
           .has_key = true,
           .key = "key",
           .has_value = true,
           .value = "locked",
           .cas = 99}}},
        {"get_replica_hit",
         {.opcode = PROTOCOL_BINARY_CMD_GET_REPLICA, .key = "key"},
         [](P p) {
             // Unlike a plain get's answer here, this one carries the key in the packet, so
             // reply(), which sends an empty key, does not fit.
             return FakeNode::response(p.opcode, p.opaque, 0, FakeNode::be32(3), "key", "copy", 4);
         },
         {{.slot = "get",
           .error = TVK_SUCCESS,
           .has_key = true,
           .key = "key",
           .has_value = true,
           .value = "copy",
           .flags = 3,
           .cas = 4}}},
        {"get_replica_miss_no_replica_left",
         {.opcode = PROTOCOL_BINARY_CMD_GET_REPLICA, .key = "key"},
         [](P p) { return reply(p, PROTOCOL_BINARY_RESPONSE_KEY_ENOENT); },
         {{.slot = "get", .error = TVK_NO_SUCH_KEY, .has_key = true, .key = "key"}}},
        {"set",
         {.opcode = PROTOCOL_BINARY_CMD_SET,
          .key = "key",
          .extras = std::string(8, '\0'),
          .value = "v"},
         [](P p) { return reply(p, 0, {}, {}, 5); },
         {{.slot = "store",
           .error = TVK_SUCCESS,
           .has_key = true,
           .key = "key",
           .cas = 5,
           .operation = TVK_SET}}},
        {"add_exists",
         {.opcode = PROTOCOL_BINARY_CMD_ADD,
          .key = "key",
          .extras = std::string(8, '\0'),
          .value = "v"},
         [](P p) { return reply(p, PROTOCOL_BINARY_RESPONSE_KEY_EEXISTS, {}, "Data exists", 6); },
         {{.slot = "store",
           .error = TVK_KEY_EXISTS,
           .has_key = true,
           .key = "key",
           .cas = 6,
           .operation = TVK_ADD}}},
        {"replace_not_stored",
         {.opcode = PROTOCOL_BINARY_CMD_REPLACE,
          .key = "key",
          .extras = std::string(8, '\0'),
          .value = "v"},
         [](P p) { return reply(p, PROTOCOL_BINARY_RESPONSE_NOT_STORED); },
         {{.slot = "store",
           .error = TVK_NOT_STORED,
           .has_key = true,
           .key = "key",
           .operation = TVK_REPLACE}}},
        {"append",
         {.opcode = PROTOCOL_BINARY_CMD_APPEND, .key = "key", .value = "v"},
         [](P p) { return reply(p, 0, {}, {}, 8); },
         {{.slot = "store",
           .error = TVK_SUCCESS,
           .has_key = true,
           .key = "key",
           .cas = 8,
           .operation = TVK_APPEND}}},
        {"prepend_too_big",
         {.opcode = PROTOCOL_BINARY_CMD_PREPEND, .key = "key", .value = "v"},
         [](P p) { return reply(p, PROTOCOL_BINARY_RESPONSE_E2BIG); },
         {{.slot = "store",
           .error = TVK_OBJECT_TOO_BIG,
           .has_key = true,
           .key = "key",
           .operation = TVK_PREPEND}}},
        {"delete",
         {.opcode = PROTOCOL_BINARY_CMD_DELETE, .key = "key"},
         [](P p) { return reply(p, 0, {}, {}, 9); },
         {{.slot = "remove", .error = TVK_SUCCESS, .has_key = true, .key = "key", .cas = 9}}},
        {"increment",
         {.opcode = PROTOCOL_BINARY_CMD_INCREMENT, .key = "key", .extras = std::string(20, '\0')},
         [](P p) { return reply(p, 0, {}, be64(42), 3); },
         {{.slot = "arithmetic",
           .error = TVK_SUCCESS,
           .has_key = true,
           .key = "key",
           .cas = 3,
           .number = 42}}},
        {"decrement_not_a_number",
         {.opcode = PROTOCOL_BINARY_CMD_DECREMENT, .key = "key", .extras = std::string(20, '\0')},
         [](P p) { return reply(p, PROTOCOL_BINARY_RESPONSE_DELTA_BADVAL, {}, "Non-numeric"); },
         {{.slot = "arithmetic", .error = TVK_NOT_A_NUMBER, .has_key = true, .key = "key"}}},
        {"touch",
         {.opcode = PROTOCOL_BINARY_CMD_TOUCH, .key = "key", .extras = FakeNode::be32(10)},
         [](P p) { return reply(p, 0, {}, {}, 7); },
         {{.slot = "touch", .error = TVK_SUCCESS, .has_key = true, .key = "key", .cas = 7}}},
        {"unlock_temporary_failure",
         {.opcode = PROTOCOL_BINARY_CMD_UNLOCK_KEY, .key = "key"},
         [](P p) { return reply(p, PROTOCOL_BINARY_RESPONSE_ETMPFAIL); },
         {{.slot = "unlock", .error = TVK_TEMPORARY_FAILURE, .has_key = true, .key = "key"}}},
        {"version",
         {.opcode = PROTOCOL_BINARY_CMD_VERSION},
         [](P p) { return reply(p, 0, {}, "1.6.21"); },
         {{.slot = "version",
           .error = TVK_SUCCESS,
           .has_value = true,
           .value = "1.6.21",
           .has_endpoint = true,
           .endpoint = "@"},
          closing("version")}},
        {"version_empty",
         {.opcode = PROTOCOL_BINARY_CMD_VERSION},
         [](P p) { return reply(p, 0); },
         {{.slot = "version", .error = TVK_SUCCESS, .has_endpoint = true, .endpoint = "@"},
          closing("version")}},
        {"verbosity",
         {.opcode = PROTOCOL_BINARY_CMD_VERBOSITY, .extras = FakeNode::be32(1)},
         [](P p) { return reply(p, 0); },
         {{.slot = "verbosity", .error = TVK_SUCCESS, .has_endpoint = true, .endpoint = "@"},
          closing("verbosity")}},
        {"flush_internal_error",
         {.opcode = PROTOCOL_BINARY_CMD_FLUSH},
         [](P p) { return reply(p, PROTOCOL_BINARY_RESPONSE_EINTERNAL); },
         {{.slot = "flush", .error = TVK_INTERNAL_ERROR, .has_endpoint = true, .endpoint = "@"},
          closing("flush")}},
        {"stat",
         {.opcode = PROTOCOL_BINARY_CMD_STAT},
         [](P p) {
             // Three packets in one string, all with the request's opaque. The two with a key
             // become one callback each, pid and uptime, and the last, with neither key nor value,
             // brings the closing record.
             return FakeNode::response(p.opcode, p.opaque, 0, {}, "pid", "42") +
                    FakeNode::response(p.opcode, p.opaque, 0, {}, "uptime", "7") +
                    FakeNode::response(p.opcode, p.opaque, 0);
         },
         {{.slot = "stat",
           .error = TVK_SUCCESS,
           .has_key = true,
           .key = "pid",
           .has_value = true,
           .value = "42",
           .has_endpoint = true,
           .endpoint = "@"},
          {.slot = "stat",
           .error = TVK_SUCCESS,
           .has_key = true,
           .key = "uptime",
           .has_value = true,
           .value = "7",
           .has_endpoint = true,
           .endpoint = "@"},
          closing("stat")}},
        {"stat_unknown_group",
         {.opcode = PROTOCOL_BINARY_CMD_STAT, .key = "nonsense"},
         [](P p) { return reply(p, PROTOCOL_BINARY_RESPONSE_UNKNOWN_COMMAND); },
         {{.slot = "stat", .error = TVK_UNKNOWN_COMMAND, .has_endpoint = true, .endpoint = "@"},
          closing("stat")}},
        {"observe",
         {.opcode = PROTOCOL_BINARY_CMD_OBSERVE, .value = kObserveBody},
         [](P p) {
             // Each entry of the answer adds a status byte and eight CAS bytes to what the request
             // sent: 2+2+4+1+8 = 17 bytes for key1 and 18 for key22. The CAS bytes go in as they
             // are, which is why the wanted records use raw64() on the same strings.
             const std::string body = be16(3) + be16(4) + "key1" + '\x01' + kCasA + be16(700) +
                                      be16(5) + "key22" + '\x80' + kCasB;
             // The two times travel in the header's CAS field, not in the body. The first four
             // bytes carry 5 and the next four 9, and both observe records must repeat them as ttp
             // 5 and ttr 9.
             const std::string times = FakeNode::be32(5) + FakeNode::be32(9);
             return reply(p, 0, {}, body, raw64(times));
         },
         {{.slot = "observe",
           .error = TVK_SUCCESS,
           .has_key = true,
           .key = "key1",
           .cas = raw64(kCasA),
           .status = 1,
           .from_master = 1,
           .ttp = 5,
           .ttr = 9},
          // Vbucket 700 is not in the map: no master to compare with.
          {.slot = "observe",
           .error = TVK_SUCCESS,
           .has_key = true,
           .key = "key22",
           .cas = raw64(kCasB),
           .status = 0x80,
           .from_master = 0,
           .ttp = 5,
           .ttr = 9},
          closing("observe")}},
        {"observe_entry_past_the_body",
         {.opcode = PROTOCOL_BINARY_CMD_OBSERVE, .value = kObserveBody},
         [](P p) {
             // The second entry claims a 200-byte key in a body that ends
             // after 5.
             const std::string body =
                 be16(3) + be16(4) + "key1" + '\x01' + kCasA + be16(1) + be16(200) + "short";
             // The complete first entry still gets its callback, the cut one gets none, and the
             // closing record follows as usual. No CAS is passed here, so the row leaves ttp and
             // ttr at their defaults.
             return reply(p, 0, {}, body);
         },
         {{.slot = "observe",
           .error = TVK_SUCCESS,
           .has_key = true,
           .key = "key1",
           .cas = raw64(kCasA),
           .status = 1,
           .from_master = 1},
          closing("observe")}},
        {"noop", {.opcode = PROTOCOL_BINARY_CMD_NOOP}, [](P p) { return reply(p, 0); }, {}},
    };
    return rows;
}

// Holds no state; it only ties the rows to the test body, which builds its own node and instance
// for each row.
class DatapathHandler : public ::testing::TestWithParam<HandlerCase> {};

TEST_P(DatapathHandler, ResponseRecord) {
    const HandlerCase &c = GetParam();
    // The defaults give one node, four vbuckets and no replicas. The observe rows rely on this:
    // vbucket 3 is in the map, 700 is not. So does the replica miss, which has no further replica
    // to try.
    Nodes nodes;
    DatapathInstance &dp = nodes.dp();
    // Capturing `c` by reference is fine because gtest keeps the parameter alive for the whole
    // test, longer than `nodes` and its script.
    nodes.node().set_script([&c](const NodePacket &p, std::size_t) {
        NodeReply out;
        // The whole answer goes out as one piece, so the three stat packets are handed over
        // together.
        out.pieces.push_back(c.answer(p));
        return out;
    });
    // The row is const and shared, so the server is set on a copy.
    Request request = c.request;
    request.server = 0;
    // Only the address matters: it is how calls_for() finds this command's callbacks.
    int cookie = 0;
    // The last argument is the number of callbacks to expect: 1 for a get, 3 for the stat row, 0
    // for noop. A row with the wrong number of records therefore affects the wait as well as the
    // comparison.
    dp.queue(request, &cookie, static_cast<int>(c.want.size()));
    // This is the result of the wait, not of the command. Rows answered with an error status
    // expect success here too, and find their error in the callback record.
    EXPECT_EQ(dp.wait(), TVK_SUCCESS);

    const auto calls = dp.calls_for(&cookie);
    // Must be an ASSERT: the loop indexes `want` by the position in `calls`, so a surplus callback
    // would read past its end.
    ASSERT_EQ(calls.size(), c.want.size());
    for (std::size_t i = 0; i < calls.size(); ++i) {
        const CallbackRecord &got = calls[i];
        // A copy, since the "@" is replaced below by an authority known only once the node is
        // running.
        CallbackRecord want = c.want[i];
        if (want.endpoint == "@") {
            want.endpoint = nodes.node().authority();
        }
        // Adds the callback's index to each failure below, which matters for rows with several
        // records. The checks do not stop at the first mismatch, so one run shows every wrong
        // field.
        SCOPED_TRACE("callback " + std::to_string(i));
        EXPECT_EQ(got.slot, want.slot);
        EXPECT_EQ(got.error, want.error);
        EXPECT_EQ(got.has_key, want.has_key);
        EXPECT_EQ(got.key, want.key);
        // Fields that a row leaves out are compared too, against their defaults. In get_miss the
        // node sends the text "Not found" as the value, and the test fails if that text reaches
        // the callback.
        EXPECT_EQ(got.has_value, want.has_value);
        EXPECT_EQ(got.value, want.value);
        EXPECT_EQ(got.flags, want.flags);
        // An error does not by itself mean an empty CAS: add_exists wants the 6 that came with the
        // refusal, while get_miss wants the default although the node sent 77.
        EXPECT_EQ(got.cas, want.cas);
        EXPECT_EQ(got.number, want.number);
        EXPECT_EQ(got.operation, want.operation);
        EXPECT_EQ(got.datatype, want.datatype);
        EXPECT_EQ(got.has_endpoint, want.has_endpoint);
        EXPECT_EQ(got.endpoint, want.endpoint);
        // This field and the three after it are named only by the observe rows; for all other rows
        // these lines check that they keep their defaults.
        EXPECT_EQ(got.status, want.status);
        EXPECT_EQ(got.from_master, want.from_master);
        EXPECT_EQ(got.ttp, want.ttp);
        EXPECT_EQ(got.ttr, want.ttr);
    }
    // The answered request has left the record.
    EXPECT_EQ(queued_bytes(nodes.server()), 0u);
    // An error status belongs to the command's callback alone and must not be reported as an error
    // of the instance. The same holds for the observe answer that is cut short.
    EXPECT_TRUE(dp.errors().empty());
}

INSTANTIATE_TEST_SUITE_P(Opcodes, DatapathHandler, ::testing::ValuesIn(cases()),
                         [](const auto &info) { return std::string(info.param.name); });

// Calls the mapping function directly, so it also covers statuses that no row above sends, such as
// 0x0020 and 0x0085.
TEST(DatapathHandlerStatus, EveryStatusMapsToItsError) {
    // The last three entries check the fallback: 0x0008, just after a run of mapped values, 0x0042
    // and the largest 16-bit value all become TVK_GENERIC_ERROR.
    const std::pair<std::uint16_t, tvk_error_t> table[] = {
        {0x0000, TVK_SUCCESS},           {0x0001, TVK_NO_SUCH_KEY},
        {0x0002, TVK_KEY_EXISTS},        {0x0003, TVK_OBJECT_TOO_BIG},
        {0x0004, TVK_INVALID_ARGUMENTS}, {0x0005, TVK_NOT_STORED},
        {0x0006, TVK_NOT_A_NUMBER},      {0x0007, TVK_NOT_MY_VBUCKET},
        {0x0020, TVK_AUTH_ERROR},        {0x0021, TVK_AUTH_CONTINUE},
        {0x0022, TVK_INVALID_RANGE},     {0x0081, TVK_UNKNOWN_COMMAND},
        {0x0082, TVK_OUT_OF_MEMORY},     {0x0083, TVK_NOT_SUPPORTED},
        {0x0084, TVK_INTERNAL_ERROR},    {0x0085, TVK_TOO_BUSY},
        {0x0086, TVK_TEMPORARY_FAILURE}, {0x0008, TVK_GENERIC_ERROR},
        {0x0042, TVK_GENERIC_ERROR},     {0xffff, TVK_GENERIC_ERROR},
    };
    for (const auto &[status, error] : table) {
        // The message prints the status in decimal, so a failure for 0x0042 reads "status 66".
        EXPECT_EQ(tvk_map_error(status), error) << "status " << status;
    }
}

}  // namespace
}  // namespace tvk::test
