/*
 * Works through buffered requests in a loop, so several that arrived together are handled in order
 * by one on_input() call.
 */
#include "http_connection.h"

namespace devcluster {

void HttpConnection::on_input() {
    while (!closing() && !paused()) {
        if (taken_over_) {
            consume(input().size());
            return;
        }
        HttpRequest request;
        size_t consumed = 0;
        int error_status = 0;
        switch (parse_http_request(input(), request, consumed, error_status)) {
            case HttpParse::kNeedMore:
                // The partial request stays buffered and is parsed again from its start once more
                // bytes arrive.
                return;
            case HttpParse::kError:
                // Framing is lost, so the rest cannot be split into requests.
                consume(input().size());
                send(http_response(error_status, "text/plain",
                                   std::string(http_reason(error_status)) + "\n",
                                   "Connection: close\r\n"));
                close_after_flush();
                return;
            case HttpParse::kRequest:
                consume(consumed);
                handle(request);
                break;
        }
    }
}

}  // namespace devcluster
