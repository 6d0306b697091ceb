// The development cluster, driven over raw sockets: its streamed maps, its
// data nodes' binary protocol, its view interface and its control port. Only
// the wire is shared with the library, so nothing here goes through it.
#include "devcluster.h"

#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

// Requests and options are written with designated initializers that leave
// the defaulted members out; that is the point of the defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using tvk::test::Devcluster;
using tvk::test::DevclusterOptions;

// Only a bound on waiting for an answer that is due, never a measurement.
constexpr int kReplyTimeoutMs = 5000;

// Opcodes and statuses of the memcached binary protocol, as published.
enum : uint8_t {
    kGet = 0x00,
    kSet = 0x01,
    kAdd = 0x02,
    kReplace = 0x03,
    kDelete = 0x04,
    kIncrement = 0x05,
    kDecrement = 0x06,
    kFlush = 0x08,
    kGetq = 0x09,
    kNoop = 0x0a,
    kVersion = 0x0b,
    kAppend = 0x0e,
    kPrepend = 0x0f,
    kStat = 0x10,
    kVerbosity = 0x1b,
    kTouch = 0x1c,
    kGat = 0x1d,
    // The SASL pair is what picks a bucket for a connection: the tests below send kSaslAuth with
    // the mechanism name as the key and the credentials as the value.
    kSaslListMechs = 0x20,
    kSaslAuth = 0x21,
    // The number 0x83 also turns up below as a status, answered to kGetLocked on a memcached
    // bucket. Opcode and status sit in different header fields, so the two do not clash.
    kGetReplica = 0x83,
    kObserve = 0x92,
    kGetLocked = 0x94,
    kUnlock = 0x95,
};
enum : uint16_t {
    // The enum is unscoped with a fixed 16-bit type, so a constant compares directly with
    // Response::status and goes into the uint16_t fields of the case tables without a cast.
    kSuccess = 0x00,
    kKeyEnoent = 0x01,
    kKeyEexists = 0x02,
    kE2big = 0x03,
    kEinval = 0x04,
    kNotStored = 0x05,
    kDeltaBadval = 0x06,
    kNotMyVbucket = 0x07,
    kAuthError = 0x20,
    kUnknownCommand = 0x81,
    kEtmpfail = 0x86,
};

// ---- raw sockets -----------------------------------------------------------

class Peer {
  public:
    // Connects to the loopback address only. A refused connection is no test failure here: it just
    // leaves connected() false, which the stop test relies on. SOCK_CLOEXEC keeps the descriptor
    // out of programs the test process executes later; an inherited copy would hold the connection
    // open after this object closes its own.
    explicit Peer(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        if (fd_ >= 0 &&
            ::connect(fd_, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0) {
            ::close(fd_);
            // With -1 in place the destructor skips its close. A second close of the same number
            // could hit a descriptor that something else has opened since.
            fd_ = -1;
        }
    }
    ~Peer() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    // A Peer owns its descriptor, so a copy would close it twice. Declaring these also suppresses
    // the implicit moves, which is why Stream holds its Peer through a unique_ptr.
    Peer(const Peer &) = delete;
    Peer &operator=(const Peer &) = delete;

    bool connected() const { return fd_ >= 0; }

    // Loops because a stream socket may take only part of the bytes in one call. MSG_NOSIGNAL
    // turns a write to a closed connection into an error return; without it SIGPIPE would end the
    // whole test program. True means the kernel took the bytes, not that the other side read them.
    bool send(std::string_view bytes) {
        while (fd_ >= 0 && !bytes.empty()) {
            const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) {
                return false;
            }
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        // Covers an empty string sent on an unconnected peer: the loop never runs, yet the result
        // must still be false.
        return fd_ >= 0;
    }

    // Takes exactly n bytes off the front of buffer_ and leaves the rest for the next read, so
    // answers that arrive together are handed out one by one. On failure `out` is untouched and
    // what did arrive stays buffered. With n = 0 it succeeds at once with an empty string, which
    // suits an HTTP answer without a body.
    bool read_exact(std::size_t n, std::string &out) {
        while (buffer_.size() < n) {
            if (!fill()) {
                return false;
            }
        }
        out = buffer_.substr(0, n);
        buffer_.erase(0, n);
        return true;
    }

    // Everything up to and including `delimiter`.
    bool read_until(std::string_view delimiter, std::string &out) {
        std::size_t at;
        // The search starts over from the front after every fill, so a delimiter split between two
        // receives is still found.
        while ((at = buffer_.find(delimiter)) == std::string::npos) {
            if (!fill()) {
                return false;
            }
        }
        return read_exact(at + delimiter.size(), out);
    }

    // True when the other side closes (or resets) the connection, reading
    // and dropping whatever comes first.
    bool closed_by_peer() {
        // fill() returns false both when the connection ends and when the wait times out. Clearing
        // the buffer each round keeps a talkative stream from piling up in memory.
        while (fill()) {
            buffer_.clear();
        }
        // Only the end of the connection sets eof_, so a peer that stays silent but open yields
        // false after the timeout. A Peer that never connected yields false too.
        return eof_;
    }

  private:
    // One wait and one receive, appended to buffer_. The timeout bounds each wait for more bytes,
    // not a whole message, so a slow but steady answer may take longer in total. After a timeout a
    // later call can try again; after the end of the connection each further call fails at once.
    bool fill() {
        if (fd_ < 0 || eof_) {
            return false;
        }
        pollfd waiting{fd_, POLLIN, 0};
        if (::poll(&waiting, 1, kReplyTimeoutMs) <= 0) {
            return false;
        }
        char chunk[16384];
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        // Zero is an orderly close and a negative result an error such as a reset. Both are
        // recorded as the end, because some tests only need to know that the other side gave up
        // the connection.
        if (n <= 0) {
            eof_ = true;
            return false;
        }
        buffer_.append(chunk, static_cast<std::size_t>(n));
        return true;
    }

    // -1 stands for "not connected"; send, fill and the destructor all test for a negative value
    // before they touch the socket.
    int fd_ = -1;
    bool eof_ = false;
    // Bytes received but not yet asked for. They outlive a single read call, so every reader of a
    // connection has to go through the same Peer.
    std::string buffer_;
};

// ---- the binary protocol ---------------------------------------------------

void put16(std::string &out, std::uint16_t v) {
    // High byte first, the network order all the header fields use: 0x1234 goes out as 0x12, 0x34.
    // The wider writers are built from this one and inherit the order.
    out.push_back(static_cast<char>(v >> 8));
    out.push_back(static_cast<char>(v & 0xff));
}
void put32(std::string &out, std::uint32_t v) {
    put16(out, static_cast<std::uint16_t>(v >> 16));
    put16(out, static_cast<std::uint16_t>(v & 0xffff));
}
void put64(std::string &out, std::uint64_t v) {
    put32(out, static_cast<std::uint32_t>(v >> 32));
    put32(out, static_cast<std::uint32_t>(v & 0xffffffffu));
}
// Reads a big-endian number of any length up to 8 bytes; longer input would shift its leading
// bytes out. The loop variable is unsigned char because a plain char of 0x80 or more could be
// sign-extended and set all the higher bits. Example: the bytes 0x01 0x24 give 1 * 256 + 36 = 292.
std::uint64_t get_be(std::string_view bytes) {
    std::uint64_t v = 0;
    for (unsigned char c : bytes) {
        v = (v << 8) | c;
    }
    return v;
}
std::string be32(std::uint32_t v) {
    std::string out;
    put32(out, v);
    return out;
}

// The defaults make a valid packet on their own, so a call site names only what matters to it.
// Designated initializers must follow the order of declaration, so reordering these members breaks
// the call sites below. A cas of 0 asks for no CAS check.
struct Request {
    std::uint8_t opcode = kNoop;
    std::string key;
    std::string extras;
    std::string value;
    std::uint16_t vbucket = 0;
    std::uint64_t cas = 0;
    std::uint32_t opaque = 0;
};

// Lays out the 24-byte header and then extras, key and value. The offsets are: magic 0, opcode 1,
// key length 2, extras length 4, data type 5, vbucket 6, body length 8, opaque 12, CAS 16. The
// bad-packet test patches single fields by these offsets. Lengths are cut to their field width
// without a check, so extras must stay below 256 bytes and keys below 65536.
std::string encode(const Request &r) {
    std::string out;
    out.push_back(static_cast<char>(0x80));
    out.push_back(static_cast<char>(r.opcode));
    put16(out, static_cast<std::uint16_t>(r.key.size()));
    out.push_back(static_cast<char>(r.extras.size()));
    out.push_back(0);
    put16(out, r.vbucket);
    // The body length covers extras, key and value together. A set of "k" to "v" with its 8 bytes
    // of extras gives 8 + 1 + 1 = 10, and the value's own length is never sent: the reader works
    // it out by subtraction.
    put32(out, static_cast<std::uint32_t>(r.extras.size() + r.key.size() + r.value.size()));
    put32(out, r.opaque);
    put64(out, r.cas);
    // The order is fixed by the protocol: the receiver cuts the body by the extras length first
    // and the key length second.
    return out + r.extras + r.key + r.value;
}

// The status starts as 0xffff, which is none of the statuses named above. When call() gets no
// answer, the caller's status comparison therefore fails as well instead of passing on a zero that
// means success.
struct Response {
    std::uint8_t magic = 0;
    std::uint8_t opcode = 0;
    std::uint16_t status = 0xffff;
    std::uint32_t opaque = 0;
    std::uint64_t cas = 0;
    std::string extras;
    std::string key;
    std::string value;
};

// Reads the fixed header, then as many body bytes as it announces. `r` is filled in only once the
// whole packet is there, so a false result leaves it as it was. Example: a get answer with 4 bytes
// of flags and "hello" has key length 0, extras length 4 and body length 9, which leaves 9 - 4 - 0
// = 5 bytes of value.
bool read_response(Peer &peer, Response &r) {
    std::string head;
    if (!peer.read_exact(24, head)) {
        return false;
    }
    const auto keylen = static_cast<std::size_t>(get_be(head.substr(2, 2)));
    // A plain char may be signed; without the step through unsigned char a length of 128 or more
    // would turn into a huge size_t.
    const auto extlen = static_cast<std::size_t>(static_cast<unsigned char>(head[4]));
    const auto bodylen = static_cast<std::size_t>(get_be(head.substr(8, 4)));
    std::string body;
    // The lengths are compared before the body is read. Without this check the substr calls below
    // could start past the end of the body and throw.
    if (extlen + keylen > bodylen || !peer.read_exact(bodylen, body)) {
        return false;
    }
    r.magic = static_cast<std::uint8_t>(head[0]);
    r.opcode = static_cast<std::uint8_t>(head[1]);
    // A response carries its status in bytes 6 and 7, the place where a request carries its
    // vbucket.
    r.status = static_cast<std::uint16_t>(get_be(head.substr(6, 2)));
    r.opaque = static_cast<std::uint32_t>(get_be(head.substr(12, 4)));
    r.cas = get_be(head.substr(16, 8));
    r.extras = body.substr(0, extlen);
    r.key = body.substr(extlen, keylen);
    r.value = body.substr(extlen + keylen);
    return true;
}

// One request, one response.
Response call(Peer &peer, const Request &request) {
    Response response;
    if (!peer.send(encode(request)) || !read_response(peer, response)) {
        // ADD_FAILURE rather than ASSERT, since a fatal assertion can only be used in a function
        // returning void. The braces around the opcode widen it to int; a uint8_t would be
        // streamed as a character.
        ADD_FAILURE() << "no answer to opcode " << int{request.opcode};
    }
    return response;
}

// The 8 bytes that set, add and replace carry: flags, then expiry. The node hands the flags back
// as the 4 bytes of extras on a get, and an expiry of 0 means that the item does not expire.
std::string store_extras(std::uint32_t flags, std::uint32_t exptime) {
    return be32(flags) + be32(exptime);
}

// The CAS stays 0, so the store is unconditional unless the request is passed through with_cas.
Request set_request(std::string key, std::string value, std::uint16_t vbucket,
                    std::uint32_t flags = 0, std::uint32_t exptime = 0) {
    return {.opcode = kSet,
            .key = std::move(key),
            .extras = store_extras(flags, exptime),
            .value = std::move(value),
            .vbucket = vbucket};
}

// Takes and returns the request by value, so it can wrap a temporary in the middle of a call and
// leaves a named request unchanged.
Request with_cas(Request request, std::uint64_t cas) {
    request.cas = cas;
    return request;
}

// The server copies the opaque into its answer without interpreting it, which lets a test tell
// pipelined answers apart.
Request with_opaque(Request request, std::uint32_t opaque) {
    request.opaque = opaque;
    return request;
}

// A get must carry no extras: the bad-packet test expects kEinval when it does.
Request get_request(std::string key, std::uint16_t vbucket) {
    return {.opcode = kGet, .key = std::move(key), .vbucket = vbucket};
}

// Exactly 20 bytes: delta, initial value, expiry. When the key is missing, the counter is created
// with the initial value and the delta is not applied. An expiry of 0xffffffff forbids creation,
// and the answer is then kKeyEnoent.
std::string arithmetic_extras(std::uint64_t delta, std::uint64_t initial, std::uint32_t exptime) {
    std::string out;
    put64(out, delta);
    put64(out, initial);
    put32(out, exptime);
    return out;
}

// A SASL PLAIN message is an authorization identity, a NUL, the user, a NUL and the password. The
// identity is left empty, so the text starts with a NUL. That one is built by count, as the
// literal "\0" converted to a string would come out empty. User "cache" with an empty password
// gives 1 + 5 + 1 = 7 bytes.
std::string plain_response(std::string_view user, std::string_view password) {
    std::string out(1, '\0');
    out += user;
    out.push_back('\0');
    out += password;
    return out;
}

// The vbucket of a key: CRC-32 (IEEE, reflected), bits 16 to 30, masked.
std::uint32_t crc32(std::string_view bytes) {
    std::uint32_t crc = 0xffffffffu;
    for (unsigned char byte : bytes) {
        // In the reflected form the low bit goes first, so each byte enters at the low end and the
        // register shifts right. The constant below is the CRC-32 polynomial with its bits in
        // reverse order.
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 1) ? (crc >> 1) ^ 0xedb88320u : crc >> 1;
        }
    }
    return ~crc;
}
// The mask picks the low bits, so it spreads keys over all vbuckets only when their number is a
// power of two. Example for "abc": the CRC 0x352441c2 shifted right by 16 is 0x3524, and 0x3524 &
// 1023 is 0x124 = 292.
std::uint16_t vbucket_of(std::string_view key, int vbuckets) {
    return static_cast<std::uint16_t>(((crc32(key) >> 16) & 0x7fff) &
                                      static_cast<std::uint32_t>(vbuckets - 1));
}

TEST(DevclusterHash, TestHashMatchesTheKnownVector) {
    // The tests route their keys by this hash. Were it wrong, they would fail with kNotMyVbucket
    // and point at the cluster; this check puts the blame in the right place.
    EXPECT_EQ(crc32("abc"), 0x352441c2u);
    EXPECT_EQ(vbucket_of("abc", 1024), 292);
}

// ---- HTTP and the streamed maps -------------------------------------------

std::string base64(std::string_view in) {
    static constexpr char kDigits[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < in.size(); i += 3) {
        // Three input bytes become 24 bits and then four digits of 6 bits. At the end of the input
        // the missing bytes count as zero bits. The cast to unsigned char keeps bytes above 0x7f
        // from being sign-extended over their neighbours.
        std::uint32_t v = static_cast<unsigned char>(in[i]) << 16;
        if (i + 1 < in.size())
            v |= static_cast<unsigned char>(in[i + 1]) << 8;
        if (i + 2 < in.size())
            v |= static_cast<unsigned char>(in[i + 2]);
        out.push_back(kDigits[(v >> 18) & 63]);
        out.push_back(kDigits[(v >> 12) & 63]);
        // Digits that hold no input bits are written as '='. Example: "a:b" fills all 24 bits and
        // gives "YTpi", while "a" alone gives "YQ==".
        out.push_back(i + 1 < in.size() ? kDigits[(v >> 6) & 63] : '=');
        out.push_back(i + 2 < in.size() ? kDigits[v & 63] : '=');
    }
    return out;
}

// A GET as the library writes it: no Host header, optional Basic credentials.
std::string http_get(const std::string &path, const std::string &user = {},
                     const std::string &password = {}) {
    std::string out = "GET " + path + " HTTP/1.1\r\n";
    // An empty user means no Authorization header at all, and the password is then ignored. Tests
    // use this to tell missing credentials from wrong ones.
    if (!user.empty()) {
        out += "Authorization: Basic " + base64(user + ":" + password) + "\r\n";
    }
    // The blank line ends the header block. Without a Connection header an HTTP/1.1 connection
    // stays open by default, and several tests send their next request on the same one.
    return out + "\r\n";
}

struct HttpHead {
    int status = 0;
    // The whole header block, from the status line to the closing blank line. Because the last
    // header keeps its line end, searches that include "\r\n" work for it too.
    std::string text;
};

// The rfind with position 0 can only match at the very start, so it is a "starts with" test; the
// checks on control replies use the same form. The reader stops right after the blank line, and
// the body stays buffered in the Peer.
bool read_head(Peer &peer, HttpHead &head) {
    if (!peer.read_until("\r\n\r\n", head.text) || head.text.rfind("HTTP/1.1 ", 0) != 0) {
        return false;
    }
    // Nine is the length of "HTTP/1.1 ", so the number starts there: "HTTP/1.1 404 Not Found"
    // gives 404.
    head.status = std::atoi(head.text.c_str() + 9);
    return true;
}

// Sixteen is the length of "Content-Length: ". A missing header gives 0, and read_exact then
// succeeds with an empty body. The name is matched in exactly this spelling, which is enough for
// the one server these tests talk to.
std::size_t content_length(const HttpHead &head) {
    const std::size_t at = head.text.find("Content-Length: ");
    return at == std::string::npos ? 0 : std::strtoul(head.text.c_str() + at + 16, nullptr, 10);
}

bool chunked(const HttpHead &head) {
    return head.text.find("Transfer-Encoding: chunked\r\n") != std::string::npos;
}

// One chunk's data; false at the end chunk or on a framing fault.
bool read_chunk(Peer &peer, std::string &data) {
    std::string line;
    if (!peer.read_until("\r\n", line)) {
        return false;
    }
    // Chunk sizes are hexadecimal: "1a" announces 26 bytes. A line without hex digits parses as 0
    // and so ends the loop of a caller just like the end chunk.
    const std::size_t size = std::strtoul(line.c_str(), nullptr, 16);
    std::string with_crlf;
    // The data and the CRLF behind it are read together, and the CRLF is then checked and cut off.
    // At the end chunk only its size line has been taken; the closing CRLF is still unread and has
    // to be consumed before the connection can carry another answer.
    if (size == 0 || !peer.read_exact(size + 2, with_crlf) ||
        with_crlf.compare(size, 2, "\r\n") != 0) {
        return false;
    }
    data = with_crlf.substr(0, size);
    return true;
}

// The next map of a stream. A reader that, like the library, hands out the
// text before the first "\n\n\n\n" of its collected chunks and drops the rest
// loses a document that shares a chunk with the delimiter of the one before:
// so every document must end exactly where a chunk ends.
bool read_document(Peer &peer, std::string &document) {
    std::string payload;
    std::string data;
    while (read_chunk(peer, data)) {
        // Chunks are collected before the search, since a document may span several of them and
        // the four newlines may themselves be split between two.
        payload += data;
        const std::size_t end = payload.find("\n\n\n\n");
        if (end != std::string::npos) {
            // The delimiter must be the last thing collected. For a document of 100 bytes, `end`
            // is 100 and the payload has to be exactly 104 bytes long. Anything more would be the
            // start of the next map, lost here because `payload` does not outlive the call.
            EXPECT_EQ(end + 4, payload.size()) << "bytes after a document's delimiter";
            document = payload.substr(0, end);
            return true;
        }
    }
    // Reached when the stream ends, breaks its framing or stays silent past the timeout. Tests
    // that wait for a new map after a control command rely on this to fail instead of hanging.
    return false;
}

// One entry of a map's "nodes" array. Missing fields keep neutral values: empty strings, port 0
// and false.
struct Node {
    std::string hostname;
    int direct = 0;
    std::string view_base;
    bool this_node = false;
};

// A bucket map taken apart. Each row of `vbuckets` lists indices into `servers`, the master first
// and the replicas after it. `forward` has the same shape and stays empty outside a rebalance. An
// index is valid only together with the server list of the same map: a topology change can
// renumber the servers.
struct Map {
    std::string name;
    std::string locator;
    std::string password;
    // -1 tells a map without a server table from one that announces zero replicas.
    int replicas = -1;
    std::vector<std::string> servers;
    std::vector<std::vector<int>> vbuckets;
    std::vector<std::vector<int>> forward;
    std::vector<Node> nodes;

    // The data port of server `index`.
    std::uint16_t port_of(int index) const {
        // at() throws for an index out of range, which includes a negative one after the cast. The
        // test then fails at this point instead of reading stray memory.
        const std::string &server = servers.at(static_cast<std::size_t>(index));
        return static_cast<std::uint16_t>(std::atoi(server.c_str() + server.find(':') + 1));
    }
    std::uint16_t master_port(std::string_view key) const {
        // The size of the table itself is the number of vbuckets, so this works for any cluster
        // the tests start. Column 0 of the row is the master.
        return port_of(vbuckets.at(vbucket_of(key, static_cast<int>(vbuckets.size())))[0]);
    }
};

std::string text_of(const cJSON *item) {
    // cJSON_IsString is false for a null pointer as well, so a missing field and one of another
    // type both come back as an empty string.
    return cJSON_IsString(item) ? item->valuestring : "";
}

// Appends one row per vbucket. A null or empty array adds nothing, and parse_map ignores the
// result, so a map without a forward table simply ends up with an empty `forward`.
bool parse_table(const cJSON *array, std::vector<std::vector<int>> &table) {
    const cJSON *row = nullptr;
    cJSON_ArrayForEach(row, array) {
        std::vector<int> ids;
        const cJSON *id = nullptr;
        cJSON_ArrayForEach(id, row) {
            ids.push_back(id->valueint);
        }
        table.push_back(ids);
    }
    return cJSON_IsArray(array);
}

// False only for text that is not JSON, and `map` is then left alone. Missing fields are not an
// error: they keep their defaults and show up in the checks of the calling test.
bool parse_map(const std::string &text, Map &map) {
    cJSON *root = cJSON_Parse(text.c_str());
    if (root == nullptr) {
        return false;
    }
    // The tables below are filled by appending, so rows from an earlier parse into the same object
    // must go first.
    map = Map{};
    map.name = text_of(cJSON_GetObjectItemCaseSensitive(root, "name"));
    map.locator = text_of(cJSON_GetObjectItemCaseSensitive(root, "nodeLocator"));
    map.password = text_of(cJSON_GetObjectItemCaseSensitive(root, "saslPassword"));
    const cJSON *node = nullptr;
    cJSON_ArrayForEach(node, cJSON_GetObjectItemCaseSensitive(root, "nodes")) {
        Node entry;
        entry.hostname = text_of(cJSON_GetObjectItemCaseSensitive(node, "hostname"));
        const cJSON *ports = cJSON_GetObjectItemCaseSensitive(node, "ports");
        // cJSON lookups accept a null object and return null, so a node without "ports" passes
        // through here and ends with port 0.
        const cJSON *direct = cJSON_GetObjectItemCaseSensitive(ports, "direct");
        entry.direct = cJSON_IsNumber(direct) ? direct->valueint : 0;
        entry.view_base = text_of(cJSON_GetObjectItemCaseSensitive(node, "quorvApiBase"));
        entry.this_node = cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(node, "thisNode"));
        map.nodes.push_back(entry);
    }
    const cJSON *server_map = cJSON_GetObjectItemCaseSensitive(root, "vBucketServerMap");
    // A ketama map may come without this object. `servers` and both tables then stay empty and
    // `replicas` stays -1.
    if (server_map != nullptr) {
        const cJSON *replicas = cJSON_GetObjectItemCaseSensitive(server_map, "numReplicas");
        map.replicas = cJSON_IsNumber(replicas) ? replicas->valueint : -1;
        const cJSON *server = nullptr;
        cJSON_ArrayForEach(server, cJSON_GetObjectItemCaseSensitive(server_map, "serverList")) {
            map.servers.push_back(text_of(server));
        }
        parse_table(cJSON_GetObjectItemCaseSensitive(server_map, "vBucketMap"), map.vbuckets);
        parse_table(cJSON_GetObjectItemCaseSensitive(server_map, "vBucketMapForward"), map.forward);
    }
    // Frees the whole tree, and with it each item pointer used above. That is why everything was
    // copied into strings and integers first.
    cJSON_Delete(root);
    return true;
}

// The host:port form the maps use, so ports reported by Devcluster can be compared with map
// entries as text.
std::string authority(std::uint16_t port) {
    return "127.0.0.1:" + std::to_string(port);
}

// A bucket's streaming connection with its first map read.
struct Stream {
    // The pointer makes Stream movable, so that it can be returned and assigned although Peer
    // cannot. The connection has to stay open as long as the Stream is used: later maps arrive on
    // it unasked.
    std::unique_ptr<Peer> peer;
    HttpHead head;
    Map map;
};

// Returns with the connection positioned right after the first document, so the next read_document
// yields the next map. EXPECT is used throughout because the function returns a value; callers
// must check the status or the server count before they index into the map.
Stream open_stream(std::uint16_t port, const std::string &bucket, const std::string &user = {},
                   const std::string &password = {}) {
    Stream stream;
    stream.peer = std::make_unique<Peer>(port);
    std::string document;
    EXPECT_TRUE(
        stream.peer->send(http_get("/pools/default/bucketsStreaming/" + bucket, user, password)));
    EXPECT_TRUE(read_head(*stream.peer, stream.head));
    // A refusal carries no stream to read. The map is left with its defaults and the caller judges
    // the status.
    if (stream.head.status == 200) {
        EXPECT_TRUE(chunked(stream.head)) << stream.head.text;
        EXPECT_TRUE(read_document(*stream.peer, document));
        EXPECT_TRUE(parse_map(document, stream.map)) << document;
    }
    return stream;
}

// Sends `command` to the control port and checks that it was accepted.
void control_ok(Devcluster &cluster, const std::string &command) {
    // Replies are JSON on one line with "ok" as the first field, so a prefix comparison is enough
    // and the text goes into the failure message as it came.
    const std::string reply = cluster.control(command);
    EXPECT_EQ(reply.rfind("{\"ok\":true", 0), 0u) << command << " -> " << reply;
}

// A number field of a JSON control reply.
long long reply_number(const std::string &reply, const char *field) {
    // Every failure ends in -1: text that is not JSON, a missing field or one that is no number.
    // cJSON accepts null in the lookup, the type test and the delete, so no step needs its own
    // check. valuedouble is read because valueint is limited to the range of int.
    cJSON *root = cJSON_Parse(reply.c_str());
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(root, field);
    const long long value = cJSON_IsNumber(item) ? static_cast<long long>(item->valuedouble) : -1;
    cJSON_Delete(root);
    return value;
}

// The "operations" count of node `node` in a counts reply.
long long node_operations(Devcluster &cluster, int node) {
    // Each call asks the control port afresh, so two calls can be compared around an action. A
    // node number outside the array gives -1.
    cJSON *root = cJSON_Parse(cluster.control("counts").c_str());
    const cJSON *entry = cJSON_GetArrayItem(cJSON_GetObjectItemCaseSensitive(root, "nodes"), node);
    const cJSON *operations = cJSON_GetObjectItemCaseSensitive(entry, "operations");
    const long long value =
        cJSON_IsNumber(operations) ? static_cast<long long>(operations->valuedouble) : -1;
    cJSON_Delete(root);
    return value;
}

// ---- the maps ---------------------------------------------------------------

TEST(DevclusterMap, StreamedMapListsEveryPortAndABalancedTable) {
    Devcluster cluster({.nodes = 3, .vbuckets = 64, .replicas = 1});
    ASSERT_TRUE(cluster.ok()) << cluster.error();
    Stream stream = open_stream(cluster.manager_port(), "default");
    ASSERT_EQ(stream.head.status, 200) << stream.head.text;
    const Map &map = stream.map;

    EXPECT_EQ(map.name, "default");
    EXPECT_EQ(map.locator, "vbucket");
    EXPECT_EQ(map.replicas, 1);
    // These two are fatal because the loop below indexes both lists; a short list must end the
    // test, not read past its end.
    ASSERT_EQ(map.servers.size(), 3u);
    ASSERT_EQ(map.nodes.size(), 3u);
    int this_nodes = 0;
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(map.servers[i], authority(cluster.node_ports()[i]));
        EXPECT_EQ(map.nodes[i].hostname, authority(cluster.rest_ports()[i]));
        EXPECT_EQ(map.nodes[i].direct, cluster.node_ports()[i]);
        EXPECT_EQ(map.nodes[i].view_base,
                  "http://" + authority(cluster.view_ports()[i]) + "/default");
        // Counted over all the nodes, so that a map marking a second node as "this" one is caught
        // as well.
        this_nodes += map.nodes[i].this_node ? 1 : 0;
    }
    // The stream came from node 0's REST port.
    EXPECT_EQ(this_nodes, 1);
    EXPECT_TRUE(map.nodes[0].this_node);
    EXPECT_TRUE(map.forward.empty());

    ASSERT_EQ(map.vbuckets.size(), 64u);
    std::array<int, 3> masters{};
    for (const auto &row : map.vbuckets) {
        // One master plus the one replica asked for.
        ASSERT_EQ(row.size(), 2u);
        // Fatal, as the value is used as an index into `masters` a few lines down.
        ASSERT_GE(row[0], 0);
        ASSERT_LT(row[0], 3);
        EXPECT_GE(row[1], 0);
        EXPECT_NE(row[0], row[1]) << "a replica on its own master";
        ++masters[static_cast<std::size_t>(row[0])];
    }
    for (int count : masters) {
        // 64 vbuckets over 3 nodes come out as 22 + 21 + 21 when balanced, so no node may have
        // fewer than 21.
        EXPECT_GE(count, 21);
    }
}

TEST(DevclusterMap, ResourcesAnswerByBucketAndCredentials) {
    // Only bucket and password are set here; the final check on three servers shows the node count
    // that the options default to.
    Devcluster cluster({.bucket = "protected", .password = "secret"});
    ASSERT_TRUE(cluster.ok()) << cluster.error();
    struct Case {
        const char *path;
        const char *user;
        const char *password;
        int status;
    };
    // The /pools resources answer without credentials even though the bucket is protected, while
    // the bucket's own resources answer 401. An unknown bucket is a plain 404, also without
    // credentials. A wrong user with the right password is refused just like a wrong password.
    const Case cases[] = {
        {"/pools", "", "", 200},
        {"/pools/", "", "", 200},
        {"/pools/default/bucketsStreaming/protected", "", "", 401},
        {"/pools/default/bucketsStreaming/protected", "protected", "wrong", 401},
        {"/pools/default/bucketsStreaming/protected", "other", "secret", 401},
        {"/pools/default/bucketsStreaming/nosuch", "", "", 404},
        {"/pools/default/buckets/protected", "protected", "secret", 200},
        {"/pools/default/buckets/protected", "", "", 401},
        {"/nothing/here", "", "", 404},
    };
    // One kept-alive connection: a refusal must not end it.
    Peer peer(cluster.manager_port());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        ASSERT_TRUE(peer.send(http_get(c.path, c.user, c.password)));
        HttpHead head;
        ASSERT_TRUE(read_head(peer, head));
        EXPECT_EQ(head.status, c.status) << head.text;
        std::string body;
        // The body must be read to its last byte even when nobody looks at it. Whatever stayed in
        // the buffer would be taken for the head of the next answer.
        ASSERT_TRUE(peer.read_exact(content_length(head), body));
        if (c.status == 200) {
            cJSON *json = cJSON_Parse(body.c_str());
            EXPECT_NE(json, nullptr) << body;
            cJSON_Delete(json);
        }
    }

    // The accepted stream gets its own connection, since its answer goes on for as long as the
    // bucket is watched.
    Stream stream = open_stream(cluster.manager_port(), "protected", "protected", "secret");
    ASSERT_EQ(stream.head.status, 200) << stream.head.text;
    EXPECT_EQ(stream.map.name, "protected");
    EXPECT_EQ(stream.map.password, "secret");
    EXPECT_EQ(stream.map.servers.size(), 3u);
}

TEST(DevclusterMap, MemcachedBucketIsAKetamaMapOfTheSameNodes) {
    Devcluster cluster({.nodes = 2, .memcached_bucket = "cache"});
    ASSERT_TRUE(cluster.ok()) << cluster.error();
    Stream stream = open_stream(cluster.manager_port(), "cache");
    ASSERT_EQ(stream.head.status, 200) << stream.head.text;
    EXPECT_EQ(stream.map.locator, "ketama");
    // Without a vbucket table the reader of a ketama map has to spread keys over the node list
    // itself.
    EXPECT_TRUE(stream.map.vbuckets.empty());
    ASSERT_EQ(stream.map.nodes.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(stream.map.nodes[i].hostname, authority(cluster.rest_ports()[i]));
        EXPECT_EQ(stream.map.nodes[i].direct, cluster.node_ports()[i]);
    }

    // Any node serves a key of a memcached bucket; there is no vbucket check.
    for (std::uint16_t port : cluster.node_ports()) {
        // A fresh connection per node, each of which selects the bucket by logging in under its
        // name with an empty password.
        Peer peer(port);
        EXPECT_EQ(
            call(peer, {.opcode = kSaslAuth, .key = "PLAIN", .value = plain_response("cache", "")})
                .status,
            kSuccess);
        // Every node gets the same vbucket number, 17, and has to accept it. On a vbucket bucket
        // at most one of them could be its master, and another would answer kNotMyVbucket.
        EXPECT_EQ(call(peer, set_request("k", "v", 17)).status, kSuccess);
        const Response got = call(peer, {.opcode = kGet, .key = "k"});
        EXPECT_EQ(got.status, kSuccess);
        EXPECT_EQ(got.value, "v");
        EXPECT_EQ(call(peer, {.opcode = kGetLocked, .key = "k"}).status, 0x83u)
            << "locks need a vbucket bucket";
    }
}

// ---- the data nodes ---------------------------------------------------------

class DevclusterKv : public ::testing::Test {
  protected:
    // Runs before each test on a cluster of its own, so advanced clocks, forced refusals and
    // stored keys do not leak from one test to the next. A fatal failure here keeps the test body
    // from running, which is why the bodies may index the map freely.
    void SetUp() override {
        ASSERT_TRUE(cluster_.ok()) << cluster_.error();
        stream_ = open_stream(cluster_.manager_port(), "default");
        ASSERT_EQ(stream_.map.servers.size(), 3u);
    }
    // The map read during SetUp, never refreshed. That holds because no test of this fixture
    // changes the topology; one that does must read the next map from stream_ itself.
    const Map &map() const { return stream_.map; }
    // The 64 has to match the vbucket count that cluster_ is started with below. A mismatch would
    // send keys to the wrong nodes.
    std::uint16_t vbucket(std::string_view key) const { return vbucket_of(key, 64); }
    // Index in the map of the master, or of replica `n` (1-based).
    int holder(std::string_view key, int n = 0) const { return map().vbuckets[vbucket(key)][n]; }

    // Declared before stream_, so it is destroyed after it: the client side of the stream is
    // closed first and the cluster stopped second. One replica on three nodes leaves one node per
    // key that holds no copy, which the wrong-node test needs.
    Devcluster cluster_{DevclusterOptions{.nodes = 3, .vbuckets = 64, .replicas = 1}};
    Stream stream_;
};

TEST_F(DevclusterKv, KeyStoredOnItsMasterIsReadBack) {
    const std::string key = "user:1001";
    Peer master(map().port_of(holder(key)));
    const Response stored =
        call(master, with_opaque(set_request(key, "hello", vbucket(key), 0x11), 0xa1b2c3d4));
    // 0x81 marks a response, as 0x80 marks a request.
    EXPECT_EQ(stored.magic, 0x81);
    EXPECT_EQ(stored.opcode, kSet);
    EXPECT_EQ(stored.status, kSuccess);
    EXPECT_EQ(stored.opaque, 0xa1b2c3d4u);
    // A stored item must not have CAS 0, because 0 in a request means "do not check".
    EXPECT_NE(stored.cas, 0u);

    const Response got = call(master, get_request(key, vbucket(key)));
    EXPECT_EQ(got.status, kSuccess);
    EXPECT_EQ(got.value, "hello");
    EXPECT_EQ(got.extras, be32(0x11));
    EXPECT_TRUE(got.key.empty()) << "a plain get answer carries no key";
    EXPECT_EQ(got.cas, stored.cas);

    // Quiet gets: a miss stays silent, a hit answers, the noop closes.
    const std::string missing = "user:none";
    // This may be the same node as `master`, but it is a connection of its own, so the two batches
    // cannot mix their answers.
    Peer other(map().port_of(holder(missing)));
    std::string batch =
        encode({.opcode = kGetq, .key = missing, .vbucket = vbucket(missing), .opaque = 1});
    batch += encode({.opcode = kNoop, .opaque = 2});
    // Both packets go out together and only one answer may come back. Had the miss been answered,
    // the first response read would carry opcode kGetq and opaque 1 and not those of the noop.
    ASSERT_TRUE(other.send(batch));
    Response noop;
    ASSERT_TRUE(read_response(other, noop));
    EXPECT_EQ(noop.opcode, kNoop);
    EXPECT_EQ(noop.opaque, 2u);

    batch = encode({.opcode = kGetq, .key = key, .vbucket = vbucket(key), .opaque = 3});
    batch += encode({.opcode = kNoop, .opaque = 4});
    ASSERT_TRUE(master.send(batch));
    Response hit;
    ASSERT_TRUE(read_response(master, hit));
    // The hit has to come before the noop. A client relies on that order: once the noop's answer
    // is in, each quiet get still unanswered was a miss.
    EXPECT_EQ(hit.opaque, 3u);
    EXPECT_EQ(hit.value, "hello");
    ASSERT_TRUE(read_response(master, noop));
    EXPECT_EQ(noop.opaque, 4u);

    // The replica holds the same data and answers a replica read with the key.
    Peer replica(map().port_of(holder(key, 1)));
    // No wait or retry stands between the set and this read, so the test counts on the replica
    // having the item about as soon as the master has answered.
    const Response copy =
        call(replica, {.opcode = kGetReplica, .key = key, .vbucket = vbucket(key)});
    EXPECT_EQ(copy.status, kSuccess);
    EXPECT_EQ(copy.extras, be32(0x11));
    EXPECT_EQ(copy.key, key);
    EXPECT_EQ(copy.value, "hello");
}

TEST_F(DevclusterKv, WrongNodeAnswersNotMyVbucket) {
    const std::string key = "routed";
    const int master = holder(key);
    const int replica = holder(key, 1);
    // Finds the one node that holds no copy. Three nodes less a master and a replica leave exactly
    // one, so the loop ends at 2 at the latest: master 0 and replica 1 give 2.
    int stranger = 0;
    while (stranger == master || stranger == replica) {
        ++stranger;
    }
    Peer to_master(map().port_of(master));
    Peer to_replica(map().port_of(replica));
    Peer to_stranger(map().port_of(stranger));
    const Request set = set_request(key, "v", vbucket(key));
    const Request get = get_request(key, vbucket(key));
    const Request replica_read{.opcode = kGetReplica, .key = key, .vbucket = vbucket(key)};

    // The refused sets come before the accepted one. The replica refuses a write although it is
    // listed for this vbucket, because only the master takes writes.
    EXPECT_EQ(call(to_replica, set).status, kNotMyVbucket);
    EXPECT_EQ(call(to_stranger, set).status, kNotMyVbucket);
    // Besides showing that the master accepts, this stores the key which the replica read at the
    // end of this group needs to succeed.
    EXPECT_EQ(call(to_master, set).status, kSuccess);
    EXPECT_EQ(call(to_stranger, get).status, kNotMyVbucket);
    // A replica read is for a replica only, and even its refusal names the key.
    const Response refused = call(to_master, replica_read);
    EXPECT_EQ(refused.status, kNotMyVbucket);
    EXPECT_EQ(refused.extras.size(), 4u);
    EXPECT_EQ(refused.key, key);
    EXPECT_EQ(call(to_stranger, replica_read).status, kNotMyVbucket);
    EXPECT_EQ(call(to_replica, replica_read).status, kSuccess);

    // Forced refusals: the master refuses twice, then serves again.
    control_ok(cluster_,
               "nmvb " + std::to_string(master) + " " + std::to_string(vbucket(key)) + " 2");
    // Each refused request uses up one of the two, so exactly two gets fail and the third
    // succeeds. The control command takes a node number while `master` is an index into the map;
    // the two agree as long as the server list is in node order, as it is in a fresh cluster.
    EXPECT_EQ(call(to_master, get).status, kNotMyVbucket);
    EXPECT_EQ(call(to_master, get).status, kNotMyVbucket);
    EXPECT_EQ(call(to_master, get).status, kSuccess);
    control_ok(cluster_,
               "nmvb " + std::to_string(master) + " " + std::to_string(vbucket(key)) + " always");
    // "always" has no count to run down, so the refusal has to be taken back with "nmvb clear"
    // before the node serves the vbucket again.
    EXPECT_EQ(call(to_master, get).status, kNotMyVbucket);
    control_ok(cluster_, "nmvb clear");
    EXPECT_EQ(call(to_master, get).status, kSuccess);
}

// Steps on one key, each depending on the ones before it.
TEST_F(DevclusterKv, MutationsFollowTheProtocol) {
    const std::string key = "item";
    const std::string counter = "counter";
    // Each key needs a connection to its own master. The two may turn out to be the same node,
    // which does no harm.
    Peer item_node(map().port_of(holder(key)));
    Peer counter_node(map().port_of(holder(counter)));
    // One row of the table below. `peer` is borrowed and must outlive the run. The request is held
    // by value because the loop may still write a CAS into it.
    struct Step {
        const char *what;
        Peer *peer;
        Request request;
        std::uint16_t status;
        const char *value;  // checked on success when not null
        bool use_last_cas = false;
    };
    const auto v = [&](const std::string &k) { return vbucket(k); };
    // The last argument is the expiry that forbids creating a missing counter. The delta of 1 is
    // therefore never applied in the step that uses it.
    const std::string no_create = arithmetic_extras(1, 0, 0xffffffffu);
    // The value of the item goes "mid", "mid>", "<mid>", then "new", and then the key is deleted.
    // The refused steps in between must leave it alone, which the next get proves. Append and
    // prepend carry no extras, unlike add and replace. An inserted step that writes has to go
    // where it does not disturb the CAS or the value that a later step expects.
    std::vector<Step> steps = {
        {"replace of a missing key",
         &item_node,
         {.opcode = kReplace,
          .key = key,
          .extras = store_extras(0, 0),
          .value = "x",
          .vbucket = v(key)},
         kKeyEnoent,
         nullptr},
        {"append to a missing key",
         &item_node,
         {.opcode = kAppend, .key = key, .value = "x", .vbucket = v(key)},
         kNotStored,
         nullptr},
        {"add",
         &item_node,
         {.opcode = kAdd,
          .key = key,
          .extras = store_extras(7, 0),
          .value = "mid",
          .vbucket = v(key)},
         kSuccess,
         nullptr},
        {"second add",
         &item_node,
         {.opcode = kAdd,
          .key = key,
          .extras = store_extras(7, 0),
          .value = "other",
          .vbucket = v(key)},
         kKeyEexists,
         nullptr},
        {"append",
         &item_node,
         {.opcode = kAppend, .key = key, .value = ">", .vbucket = v(key)},
         kSuccess,
         nullptr},
        {"prepend",
         &item_node,
         {.opcode = kPrepend, .key = key, .value = "<", .vbucket = v(key)},
         kSuccess,
         nullptr},
        {"get after append and prepend", &item_node, get_request(key, v(key)), kSuccess, "<mid>"},
        {"set with a stale CAS", &item_node, with_cas(set_request(key, "no", v(key)), 0x123456789),
         kKeyEexists, nullptr},
        {"get for the CAS", &item_node, get_request(key, v(key)), kSuccess, "<mid>"},
        {"set with the current CAS", &item_node, set_request(key, "new", v(key)), kSuccess, nullptr,
         true},
        {"touch",
         &item_node,
         {.opcode = kTouch, .key = key, .extras = be32(100), .vbucket = v(key)},
         kSuccess,
         nullptr},
        {"get-and-touch",
         &item_node,
         {.opcode = kGat, .key = key, .extras = be32(100), .vbucket = v(key)},
         kSuccess,
         "new"},
        {"increment of a non-number",
         &item_node,
         {.opcode = kIncrement,
          .key = key,
          .extras = arithmetic_extras(1, 0, 0),
          .vbucket = v(key)},
         kDeltaBadval,
         nullptr},
        {"delete",
         &item_node,
         {.opcode = kDelete, .key = key, .vbucket = v(key)},
         kSuccess,
         nullptr},
        {"get after delete", &item_node, get_request(key, v(key)), kKeyEnoent, nullptr},
        {"delete again",
         &item_node,
         {.opcode = kDelete, .key = key, .vbucket = v(key)},
         kKeyEnoent,
         nullptr},
        {"increment without create",
         &counter_node,
         {.opcode = kIncrement, .key = counter, .extras = no_create, .vbucket = v(counter)},
         kKeyEnoent,
         nullptr},
        {"increment that creates",
         &counter_node,
         {.opcode = kIncrement,
          .key = counter,
          .extras = arithmetic_extras(9, 5, 0),
          .vbucket = v(counter)},
         kSuccess,
         nullptr},
        {"increment",
         &counter_node,
         {.opcode = kIncrement,
          .key = counter,
          .extras = arithmetic_extras(3, 5, 0),
          .vbucket = v(counter)},
         kSuccess,
         nullptr},
        {"decrement below zero",
         &counter_node,
         {.opcode = kDecrement,
          .key = counter,
          .extras = arithmetic_extras(100, 0, 0),
          .vbucket = v(counter)},
         kSuccess,
         nullptr},
        {"counter as text", &counter_node, get_request(counter, v(counter)), kSuccess, "0"},
    };
    // The 64-bit counter an arithmetic step answers with, in step order.
    const std::vector<std::uint64_t> counters = {5, 8, 0};
    // Advanced only by arithmetic steps that succeed. The increment of a non-number and the one
    // that may not create leave the loop body early and take no entry from the list.
    std::size_t next_counter = 0;
    std::uint64_t last_cas = 0;
    for (Step &step : steps) {
        SCOPED_TRACE(step.what);
        if (step.use_last_cas) {
            // The CAS of the latest successful step. For the one step that asks for it, this is
            // the get right before it; a write put between the two would make a different CAS
            // current.
            step.request.cas = last_cas;
        }
        const Response r = call(*step.peer, step.request);
        EXPECT_EQ(r.status, step.status);
        if (r.status != kSuccess) {
            continue;
        }
        // Updated after success only, so a refused step does not overwrite the CAS that a later
        // one may need.
        last_cas = r.cas;
        if (step.value != nullptr) {
            EXPECT_EQ(r.value, step.value);
        }
        if (step.request.opcode == kIncrement || step.request.opcode == kDecrement) {
            ASSERT_LT(next_counter, counters.size());
            EXPECT_EQ(r.value.size(), 8u);
            // The answer is 8 binary bytes, while a later get shows the counter as text. The first
            // entry is the initial value 5, without the delta of 9; then 5 + 3 = 8; then 8 - 100
            // stops at 0 and does not wrap around.
            EXPECT_EQ(get_be(r.value), counters[next_counter++]);
        }
    }
    // Catches an arithmetic step that failed or dropped out, which the loop alone would pass over
    // in silence.
    EXPECT_EQ(next_counter, counters.size());

    // Observe lists the key's state on both holders: deleted, with a CAS.
    std::string entry;
    // One observe entry is the vbucket, the key length and the key: 2 + 2 + 4 = 8 bytes for
    // "item". The vbucket travels here in the body, and the request header leaves it 0.
    put16(entry, vbucket(key));
    put16(entry, static_cast<std::uint16_t>(key.size()));
    entry += key;
    for (int n : {0, 1}) {
        Peer holder_peer(map().port_of(holder(key, n)));
        const Response observed = call(holder_peer, {.opcode = kObserve, .value = entry});
        ASSERT_EQ(observed.status, kSuccess);
        // The answer repeats the entry and adds one state byte and an 8-byte CAS, hence the 9: 17
        // bytes for "item". The state byte stands right behind the repeated entry.
        ASSERT_EQ(observed.value.size(), entry.size() + 9);
        EXPECT_EQ(observed.value.substr(0, entry.size()), entry);
        EXPECT_EQ(static_cast<unsigned char>(observed.value[entry.size()]), 0x81);
    }
}

TEST_F(DevclusterKv, ExpiryAndLocksFollowTheClusterClock) {
    const std::string key = "lease";
    Peer peer(map().port_of(holder(key)));
    const auto v = vbucket(key);
    // The last argument is an expiry of 10 seconds. Moving the cluster's clock by 11 passes it at
    // once, so the test neither sleeps nor depends on real time.
    ASSERT_EQ(call(peer, set_request(key, "x", v, 0, 10)).status, kSuccess);
    EXPECT_EQ(call(peer, get_request(key, v)).status, kSuccess);
    control_ok(cluster_, "clock advance 11");
    EXPECT_EQ(call(peer, get_request(key, v)).status, kKeyEnoent);

    // Stored again without an expiry, so that the lock is the only thing time can change from here
    // on.
    ASSERT_EQ(call(peer, set_request(key, "y", v)).status, kSuccess);
    const Response locked =
        call(peer, {.opcode = kGetLocked, .key = key, .extras = be32(5), .vbucket = v});
    ASSERT_EQ(locked.status, kSuccess);
    EXPECT_EQ(locked.value, "y");
    // A plain get still works on a locked item but shows a CAS of all ones. The real one is known
    // only from the answer to the lock request, and it is the key to unlocking.
    EXPECT_EQ(call(peer, get_request(key, v)).cas, ~std::uint64_t{0})
        << "a locked item hides its CAS";
    // Three ways a holder's lock shows to others: a second lock and an unlock with a wrong CAS
    // answer kEtmpfail, a store without the CAS answers kKeyEexists.
    EXPECT_EQ(call(peer, {.opcode = kGetLocked, .key = key, .vbucket = v}).status, kEtmpfail);
    EXPECT_EQ(call(peer, set_request(key, "z", v)).status, kKeyEexists);
    EXPECT_EQ(
        call(peer, {.opcode = kUnlock, .key = key, .vbucket = v, .cas = locked.cas + 1}).status,
        kEtmpfail);
    EXPECT_EQ(call(peer, {.opcode = kUnlock, .key = key, .vbucket = v, .cas = locked.cas}).status,
              kSuccess);
    EXPECT_EQ(call(peer, {.opcode = kUnlock, .key = key, .vbucket = v, .cas = locked.cas}).status,
              kEtmpfail)
        << "nothing left to unlock";

    // A lock runs out with the clock.
    ASSERT_EQ(
        call(peer, {.opcode = kGetLocked, .key = key, .extras = be32(5), .vbucket = v}).status,
        kSuccess);
    // The lock was asked for 5 seconds, so 6 are enough. The store then succeeds with no unlock
    // and no CAS.
    control_ok(cluster_, "clock advance 6");
    EXPECT_EQ(call(peer, set_request(key, "z", v)).status, kSuccess);
}

TEST_F(DevclusterKv, NodeWideCommands) {
    // The node is picked freely, since none of the commands sent to it below names a key.
    Peer peer(cluster_.node_ports()[1]);
    const Response version = call(peer, {.opcode = kVersion});
    EXPECT_EQ(version.status, kSuccess);
    EXPECT_FALSE(version.value.empty());
    EXPECT_EQ(call(peer, {.opcode = kVerbosity, .extras = be32(1)}).status, kSuccess);
    EXPECT_NE(call(peer, {.opcode = kSaslListMechs}).value.find("PLAIN"), std::string::npos);

    // Statistics: several keyed answers with one opaque, then a keyless end.
    ASSERT_TRUE(peer.send(encode({.opcode = kStat, .opaque = 77})));
    int stats = 0;
    for (;;) {
        Response stat;
        ASSERT_TRUE(read_response(peer, stat));
        EXPECT_EQ(stat.opaque, 77u);
        ASSERT_EQ(stat.status, kSuccess);
        if (stat.key.empty()) {
            EXPECT_TRUE(stat.value.empty());
            break;
        }
        ++stats;
    }
    EXPECT_GT(stats, 1);

    // Flush through any node empties the bucket everywhere.
    const std::string key = "flushed";
    Peer master(map().port_of(holder(key)));
    ASSERT_EQ(call(master, set_request(key, "x", vbucket(key))).status, kSuccess);
    // The flush goes to node 1, while the key was stored and is read again through its own master.
    EXPECT_EQ(call(peer, {.opcode = kFlush}).status, kSuccess);
    EXPECT_EQ(call(master, get_request(key, vbucket(key))).status, kKeyEnoent);
}

TEST(DevclusterSasl, PlainAuthSelectsTheProtectedBucket) {
    // With a single node and no replicas every vbucket is local, so a refusal can only be about
    // authentication.
    Devcluster cluster(
        {.nodes = 1, .vbuckets = 8, .replicas = 0, .bucket = "protected", .password = "secret"});
    ASSERT_TRUE(cluster.ok()) << cluster.error();
    Peer peer(cluster.node_ports()[0]);
    const Request set = set_request("k", "v", vbucket_of("k", 8));
    EXPECT_EQ(call(peer, set).status, kAuthError) << "no bucket before authentication";
    // A wrong password, an unknown bucket, a malformed message and a mechanism that is not offered
    // all get the same status, so an answer does not tell which part was wrong.
    const struct {
        const char *mechanism;
        std::string response;
        std::uint16_t status;
    } attempts[] = {
        {"PLAIN", plain_response("protected", "wrong"), kAuthError},
        {"PLAIN", plain_response("nosuch", "secret"), kAuthError},
        {"PLAIN", "garbage", kAuthError},
        {"CRAM-MD5", plain_response("protected", "secret"), kAuthError},
    };
    for (const auto &attempt : attempts) {
        EXPECT_EQ(
            call(peer, {.opcode = kSaslAuth, .key = attempt.mechanism, .value = attempt.response})
                .status,
            attempt.status);
        // After each failed login the connection must still be open and still be without a bucket.
        // The same connection then logs in for real below.
        EXPECT_EQ(call(peer, set).status, kAuthError);
    }
    EXPECT_EQ(
        call(peer,
             {.opcode = kSaslAuth, .key = "PLAIN", .value = plain_response("protected", "secret")})
            .status,
        kSuccess);
    EXPECT_EQ(call(peer, set).status, kSuccess);
}

// The bucket password comes from the environment or from a file, and never
// shows in the program's arguments.
TEST(DevclusterSasl, PasswordComesFromTheEnvironmentOrAFileNeverTheArguments) {
    const std::string secret = "Dc-7q2-secret";
    const std::string file = ::testing::TempDir() + "devcluster_password";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // any program reads it. The second line is there to show that only the first one counts as the
    // password.
    std::ofstream(file) << secret << "\nsecond line\n";
    DevclusterOptions from_env{.nodes = 1, .vbuckets = 8, .replicas = 0, .bucket = "protected"};
    from_env.password = secret;
    DevclusterOptions from_file = from_env;
    // With the password cleared, the file is the only place the second cluster can learn it from;
    // otherwise the first way would hide a fault in the second.
    from_file.password.clear();
    from_file.extra_args = {"--password-file", file};
    for (const DevclusterOptions &options : {from_env, from_file}) {
        SCOPED_TRACE(options.extra_args.empty() ? "environment" : "file");
        Devcluster cluster(options);
        ASSERT_TRUE(cluster.ok()) << cluster.error();
        // Linux lists the arguments here separated by NUL bytes. They are read into a std::string,
        // whose searches do not stop at a NUL.
        std::ifstream in("/proc/" + std::to_string(cluster.pid()) + "/cmdline", std::ios::binary);
        // The extra parentheses keep this from being parsed as the declaration of a function.
        const std::string cmdline((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
        // The bucket name must be found, or the next check would prove nothing: the password is
        // also absent from a command line that could not be read.
        EXPECT_NE(cmdline.find("protected"), std::string::npos) << cmdline;
        EXPECT_EQ(cmdline.find(secret), std::string::npos);
        Peer peer(cluster.node_ports()[0]);
        // Shows that the password arrived by the other route; leaving it out of the arguments is
        // not enough.
        EXPECT_EQ(call(peer, {.opcode = kSaslAuth,
                              .key = "PLAIN",
                              .value = plain_response("protected", secret)})
                      .status,
                  kSuccess);
    }
    std::remove(file.c_str());
}

// ---- topology changes -------------------------------------------------------

TEST(DevclusterTopology, FailoverPromotesTheReplicaAndStreamsANewMap) {
    Devcluster cluster({.nodes = 3, .vbuckets = 64, .replicas = 1});
    ASSERT_TRUE(cluster.ok()) << cluster.error();
    Stream stream = open_stream(cluster.manager_port(), "default");
    ASSERT_EQ(stream.map.servers.size(), 3u);
    const std::string key = "survivor";
    const std::uint16_t vb = vbucket_of(key, 64);
    const int old_master = stream.map.vbuckets[vb][0];
    // Kept as host:port and not as an index. After the failover the list has two servers instead
    // of three, and the same index may name another node.
    const std::string promoted =
        stream.map.servers[static_cast<std::size_t>(stream.map.vbuckets[vb][1])];
    // Opened before the failover and kept, so that the same connection can show at the end how the
    // old master answers.
    Peer before(stream.map.port_of(old_master));
    ASSERT_EQ(call(before, set_request(key, "kept", vb, 3, 0)).status, kSuccess);

    control_ok(cluster, "failover " + std::to_string(old_master));
    std::string document;
    // Nothing is requested here: the new map has to arrive by itself on the open stream.
    ASSERT_TRUE(read_document(*stream.peer, document));
    Map after;
    ASSERT_TRUE(parse_map(document, after)) << document;
    ASSERT_EQ(after.servers.size(), 2u);
    for (const std::string &server : after.servers) {
        // The node that failed over must be gone from the list altogether, not just own no
        // vbuckets.
        EXPECT_NE(server, authority(cluster.node_ports()[static_cast<std::size_t>(old_master)]));
    }
    ASSERT_EQ(after.vbuckets.size(), 64u);
    EXPECT_EQ(after.servers[static_cast<std::size_t>(after.vbuckets[vb][0])], promoted);
    for (const auto &row : after.vbuckets) {
        EXPECT_GE(row[0], 0) << "every vbucket keeps a master";
    }

    // The port comes from the new map, while the vbucket number of the key stays what it was: only
    // its owner changes. Finding the value there shows that the replica's copy was really
    // promoted.
    Peer new_master(after.master_port(key));
    const Response got = call(new_master, get_request(key, vb));
    EXPECT_EQ(got.status, kSuccess);
    EXPECT_EQ(got.value, "kept");
    // The failed-over node still accepts requests but must refuse the vbucket. A client with an
    // old map learns from that answer that it has to look for a new one.
    EXPECT_EQ(call(before, get_request(key, vb)).status, kNotMyVbucket);
    EXPECT_EQ(cluster.control("failover " + std::to_string(old_master)).rfind("{\"ok\":false", 0),
              0u)
        << "a node fails over once";
}

TEST(DevclusterTopology, RebalanceStreamsTheForwardMapThenTheNewMap) {
    Devcluster cluster({.nodes = 2, .vbuckets = 16, .replicas = 1});
    ASSERT_TRUE(cluster.ok()) << cluster.error();
    Stream stream = open_stream(cluster.manager_port(), "default");
    ASSERT_EQ(stream.map.servers.size(), 2u);

    const std::string reply = cluster.control("rebalance add");
    const long long port = reply_number(reply, "port");
    ASSERT_GT(port, 0) << reply;
    std::string document;
    ASSERT_TRUE(read_document(*stream.peer, document));
    Map moving;
    ASSERT_TRUE(parse_map(document, moving)) << document;
    // During the move the list already has the joining node as index 2, while `vbuckets` still
    // describes the old owners and `forward` the coming ones.
    ASSERT_EQ(moving.servers.size(), 3u);
    EXPECT_EQ(moving.servers[2], authority(static_cast<std::uint16_t>(port)));
    ASSERT_EQ(moving.forward.size(), 16u);
    bool new_node_gets_masters = false;
    for (std::size_t vb = 0; vb < 16; ++vb) {
        EXPECT_NE(moving.vbuckets[vb][0], 2) << "the joining node owns nothing yet";
        // One vbucket with the new node as its master is enough. Without it the rebalance would
        // move nothing, and the last loop would find no vbucket to test.
        new_node_gets_masters |= moving.forward[vb][0] == 2;
    }
    EXPECT_TRUE(new_node_gets_masters);

    control_ok(cluster, "rebalance finish");
    ASSERT_TRUE(read_document(*stream.peer, document));
    Map done;
    ASSERT_TRUE(parse_map(document, done)) << document;
    EXPECT_TRUE(done.forward.empty());
    // Compares index tables, so it also requires that the order of the servers stays the same
    // between the two maps.
    EXPECT_EQ(done.vbuckets, moving.forward);

    // A vbucket that moved is served by its new master and refused by its old one.
    for (std::size_t vb = 0; vb < 16; ++vb) {
        if (moving.vbuckets[vb][0] != done.vbuckets[vb][0]) {
            Peer old_master(moving.port_of(moving.vbuckets[vb][0]));
            Peer new_master(done.port_of(done.vbuckets[vb][0]));
            // The key "k" is sent under whatever vbucket moved, even when it hashes to another
            // one. That works because the node decides by the vbucket number in the header.
            const Request set = set_request("k", "v", static_cast<std::uint16_t>(vb));
            EXPECT_EQ(call(old_master, set).status, kNotMyVbucket);
            EXPECT_EQ(call(new_master, set).status, kSuccess);
            // The first vbucket that moved is sample enough.
            break;
        }
    }
}

// Each vbucket's copies as the authorities of their nodes, which stay the
// same when only the server list around them changes.
std::vector<std::vector<std::string>> owners(const Map &map) {
    std::vector<std::vector<std::string>> rows;
    for (const auto &row : map.vbuckets) {
        std::vector<std::string> names;
        for (int index : row) {
            // A negative index means that no node holds that copy and becomes an empty name. With
            // servers A and B, the row 1, 0 turns into B, A.
            names.push_back(index < 0 ? "" : map.servers.at(static_cast<std::size_t>(index)));
        }
        rows.push_back(names);
    }
    return rows;
}

TEST(DevclusterTopology, SpareJoinsAndLeavesWithoutMovingAVbucket) {
    Devcluster cluster({.nodes = 2, .vbuckets = 16, .replicas = 1});
    ASSERT_TRUE(cluster.ok()) << cluster.error();
    Stream stream = open_stream(cluster.manager_port(), "default");
    ASSERT_EQ(stream.map.servers.size(), 2u);

    const std::string reply = cluster.control("spare add");
    const long long port = reply_number(reply, "port");
    // The number the cluster gave the spare; the remove command further down needs it.
    const long long node = reply_number(reply, "node");
    ASSERT_GT(port, 0) << reply;
    std::string document;
    ASSERT_TRUE(read_document(*stream.peer, document));
    Map joined;
    ASSERT_TRUE(parse_map(document, joined)) << document;
    ASSERT_EQ(joined.servers.size(), 3u);
    EXPECT_EQ(joined.servers[2], authority(static_cast<std::uint16_t>(port)));
    EXPECT_TRUE(joined.forward.empty()) << "a spare starts no rebalance";
    // Compared by name, so the check is about who holds each vbucket and not about how the servers
    // are numbered.
    EXPECT_EQ(owners(joined), owners(stream.map));
    Peer spare(static_cast<std::uint16_t>(port));
    // The spare is up and answers, but it owns no vbucket and so must refuse every key.
    EXPECT_EQ(call(spare, get_request("k", vbucket_of("k", 16))).status, kNotMyVbucket);

    EXPECT_EQ(cluster.control("spare remove 0").rfind("{\"ok\":false", 0), 0u)
        << "only a spare leaves this way";
    control_ok(cluster, "spare remove " + std::to_string(node));
    ASSERT_TRUE(read_document(*stream.peer, document));
    Map left;
    ASSERT_TRUE(parse_map(document, left)) << document;
    // The list must return to what it was, order included, or old indices would point to other
    // nodes.
    EXPECT_EQ(left.servers, stream.map.servers);
    EXPECT_EQ(owners(left), owners(stream.map));
}

TEST(DevclusterTopology, StallCloseAndDropStreamsAreSeenOnTheWire) {
    Devcluster cluster({.nodes = 2, .vbuckets = 8, .replicas = 0});
    ASSERT_TRUE(cluster.ok()) << cluster.error();

    // A stalled node reads nothing until resumed, then answers.
    Peer peer(cluster.node_ports()[0]);
    EXPECT_EQ(call(peer, {.opcode = kNoop}).status, kSuccess);
    control_ok(cluster, "stall 0");
    // Counted after the stall took effect and through the control port, which has to keep
    // answering while the node does not.
    const long long before = node_operations(cluster, 0);
    // The send succeeds although the node is not reading: the bytes wait in the socket buffers of
    // the kernel.
    ASSERT_TRUE(peer.send(encode({.opcode = kNoop, .opaque = 9})));
    EXPECT_EQ(node_operations(cluster, 0), before);
    control_ok(cluster, "resume 0");
    Response late;
    ASSERT_TRUE(read_response(peer, late));
    EXPECT_EQ(late.opaque, 9u);
    // Exactly one more, so the waiting request was handled once and not lost or repeated.
    EXPECT_EQ(node_operations(cluster, 0), before + 1);

    // close: every connection of the node ends; new ones are accepted.
    Peer second(cluster.node_ports()[0]);
    // The round trip matters: a connect can succeed before the node has accepted the connection,
    // and the count below needs both to be known to it.
    EXPECT_EQ(call(second, {.opcode = kNoop}).status, kSuccess);
    const std::string closed = cluster.control("close 0");
    // The two are `peer` and `second`, the connections to this node still open.
    EXPECT_EQ(reply_number(closed, "closed"), 2) << closed;
    EXPECT_TRUE(peer.closed_by_peer());
    EXPECT_TRUE(second.closed_by_peer());
    Peer third(cluster.node_ports()[0]);
    EXPECT_EQ(call(third, {.opcode = kNoop}).status, kSuccess);

    // stop refuses connections, start serves again on the same port.
    control_ok(cluster, "stop 1");
    // A temporary Peer that only tries to connect; its failed connect shows as connected() being
    // false.
    EXPECT_FALSE(Peer(cluster.node_ports()[1]).connected());
    control_ok(cluster, "start 1");
    Peer restarted(cluster.node_ports()[1]);
    EXPECT_EQ(call(restarted, {.opcode = kNoop}).status, kSuccess);

    Stream stream = open_stream(cluster.manager_port(), "default");
    ASSERT_EQ(stream.head.status, 200);
    // The one stream opened just above. Its first map has been read by then, so the cluster
    // certainly counts it.
    EXPECT_EQ(reply_number(cluster.control("drop-streams"), "dropped"), 1);
    EXPECT_TRUE(stream.peer->closed_by_peer());
}

// ---- views ------------------------------------------------------------------

TEST(DevclusterViews, RowsComeFromStoredKeysAndLargeResultsAreChunked) {
    Devcluster cluster({.nodes = 2, .vbuckets = 16, .replicas = 0});
    ASSERT_TRUE(cluster.ok()) << cluster.error();
    Stream stream = open_stream(cluster.manager_port(), "default");
    ASSERT_EQ(stream.map.servers.size(), 2u);
    // 39 values of 300 bytes make 11700 bytes, so the full result is well beyond one small piece.
    // The first document is short and easy to recognise.
    const std::string big(300, 'v');
    for (int i = 0; i < 40; ++i) {
        // Counting from 100 gives every key the same length, doc100 to doc139, so the order as
        // text is also the order of the numbers and doc100 comes first.
        const std::string key = "doc" + std::to_string(100 + i);
        Peer peer(stream.map.master_port(key));
        ASSERT_EQ(call(peer, set_request(key, i == 0 ? "first" : big, vbucket_of(key, 16))).status,
                  kSuccess);
    }
    const std::string base = stream.map.nodes[1].view_base;  // any node serves the view
    const std::string prefix = "http://" + authority(cluster.view_ports()[1]);
    ASSERT_EQ(base.rfind(prefix, 0), 0u) << base;
    // What is left after the prefix is the bucket's own path; asking through it checks that the
    // address in the map really leads to the view.
    const std::string path = base.substr(prefix.size()) + "/_design/d/_view/all";

    Peer peer(cluster.view_ports()[1]);
    ASSERT_TRUE(peer.send(http_get(path + "?limit=1")));
    HttpHead head;
    ASSERT_TRUE(read_head(peer, head));
    ASSERT_EQ(head.status, 200) << head.text;
    std::string body;
    ASSERT_TRUE(peer.read_exact(content_length(head), body));
    cJSON *json = cJSON_Parse(body.c_str());
    ASSERT_NE(json, nullptr) << body;
    // The limit cuts the rows but not the total, which still counts all 40 documents.
    EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(json, "total_rows")->valueint, 40);
    const cJSON *rows = cJSON_GetObjectItemCaseSensitive(json, "rows");
    ASSERT_EQ(cJSON_GetArraySize(rows), 1);
    const cJSON *row = cJSON_GetArrayItem(rows, 0);
    EXPECT_EQ(text_of(cJSON_GetObjectItemCaseSensitive(row, "key")), "doc100");
    EXPECT_EQ(text_of(cJSON_GetObjectItemCaseSensitive(row, "value")), "first");
    cJSON_Delete(json);

    // All 40 rows make more than one chunk; put together they are one document.
    ASSERT_TRUE(peer.send(http_get(path)));
    ASSERT_TRUE(read_head(peer, head));
    ASSERT_EQ(head.status, 200);
    ASSERT_TRUE(chunked(head)) << head.text;
    body.clear();
    int pieces = 0;
    std::string piece;
    // Ends at the end chunk but also at a framing fault or timeout. The JSON parse and the row
    // count below are what prove that the result was complete.
    while (read_chunk(peer, piece)) {
        body += piece;
        ++pieces;
    }
    EXPECT_GT(pieces, 1);
    std::string end;
    // read_chunk leaves these two bytes behind; they must go before the next answer can be read
    // from this connection.
    ASSERT_TRUE(peer.read_exact(2, end)) << "the last chunk's CRLF";
    json = cJSON_Parse(body.c_str());
    ASSERT_NE(json, nullptr);
    EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItemCaseSensitive(json, "rows")), 40);
    cJSON_Delete(json);

    // A design document without a view, an unknown bucket and the root: all are 404 and none may
    // end the connection, which is used for each in turn.
    for (const char *other : {"/default/_design/d", "/nosuch/_design/d/_view/v", "/"}) {
        ASSERT_TRUE(peer.send(http_get(other)));
        ASSERT_TRUE(read_head(peer, head));
        EXPECT_EQ(head.status, 404) << other;
        ASSERT_TRUE(peer.read_exact(content_length(head), body));
    }
}

TEST(DevclusterViews, ProtectedBucketViewsCheckCredentials) {
    Devcluster cluster(
        {.nodes = 1, .vbuckets = 8, .replicas = 0, .bucket = "protected", .password = "secret"});
    ASSERT_TRUE(cluster.ok()) << cluster.error();
    Peer peer(cluster.view_ports()[0]);
    const std::string path = "/protected/_design/d/_view/v";
    // The accepted case comes last on the same connection, so it also shows that two refusals do
    // not end or taint it. The empty user sends no Authorization header.
    for (const auto &[user, password, status] :
         std::vector<std::tuple<std::string, std::string, int>>{
             {"", "", 401}, {"protected", "wrong", 401}, {"protected", "secret", 200}}) {
        ASSERT_TRUE(peer.send(http_get(path, user, password)));
        HttpHead head;
        ASSERT_TRUE(read_head(peer, head));
        EXPECT_EQ(head.status, status) << user << ":" << password;
        std::string body;
        ASSERT_TRUE(peer.read_exact(content_length(head), body));
    }
}

// ---- bad input ----------------------------------------------------------------

TEST(DevclusterRobustness, BadPacketsGetAnErrorOrACloseAndOthersAreServed) {
    Devcluster cluster({.nodes = 1, .vbuckets = 8, .replicas = 0});
    ASSERT_TRUE(cluster.ok()) << cluster.error();
    const std::uint16_t port = cluster.node_ports()[0];
    // Stays open throughout and is asked again after every bad packet, to show that one client's
    // fault does not reach another.
    Peer bystander(port);
    ASSERT_EQ(call(bystander, {.opcode = kNoop}).status, kSuccess);

    std::string bad_lengths = encode({.opcode = kGet, .key = "abcd"});
    // Offset 4 is the extras length. The body is still the 4 bytes of "abcd", and 8 + 4 is more
    // than 4, so the lengths contradict each other.
    bad_lengths[4] = 8;  // extras longer than the 4-byte body
    std::string huge = encode({.opcode = kSet, .key = "k", .extras = store_extras(0, 0)});
    // Offset 8 is the body length, now 2147483647. Only 9 body bytes are really sent, so the node
    // has to refuse by the header alone and must not wait for the rest.
    huge.replace(8, 4, be32(0x7fffffff));
    std::string response_magic = encode({.opcode = kNoop});
    response_magic[0] = static_cast<char>(0x81);
    struct Case {
        const char *what;
        std::string bytes;
        // 0xffff is used because no status above has that value.
        std::uint16_t status;  // expected answer; 0xffff: none
        bool closes;
    };
    // In the cases that stay open, the body length is still right, so the node can tell where the
    // next packet starts. Over the limit or without the request magic that is no longer so, and
    // the connection must close. The observe entry claims a key of 9 bytes with only "k" present;
    // its length of 5 is given because the literal contains NUL bytes.
    const Case cases[] = {
        {"unknown opcode", encode({.opcode = 0x7e, .key = "k"}), kUnknownCommand, false},
        {"key and extras beyond the body", bad_lengths, kEinval, false},
        {"get with extras", encode({.opcode = kGet, .key = "k", .extras = "xx"}), kEinval, false},
        {"set without extras", encode({.opcode = kSet, .key = "k", .value = "v"}), kEinval, false},
        {"get without a key", encode({.opcode = kGet}), kEinval, false},
        {"observe entry past the body",
         encode({.opcode = kObserve, .value = std::string("\x00\x01\x00\x09k", 5)}), kEinval,
         false},
        {"body over the limit", huge, kE2big, true},
        {"not a request", response_magic, 0xffff, true},
        {"garbage", std::string(64, '\xee'), 0xffff, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A new connection for each case, since some of them end theirs.
        Peer peer(port);
        ASSERT_TRUE(peer.send(c.bytes));
        if (c.status != 0xffff) {
            Response r;
            ASSERT_TRUE(read_response(peer, r));
            EXPECT_EQ(r.status, c.status);
        }
        if (c.closes) {
            EXPECT_TRUE(peer.closed_by_peer());
        } else {
            // Answered correctly only if the node skipped exactly the bad packet; one byte more or
            // less and the noop would be misread.
            EXPECT_EQ(call(peer, {.opcode = kNoop}).status, kSuccess) << "still usable";
        }
        EXPECT_EQ(call(bystander, {.opcode = kNoop}).status, kSuccess);
    }
    {
        // A packet cut short, then the client goes away.
        Peer truncated(port);
        // The whole packet has 24 + 8 + 1 + 5 = 38 bytes, so 30 end it inside the extras. The end
        // of this block closes the socket while the node is still waiting for the remaining 8.
        ASSERT_TRUE(truncated.send(
            encode({.opcode = kSet, .key = "k", .extras = store_extras(0, 0), .value = "value"})
                .substr(0, 30)));
    }
    EXPECT_EQ(call(bystander, {.opcode = kNoop}).status, kSuccess);
    EXPECT_TRUE(cluster.ok());
}

TEST(DevclusterRobustness, MalformedHttpAndControlInputKeepItServing) {
    Devcluster cluster({.nodes = 1, .vbuckets = 8, .replicas = 0});
    ASSERT_TRUE(cluster.ok()) << cluster.error();
    struct Case {
        const char *what;
        std::string bytes;
        int status;
    };
    // The requests over a limit are refused by their headers: the announced body of 999999999
    // bytes is never sent. In the credentials case the path is one that needs none, yet a header
    // that does not decode is still answered with 401.
    const Case cases[] = {
        {"no request line", "\r\n\r\n", 400},
        {"not HTTP", "HELLO\r\n\r\n", 400},
        {"bad version", "GET /pools HTTP/9.9\r\n\r\n", 505},
        {"relative target", "GET pools HTTP/1.1\r\n\r\n", 400},
        {"bad escape", "GET /pools%zz HTTP/1.1\r\n\r\n", 400},
        {"header without colon", "GET /pools HTTP/1.1\r\nnonsense\r\n\r\n", 400},
        {"header block over the limit",
         "GET /pools HTTP/1.1\r\nX-Big: " + std::string(20000, 'a') + "\r\n\r\n", 431},
        {"body over the limit", "POST /pools HTTP/1.1\r\nContent-Length: 999999999\r\n\r\n", 413},
        {"chunked request", "POST /pools HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", 501},
        {"bad credentials", "GET /pools HTTP/1.1\r\nAuthorization: Basic !!!\r\n\r\n", 401},
    };
    for (std::uint16_t port : {cluster.manager_port(), cluster.view_ports()[0]}) {
        for (const Case &c : cases) {
            if (port != cluster.manager_port() && c.status == 401) {
                continue;  // the view interface answers 404 for /pools first
            }
            SCOPED_TRACE(std::string(c.what) + " on port " + std::to_string(port));
            Peer peer(port);
            ASSERT_TRUE(peer.send(c.bytes));
            HttpHead head;
            ASSERT_TRUE(read_head(peer, head));
            EXPECT_EQ(head.status, c.status);
            // A second connection, so the check does not depend on whether the first one was kept
            // open after the error.
            Peer next(port);
            ASSERT_TRUE(next.send(http_get("/pools")));
            ASSERT_TRUE(read_head(next, head));
            EXPECT_EQ(head.status, port == cluster.manager_port() ? 200 : 404);
        }
    }

    EXPECT_EQ(cluster.control("no-such-command").rfind("{\"ok\":false", 0), 0u);
    // With a single node, 0 is the only valid number.
    EXPECT_EQ(cluster.control("failover 99").rfind("{\"ok\":false", 0), 0u);
    EXPECT_EQ(cluster.control("nmvb 0 8").rfind("{\"ok\":false", 0), 0u) << "vbucket out of range";
    EXPECT_EQ(cluster.control("clock advance -1").rfind("{\"ok\":false", 0), 0u);
    {
        Peer flood(cluster.control_port());
        // 10000 bytes without a line end: the control port must give up on the line, say so and
        // close, rather than go on collecting it.
        ASSERT_TRUE(flood.send(std::string(10000, 'x')));
        std::string line;
        ASSERT_TRUE(flood.read_until("\n", line));
        EXPECT_EQ(line.rfind("{\"ok\":false", 0), 0u);
        EXPECT_TRUE(flood.closed_by_peer());
    }
    // After the refused commands and the flood a valid command still has to work.
    control_ok(cluster, "counts");
}

// ---- lifecycle ----------------------------------------------------------------

TEST(DevclusterLifecycle, ExitsWithStatusZeroOnSigtermAndOnShutdown) {
    Devcluster by_signal({.nodes = 1, .vbuckets = 4, .replicas = 0});
    ASSERT_TRUE(by_signal.ok()) << by_signal.error();
    Stream stream = open_stream(by_signal.manager_port(), "default");  // open connections too
    // stop() returns a raw wait status, so it needs the macros: a program killed by the signal
    // fails WIFEXITED, while one that handled it and left in order passes both. The open stream
    // above must not hold up the exit.
    int status = by_signal.stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(stream.peer->closed_by_peer());

    Devcluster by_command({.nodes = 1, .vbuckets = 4, .replicas = 0});
    ASSERT_TRUE(by_command.ok()) << by_command.error();
    // The command is answered before the program goes, so the reply can be checked first and the
    // exit waited for after it.
    control_ok(by_command, "shutdown");
    const int exit_status = by_command.wait_for_exit();
    EXPECT_TRUE(WIFEXITED(exit_status) && WEXITSTATUS(exit_status) == 0) << exit_status;
}

TEST(DevclusterLifecycle, RefusesBadOptionsWithAnError) {
    // Each set of arguments must keep the program from starting. A vbucket count of 3, for one, is
    // no power of two, which the mask in vbucket_of depends on.
    for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
             {"--vbuckets", "3"},
             {"--replicas", "9"},
             {"--bogus", "1"},
             {"--backend", "x"},
             {"--host", "localhost"},
             {"--node-hosts", "127.0.0.2"},  // the internal backend has one host
             {"--backend", "memcached", "--node-hosts", "127.0.0.2,300.0.0.1"},
             // Passwords are never taken from the command line.
             {"--password", "pw"},
             {"--admin-user", "a", "--admin-password", "pw"},
             {"--memcached-bucket", "m", "--memcached-password=pw"}}) {
        Devcluster cluster({.extra_args = args});
        EXPECT_FALSE(cluster.ok()) << args[0];
        // The exit status tells an orderly refusal from a crash, which would also leave ok()
        // false.
        EXPECT_NE(cluster.error().find("exit status 2"), std::string::npos) << cluster.error();
    }
}

// ---- the memcached backend ------------------------------------------------------

TEST(DevclusterMemcachedBackend, RealMemcachedServesTheMappedPorts) {
    Devcluster cluster({.nodes = 2, .vbuckets = 8, .replicas = 0, .backend = "memcached"});
    ASSERT_TRUE(cluster.ok()) << cluster.error();
    EXPECT_EQ(cluster.backend(), "memcached");
    // This backend has data nodes only, so there are no view ports to index.
    EXPECT_TRUE(cluster.view_ports().empty());
    Stream stream = open_stream(cluster.manager_port(), "default");
    ASSERT_EQ(stream.map.servers.size(), 2u);
    const std::string key = "real";
    Peer peer(stream.map.master_port(key));
    // The key goes to the node the map names, so the read below also shows that the mapped port
    // belongs to a server that stores it.
    ASSERT_EQ(call(peer, set_request(key, "from memcached", vbucket_of(key, 8), 5, 0)).status,
              kSuccess);
    const Response got = call(peer, get_request(key, vbucket_of(key, 8)));
    EXPECT_EQ(got.value, "from memcached");
    EXPECT_EQ(got.extras, be32(5));
    const Response version = call(peer, {.opcode = kVersion});
    // The answer must not carry the development cluster's own name, which shows that another
    // program is behind the port.
    EXPECT_EQ(version.value.find("tvk-devcluster"), std::string::npos) << version.value;

    // Failover is a map change for this backend too.
    control_ok(cluster, "failover 0");
    std::string document;
    ASSERT_TRUE(read_document(*stream.peer, document));
    Map after;
    ASSERT_TRUE(parse_map(document, after));
    // Node 0 is gone, and node 1 alone is left at index 0.
    EXPECT_EQ(after.servers, std::vector<std::string>{authority(cluster.node_ports()[1])});
}

// Whether a TCP connect to host:port succeeds.
bool accepts_at(const std::string &host, std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    const bool ok = ::inet_pton(AF_INET, host.c_str(), &address.sin_addr) == 1 &&
                    ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

TEST(DevclusterMemcachedBackend, EachNodeListensOnItsHostAndTheMapNamesIt) {
    Devcluster cluster({.nodes = 2,
                        .vbuckets = 8,
                        .replicas = 0,
                        .backend = "memcached",
                        .extra_args = {"--node-hosts", "127.0.0.2,127.0.0.3"}});
    ASSERT_TRUE(cluster.ok()) << cluster.error();
    Stream stream = open_stream(cluster.manager_port(), "default");
    const auto ports = cluster.node_ports();
    ASSERT_EQ(ports.size(), 2u);
    EXPECT_EQ(stream.map.servers,
              (std::vector<std::string>{"127.0.0.2:" + std::to_string(ports[0]),
                                        "127.0.0.3:" + std::to_string(ports[1])}));
    EXPECT_TRUE(accepts_at("127.0.0.2", ports[0]));
    EXPECT_TRUE(accepts_at("127.0.0.3", ports[1]));
    // Only there: the manager's own address does not serve the node's port.
    EXPECT_FALSE(accepts_at("127.0.0.1", ports[0]));
}

TEST(DevclusterMemcachedBackend, NamedBucketNeedsSaslOnTheRealServer) {
    Devcluster cluster({.nodes = 1,
                        .vbuckets = 8,
                        .replicas = 0,
                        .bucket = "protected",
                        .password = "secret",
                        .backend = "memcached"});
    ASSERT_TRUE(cluster.ok()) << cluster.error();
    Peer peer(cluster.node_ports()[0]);
    // The mechanism list must be available before login, since it is what a client chooses from.
    EXPECT_NE(call(peer, {.opcode = kSaslListMechs}).value.find("PLAIN"), std::string::npos);
    EXPECT_EQ(
        call(peer,
             {.opcode = kSaslAuth, .key = "PLAIN", .value = plain_response("protected", "wrong")})
            .status,
        kAuthError);
    EXPECT_EQ(
        call(peer,
             {.opcode = kSaslAuth, .key = "PLAIN", .value = plain_response("protected", "secret")})
            .status,
        kSuccess);
    // Sent on the connection that just logged in, after a refused attempt. The vbucket is left at
    // 0, as this test is about the login and not about routing.
    EXPECT_EQ(
        call(peer, {.opcode = kSet, .key = "k", .extras = store_extras(0, 0), .value = "v"}).status,
        kSuccess);
}

}  // namespace
