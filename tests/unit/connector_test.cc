// The connector's step against a scripted I/O table: which address each
// connect goes to, which sockets are closed, when the write watch is armed,
// and what a failure reports.
#include "conn/connector.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_io.h"

namespace {

using tvk::connect_status_t;

constexpr connect_status_t kConnected = connect_status_t::connected;
constexpr connect_status_t kInProgress = connect_status_t::in_progress;
constexpr connect_status_t kFailed = connect_status_t::failed;

// The error code and description are compared only for rows whose step fails; a row that connects
// fills them with TVK_SUCCESS and nullptr.
struct Case {
    const char *name;
    int addresses;                        // entries of the lookup result, 0 to 2
    // A 0 lets the call succeed and the fake hand out its next socket number; anything else is the
    // error the call fails with. The script must be used up exactly: a call too many fails in the
    // callback, a call too few in the count check after the steps.
    std::vector<int> sockets;             // answers of socket(), in order
    std::vector<int> connects;            // answers of connect(), in order
    std::vector<connect_status_t> steps;  // one per step, the last one final
    std::vector<int> connected_to;        // the address of each connect()
    // Holds only what the steps close themselves, since it is compared before connector_close
    // runs. With every address refused it is {100}: the second socket, 101, is still open when the
    // step fails.
    std::vector<tvk_socket_t> closed;     // sockets the steps closed
    // Counts arming, not steps that end in progress: EINPROGRESS followed by EALREADY gives two
    // such steps but one watch.
    int watches;                          // write watches armed
    // Also 0 when the lookup gave no address, as no call was made that could set an error.
    int error;                            // the final step's code
    tvk_error_t code;                     // for a failure: its description
    const char *text;
};

// One step may make several calls. A refused or timed out connect closes its socket and goes on to
// the next address within the same step, and an interrupted one is repeated on the same address
// and socket. An unknown error such as 12345 ends the walk at once, though a second address is
// left. When no socket can be made at all, the last error is the one reported: EINVAL then
// EAFNOSUPPORT gives EAFNOSUPPORT.
const Case kCases[] = {
    {"connected at once", 2, {0}, {0}, {kConnected}, {0}, {}, 0, 0, TVK_SUCCESS, nullptr},
    {"in progress then connected",
     2,
     {0},
     {TVK_IO_EINPROGRESS, TVK_IO_EALREADY, TVK_IO_EISCONN},
     {kInProgress, kInProgress, kConnected},
     {0, 0, 0},
     {},
     1,
     0,
     TVK_SUCCESS,
     nullptr},
    {"would block then connected",
     2,
     {0},
     {TVK_IO_EWOULDBLOCK, 0},
     {kInProgress, kConnected},
     {0, 0},
     {},
     1,
     0,
     TVK_SUCCESS,
     nullptr},
    {"refused then next address",
     2,
     {0, 0},
     {TVK_IO_ECONNREFUSED, 0},
     {kConnected},
     {0, 1},
     {100},
     0,
     0,
     TVK_SUCCESS,
     nullptr},
    {"in progress, timed out, then next address",
     2,
     {0, 0},
     {TVK_IO_EINPROGRESS, TVK_IO_ETIMEDOUT, 0},
     {kInProgress, kConnected},
     {0, 0, 1},
     {100},
     1,
     0,
     TVK_SUCCESS,
     nullptr},
    {"every address refused",
     2,
     {0, 0},
     {TVK_IO_ECONNREFUSED, TVK_IO_ECONNREFUSED},
     {kFailed},
     {0, 1},
     {100},
     0,
     TVK_IO_ECONNREFUSED,
     TVK_CONNECTION_FAILURE,
     "Connection failed: Connection refused"},
    {"interrupted",
     2,
     {0},
     {TVK_IO_EINTR, 0},
     {kConnected},
     {0, 0},
     {},
     0,
     0,
     TVK_SUCCESS,
     nullptr},
    {"unknown error",
     2,
     {0},
     {12345},
     {kFailed},
     {0},
     {},
     0,
     12345,
     TVK_CONNECTION_FAILURE,
     "Connection failed: Unknown error 12345"},
    {"no socket for any address",
     2,
     {TVK_IO_EINVAL, TVK_IO_EAFNOSUPPORT},
     {},
     {kFailed},
     {},
     {},
     0,
     TVK_IO_EAFNOSUPPORT,
     TVK_CONNECTION_FAILURE,
     "Failed to connect to \"node:11210\": Address family not supported by protocol"},
    {"socket for the second address only",
     2,
     {TVK_IO_EAFNOSUPPORT, 0},
     {0},
     {kConnected},
     {1},
     {},
     0,
     0,
     TVK_SUCCESS,
     nullptr},
    {"no address",
     0,
     {},
     {},
     {kFailed},
     {},
     {},
     0,
     0,
     TVK_UNKNOWN_HOST,
     "Failed to connect to \"node:11210\": Lookup failed"},
};

// Has no body because the test calls the step itself; only the function's address matters, for the
// check on the watch.
void on_writable(tvk_socket_t, short, void *) {}

TEST(Connector, StepWalksTheAddressList) {
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        // A new fake for each row restarts the socket numbers, which is why several rows can name
        // 100 as their first socket.
        tvk::test::FakeIo fake;
        tvk_io_opt_t *io = fake.table();

        // Two IPv4 addresses, told apart by their last byte.
        sockaddr_in names[2]{};
        addrinfo entries[2]{};
        for (int i = 0; i < 2; ++i) {
            names[i].sin_family = AF_INET;
            names[i].sin_port = htons(11210);
            names[i].sin_addr.s_addr = htonl(0x7f000001u + static_cast<unsigned>(i));
            entries[i].ai_family = AF_INET;
            entries[i].ai_socktype = SOCK_STREAM;
            entries[i].ai_addr = reinterpret_cast<sockaddr *>(&names[i]);
            entries[i].ai_addrlen = sizeof(names[i]);
            // Links only as many entries as the row asks for: with 2, entry 0 points to entry 1
            // and entry 1 ends the list.
            entries[i].ai_next = i + 1 < c.addresses ? &entries[i + 1] : nullptr;
        }

        std::size_t socket_calls = 0;
        fake.on_socket = [&]() -> int {
            if (socket_calls >= c.sockets.size()) {
                ADD_FAILURE() << "socket() beyond the script";
                return TVK_IO_EINVAL;
            }
            return c.sockets[socket_calls++];
        };
        std::vector<int> connected_to;
        fake.on_connect = [&](tvk_socket_t, const sockaddr *name) -> int {
            const auto *address = reinterpret_cast<const sockaddr_in *>(name);
            // Recorded before the bounds check, so the size is the number of this call, its answer
            // sits at size minus one, and a call beyond the script still shows up in the address
            // comparison.
            connected_to.push_back(static_cast<int>(ntohl(address->sin_addr.s_addr) - 0x7f000001u));
            if (connected_to.size() > c.connects.size()) {
                ADD_FAILURE() << "connect() beyond the script";
                return TVK_IO_EINVAL;
            }
            return c.connects[connected_to.size() - 1];
        };

        tvk::connector_t connector{};
        connector.sock = TVK_INVALID_SOCKET;
        // An empty lookup is a null root, not an entry without an address.
        connector.addrinfo_root = c.addresses > 0 ? &entries[0] : nullptr;
        connector.addrinfo_current = connector.addrinfo_root;
        connector.event = io->create_event(io);
        int cookie = 0;

        tvk::connect_result_t result{};
        std::vector<connect_status_t> steps;
        // The bound stops a connector that stays in progress for longer than the script; the
        // comparison of the steps then reports the difference.
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            // The same connector is passed each time, as it carries the socket and the current
            // address from one step to the next.
            result = tvk::connector_step(&connector, io, on_writable, &cookie);
            steps.push_back(result.status);
            if (result.status != kInProgress) {
                break;
            }
            // In progress, the watch must call the step again on writability.
            EXPECT_EQ(fake.watch.sock, connector.sock);
            EXPECT_EQ(fake.watch.flags, TVK_WRITE_EVENT);
            EXPECT_EQ(fake.watch.handler, &on_writable);
            EXPECT_EQ(fake.watch.data, &cookie);
        }
        EXPECT_EQ(steps, c.steps);
        EXPECT_EQ(connected_to, c.connected_to);
        EXPECT_EQ(fake.closed, c.closed);
        EXPECT_EQ(fake.watch_updates, c.watches);
        EXPECT_EQ(socket_calls, c.sockets.size());
        EXPECT_EQ(result.error, c.error);
        if (result.status == kConnected) {
            // The socket is the newest one, for the address it connected to.
            EXPECT_EQ(connector.sock, fake.next_socket - 1);
            // The current entry must stay on the address that connected: after a refusal on
            // address 0 it is entry 1.
            EXPECT_EQ(connector.addrinfo_current, &entries[c.connected_to.back()]);
        }
        if (result.status == kFailed) {
            char text[200];
            // Reads the result of the last step, so it has to run before the connector is closed
            // and reused for nothing else.
            EXPECT_EQ(tvk::connector_describe_failure(&connector, result, "node", "11210", text,
                                                      sizeof(text)),
                      c.code);
            EXPECT_STREQ(text, c.text);
        }
        // The caller closes what a failed step left open.
        tvk::connector_close(&connector, io);
        // The event was created by the test, so the test destroys it, after the close that may
        // still use the connector.
        io->destroy_event(io, connector.event);
    }
}

}  // namespace
