/*
 * The constructor listens on loopback and starts a thread that takes connections one after
 * another. The destructor shuts the listening socket down to end that thread, joins it, and only
 * then closes the descriptors.
 */
#include "scripted_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tvk::test {

ScriptedPeer::ScriptedPeer(Script script) : script_(script) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    // sin_port is still 0 here, so bind picks a free port and getsockname writes it back into
    // address.
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0 &&
          ::listen(fd_, 8) == 0 &&
          ::getsockname(fd_, reinterpret_cast<sockaddr *>(&address), &length) == 0;
    port_ = ntohs(address.sin_port);
    if (ok_) {
        thread_ = std::thread([this] { serve(); });
    }
}

ScriptedPeer::~ScriptedPeer() {
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) {
        thread_.join();
    }
    ::close(fd_);
    for (int conn : held_) {
        ::close(conn);
    }
}

void ScriptedPeer::serve() {
    for (;;) {
        const int conn = ::accept(fd_, nullptr, nullptr);
        if (conn < 0) {
            return;
        }
        ++accepted_;
        if (script_ == Script::silent) {
            // The destructor reads held_ only after the join, so it needs no lock.
            held_.push_back(conn);
            continue;
        }
        char hello[64];
        (void)::recv(conn, hello, sizeof(hello), 0);
        ::close(conn);
    }
}

}  // namespace tvk::test
