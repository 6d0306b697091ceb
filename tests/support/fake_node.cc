/*
 * Runs a poll loop on a background thread that accepts loopback connections, cuts the received
 * bytes into packets and writes back what the test's script returns. run() owns the client sockets
 * and their unfinished bytes, while serve() does the framing, logs the packet, calls the script
 * and sends the pieces. The script, the packet log and the connection count are shared with the
 * test thread under mutex_, and arrived_ announces new packets. All connections share the one
 * thread, so a pause in one reply delays the others too.
 */
#include "fake_node.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace tvk::test {
namespace {

// Big-endian read: bytes 01 02 give 258. The casts to unsigned char keep a byte of 0x80 or more
// from being sign-extended into the upper bits. The caller makes sure that at + 1 is inside the
// string.
std::uint16_t get16(const std::string &bytes, std::size_t at) {
    return static_cast<std::uint16_t>((static_cast<unsigned char>(bytes[at]) << 8) |
                                      static_cast<unsigned char>(bytes[at + 1]));
}

std::uint32_t get32(const std::string &bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    }
    return value;
}

void put16(std::string &bytes, std::uint16_t value) {
    bytes.push_back(static_cast<char>(value >> 8));
    bytes.push_back(static_cast<char>(value & 0xff));
}

void send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it
        // SIGPIPE would end the test process. A short write is continued by the loop.
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) {
            return;  // the client went away; the test sees it on its side
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

FakeNode::FakeNode() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (listen_fd_ < 0 || ::pipe(wake_) != 0) {
        throw std::runtime_error("fake node: no socket");
    }
    const int on = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    // The port in address is still 0, so bind picks a free one, and getsockname writes that choice
    // back into address for port_ below.
    if (::bind(listen_fd_, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0 ||
        ::listen(listen_fd_, 16) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        throw std::runtime_error("fake node: cannot listen");
    }
    port_ = ntohs(address.sin_port);
    // Started last, because run() uses the listener and the pipe at once.
    thread_ = std::thread([this] { run(); });
}

// The poll in run() has no timeout, so a byte in the pipe is what wakes it. The join comes before
// the closes, so the thread never polls a descriptor that is already closed. A script or pause in
// progress is finished first.
FakeNode::~FakeNode() {
    const char stop = 's';
    (void)!::write(wake_[1], &stop, 1);
    thread_.join();
    ::close(listen_fd_);
    ::close(wake_[0]);
    ::close(wake_[1]);
}

std::string FakeNode::authority() const { return "127.0.0.1:" + std::to_string(port_); }

// Takes effect with the next packet logged; a packet already being answered keeps the copy of the
// script that serve() took.
void FakeNode::set_script(NodeScript script) {
    std::lock_guard<std::mutex> lock(mutex_);
    script_ = std::move(script);
}

std::vector<NodePacket> FakeNode::received() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
}

bool FakeNode::wait_for_packets(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    // The condition is tested under the lock before sleeping and again at the timeout, so packets
    // that came before the call count too.
    return arrived_.wait_for(lock, timeout, [&] { return received_.size() >= count; });
}

int FakeNode::connections_accepted() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return connections_;
}

std::string FakeNode::be32(std::uint32_t value) {
    std::string bytes;
    put16(bytes, static_cast<std::uint16_t>(value >> 16));
    put16(bytes, static_cast<std::uint16_t>(value & 0xffff));
    return bytes;
}

// Lays out a 24-byte header followed by extras, key and value. The length field covers all three:
// 4 bytes of extras, no key and a 5-byte value give 9, and 33 bytes in total. The extras length
// has a single byte, so extras must stay below 256 bytes.
std::string FakeNode::response(std::uint8_t opcode, std::uint32_t opaque, std::uint16_t status,
                               std::string_view extras, std::string_view key,
                               std::string_view value, std::uint64_t cas, std::uint8_t datatype,
                               std::uint8_t magic) {
    std::string bytes;
    bytes.push_back(static_cast<char>(magic));
    bytes.push_back(static_cast<char>(opcode));
    put16(bytes, static_cast<std::uint16_t>(key.size()));
    bytes.push_back(static_cast<char>(extras.size()));
    bytes.push_back(static_cast<char>(datatype));
    put16(bytes, status);
    bytes += be32(static_cast<std::uint32_t>(extras.size() + key.size() + value.size()));
    // Opaque and CAS travel as the bytes of their values in memory.
    bytes.append(reinterpret_cast<const char *>(&opaque), sizeof(opaque));
    // These 8 bytes complete the header: 12 bytes of fields, 4 of opaque, 8 of CAS.
    bytes.append(reinterpret_cast<const char *>(&cas), sizeof(cas));
    bytes.append(extras);
    bytes.append(key);
    bytes.append(value);
    return bytes;
}

std::string FakeNode::answer(const NodePacket &request, std::uint16_t status,
                             std::string_view extras, std::string_view key,
                             std::string_view value, std::uint64_t cas) {
    return response(request.opcode, request.opaque, status, extras, key, value, cas);
}

void FakeNode::run() {
    struct Connection {
        int fd;
        int number;
        std::string buffer;
    };
    std::vector<Connection> connections;
    for (;;) {
        // Rebuilt every round in a fixed order: slot 0 is the wake pipe, slot 1 the listener, and
        // slot i + 2 belongs to connections[i].
        std::vector<pollfd> fds;
        fds.push_back({wake_[0], POLLIN, 0});
        fds.push_back({listen_fd_, POLLIN, 0});
        for (const Connection &c : connections) {
            fds.push_back({c.fd, POLLIN, 0});
        }
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            continue;
        }
        if (fds[0].revents != 0) {
            break;
        }
        if (fds[1].revents & POLLIN) {
            const int fd = ::accept(listen_fd_, nullptr, nullptr);
            if (fd >= 0) {
                std::lock_guard<std::mutex> lock(mutex_);
                // Appended behind the connections already polled, so the slots of this round still
                // match; the new one is first polled in the next round.
                connections.push_back({fd, ++connections_, {}});
            }
        }
        for (std::size_t i = 2; i < fds.size(); ++i) {
            if (fds[i].revents == 0) {
                continue;
            }
            Connection &c = connections[i - 2];
            char chunk[65536];
            const ssize_t n = ::recv(c.fd, chunk, sizeof(chunk), 0);
            // 0 means the client closed its side, a negative value an error; both end the
            // connection.
            bool close_now = n <= 0;
            if (n > 0) {
                c.buffer.append(chunk, static_cast<std::size_t>(n));
                close_now = serve(c.fd, c.buffer, c.number);
            }
            if (close_now) {
                ::close(c.fd);
                // Only marked here and removed after the loop, since erasing now would shift the
                // later connections away from their slots.
                c.fd = -1;
            }
        }
        std::erase_if(connections, [](const Connection &c) { return c.fd < 0; });
    }
    for (const Connection &c : connections) {
        ::close(c.fd);
    }
}

// Handles every whole packet in `buffer`; true when a reply closes the
// connection.
bool FakeNode::serve(int fd, std::string &buffer, int connection) {
    // One read may hold several packets or only part of one. With a body length of 9 the packet
    // needs 33 bytes; if 30 are there, they stay in the buffer until the next read adds the rest.
    while (buffer.size() >= 24) {
        const std::size_t size = 24 + get32(buffer, 8);
        if (buffer.size() < size) {
            return false;
        }
        NodePacket packet;
        packet.raw = buffer.substr(0, size);
        buffer.erase(0, size);
        packet.magic = static_cast<std::uint8_t>(packet.raw[0]);
        packet.opcode = static_cast<std::uint8_t>(packet.raw[1]);
        const std::uint16_t keylen = get16(packet.raw, 2);
        const std::uint8_t extlen = static_cast<std::uint8_t>(packet.raw[4]);
        packet.datatype = static_cast<std::uint8_t>(packet.raw[5]);
        packet.vbucket = get16(packet.raw, 6);
        // Copied without swapping bytes, the way response() writes it, so an answer echoes exactly
        // the bytes the client sent.
        std::memcpy(&packet.opaque, packet.raw.data() + 12, sizeof(packet.opaque));
        std::memcpy(&packet.cas, packet.raw.data() + 16, sizeof(packet.cas));
        packet.extras = packet.raw.substr(24, extlen);
        // substr throws when its start lies past the end, so the start is capped at the packet
        // size. A packet of 24 bytes that claims 4 bytes of extras starts its key at 24, not 28,
        // and gets an empty one.
        packet.key = packet.raw.substr(std::min(size, std::size_t{24} + extlen), keylen);
        packet.value = packet.raw.substr(std::min(size, std::size_t{24} + extlen + keylen));
        packet.connection = connection;

        NodeScript script;
        std::size_t index;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Taken before the push, so the first packet has index 0. The script is copied here
            // and called without the lock, so it may itself call received() or set_script().
            index = received_.size();
            received_.push_back(packet);
            script = script_;
        }
        // Sent before the reply is made, so a return from wait_for_packets() does not mean that
        // the answer has been written.
        arrived_.notify_all();
        if (!script) {
            continue;
        }
        const NodeReply reply = script(packet, index);
        for (std::size_t i = 0; i < reply.pieces.size(); ++i) {
            if (i > 0 && reply.pause.count() > 0) {
                std::this_thread::sleep_for(reply.pause);
            }
            send_all(fd, reply.pieces[i]);
        }
        if (reply.close_after) {
            // Packets still in the buffer are dropped unanswered and unlogged, as run() closes the
            // connection.
            return true;
        }
    }
    return false;
}

}  // namespace tvk::test
