/*
 * Turns the bytes of a control connection into commands: each complete line is split into words
 * and handed to the server's handler, whose answer goes back with a newline added. An unfinished
 * line stays buffered until more input arrives, so one call may run several commands or none.
 */
#include "control.h"

namespace devcluster {

namespace {

constexpr size_t kMaxLine = 4096;

}  // namespace

std::vector<std::string> split_words(std::string_view line) {
    std::vector<std::string> words;
    size_t pos = 0;
    while (pos < line.size()) {
        const size_t start = line.find_first_not_of(" \t\r", pos);
        if (start == std::string_view::npos) {
            break;
        }
        const size_t end = line.find_first_of(" \t\r", start);
        words.emplace_back(line.substr(start, end - start));
        pos = end == std::string_view::npos ? line.size() : end;
    }
    return words;
}

class ControlServer::ControlConnection : public Connection {
  public:
    ControlConnection(EventLoop &loop, int fd, ControlServer &server)
        : Connection(loop, fd), server_(server) {}

  protected:
    void on_input() override {
        while (!closing()) {
            const std::string_view bytes = input();
            const size_t newline = bytes.find('\n');
            if (newline == std::string_view::npos) {
                // The limit applies to input still lacking a newline: at 4097 bytes the client
                // gets an error and the connection closes once that is flushed.
                if (bytes.size() > kMaxLine) {
                    send("{\"ok\":false,\"error\":\"line too long\"}\n");
                    consume(bytes.size());
                    close_after_flush();
                }
                return;
            }
            // The words are copies, made before consume because bytes is a view of the input.
            const auto words = split_words(bytes.substr(0, newline));
            consume(newline + 1);
            if (!words.empty()) {
                send(server_.handler_(words) + "\n");
            }
        }
    }

  private:
    ControlServer &server_;
};

std::unique_ptr<Connection> ControlServer::make_connection(int fd) {
    return std::make_unique<ControlConnection>(event_loop(), fd, *this);
}

}  // namespace devcluster
