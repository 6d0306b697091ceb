// Plays the fuzzer's bytes as the cluster manager's answer on the
// configuration connection of a real instance: the response header, the
// chunked encoding and the cluster maps it carries, each installed (and
// later ones compared, and queued commands moved to the new owners) as the
// library does it. Once a map is in, commands go to the data nodes it names,
// whose answers are the next streams of the input. Whatever arrives: the
// configuration callback reports the first map once and before any change,
// every command gets its callbacks, nothing calls back after destroy, and
// every socket, event and timer is given back.
//
// Input: one knob byte for the I/O behaviour, one for the instance, then the
// stream of the manager (16-bit length first), then streams for the data
// nodes in the order the library first connects to them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <tarvik/tarvik.h>

#include "fuzz_io.h"

namespace {

using tvk::fuzz::Ledger;

constexpr std::uint16_t kManagerPort = 7001;

struct Run {
    Ledger ledger;
    int news = 0;
    bool queue_in_callback = false;
};

char cookies[4];

Run &run_of(tvk_t instance) {
    return *static_cast<Run *>(const_cast<void *>(tvk_get_cookie(instance)));
}

void get_one(tvk_t instance, const void *cookie, const char *key) {
    Run &run = run_of(instance);
    run.ledger.expect(cookie, Ledger::Kind::kSingle);
    tvk_get_cmd_t cmd{};
    cmd.v.v0.key = key;
    cmd.v.v0.nkey = std::strlen(key);
    const tvk_get_cmd_t *cmds[] = {&cmd};
    if (tvk_get(instance, cookie, 1, cmds) != TVK_SUCCESS) {
        run.ledger.forget(cookie);
    }
}

void on_configuration(tvk_t instance, tvk_configuration_t config) {
    Run &run = run_of(instance);
    if (config == TVK_CONFIGURATION_NEW) {
        if (++run.news != 1) {
            std::abort();  // the first map is announced once
        }
        if (run.queue_in_callback) {
            get_one(instance, &cookies[3], "from-callback");
        }
    } else if (run.news == 0) {
        std::abort();  // a change before the first map
    }
}

void on_get(tvk_t instance, const void *cookie, tvk_error_t, const tvk_get_resp_t *resp) {
    tvk::fuzz::touch(resp->v.v0.key, resp->v.v0.nkey);
    tvk::fuzz::touch(resp->v.v0.bytes, resp->v.v0.nbytes);
    run_of(instance).ledger.record(cookie, false);
}

void on_store(tvk_t instance, const void *cookie, tvk_storage_t, tvk_error_t,
              const tvk_store_resp_t *resp) {
    tvk::fuzz::touch(resp->v.v0.key, resp->v.v0.nkey);
    run_of(instance).ledger.record(cookie, false);
}

void on_stat(tvk_t instance, const void *cookie, tvk_error_t, const tvk_server_stat_resp_t *resp) {
    tvk::fuzz::touch(resp->v.v0.key, resp->v.v0.nkey);
    tvk::fuzz::touch(resp->v.v0.bytes, resp->v.v0.nbytes);
    run_of(instance).ledger.record(cookie, resp->v.v0.server_endpoint == nullptr);
}

void on_error(tvk_t, tvk_error_t, const char *detail) {
    if (detail != nullptr) {
        tvk::fuzz::touch(detail, std::strlen(detail));
    }
}

void queue_commands(tvk_t instance) {
    Run &run = run_of(instance);
    tvk_get_cmd_t g1{}, g2{};
    g1.v.v0.key = "alpha";
    g1.v.v0.nkey = 5;
    g2.v.v0.key = "beta";
    g2.v.v0.nkey = 4;
    const tvk_get_cmd_t *gets[] = {&g1, &g2};
    run.ledger.expect(&cookies[0], Ledger::Kind::kSingle, 2);
    if (tvk_get(instance, &cookies[0], 2, gets) != TVK_SUCCESS) {
        run.ledger.forget(&cookies[0]);
    }

    tvk_store_cmd_t s{};
    s.v.v0.key = "gamma";
    s.v.v0.nkey = 5;
    s.v.v0.bytes = "v";
    s.v.v0.nbytes = 1;
    s.v.v0.operation = TVK_SET;
    const tvk_store_cmd_t *stores[] = {&s};
    run.ledger.expect(&cookies[1], Ledger::Kind::kSingle);
    if (tvk_store(instance, &cookies[1], 1, stores) != TVK_SUCCESS) {
        run.ledger.forget(&cookies[1]);
    }

    tvk_server_stats_cmd_t st{};
    const tvk_server_stats_cmd_t *stats[] = {&st};
    run.ledger.expect(&cookies[2], Ledger::Kind::kNodeWide);
    if (tvk_server_stats(instance, &cookies[2], 1, stats) != TVK_SUCCESS) {
        run.ledger.forget(&cookies[2]);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    tvk::fuzz::InputReader input(data, size);
    tvk::fuzz::FuzzIo io(tvk::fuzz::IoBehaviour::from_knob(input.byte()));
    const std::uint8_t knob = input.byte();
    io.route(kManagerPort, input.stream());
    for (int i = 0; i < 3; ++i) {
        io.route_next(input.stream());
    }

    Run run;
    run.queue_in_callback = (knob & 2) != 0;
    const bool cluster = (knob & 1) != 0;
    tvk_t instance = nullptr;
    tvk_create_options_t options{};
    options.version = 1;
    // A second entry that is never reachable: the list runs out after it.
    options.v.v1.host = "127.0.0.1:7001;127.0.0.1:7002";
    options.v.v1.user = cluster || (knob & 4) != 0 ? "Administrator" : nullptr;
    options.v.v1.password = cluster || (knob & 4) != 0 ? "password" : nullptr;
    options.v.v1.bucket = (knob & 8) != 0 ? "with space" : nullptr;
    options.v.v1.io = io.table();
    options.v.v1.type = cluster ? TVK_TYPE_CLUSTER : TVK_TYPE_BUCKET;
    if (tvk_create(&instance, &options) != TVK_SUCCESS) {
        std::abort();
    }
    tvk_set_cookie(instance, &run);
    tvk_set_configuration_callback(instance, on_configuration);
    tvk_set_get_callback(instance, on_get);
    tvk_set_store_callback(instance, on_store);
    tvk_set_stat_callback(instance, on_stat);
    tvk_set_error_callback(instance, on_error);

    tvk_connect(instance);
    tvk_wait(instance);
    if (tvk_get_num_nodes(instance) > 0) {
        queue_commands(instance);
    }
    tvk::fuzz::finish(instance, run.ledger, io);
    return 0;
}
