// A server-side HTTP/1.1 connection: frames requests one after another on a
// kept-alive connection and hands each to handle(). A malformed request gets
// its error status and the connection is closed; the other connections of the
// server are not touched.
#pragma once

#include "event_loop.h"
#include "http.h"

namespace devcluster {

class HttpConnection : public Connection {
  public:
    using Connection::Connection;

  protected:
    virtual void handle(const HttpRequest &request) = 0;
    // Once a response takes over the connection (a stream), further request
    // bytes are read and dropped.
    void take_over() { taken_over_ = true; }

  private:
    void on_input() override;

    bool taken_over_ = false;
};

}  // namespace devcluster
