// The tvk command-line tool, run as a subprocess against tvk-devcluster and
// a real memcached: its output, its exit codes, and where a password may
// never show up.
#include <cjson/cJSON.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <tarvik/tarvik.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "devcluster.h"
#include "memcached_server.h"

// Each test starts the tvk binary as a child process and judges it by its exit code and its two
// captured output streams. TvkProcess builds the arguments and environment, forks, and writes the
// standard input; finish() then drains the output and reaps the child, and tvk() does both in one
// call. Tests on the TvkCli fixture get a cluster of their own, whose address on() puts in front
// of the arguments, while others use a password-protected cluster, a real memcached or the cluster
// that tvk starts itself. Across the tests, exit code 0 means success, 1 a failed operation and 2
// a usage error.
extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;
using tvk::test::Devcluster;
using tvk::test::DevclusterOptions;
using tvk::test::MemcachedServer;

// Without TARVIK_BINARY_DIR the path is relative to the current directory. The password test also
// compares this string with the start of the child's command line, so the child must be started
// under exactly this path.
std::string tvk_path() {
    const char *dir = std::getenv("TARVIK_BINARY_DIR");
    return std::string(dir == nullptr ? "." : dir) + "/tools/tvk/tvk";
}

struct Outcome {
    // It is also -1 when the pipes could not be made, and 127 when the child could not execute the
    // binary.
    int code = -1;  // exit code, or -1 when the tool did not exit normally
    std::string out;
    std::string err;
};

// One run of tvk. The child gets the test's environment without the
// variables that steer tvk, plus `env` ("NAME=value" entries).
class TvkProcess {
  public:
    // Returns with the child running and its input already written and closed. If a pipe cannot be
    // made, pid_ stays -1 and nothing is started.
    TvkProcess(const std::vector<std::string> &args, const std::string &input = "",
               const std::vector<std::string> &env = {}) {
        std::vector<std::string> argv = {tvk_path()};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<std::string> envp;
        for (char **e = environ; *e != nullptr; ++e) {
            const std::string entry = *e;
            // rfind with position 0 is a prefix test. Without this filter a TVK_HOST set in the
            // developer's shell would send the embedded-cluster tests to some other cluster.
            if (entry.rfind("TVK_PASSWORD=", 0) != 0 && entry.rfind("TVK_DEVCLUSTER=", 0) != 0 &&
                entry.rfind("TVK_HOST=", 0) != 0 && entry.rfind("TVK_STATE_DIR=", 0) != 0) {
                envp.push_back(entry);
            }
        }
        envp.insert(envp.end(), env.begin(), env.end());
        int in[2], out[2], err[2];
        // The close-on-exec flag keeps the child from inheriting the parent's pipe ends. If it
        // held the write end of its own standard input, it would never see end of input. The
        // copies that dup2 makes do not carry the flag, so descriptors 0, 1 and 2 survive the
        // exec.
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 ||
            ::pipe2(err, O_CLOEXEC) != 0) {
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], STDIN_FILENO);
            ::dup2(out[1], STDOUT_FILENO);
            ::dup2(err[1], STDERR_FILENO);
            // execve takes arrays of pointers closed by a null pointer. The pointers refer to the
            // strings in argv and envp, which must therefore stay unchanged until the exec.
            std::vector<char *> a, e;
            for (auto &s : argv) {
                a.push_back(s.data());
            }
            a.push_back(nullptr);
            for (auto &s : envp) {
                e.push_back(s.data());
            }
            e.push_back(nullptr);
            ::execve(a[0], a.data(), e.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        ::close(err[1]);
        // The parent has just closed its copies of the child's ends; otherwise reading these
        // descriptors would never report end of file after the tool exits.
        out_fd_ = out[0];
        err_fd_ = err[0];
        // The tool reads all of its input before it connects, so writing it
        // first cannot deadlock; a tool that never reads gets EPIPE.
        ::signal(SIGPIPE, SIG_IGN);
        // A pipe may take fewer bytes than offered, so the loop goes on from `done`. The close
        // after it signals end of input, which a tool reading an empty input needs as well.
        for (size_t done = 0; done < input.size();) {
            const ssize_t n = ::write(in[1], input.data() + done, input.size() - done);
            if (n <= 0) {
                break;
            }
            done += static_cast<size_t>(n);
        }
        ::close(in[1]);
    }

    // After finish() the pid and both descriptors are -1 and nothing is left to do here. The
    // destructor matters when a failed ASSERT leaves a test before finish(): it then kills and
    // reaps the child so that no process outlives the test.
    ~TvkProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        for (int fd : {out_fd_, err_fd_}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }

    pid_t pid() const { return pid_; }

    // Collects both streams until the tool exits (killed after a minute).
    Outcome finish() {
        // Both pipes are read in turn as data arrives. Reading one to its end first could hang,
        // since the tool blocks once the other pipe is full.
        Outcome outcome;
        const auto deadline = Clock::now() + std::chrono::seconds(60);
        // Counts the streams that have not reached end of file. That happens when the last holder
        // of the write end closes it, so a background process that kept the tool's output open
        // would hold this loop until the deadline.
        int open = 2;
        while (open > 0 && Clock::now() < deadline) {
            // A finished stream has descriptor -1, which poll skips, leaving its revents at zero.
            pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
            // The wait of one second at most lets the loop look at the deadline again even when
            // the tool is silent.
            if (::poll(fds, 2, 1000) <= 0) {
                continue;
            }
            for (int i = 0; i < 2; ++i) {
                // When the writer has closed and nothing is buffered, POLLHUP can arrive without
                // POLLIN. It still has to lead to a read, because the read returning 0 is what
                // closes the stream.
                if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP)) == 0) {
                    continue;
                }
                char buffer[65536];
                const ssize_t n = ::read(fds[i].fd, buffer, sizeof(buffer));
                if (n > 0) {
                    (i == 0 ? outcome.out : outcome.err).append(buffer, static_cast<size_t>(n));
                } else {
                    ::close(fds[i].fd);
                    (i == 0 ? out_fd_ : err_fd_) = -1;
                    --open;
                }
            }
            if (out_fd_ < 0 && err_fd_ < 0) {
                break;
            }
        }
        // Streams still open here mean the deadline passed. A tool killed now ends by a signal, so
        // its code becomes -1, and the destructor closes the descriptors.
        if (open > 0) {
            ::kill(pid_, SIGKILL);
        }
        int status = 0;
        ::waitpid(pid_, &status, 0);
        // The pid is reaped and may be given to another process, so the destructor must not signal
        // it.
        pid_ = -1;
        outcome.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return outcome;
    }

  private:
    pid_t pid_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
};

// Blocks until the tool is done. A test that has to look at the tool while it runs, like the last
// part of the password test, holds a TvkProcess instead.
Outcome tvk(const std::vector<std::string> &args, const std::string &input = "",
            const std::vector<std::string> &env = {}) {
    return TvkProcess(args, input, env).finish();
}

// The arguments with --host of the cluster in front.
std::vector<std::string> on(const Devcluster &cluster, std::vector<std::string> args) {
    // The option goes before the subcommand: {"get", "k"} becomes --host, the address, get, k.
    // `args` is a copy, so the caller's vector is untouched.
    args.insert(args.begin(), {"--host", cluster.manager_authority()});
    return args;
}

std::string describe(const Outcome &o) {
    return "exit " + std::to_string(o.code) + "\nstdout: " + o.out + "\nstderr: " + o.err;
}

// The text comes from the library, so the tests check that tvk passes the library's message on,
// not its exact wording.
const std::string kNoSuchKey = tvk_strerror(nullptr, TVK_NO_SUCH_KEY);

// The parsed document, or null; the caller deletes it.
cJSON *parse(const std::string &text) {
    return cJSON_ParseWithLength(text.data(), text.size());
}

// A missing member and one that is not a string both give "". Comparing with "41" therefore also
// checks that the number was printed as a JSON string.
std::string string_of(const cJSON *object, const char *name) {
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(object, name);
    return cJSON_IsString(item) ? item->valuestring : "";
}

// GoogleTest builds a new fixture object for each test, so each one starts with its own cluster
// and no keys left from another. A fatal failure in SetUp keeps the test body from running.
class TvkCli : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(cluster_.ok()) << cluster_.error(); }
    Devcluster cluster_;
};

TEST_F(TvkCli, SetThenGetRoundTripsValueFlagsAndCas) {
    Outcome set = tvk(on(cluster_, {"set", "greeting", "hello world", "--flags", "7"}));
    ASSERT_EQ(set.code, 0) << describe(set);
    const std::string prefix = "greeting stored cas=";
    ASSERT_EQ(set.out.rfind(prefix, 0), 0u) << set.out;
    ASSERT_EQ(set.out.back(), '\n');
    // Cuts off the prefix and the newline. For "greeting stored cas=42\n", 23 characters with a
    // prefix of 20, this takes 2 characters from position 20: "42".
    const std::string number = set.out.substr(prefix.size(), set.out.size() - prefix.size() - 1);

    Outcome get = tvk(on(cluster_, {"get", "greeting"}));
    ASSERT_EQ(get.code, 0) << describe(get);
    EXPECT_EQ(get.out, "greeting flags=7 cas=" + number + " size=11\nhello world\n");

    Outcome raw = tvk(on(cluster_, {"get", "greeting", "--value-only"}));
    // With --value-only the bytes come out as stored, with no header line and no newline added.
    EXPECT_EQ(raw.out, "hello world");

    // The printed CAS is the one a later command must give back.
    Outcome stale = tvk(on(cluster_, {"set", "greeting", "x", "--cas", number + "1"}));
    // Appending a digit turns a CAS of 42 into 421, which cannot match. The refused set must leave
    // the item and its CAS alone, or the next one with the right number would fail too.
    EXPECT_EQ(stale.code, 1) << describe(stale);
    Outcome fresh = tvk(on(cluster_, {"set", "greeting", "y", "--cas", number}));
    EXPECT_EQ(fresh.code, 0) << describe(fresh);

    // Several keys come back in the order asked, whatever node holds them.
    for (const char *key : {"k1", "k2", "k3", "k4"}) {
        ASSERT_EQ(tvk(on(cluster_, {"set", key, std::string("v") + key})).code, 0);
    }
    // The values are joined with nothing between them, so a single comparison checks the order as
    // well as the contents.
    Outcome many = tvk(on(cluster_, {"get", "k4", "k1", "k3", "k2", "--value-only"}));
    EXPECT_EQ(many.out, "vk4vk1vk3vk2");
}

// One failed key is enough for exit code 1, even when other keys were found. Values go to standard
// output and messages to standard error, so the output holds nothing but what was found.
TEST_F(TvkCli, MissingKeyExitsOneWithTheKeyAndTheMessage) {
    Outcome missing = tvk(on(cluster_, {"get", "no-such-key"}));
    EXPECT_EQ(missing.code, 1) << describe(missing);
    EXPECT_EQ(missing.out, "");
    EXPECT_EQ(missing.err, "tvk: no-such-key: " + kNoSuchKey + "\n");

    // The keys that exist are still printed.
    ASSERT_EQ(tvk(on(cluster_, {"set", "present", "here"})).code, 0);
    Outcome mixed = tvk(on(cluster_, {"get", "present", "absent", "--value-only"}));
    EXPECT_EQ(mixed.code, 1) << describe(mixed);
    EXPECT_EQ(mixed.out, "here");
    EXPECT_NE(mixed.err.find("absent: " + kNoSuchKey), std::string::npos) << mixed.err;

    // Other failed operations report the library's message the same way.
    Outcome add = tvk(on(cluster_, {"add", "present", "again"}));
    EXPECT_EQ(add.code, 1);
    EXPECT_EQ(add.err,
              "tvk: present: " + std::string(tvk_strerror(nullptr, TVK_KEY_EXISTS)) + "\n");
    // "present" holds the text "here", which cannot be incremented.
    Outcome incr = tvk(on(cluster_, {"incr", "present"}));
    EXPECT_EQ(incr.code, 1);
    EXPECT_NE(incr.err.find(tvk_strerror(nullptr, TVK_NOT_A_NUMBER)), std::string::npos);
}

// The table covers missing and surplus arguments, options that do not belong to the subcommand,
// and values out of range. For example, 4294967296 is 2^32, one more than an unsigned 32-bit
// expiry can hold, and a set ratio of 1.5 exceeds the whole.
TEST(TvkCliUsage, UsageErrorsExitTwoWithoutTouchingACluster) {
    // Port 1 has no cluster: a usage error that slipped through would fail
    // to connect (exit 1) instead.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"no-such-subcommand"},
        {"get"},
        {"get", "k", "--no-such-option"},
        {"set"},
        {"set", "k", "v", "extra"},
        {"set", "k", "v", "--file", "/etc/hostname"},
        {"set", "k", "v", "--flags", "-1"},
        {"set", "k", "v", "--expiry", "4294967296"},
        {"append", "k", "v", "--flags", "1"},
        {"incr", "k", "ten"},
        {"incr", "k", "--expiry", "5"},
        {"touch", "k"},
        {"unlock", "k"},
        {"verbosity", "loud"},
        {"view", "ddoc"},
        {"view", "ddoc", "view", "limit"},
        {"http", "FETCH", "/"},
        {"http", "GET", "/", "--type", "raw"},
        {"http", "GET", "/", "--body", "{}"},
        {"bench", "--ops", "0"},
        {"bench", "--set-ratio", "1.5"},
        {"version", "--timeout", "zero"},
        {"version", "--json=yes"},
    };
    for (const auto &args : cases) {
        // The address comes first in each run, so the empty case becomes a command line with
        // --host but no subcommand.
        std::vector<std::string> full = {"--host", "127.0.0.1:1"};
        full.insert(full.end(), args.begin(), args.end());
        Outcome o = tvk(full);
        // The joined arguments label a failure, since the cases have no names.
        std::string shown;
        for (const auto &a : args) {
            shown += a + " ";
        }
        EXPECT_EQ(o.code, 2) << shown << describe(o);
        EXPECT_EQ(o.out, "") << shown;
        EXPECT_FALSE(o.err.empty()) << shown;
    }
    // Help is not an error, on every subcommand.
    for (const char *name :
         {"get", "set", "rm", "incr", "lock", "observe", "stats", "view", "http", "map", "bench"}) {
        Outcome help = tvk({name, "--help"});
        EXPECT_EQ(help.code, 0) << name;
        // The usage text goes to standard output here, while the usage errors above must leave
        // that stream empty.
        EXPECT_EQ(help.out.rfind(std::string("usage: tvk ") + name, 0), 0u) << help.out;
        EXPECT_NE(help.out.find("Example:"), std::string::npos) << name;
    }
}

TEST(TvkCliUsage, VersionNamesTheToolAndTheLibrary) {
    Outcome o = tvk({"--version"});
    EXPECT_EQ(o.code, 0) << describe(o);
    // The first line is built from the version macro in the header, the second from what the
    // linked library reports at run time.
    EXPECT_EQ(o.out, std::string("tvk ") + TVK_VERSION_TEXT + "\nlibtarvik " +
                         tvk_get_version(nullptr) + "\n");
}

// Runs subcommands with --json and hands each parsed document to a check of its own. "doc" is
// stored first because the get and observe cases need it to exist.
TEST_F(TvkCli, JsonOutputParses) {
    ASSERT_EQ(tvk(on(cluster_, {"set", "doc", "{\"a\":1}"})).code, 0);
    struct Case {
        std::vector<std::string> args;
        // An ASSERT that fails inside a check returns from the lambda alone, so the loop still
        // frees the document and goes on to the next case.
        std::function<void(const cJSON *)> check;
    };
    const std::vector<Case> cases = {
        {{"get", "doc", "nothing"},
         [](const cJSON *doc) {
             // The missing key keeps its place in the array as an entry with an error in place of
             // a value.
             ASSERT_EQ(cJSON_GetArraySize(doc), 2);
             EXPECT_EQ(string_of(cJSON_GetArrayItem(doc, 0), "value"), "{\"a\":1}");
             EXPECT_FALSE(string_of(cJSON_GetArrayItem(doc, 0), "cas").empty());
             EXPECT_EQ(string_of(cJSON_GetArrayItem(doc, 1), "error"), kNoSuchKey);
             EXPECT_EQ(string_of(cJSON_GetArrayItem(doc, 1), "code_name"), "TVK_NO_SUCH_KEY");
         }},
        {{"incr", "counter", "--initial", "41"},
         [](const cJSON *doc) { EXPECT_EQ(string_of(cJSON_GetArrayItem(doc, 0), "value"), "41"); }},
        {{"stats"},
         [](const cJSON *doc) {
             ASSERT_GT(cJSON_GetArraySize(doc), 3);
             EXPECT_NE(string_of(cJSON_GetArrayItem(doc, 0), "server"), "");
             EXPECT_NE(string_of(cJSON_GetArrayItem(doc, 0), "name"), "");
         }},
        {{"version"}, [](const cJSON *doc) { EXPECT_EQ(cJSON_GetArraySize(doc), 3); }},
        {{"observe", "doc"},
         [](const cJSON *doc) {
             // The master and its one replica.
             ASSERT_EQ(cJSON_GetArraySize(doc), 2);
             EXPECT_EQ(string_of(cJSON_GetArrayItem(doc, 0), "key"), "doc");
         }},
        {{"map"},
         [](const cJSON *doc) {
             // The 64 vbuckets, one replica and three nodes are what the cluster has when it is
             // started with default options.
             EXPECT_EQ(cJSON_GetObjectItem(doc, "vbuckets")->valueint, 64);
             EXPECT_EQ(cJSON_GetObjectItem(doc, "replicas")->valueint, 1);
             const cJSON *nodes = cJSON_GetObjectItem(doc, "nodes");
             ASSERT_EQ(cJSON_GetArraySize(nodes), 3);
             int masters = 0;
             const cJSON *node = nullptr;
             cJSON_ArrayForEach(node, nodes) {
                 // Each vbucket has exactly one master, so the counts of the three nodes must add
                 // up to the 64 vbuckets.
                 masters += cJSON_GetObjectItem(node, "master_vbuckets")->valueint;
             }
             EXPECT_EQ(masters, 64);
         }},
        {{"http", "GET", "/pools"},
         [](const cJSON *doc) {
             EXPECT_EQ(cJSON_GetObjectItem(doc, "status")->valueint, 200);
             // The reply body is embedded as JSON, not as a quoted string, so its members can be
             // reached directly.
             EXPECT_TRUE(
                 cJSON_IsArray(cJSON_GetObjectItem(cJSON_GetObjectItem(doc, "body"), "pools")));
         }},
        {{"view", "ddoc", "all", "limit=1"},
         [](const cJSON *doc) {
             EXPECT_EQ(cJSON_GetObjectItem(doc, "status")->valueint, 200);
             const cJSON *rows = cJSON_GetObjectItem(cJSON_GetObjectItem(doc, "body"), "rows");
             EXPECT_EQ(cJSON_GetArraySize(rows), 1);
         }},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args = c.args;
        args.push_back("--json");
        // The exit code is not checked, because the first case asks for a missing key and ends
        // with 1 although its document is complete.
        Outcome o = tvk(on(cluster_, args));
        cJSON *doc = parse(o.out);
        ASSERT_NE(doc, nullptr) << args[0] << ": " << describe(o);
        c.check(doc);
        cJSON_Delete(doc);
    }
}

// With one replica, 12 keys give 24 lines. Comparing the whole sequence fails if lines are grouped
// by node or printed as the answers arrive.
TEST_F(TvkCli, ObservePrintsEachKeyInTheOrderAskedMasterFirst) {
    // Keys on every node, so that answers come from several of them.
    std::vector<std::string> args = {"observe"};
    std::vector<std::string> keys;
    for (int i = 0; i < 12; ++i) {
        keys.push_back("observed-" + std::to_string(i));
    }
    args.insert(args.end(), keys.begin(), keys.end());
    Outcome o = tvk(on(cluster_, args));
    ASSERT_EQ(o.code, 0) << describe(o);
    std::vector<std::string> expected;
    for (const auto &key : keys) {
        expected.push_back(key + " master");
        expected.push_back(key + " replica");
    }
    std::vector<std::string> seen;
    for (size_t at = 0; at < o.out.size();) {
        const size_t end = o.out.find('\n', at);
        const std::string line = o.out.substr(at, end - at);
        // Keeps the first two words by cutting at the second space, so "observed-0 master" remains
        // whatever follows it. A line without a second space is kept whole, since find then
        // returns npos.
        seen.push_back(line.substr(0, line.find(' ', line.find(' ') + 1)));
        // A last line without a newline makes find return npos; adding 1 to that would wrap to 0
        // and start over.
        at = end == std::string::npos ? o.out.size() : end + 1;
    }
    EXPECT_EQ(seen, expected) << o.out;
}

TEST_F(TvkCli, ValueFromStandardInputOrFileKeepsEveryByte) {
    // The literal holds a zero byte, so the length has to come from sizeof, less the terminator. A
    // string built from the pointer alone would stop after "line two".
    static const char bytes[] = "line one\nline two\0\xff binary";
    const std::string value(bytes, sizeof(bytes) - 1);
    // With neither a value argument nor --file, set reads the value from standard input.
    Outcome set = tvk(on(cluster_, {"set", "blob"}), value);
    ASSERT_EQ(set.code, 0) << describe(set);
    Outcome get = tvk(on(cluster_, {"get", "blob", "--value-only"}));
    EXPECT_EQ(get.out, value);

    // Bytes that are not text travel in JSON as Base64.
    Outcome json = tvk(on(cluster_, {"get", "blob", "--json"}));
    cJSON *doc = parse(json.out);
    ASSERT_NE(doc, nullptr) << json.out;
    // The byte 0xff never occurs in UTF-8, so this value cannot be written as a JSON string
    // directly.
    EXPECT_EQ(string_of(cJSON_GetArrayItem(doc, 0), "value_base64"),
              "bGluZSBvbmUKbGluZSB0d28A/yBiaW5hcnk=");
    cJSON_Delete(doc);

    const std::string path = ::testing::TempDir() + "tvk_cli_value.bin";
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before tvk opens it.
    std::ofstream(path, std::ios::binary) << "from a file";
    ASSERT_EQ(tvk(on(cluster_, {"set", "file-key", "--file", path})).code, 0);
    EXPECT_EQ(tvk(on(cluster_, {"get", "file-key", "--value-only"})).out, "from a file");
    // A file name of "-" means standard input.
    ASSERT_EQ(tvk(on(cluster_, {"append", "file-key", "--file", "-"}), "+stdin").code, 0);
    EXPECT_EQ(tvk(on(cluster_, {"get", "file-key", "--value-only"})).out, "from a file+stdin");
    std::remove(path.c_str());

    Outcome unreadable = tvk(on(cluster_, {"set", "k", "--file", path + ".missing"}));
    // An input file that cannot be read counts as a usage error, exit code 2, not as a failed
    // operation.
    EXPECT_EQ(unreadable.code, 2) << describe(unreadable);
}

TEST_F(TvkCli, BenchCompletesWithAHistogram) {
    Outcome json = tvk(on(cluster_, {"bench", "--ops", "10000", "--timeout", "20", "--json"}));
    ASSERT_EQ(json.code, 0) << describe(json);
    cJSON *doc = parse(json.out);
    ASSERT_NE(doc, nullptr) << json.out;
    EXPECT_EQ(cJSON_GetObjectItem(doc, "ops")->valuedouble, 10000);
    EXPECT_EQ(cJSON_GetObjectItem(doc, "errors")->valuedouble, 0);
    EXPECT_EQ(cJSON_GetObjectItem(doc, "misses")->valuedouble, 0);
    // The bucket counts are added up to show that no operation is absent from the histogram.
    double counted = 0;
    const cJSON *bucket = nullptr;
    cJSON_ArrayForEach(bucket, cJSON_GetObjectItem(doc, "histogram")) {
        counted += cJSON_GetObjectItem(bucket, "count")->valuedouble;
    }
    // Every operation is timed; the terminators of multi-key gets are too.
    EXPECT_GE(counted, 10000);
    cJSON_Delete(doc);

    // Off a terminal: plain progress lines, a summary and a bar chart.
    Outcome text =
        tvk(on(cluster_, {"bench", "--ops", "10000", "--set-ratio", "0.5", "--timeout", "20"}));
    ASSERT_EQ(text.code, 0) << describe(text);
    // Standard error is a pipe here, so progress must come as whole lines and not be redrawn in
    // place with carriage returns.
    EXPECT_EQ(text.err.find('\r'), std::string::npos);
    EXPECT_NE(text.err.find("bench: 10000/10000 ops"), std::string::npos) << text.err;
    EXPECT_NE(text.out.find("bench: 10000 ops in "), std::string::npos) << text.out;
    // The start of a bar in the chart, which shows that at least one bucket was drawn with some
    // length.
    EXPECT_NE(text.out.find("|#"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find(" p99 <= "), std::string::npos) << text.out;
}

TEST_F(TvkCli, FailedKeyNamesItsNodeAndWhy) {
    // A key whose master is not the node that serves the cluster map.
    std::string key;
    std::string master;
    const std::regex located("\"master\":([0-9]+)");
    // Tries key0, key1 and so on until the cluster reports a master other than node 0. The limit
    // of 100 turns a cluster that maps each key to node 0 into a failure instead of an endless
    // loop.
    for (int i = 0; key.empty(); ++i) {
        ASSERT_LT(i, 100);
        std::smatch m;
        const std::string reply = cluster_.control("locate key" + std::to_string(i));
        ASSERT_TRUE(std::regex_search(reply, m, located)) << reply;
        if (m[1] != "0") {
            key = "key" + std::to_string(i);
            // The match refers into `reply`, which ends with this iteration, so the digits are
            // copied out.
            master = m[1];
        }
    }
    // The master's number is an index into the node ports: master 2 is the third port.
    const std::string node =
        "127.0.0.1:" + std::to_string(cluster_.node_ports()[std::stoi(master)]);
    ASSERT_NE(cluster_.control("stop " + master).find("\"ok\":true"), std::string::npos);
    Outcome failed = tvk(on(cluster_, {"get", key}));
    EXPECT_EQ(failed.code, 1) << describe(failed);
    // The whole line is compared: the key, the library's message, and in parentheses the node with
    // the system's reason.
    EXPECT_EQ(failed.err, "tvk: " + key + ": " + tvk_strerror(nullptr, TVK_CONNECTION_FAILURE) +
                              " (node " + node + ": connect failed: Connection refused)\n")
        << describe(failed);
    Outcome json = tvk(on(cluster_, {"get", key, "--json"}));
    EXPECT_NE(json.out.find("\"node\":\"" + node + "\""), std::string::npos) << describe(json);
    ASSERT_NE(cluster_.control("start " + master).find("\"ok\":true"), std::string::npos);
}

TEST_F(TvkCli, MetricsAndBenchShowEveryNode) {
    // The command stores and reads 60 keys, enough to spread over the three nodes; each node has
    // to appear with one connection and no failures.
    Outcome text = tvk(on(cluster_, {"metrics", "--keys", "60"}));
    ASSERT_EQ(text.code, 0) << describe(text);
    std::set<std::string> listed;
    std::istringstream lines(text.out);
    for (std::string line; std::getline(lines, line);) {
        EXPECT_NE(line.find(" in_map=1 connects=1 failouts=0 timeouts=0 "), std::string::npos)
            << line;
        // The first word of a line is the node's address. Comparing sets leaves the order of the
        // nodes open.
        listed.insert(line.substr(0, line.find(' ')));
    }
    std::set<std::string> nodes;
    for (std::uint16_t port : cluster_.node_ports()) {
        nodes.insert("127.0.0.1:" + std::to_string(port));
    }
    EXPECT_EQ(listed, nodes) << text.out;

    Outcome json = tvk(on(cluster_, {"metrics", "--keys", "60", "--json"}));
    ASSERT_EQ(json.code, 0) << describe(json);
    cJSON *doc = parse(json.out);
    ASSERT_NE(doc, nullptr) << json.out;
    double commands = 0;
    const cJSON *item = nullptr;
    cJSON_ArrayForEach(item, cJSON_GetObjectItem(doc, "nodes")) {
        commands += cJSON_GetObjectItem(item, "commands")->valuedouble;
    }
    // 60 keys with two commands each make 120, summed over the nodes. A retried command that was
    // counted twice would show up here.
    EXPECT_EQ(commands, 120) << "one set and one get per key";
    cJSON_Delete(doc);

    Outcome open_metrics = tvk(on(cluster_, {"metrics", "--keys", "10", "--openmetrics"}));
    ASSERT_EQ(open_metrics.code, 0) << describe(open_metrics);
    EXPECT_NE(open_metrics.out.find("# TYPE tarvik_node_latency_seconds histogram\n"),
              std::string::npos);
    // Guards the subtraction below: with fewer than six characters it would wrap around and substr
    // would throw.
    ASSERT_GE(open_metrics.out.size(), 6u);
    EXPECT_EQ(open_metrics.out.substr(open_metrics.out.size() - 6), "# EOF\n");

    Outcome bench = tvk(on(cluster_, {"bench", "--ops", "3000", "--json", "--timeout", "20"}));
    ASSERT_EQ(bench.code, 0) << describe(bench);
    doc = parse(bench.out);
    ASSERT_NE(doc, nullptr) << bench.out;
    int per_node = 0;
    cJSON_ArrayForEach(item, cJSON_GetObjectItem(doc, "nodes")) {
        ++per_node;
        EXPECT_GT(cJSON_GetObjectItem(item, "p50_us")->valuedouble, 0);
        // A 99th percentile below the median would mean the buckets are added up wrongly.
        EXPECT_GE(cJSON_GetObjectItem(item, "p99_us")->valuedouble,
                  cJSON_GetObjectItem(item, "p50_us")->valuedouble);
    }
    EXPECT_EQ(per_node, 3);
    cJSON_Delete(doc);
}

// Gives tvk the password through the environment, a file and the command line, and searches both
// streams for it each time. The two permitted ways must also work, since a tool that refused them
// would hide the password just as well.
TEST(TvkCliPassword, PasswordNeverShowsInOutputOrArguments) {
    const std::string secret = "Pw-9f3k-secret";
    DevclusterOptions options;
    options.bucket = "vault";
    options.password = secret;
    Devcluster cluster(options);
    ASSERT_TRUE(cluster.ok()) << cluster.error();
    const std::vector<std::string> base = {
        "--host", cluster.manager_authority(), "--bucket", "vault", "--user", "vault"};
    // Puts the address, bucket and user before the subcommand. `args` is a copy, so `base` serves
    // each call unchanged.
    auto with = [&](std::vector<std::string> args) {
        args.insert(args.begin(), base.begin(), base.end());
        return args;
    };
    auto expect_hidden = [&](const Outcome &o, const std::string &what) {
        EXPECT_EQ(o.out.find(secret), std::string::npos) << what;
        EXPECT_EQ(o.err.find(secret), std::string::npos) << what;
    };

    Outcome from_env = tvk(with({"set", "k", "v"}), "", {"TVK_PASSWORD=" + secret});
    EXPECT_EQ(from_env.code, 0) << describe(from_env);
    expect_hidden(from_env, "environment");

    const std::string file = ::testing::TempDir() + "tvk_cli_password";
    // The file ends with a newline, as an editor would leave it. The login succeeds only if tvk
    // does not count it as part of the password.
    std::ofstream(file) << secret << "\n";
    Outcome from_file = tvk(with({"get", "k", "--password-file", file}));
    EXPECT_EQ(from_file.code, 0) << describe(from_file);
    EXPECT_EQ(from_file.out.find("k flags=0"), 0u) << from_file.out;
    expect_hidden(from_file, "file");
    std::remove(file.c_str());

    Outcome wrong = tvk(with({"get", "k"}), "", {"TVK_PASSWORD=not-" + secret});
    EXPECT_EQ(wrong.code, 1) << describe(wrong);
    // The rejected password starts with "not-", so that prefix in the message would betray an echo
    // of it.
    EXPECT_EQ(wrong.err.find("not-"), std::string::npos) << wrong.err;

    // Without a terminal to ask, a missing password is a usage error.
    Outcome none = tvk(with({"get", "k"}));
    // The child's standard input is a pipe and TVK_PASSWORD was removed from its environment, so
    // there is nothing to get a password from.
    EXPECT_EQ(none.code, 2) << describe(none);

    // On the command line it is refused, and not repeated.
    for (const std::string &form :
         {std::string("--password=") + secret, std::string("--password")}) {
        std::vector<std::string> args = with({"get", "k", form});
        // The two forms carry the password differently: joined to the option in one argument, or
        // as an argument of its own that a message about surplus arguments could repeat.
        if (form == "--password") {
            args.push_back(secret);
        }
        Outcome refused = tvk(args);
        EXPECT_EQ(refused.code, 2) << describe(refused);
        expect_hidden(refused, form);
    }

    // While tvk runs, its arguments hold no password.
    TvkProcess running(with({"bench", "--duration", "1", "--keys", "10"}), "",
                       {"TVK_PASSWORD=" + secret});
    // Linux shows a process's arguments here, separated by zero bytes, which is why the file is
    // read as raw bytes and not by lines.
    const std::string cmdline_path = "/proc/" + std::to_string(running.pid()) + "/cmdline";
    std::string cmdline;
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    // Between fork and exec the child still shows the command line of the test program. Searching
    // that for the password would prove nothing, so the loop waits until tvk's own path and
    // subcommand appear.
    while (Clock::now() < deadline) {
        std::ifstream in(cmdline_path, std::ios::binary);
        cmdline.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (cmdline.rfind(tvk_path(), 0) == 0 && cmdline.find("bench") != std::string::npos) {
            break;  // the exec has happened
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // If the wait ran out, this fails before the search below could pass on the wrong or an empty
    // command line.
    ASSERT_EQ(cmdline.rfind(tvk_path(), 0), 0u) << cmdline;
    EXPECT_EQ(cmdline.find(secret), std::string::npos);
    Outcome bench = running.finish();
    EXPECT_EQ(bench.code, 0) << describe(bench);
    expect_hidden(bench, "bench");
}

// The pid in "... (pid N) ..." of a notice, or -1.
pid_t pid_in(const std::string &text) {
    const size_t at = text.find("(pid ");
    // "(pid " has five characters, so the number starts five past its position; atoi stops at the
    // closing parenthesis.
    return at == std::string::npos ? -1 : static_cast<pid_t>(std::atoi(text.c_str() + at + 5));
}

// Signal 0 delivers nothing and just tests whether the pid exists. A process that has exited but
// is not yet reaped still exists, so true means it was reaped too. The caller must pass a positive
// pid, as zero and negative values address groups of processes.
bool process_gone(pid_t pid) {
    return ::kill(pid, 0) == -1 && errno == ESRCH;
}

TEST(TvkCliEmbedded, StartsADevclusterForTheCommandAndStopsIt) {
    // Neither --host nor TVK_HOST is given, so tvk starts a cluster for this one command.
    Outcome o = tvk({"version"});
    ASSERT_EQ(o.code, 0) << describe(o);
    // One line per node of the default three-node cluster.
    EXPECT_EQ(std::count(o.out.begin(), o.out.end(), '\n'), 3) << o.out;
    // One short line of notice, naming the program and its pid.
    EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
    EXPECT_NE(o.err.find("tvk-devcluster (pid "), std::string::npos) << o.err;
    const pid_t pid = pid_in(o.err);
    ASSERT_GT(pid, 0) << o.err;
    // Stopped and reaped by tvk before it exited.
    EXPECT_TRUE(process_gone(pid));

    Outcome quiet = tvk({"version", "--quiet"});
    ASSERT_EQ(quiet.code, 0) << describe(quiet);
    // --quiet drops the notice but leaves the command's own output as it was.
    EXPECT_EQ(quiet.err, "");
    EXPECT_EQ(std::count(quiet.out.begin(), quiet.out.end(), '\n'), 3) << quiet.out;
}

// The README's examples in their order: a kept cluster, named once through
// TVK_HOST, holds what one command stored for the next.
TEST(TvkCliEmbedded, DevclusterStartKeepsOneClusterForCommandAfterCommand) {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array,
    // and the state entry below must be built after the call.
    char dir_template[] = "/tmp/tvk-state-XXXXXX";
    ASSERT_NE(::mkdtemp(dir_template), nullptr);
    const std::string state = std::string("TVK_STATE_DIR=") + dir_template;
    Outcome started = tvk({"devcluster", "start"}, "", {state});
    ASSERT_EQ(started.code, 0) << describe(started);
    ASSERT_EQ(started.out.rfind("--host 127.0.0.1:", 0), 0u) << started.out;
    const std::string host = started.out.substr(7, started.out.size() - 8);
    const pid_t pid = pid_in(started.err);
    ASSERT_GT(pid, 0) << started.err;
    // The command has ended but the cluster has to live on, unlike the one started for a single
    // command.
    EXPECT_FALSE(process_gone(pid));

    const std::vector<std::string> env = {state, "TVK_HOST=" + host};
    Outcome set = tvk({"set", "greeting", "hello world"}, "", env);
    EXPECT_EQ(set.code, 0) << describe(set);
    EXPECT_EQ(set.err, "");  // no cluster of its own, so no notice
    Outcome get = tvk({"get", "greeting", "--value-only"}, "", env);
    EXPECT_EQ(get.code, 0) << describe(get);
    EXPECT_EQ(get.out, "hello world");
    // --host still wins over TVK_HOST.
    Outcome elsewhere =
        tvk({"--host", "127.0.0.1:1", "get", "greeting", "--timeout", "1"}, "", env);
    // Nothing answers at port 1, so exit code 1 shows that the option was used; the kept cluster
    // would have returned the greeting.
    EXPECT_EQ(elsewhere.code, 1) << describe(elsewhere);

    // A second start finds the first.
    Outcome again = tvk({"devcluster", "start"}, "", {state});
    EXPECT_EQ(again.code, 0) << describe(again);
    // The same address and the same pid show that the running cluster was reused and no second one
    // started.
    EXPECT_EQ(again.out, started.out);
    EXPECT_EQ(pid_in(again.err), pid);

    Outcome stopped = tvk({"devcluster", "stop"}, "", {state});
    EXPECT_EQ(stopped.code, 0) << describe(stopped);
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    // The stop command may return before the process has left the process table, so its end is
    // awaited for up to ten seconds.
    while (!process_gone(pid) && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(process_gone(pid));
    Outcome none = tvk({"devcluster", "stop"}, "", {state});
    // Stopping when nothing runs is a failed operation, exit code 1, while the unknown verb below
    // is a usage error, exit code 2.
    EXPECT_EQ(none.code, 1) << describe(none);
    Outcome wrong = tvk({"devcluster", "restart"}, "", {state});
    EXPECT_EQ(wrong.code, 2) << describe(wrong);
    ::rmdir(dir_template);
}

// Relays every connection made to [::1]:port() to 127.0.0.1:`target`, so
// that a cluster manager listening on IPv4 can be reached through an IPv6
// literal.
class Ipv6Relay {
  public:
    // Binds to port 0, so the kernel picks a free port, and getsockname reads it back. If a step
    // fails, port_ stays 0 and no thread starts, which the test detects by asking for a port above
    // 0.
    explicit Ipv6Relay(int target) : target_(target) {
        listener_ = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_addr = in6addr_loopback;
        socklen_t length = sizeof(address);
        if (listener_ < 0 ||
            ::bind(listener_, reinterpret_cast<sockaddr *>(&address), length) != 0 ||
            ::listen(listener_, 8) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
            return;
        }
        port_ = ntohs(address.sin6_port);
        acceptor_ = std::thread([this] { accept_all(); });
    }
    // The order matters. The acceptor is joined first because it adds to relays_; after that the
    // list no longer changes and can be walked without a lock. The listener is closed last, when
    // no thread polls it any more.
    ~Ipv6Relay() {
        stop_ = true;
        if (acceptor_.joinable()) {
            acceptor_.join();
        }
        for (auto &relay : relays_) {
            relay.join();
        }
        if (listener_ >= 0) {
            ::close(listener_);
        }
    }
    int port() const { return port_; }

  private:
    void accept_all() {
        while (!stop_) {
            pollfd ready{listener_, POLLIN, 0};
            // accept would block with no way to notice stop_, so the loop polls for 50 ms at a
            // time and looks at the flag in between.
            if (::poll(&ready, 1, 50) <= 0) {
                continue;
            }
            const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) {
                continue;
            }
            const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            address.sin_port = htons(static_cast<uint16_t>(target_));
            if (::connect(server, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0) {
                ::close(client);
                ::close(server);
                continue;
            }
            // The new thread takes over both descriptors and closes them when it ends. They are
            // captured by value because the variables go out of scope with this iteration.
            relays_.emplace_back([this, client, server] { relay(client, server); });
        }
    }
    void relay(int a, int b) {
        bool open = true;
        while (open && !stop_) {
            pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
            if (::poll(fds, 2, 50) <= 0) {
                continue;
            }
            for (int i = 0; i < 2 && open; ++i) {
                // A hang-up or an error also has to lead to a read, whose result of 0 or less ends
                // the relay. Otherwise poll would report it again at once and the loop would spin.
                if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
                    continue;
                }
                char buffer[16384];
                const ssize_t n = ::read(fds[i].fd, buffer, sizeof(buffer));
                // 1 - i is the opposite side. End of file, an error or an incomplete write on
                // either side ends the relay in both directions.
                open = n > 0 && ::write(fds[1 - i].fd, buffer, static_cast<size_t>(n)) == n;
            }
        }
        ::close(a);
        ::close(b);
    }

    int target_;
    int listener_ = -1;
    int port_ = 0;
    // Set by the destructor and read by the acceptor and relay threads, hence atomic.
    std::atomic<bool> stop_{false};
    std::thread acceptor_;
    // Threads whose connection has ended stay here until the destructor joins them.
    std::vector<std::thread> relays_;
};

TEST_F(TvkCli, BracketedIpv6HostBootstraps) {
    const std::string manager = cluster_.manager_authority();
    Ipv6Relay relay(std::atoi(manager.substr(manager.rfind(':') + 1).c_str()));
    ASSERT_GT(relay.port(), 0);
    // The brackets separate the colons of the address from the one before the port.
    const std::string host = "[::1]:" + std::to_string(relay.port());
    Outcome set = tvk({"--host", host, "set", "v6-host", "through ::1"});
    ASSERT_EQ(set.code, 0) << describe(set);
    Outcome get = tvk({"--host", host, "get", "v6-host", "--value-only"});
    EXPECT_EQ(get.code, 0) << describe(get);
    EXPECT_EQ(get.out, "through ::1");
    // The management interface is reached at the same literal.
    Outcome http = tvk({"--host", host, "http", "GET", "/pools"});
    EXPECT_EQ(http.code, 0) << describe(http);
}

TEST(TvkCliCompat, BracketedIpv6ServerWorks) {
    tvk::test::MemcachedOptions options;
    options.ipv6 = true;
    MemcachedServer server(options);
    ASSERT_TRUE(server.ok()) << server.error();
    // Makes sure the server really has an IPv6 address, without which the rest would not test the
    // bracketed form.
    ASSERT_EQ(server.authority().rfind("[::1]:", 0), 0u);
    Outcome set = tvk({"--compat", server.authority(), "set", "v6", "over ::1"});
    ASSERT_EQ(set.code, 0) << describe(set);
    Outcome get = tvk({"--compat", server.authority(), "get", "v6", "--value-only"});
    EXPECT_EQ(get.code, 0) << describe(get);
    EXPECT_EQ(get.out, "over ::1");
}

// The commands build on each other, so their order counts: the append needs the stored "mc-key",
// and the counter is created, raised, touched and removed in turn.
TEST(TvkCliCompat, WorksAgainstRealMemcached) {
    MemcachedServer server;
    ASSERT_TRUE(server.ok()) << server.error();
    auto compat = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"--compat", server.authority()});
        return tvk(args);
    };
    Outcome set = compat({"set", "mc-key", "mc-value", "--flags", "3"});
    ASSERT_EQ(set.code, 0) << describe(set);
    // The CAS is chosen by the server, so the comparison ends just before it.
    EXPECT_EQ(compat({"get", "mc-key"}).out.rfind("mc-key flags=3 cas=", 0), 0u);
    EXPECT_EQ(compat({"append", "mc-key", "!"}).code, 0);
    EXPECT_EQ(compat({"get", "mc-key", "--value-only"}).out, "mc-value!");
    // On a missing counter the initial value is stored as it is, with nothing added: 5, which the
    // next command raises by 2 to 7.
    EXPECT_EQ(compat({"incr", "n", "--initial", "5"}).out, "n 5\n");
    EXPECT_EQ(compat({"incr", "n", "2"}).out, "n 7\n");
    EXPECT_EQ(compat({"touch", "n", "--expiry", "100"}).code, 0);
    EXPECT_EQ(compat({"rm", "n"}).code, 0);
    EXPECT_EQ(compat({"get", "n"}).code, 1);

    Outcome stats = compat({"stats"});
    EXPECT_EQ(stats.code, 0);
    EXPECT_NE(stats.out.find(server.authority() + " curr_connections "), std::string::npos)
        << stats.out;
    Outcome version = compat({"version"});
    EXPECT_EQ(version.out.rfind(server.authority() + " 1.", 0), 0u) << version.out;
    Outcome map = compat({"map"});
    EXPECT_NE(map.out.find("ketama"), std::string::npos) << map.out;
    EXPECT_NE(map.out.find(server.authority()), std::string::npos) << map.out;

    // Replicas and observe belong to vbucket buckets.
    Outcome observe = compat({"observe", "mc-key"});
    // The command line is well formed, so this is a failed operation with exit code 1, not a usage
    // error.
    EXPECT_EQ(observe.code, 1);
    EXPECT_NE(observe.err.find(tvk_strerror(nullptr, TVK_NOT_SUPPORTED)), std::string::npos);

    Outcome bench = compat({"bench", "--ops", "2000", "--timeout", "20", "--json"});
    EXPECT_EQ(bench.code, 0) << describe(bench);
    EXPECT_EQ(compat({"flush"}).code, 0);
    // "mc-key" was still stored with its appended value before the flush, so its absence now is
    // the flush's doing.
    EXPECT_EQ(compat({"get", "mc-key"}).code, 1);
}

}  // namespace
