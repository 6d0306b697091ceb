// Runs one example against a server started for it, as the test suite does:
//
//     run_example devcluster|memcached PROGRAM [ARGUMENTS...]
//
// "@HOSTS@" in the arguments becomes the dev cluster's manager address or
// the list of two memcached servers. The example's exit status is the
// result; one that runs longer than 60 s is killed and fails.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "devcluster.h"
#include "memcached_server.h"
#include "subprocess.h"

int main(int argc, char **argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s devcluster|memcached PROGRAM [ARGUMENTS...]\n", argv[0]);
        return 2;
    }
    const std::string kind = argv[1];
    std::unique_ptr<tvk::test::Devcluster> cluster;
    std::unique_ptr<tvk::test::MemcachedServer> servers[2];
    std::string hosts;
    if (kind == "devcluster") {
        cluster = std::make_unique<tvk::test::Devcluster>();
        if (!cluster->ok()) {
            std::fprintf(stderr, "no dev cluster: %s\n", cluster->error().c_str());
            return 1;
        }
        hosts = cluster->manager_authority();
    } else if (kind == "memcached") {
        for (auto &server : servers) {
            server = std::make_unique<tvk::test::MemcachedServer>();
            if (!server->ok()) {
                std::fprintf(stderr, "no memcached: %s\n", server->error().c_str());
                return 1;
            }
            hosts += (hosts.empty() ? "" : ";") + server->authority();
        }
    } else {
        std::fprintf(stderr, "unknown server kind %s\n", kind.c_str());
        return 2;
    }
    std::vector<std::string> args(argv + 2, argv + argc);
    for (std::string &arg : args) {
        if (arg == "@HOSTS@") {
            arg = hosts;
        }
    }
    const pid_t child = fork();
    if (child < 0) {
        std::perror("fork");
        return 1;
    }
    if (child == 0) {
        tvk::test::exec_or_exit(args);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int status = 0;
    while (waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            std::fprintf(stderr, "%s did not end within 60 s\n", args[0].c_str());
            kill(child, SIGKILL);
            tvk::test::wait_for_child(child);
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    std::fprintf(stderr, "%s ended by signal %d\n", args[0].c_str(), WTERMSIG(status));
    return 1;
}
