// The control port: one command per line, one JSON line in answer, always
// with "ok" true or false (and "error" saying why). The commands are listed
// in README.md beside this file; the App carries them out.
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

private:
    class ControlConnection;
    Handler handler_;
};

// Splits a command line at blanks.
std::vector<std::string> split_words(std::string_view line);

}  // namespace devcluster
