// A listening socket on a free loopback port whose thread takes every
// connection and then either reads the start of what the client sends and
// closes (a TLS handshake breaks off in its middle) or keeps the connection
// open and never sends a byte (the handshake stalls). It counts the
// connections it took.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace tvk::test {

class ScriptedPeer {
  public:
    enum class Script { close_after_hello, silent };

    explicit ScriptedPeer(Script script);
    ~ScriptedPeer();
    ScriptedPeer(const ScriptedPeer &) = delete;
    ScriptedPeer &operator=(const ScriptedPeer &) = delete;

    bool ok() const { return ok_; }
    std::uint16_t port() const { return port_; }
    std::string authority() const { return "127.0.0.1:" + std::to_string(port_); }
    int accepted() const { return accepted_; }

  private:
    void serve();

    Script script_;
    int fd_ = -1;
    bool ok_ = false;
    std::uint16_t port_ = 0;
    std::atomic<int> accepted_{0};
    std::vector<int> held_;  // the thread's until it is joined
    std::thread thread_;
};

}  // namespace tvk::test
