// tvk-devcluster: a development cluster on loopback ports for the library's
// tests, its command-line tool and its benchmarks. The options are in
// options.cc, the control commands in control.h.
#include <signal.h>

#include <cstdio>
#include <string>

#include "app.h"
#include "options.h"

int main(int argc, char **argv) {
    devcluster::Options options;
    std::string error;
    if (!devcluster::parse_options(argc, argv, options, error)) {
        std::fprintf(stderr, "tvk-devcluster: %s\n%s", error.c_str(), devcluster::usage_text());
        return 2;
    }
    if (options.help) {
        std::fputs(devcluster::usage_text(), stdout);
        return 0;
    }
    ::signal(SIGPIPE, SIG_IGN);
    if (!options.tls_dir.empty() && !devcluster::Server::serve_tls(options.tls_dir, error)) {
        std::fprintf(stderr, "tvk-devcluster: %s\n", error.c_str());
        return 1;
    }
    devcluster::App app(options);
    if (!app.start(error)) {
        std::fprintf(stderr, "tvk-devcluster: %s\n", error.c_str());
        return 1;
    }
    // The one line a starter waits for: every port, once all of them listen.
    std::printf("%s\n", app.ports_json().c_str());
    std::fflush(stdout);
    if (!app.run()) {
        std::perror("tvk-devcluster: poll");
        return 1;
    }
    return 0;
}
