// tvk's TLS options against memcached serving TLS: --tls with --ca-file
// reaches it, a server the tool cannot verify is refused with that code and
// the node's reason, --insecure accepts it with a warning, and the options
// are refused without --tls.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <tarvik/tarvik.h>

#include "memcached_server.h"
#include "test_pki.h"

namespace {

using tvk::test::MemcachedOptions;
using tvk::test::MemcachedServer;
using tvk::test::TestPki;

struct Outcome {
    int code = -1;
    std::string out;
    std::string err;
};

std::string slurp(const std::string &path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// One run of tvk, its output in files of `dir`. The arguments are the
// test's own (paths and words without spaces or quotes).
Outcome tvk(const std::string &dir, const std::vector<std::string> &args) {
    const char *binary_dir = std::getenv("TARVIK_BINARY_DIR");
    std::string command = std::string(binary_dir == nullptr ? "." : binary_dir) + "/tools/tvk/tvk";
    for (const std::string &arg : args) {
        command += " '" + arg + "'";
    }
    command += " </dev/null >" + dir + "/out 2>" + dir + "/err";
    const int status = std::system(command.c_str());
    Outcome outcome;
    outcome.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    outcome.out = slurp(dir + "/out");
    outcome.err = slurp(dir + "/err");
    return outcome;
}

TEST(TvkCliTls, TlsOptionsAgainstMemcachedServingTls) {
    TestPki pki;
    pki.make_authority("ca");
    pki.make_authority("other-ca");
    pki.make_certificate("server", "ca", "IP:127.0.0.1");
    pki.make_certificate("client", "other-ca", "DNS:client.example");
    ASSERT_TRUE(pki.ok()) << pki.error();
    MemcachedOptions options;
    options.tls_cert = pki.pem("server");
    options.tls_key = pki.key("server");
    MemcachedServer server(options);
    ASSERT_TRUE(server.ok()) << server.error();
    const std::string dir = pki.dir();
    const std::vector<std::string> compat = {"--compat", server.authority(), "--timeout", "5"};
    auto run = [&](std::vector<std::string> args) {
        args.insert(args.begin(), compat.begin(), compat.end());
        return tvk(dir, args);
    };

    const Outcome set = run({"set", "k", "over-tls", "--tls", "--ca-file", pki.pem("ca")});
    EXPECT_EQ(set.code, 0) << set.err;
    const Outcome got = run({"get", "k", "--value-only", "--tls", "--ca-file", pki.pem("ca"),
                             "--cert", pki.pem("client"), "--key", pki.key("client")});
    EXPECT_EQ(got.code, 0) << got.err;
    EXPECT_EQ(got.out, "over-tls");

    const Outcome untrusted = run({"get", "k", "--tls", "--ca-file", pki.pem("other-ca")});
    EXPECT_EQ(untrusted.code, 1);
    EXPECT_NE(untrusted.err.find(tvk_strerror(nullptr, TVK_SSL_CANTVERIFY)), std::string::npos)
        << untrusted.err;
    EXPECT_NE(
        untrusted.err.find(server.authority() + ": connect failed: certificate verify failed"),
        std::string::npos)
        << untrusted.err;

    const Outcome insecure = run({"get", "k", "--value-only", "--tls", "--insecure"});
    EXPECT_EQ(insecure.code, 0) << insecure.err;
    EXPECT_EQ(insecure.out, "over-tls");
    EXPECT_NE(insecure.err.find("not checked"), std::string::npos) << insecure.err;

    // Without TLS the tool speaks clear text, which the server refuses.
    EXPECT_EQ(run({"get", "k"}).code, 1);
    for (const std::vector<std::string> &usage :
         {std::vector<std::string>{"get", "k", "--insecure"},
          {"get", "k", "--ca-file", pki.pem("ca")},
          {"get", "k", "--tls", "--cert", pki.pem("client")}}) {
        EXPECT_EQ(run(usage).code, 2) << usage.back();
    }
}

}  // namespace
