// A scripted data node for tests of the data path: a listener on 127.0.0.1
// (port chosen by the system) that records every binary-protocol packet it
// receives and answers each one with exactly the bytes a test's script gives,
// cut into whatever pieces the script wants, or with silence.
//
// The node runs on a thread of its own, so the test thread can run the
// library's event loop meanwhile. It builds its packets byte by byte and
// shares no code with the library, so a framing bug on one side cannot hide
// behind the same bug on the other. The destructor stops the thread and
// closes every socket.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tvk::test {

// One packet as the node received it; numbers in host order, the opaque and
// the CAS as their bytes lay in memory on the wire.
struct NodePacket {
    std::uint8_t magic = 0;
    std::uint8_t opcode = 0;
    std::uint8_t datatype = 0;
    std::uint16_t vbucket = 0;
    std::uint32_t opaque = 0;
    std::uint64_t cas = 0;
    std::string extras;
    std::string key;
    std::string value;
    std::string raw;  // the whole packet
    int connection = 0;  // 1 for the first connection accepted, 2 for the next...
};

// What the node does after receiving a packet.
struct NodeReply {
    // Written in order; nothing at all means silence.
    std::vector<std::string> pieces;
    // Pause before every piece after the first, so that the client's reads
    // see the pieces apart.
    std::chrono::milliseconds pause{0};
    // Close the connection once the pieces are written.
    bool close_after = false;
};

// Decides the reply to `packet`; `index` counts the packets received on all
// connections, from 0. Runs on the node's thread.
using NodeScript = std::function<NodeReply(const NodePacket &packet, std::size_t index)>;

class FakeNode {
public:
    FakeNode();
    FakeNode(const FakeNode &) = delete;
    FakeNode &operator=(const FakeNode &) = delete;
    ~FakeNode();

    std::uint16_t port() const { return port_; }
    // "127.0.0.1:<port>", the text a cluster map names the node by.
    std::string authority() const;

    // Replaces the script; the default answers nothing.
    void set_script(NodeScript script);

    // Every packet received so far, in arrival order.
    std::vector<NodePacket> received() const;
    // Waits until `count` packets have arrived: false on timeout.
    bool wait_for_packets(std::size_t count,
                          std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
    int connections_accepted() const;

    // A response packet with the given fields (magic 0x81 unless `magic`
    // says otherwise).
    static std::string response(std::uint8_t opcode, std::uint32_t opaque, std::uint16_t status,
                                std::string_view extras = {}, std::string_view key = {},
                                std::string_view value = {}, std::uint64_t cas = 0,
                                std::uint8_t datatype = 0, std::uint8_t magic = 0x81);
    // The answer to `request` with its opcode and opaque.
    static std::string answer(const NodePacket &request, std::uint16_t status,
                              std::string_view extras = {}, std::string_view key = {},
                              std::string_view value = {}, std::uint64_t cas = 0);
    // Four big-endian bytes, as the extras of a get answer carry its flags.
    static std::string be32(std::uint32_t value);

private:
    void run();
    bool serve(int fd, std::string &buffer, int connection);

    int listen_fd_ = -1;
    int wake_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    std::thread thread_;
    mutable std::mutex mutex_;
    mutable std::condition_variable arrived_;
    NodeScript script_;
    std::vector<NodePacket> received_;
    int connections_ = 0;
};

}  // namespace tvk::test
