// Plays the fuzzer's bytes as the responses of three HTTP peers: a raw GET
// whose body is collected, a raw POST whose body is streamed piece by piece,
// and a view request to a data node. Some are cancelled, from outside or from
// inside their own data callback. Whatever the peers send: a request that is
// not cancelled completes exactly once, a cancelled one at most once, no data
// arrives after completion, every header array and body handed out is
// readable, nothing calls back after destroy, and every socket, event and
// timer is given back.
//
// Input: one knob byte for the I/O behaviour, one for the requests, then the
// stream of each peer (16-bit length first, the last one takes the rest).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include <tarvik/tarvik.h>

#include "config/install_config.h"
#include "fuzz_io.h"

namespace {

using tvk::fuzz::Ledger;

constexpr std::uint16_t kNodePorts[] = {5001, 5002};

struct Run {
    Ledger ledger;
    std::set<const void *> completed;
    // The cookie whose request cancels itself from its first data callback.
    const void *cancel_in_data = nullptr;
};

char cookies[3];

Run &run_of(tvk_t instance) {
    return *static_cast<Run *>(const_cast<void *>(tvk_get_cookie(instance)));
}

void touch_response(const tvk_http_resp_t *resp) {
    const auto &v0 = resp->v.v0;
    tvk::fuzz::touch(v0.path, v0.npath);
    tvk::fuzz::touch(v0.bytes, v0.nbytes);
    if (v0.headers != nullptr) {
        std::size_t n = 0;
        for (; v0.headers[n] != nullptr; ++n) {
            tvk::fuzz::touch(v0.headers[n], std::strlen(v0.headers[n]));
        }
        if (n % 2 != 0) {
            std::abort();  // names and values come in pairs
        }
    }
}

void on_complete(tvk_http_request_t, tvk_t instance, const void *cookie, tvk_error_t,
                 const tvk_http_resp_t *resp) {
    touch_response(resp);
    Run &run = run_of(instance);
    run.completed.insert(cookie);
    run.ledger.record(cookie, false);
}

void on_data(tvk_http_request_t request, tvk_t instance, const void *cookie, tvk_error_t,
             const tvk_http_resp_t *resp) {
    touch_response(resp);
    Run &run = run_of(instance);
    if (run.completed.count(cookie) != 0) {
        std::abort();  // body data after the request completed
    }
    if (cookie == run.cancel_in_data) {
        run.cancel_in_data = nullptr;
        run.ledger.expect(cookie, Ledger::Kind::kAtMostOnce, 0);
        tvk_cancel_http_request(instance, request);
    }
}

void on_error(tvk_t, tvk_error_t, const char *detail) {
    if (detail != nullptr) {
        tvk::fuzz::touch(detail, std::strlen(detail));
    }
}

void on_configuration(tvk_t, tvk_configuration_t) {}

tvk_http_request_t start(Run &run, tvk_t instance, int slot, tvk_http_type_t type,
                         const tvk_http_cmd_t &cmd) {
    const void *cookie = &cookies[slot];
    run.ledger.expect(cookie, Ledger::Kind::kSingle);
    tvk_http_request_t request = nullptr;
    if (tvk_make_http_request(instance, cookie, type, &cmd, &request) != TVK_SUCCESS) {
        run.ledger.forget(cookie);
        return nullptr;
    }
    return request;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    tvk::fuzz::InputReader input(data, size);
    tvk::fuzz::FuzzIo io(tvk::fuzz::IoBehaviour::from_knob(input.byte()));
    const std::uint8_t knob = input.byte();
    io.route(6001, input.stream());
    io.route(6002, input.stream());
    const std::string view = input.rest();
    // The view request picks its node by the clock: both answer alike.
    io.route(kNodePorts[0], view);
    io.route(kNodePorts[1], view);

    Run run;
    tvk_t instance = tvk::fuzz::offline_instance(io);
    tvk_set_cookie(instance, &run);
    tvk_set_http_complete_callback(instance, on_complete);
    tvk_set_http_data_callback(instance, on_data);
    tvk_set_error_callback(instance, on_error);
    tvk_set_configuration_callback(instance, on_configuration);
    const std::string map = tvk::fuzz::map_json({kNodePorts[0], kNodePorts[1]}, 4, 0);
    tvk_config_received(instance, map.c_str());

    tvk_http_cmd_t get{};
    get.version = 1;
    get.v.v1.path = "/pools/default?x=1";
    get.v.v1.npath = std::strlen(get.v.v1.path);
    get.v.v1.method = TVK_HTTP_METHOD_GET;
    get.v.v1.host = "127.0.0.1:6001";
    get.v.v1.username = "admin";
    get.v.v1.password = "secret";
    tvk_http_request_t first = start(run, instance, 0, TVK_HTTP_TYPE_RAW, get);

    tvk_http_cmd_t post{};
    post.version = 1;
    post.v.v1.path = "docs/1";
    post.v.v1.npath = 6;
    post.v.v1.body = "{\"a\":1}";
    post.v.v1.nbody = 7;
    post.v.v1.method = TVK_HTTP_METHOD_POST;
    post.v.v1.chunked = 1;
    post.v.v1.content_type = "application/json";
    post.v.v1.host = "http://127.0.0.1:6002/base";
    start(run, instance, 1, TVK_HTTP_TYPE_RAW, post);
    if ((knob & 1) != 0) {
        run.cancel_in_data = &cookies[1];
    }

    tvk_http_cmd_t query{};
    query.version = 0;
    query.v.v0.path = "_design/d/_view/v?limit=10";
    query.v.v0.npath = std::strlen(query.v.v0.path);
    query.v.v0.method = TVK_HTTP_METHOD_GET;
    query.v.v0.chunked = (knob & 2) != 0;
    start(run, instance, 2, TVK_HTTP_TYPE_VIEW, query);

    if ((knob & 4) != 0 && first != nullptr) {
        run.ledger.expect(&cookies[0], Ledger::Kind::kAtMostOnce, 0);
        tvk_cancel_http_request(instance, first);
    }

    tvk::fuzz::finish(instance, run.ledger, io);
    return 0;
}
