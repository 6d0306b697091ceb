/*
 * Serves scripted HTTP answers on a loopback port, with one thread accepting and one worker per
 * connection. A worker reads a single request, logs it, takes a copy of the current script and
 * writes its pieces, waiting between them for release() when the script is paced. The script, the
 * counters, the open sockets and the stop flag are shared under mutex_, and changed_ is signalled
 * for new requests, written pieces, releases and stopping. The end of the file has a port that
 * refuses connections and helpers that build response text.
 */
#include "http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace tvk::test {

namespace {

// Every blocking step polls in slices of this length, so the threads notice
// a stopping server quickly.
constexpr int kPollSliceMs = 20;

// A socket bound to 127.0.0.1 on a port chosen by the system; the port is
// stored through `port`.
int bind_loopback(std::uint16_t &port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        throw std::runtime_error("socket() failed");
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd);
        throw std::runtime_error("bind() failed");
    }
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
    // The bind asked for port 0; getsockname has replaced it with the port the system chose.
    port = ntohs(address.sin_port);
    return fd;
}

// The value of the Content-Length header in `head`, 0 when there is none.
std::size_t content_length(const std::string &head) {
    // Header names are case-insensitive, so the search runs on a lowered copy. It has the same
    // length, so a position found in it is also valid in head.
    std::string lower(head);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // The leading line break ties the match to the start of a line, so a header such as
    // X-Content-Length is not taken for it.
    const std::string name = "\r\ncontent-length:";
    std::size_t at = lower.find(name);
    if (at == std::string::npos) {
        return 0;
    }
    return static_cast<std::size_t>(std::strtoul(head.c_str() + at + name.size(), nullptr, 10));
}

}  // namespace

HttpServer::HttpServer() {
    listener_ = bind_loopback(port_);
    if (::listen(listener_, 64) != 0) {
        ::close(listener_);
        throw std::runtime_error("listen() failed");
    }
    // Until set_script() is called, requests get a 404. It is set before the acceptor starts, so
    // no lock is needed.
    script_.pieces.push_back(http_response(404, "Not Found", ""));
    acceptor_ = std::thread([this] { accept_loop(); });
}

// The flag stops the polling loops, the shutdown frees workers stuck in a send or receive, and the
// notify wakes those waiting for a release. The acceptor is joined first, so that workers_ no
// longer changes while it is walked.
HttpServer::~HttpServer() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        for (int fd : open_fds_) {
            ::shutdown(fd, SHUT_RDWR);
        }
    }
    changed_.notify_all();
    acceptor_.join();
    // The acceptor has stopped, so no worker is added any more.
    for (auto &worker : workers_) {
        // Joined without holding mutex_, because a worker needs that lock for its last step.
        worker.join();
    }
    ::close(listener_);
}

std::string HttpServer::authority() const {
    return "127.0.0.1:" + std::to_string(port_);
}

void HttpServer::set_script(HttpScript script) {
    std::lock_guard<std::mutex> lock(mutex_);
    script_ = std::move(script);
    // Releases are counted per script, so those given for the previous one do not let pieces of
    // the new one through.
    releases_ = 0;
}

void HttpServer::release() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++releases_;
    }
    changed_.notify_all();
}

std::vector<std::string> HttpServer::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

std::size_t HttpServer::wait_for_requests(std::size_t count,
                                          std::chrono::milliseconds limit) const {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return requests_.size() >= count; });
    // Returns the number reached, so a timeout shows as a result below count.
    return requests_.size();
}

std::size_t HttpServer::wait_for_pieces(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return pieces_written_ >= count; });
    // The total runs over all connections and is not reset by set_script(), so a later script's
    // pieces add to the earlier ones.
    return pieces_written_;
}

std::size_t HttpServer::connections() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return accepted_;
}

void HttpServer::accept_loop() {
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_) {
                return;
            }
        }
        pollfd watch{listener_, POLLIN, 0};
        if (::poll(&watch, 1, kPollSliceMs) <= 0) {
            continue;
        }
        int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        // The server may have begun stopping since the check at the top of the loop. This socket
        // was not in open_fds_ for the destructor to shut down, so it is closed here and gets no
        // worker.
        if (stopping_) {
            ::close(fd);
            return;
        }
        ++accepted_;
        // Listed before the worker exists, since the worker expects to find its socket there when
        // it ends.
        open_fds_.push_back(fd);
        workers_.emplace_back([this, fd] { serve(fd); });
    }
}

void HttpServer::serve(int fd) {
    std::string request;
    if (read_request(fd, request)) {
        HttpScript script;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            requests_.push_back(request);
            script = script_;
        }
        changed_.notify_all();
        bool ok = true;
        for (std::size_t i = 0; ok && i < script.pieces.size(); ++i) {
            if (script.paced && i > 0) {
                // Piece i needs i releases in total: the first goes out at once, the second after
                // one release(), the third after two. The count is shared, so one release() counts
                // for every connection being served.
                ok = wait_for_release(i);
            }
            ok = ok && write_all(fd, script.pieces[i]);
            if (ok) {
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    ++pieces_written_;
                }
                changed_.notify_all();
            }
        }
        // A script with no pieces means silence, so the connection is held open even when
        // close_after is set.
        if (ok && (script.pieces.empty() || !script.close_after)) {
            // Hold the connection until the client closes it or we stop.
            char sink[512];
            for (;;) {
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    if (stopping_) {
                        break;
                    }
                }
                pollfd watch{fd, POLLIN, 0};
                // Whatever else the client sends is read and thrown away; a second request on the
                // same connection is neither logged nor answered.
                if (::poll(&watch, 1, kPollSliceMs) > 0 && ::recv(fd, sink, sizeof sink, 0) <= 0) {
                    break;
                }
            }
        }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // Removal and close happen under one lock. Otherwise the destructor could shut down a
    // descriptor number that the system had already given to something else.
    open_fds_.erase(std::find(open_fds_.begin(), open_fds_.end(), fd));
    ::close(fd);
}

bool HttpServer::read_request(int fd, std::string &request) {
    // npos means that the end of the headers has not been seen yet, so the full size is unknown.
    std::size_t wanted = std::string::npos;
    char buffer[4096];
    for (;;) {
        if (wanted != std::string::npos && request.size() >= wanted) {
            return true;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_) {
                return false;
            }
        }
        pollfd watch{fd, POLLIN, 0};
        if (::poll(&watch, 1, kPollSliceMs) <= 0) {
            continue;
        }
        ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) {
            return false;
        }
        request.append(buffer, static_cast<std::size_t>(got));
        if (wanted == std::string::npos) {
            std::size_t end = request.find("\r\n\r\n");
            if (end != std::string::npos) {
                // The blank line takes 4 bytes: headers ending at offset 40 with a Content-Length
                // of 5 make 49 bytes. A request without that header is complete at the blank line.
                wanted = end + 4 + content_length(request.substr(0, end + 2));
            }
        }
    }
}

bool HttpServer::write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent <= 0) {
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

// Returns false when the server stops, which makes serve() give up the remaining pieces instead of
// blocking the destructor's join.
bool HttpServer::wait_for_release(std::size_t needed) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return stopping_ || releases_ >= needed; });
    return !stopping_;
}

// Bound but never listening, so connection attempts are refused; holding the socket open keeps the
// system from handing the port to someone else.
RefusedPort::RefusedPort() {
    fd_ = bind_loopback(port_);
}

RefusedPort::~RefusedPort() {
    ::close(fd_);
}

std::string RefusedPort::authority() const {
    return "127.0.0.1:" + std::to_string(port_);
}

// Callers pass header lines without line endings and leave out Content-Length, which is derived
// from the body: "abc" gives 3.
std::string http_response(int status, std::string_view reason, std::string_view body,
                          const std::vector<std::string> &headers) {
    std::string text = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
    for (const auto &header : headers) {
        text += header + "\r\n";
    }
    text += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    text += body;
    return text;
}

// Gives only the head; the body follows as http_chunk() pieces, which a script can send one at a
// time.
std::string http_chunked_head(int status, std::string_view reason,
                              const std::vector<std::string> &headers) {
    std::string text = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
    for (const auto &header : headers) {
        text += header + "\r\n";
    }
    text += "Transfer-Encoding: chunked\r\n\r\n";
    return text;
}

// The size is written in hex, so 26 bytes start with "1a". Empty data gives "0" and two line
// breaks, which is the chunk that ends the body.
std::string http_chunk(std::string_view data) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    return std::string(size) + std::string(data) + "\r\n";
}

}  // namespace tvk::test
