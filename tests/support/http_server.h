// A tiny plain HTTP/1.1 server on 127.0.0.1 for tests of the HTTP request
// engine. It accepts any number of connections, reads one request from each
// (the header and a Content-Length body), records it, and then plays the
// current script on that connection: a whole response, a response cut into
// pieces (optionally released one by one by the test), or silence.
//
// Everything runs on threads of its own, so the test thread can run the
// library's event loop meanwhile. The destructor stops the threads and closes
// every socket.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace tvk::test {

// What the server does on a connection once it has read the request.
struct HttpScript {
    // Written in order. An empty list means the server never answers.
    std::vector<std::string> pieces;
    // When set, every piece after the first waits for one HttpServer::release()
    // call, so a test can be sure that the client saw a piece before the next
    // one goes out.
    bool paced = false;
    // Close the connection after the last piece; otherwise keep it open until
    // the client closes it or the server stops.
    bool close_after = true;
};

class HttpServer {
  public:
    // Listens on 127.0.0.1 on a port chosen by the system. The default script
    // answers 404 with an empty body.
    HttpServer();
    ~HttpServer();
    HttpServer(const HttpServer &) = delete;
    HttpServer &operator=(const HttpServer &) = delete;

    std::uint16_t port() const { return port_; }
    // "127.0.0.1:<port>"
    std::string authority() const;

    // The script for connections whose request is read from now on.
    void set_script(HttpScript script);
    // Lets one more piece of a paced script go out.
    void release();

    // The requests read so far, each exactly as received (header and body).
    std::vector<std::string> requests() const;
    // Waits until `count` requests have been read or `limit` has passed; the
    // number read. For tests that must not race the server's threads.
    std::size_t wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const;
    // Waits until `count` pieces have been written, over every connection,
    // or `limit` has passed; the number written. A paced test that must know
    // a piece is in the client's socket before it goes on uses it.
    std::size_t wait_for_pieces(std::size_t count, std::chrono::milliseconds limit) const;
    // Number of connections accepted so far.
    std::size_t connections() const;

  private:
    void accept_loop();
    void serve(int fd);
    bool read_request(int fd, std::string &request);
    bool write_all(int fd, std::string_view bytes);
    bool wait_for_release(std::size_t needed);

    int listener_ = -1;
    std::uint16_t port_ = 0;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool stopping_ = false;
    HttpScript script_;
    std::size_t releases_ = 0;
    std::size_t accepted_ = 0;
    std::size_t pieces_written_ = 0;
    std::vector<std::string> requests_;
    std::vector<int> open_fds_;
    std::vector<std::thread> workers_;
    std::thread acceptor_;
};

// A loopback port on which nothing listens while the object lives: a socket is
// bound to it but never listens, so connects to it are refused and no other
// program can take the port meanwhile.
class RefusedPort {
  public:
    RefusedPort();
    ~RefusedPort();
    RefusedPort(const RefusedPort &) = delete;
    RefusedPort &operator=(const RefusedPort &) = delete;
    std::uint16_t port() const { return port_; }
    std::string authority() const;

  private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// A response with a Content-Length body; `headers` are extra "Name: value"
// lines without their line ends.
std::string http_response(int status, std::string_view reason, std::string_view body,
                          const std::vector<std::string> &headers = {});
// The head of a chunked response (status line, Transfer-Encoding, the extra
// headers and the empty line).
std::string http_chunked_head(int status, std::string_view reason,
                              const std::vector<std::string> &headers = {});
// One chunk in chunked transfer coding; an empty `data` gives the last chunk.
std::string http_chunk(std::string_view data);

}  // namespace tvk::test
