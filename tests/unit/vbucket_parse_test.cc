// Parsing cluster maps from text and from files: the fields a good map fills,
// the message of every rejected document, and bad input of every kind.
#include <tarvik/vbucket.h>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "util/alloc.h"
#include "vbucket/config.h"

namespace {

// Lets unique_ptr release a map through the library's own destroy call instead of delete. The
// deleter does not run for a null pointer, so a failed parse needs no special handling.
struct MapDeleter {
    void operator()(vbucket_config_t *vb) const { vbucket_config_destroy(vb); }
};
using Map = std::unique_ptr<vbucket_config_t, MapDeleter>;

// Takes ownership of whatever the parser returns; a null Map means the parse failed and
// vbucket_get_error() holds the reason. The text goes in as a C string, so the parser sees nothing
// after a NUL byte.
Map parse(const std::string &text) {
    return Map(vbucket_config_parse_string(text.c_str()));
}

// The two bracketed results equal no message expected in this file, so a document accepted by
// mistake, or a failure without a message, shows up as an ordinary mismatch in the caller's
// comparison.
std::string error_of(const std::string &text) {
    Map vb = parse(text);
    if (vb) {
        return "(parsed)";
    }
    // The pointer must be tested before the conversion, because building a std::string from a null
    // pointer is undefined.
    const char *message = vbucket_get_error();
    return message == nullptr ? "(no message)" : message;
}

// A file that cannot be opened gives an empty string, not an error, so a test that depends on the
// content has to notice that itself.
std::string read_text(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Without TARVIK_SOURCE_DIR the path is relative to the current directory, so the tests then have
// to be started from the root of the source tree.
std::string data_path(const char *name) {
    const char *root = std::getenv("TARVIK_SOURCE_DIR");
    return std::string(root != nullptr ? root : ".") + "/tests/data/vbucket/" + name;
}

// A scratch directory removed with its files at the end of the test.
class TempDir {
  public:
    TempDir() {
        // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
        // pointer to a literal. The result is copied into path_ before the array goes out of
        // scope.
        char pattern[] = "/tmp/vbucket-parse-XXXXXX";
        const char *made = mkdtemp(pattern);
        path_ = made != nullptr ? made : "";
    }
    // The files go first because rmdir removes only an empty directory. A file created here by
    // other means than write() would keep the directory from being removed.
    ~TempDir() {
        for (const auto &file : files_) {
            std::remove(file.c_str());
        }
        rmdir(path_.c_str());
    }
    std::string write(const char *name, const std::string &content) {
        const std::string file = path_ + "/" + name;
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before the path is handed to a parser.
        std::ofstream(file, std::ios::binary) << content;
        files_.push_back(file);
        return file;
    }
    const std::string &path() const { return path_; }

  private:
    std::string path_;
    std::vector<std::string> files_;
};

// A small valid vbucket map: two servers, one replica, two vbuckets.
constexpr const char *kSmallMap =
    R"({"numReplicas":1,"serverList":["a:1","b:2"],"vBucketMap":[[0,1],[1,0]]})";

// The hosts are listed as b, c, a on purpose, so that a test can tell sorted servers from servers
// in document order. The text must begin with its brace, since one test splices members in after
// it.
constexpr const char *kKetamaMap = R"({"nodeLocator":"ketama","nodes":[
    {"hostname":"b:8091","ports":{"direct":11211}},
    {"hostname":"c:8091","ports":{"direct":11211}},
    {"hostname":"a:8091","ports":{"direct":11211}}]})";

// Runs first, so it sees the process before any failure (ctest also runs
// each test in its own process).
TEST(VbucketLastError, NullUntilAParseFailsThenReplacedByEachFailure) {
    EXPECT_EQ(vbucket_get_error(), nullptr);
    Map good = parse(kSmallMap);
    ASSERT_TRUE(good);
    EXPECT_EQ(vbucket_get_error(), nullptr) << "a success must not leave a message";
    EXPECT_FALSE(parse("{"));
    EXPECT_STREQ(vbucket_get_error(), "Failed to parse data. Invalid JSON?");
    // This is valid JSON with no members, so it fails at a later check than the text above, and
    // the new message must replace the old one.
    EXPECT_FALSE(parse("{}"));
    EXPECT_STREQ(vbucket_get_error(), "Expected number <= 4 for numReplicas");
    // A later success leaves the earlier message in place. Callers therefore have to judge by the
    // returned map, not by whether a message exists.
    Map again = parse(kSmallMap);
    ASSERT_TRUE(again);
    EXPECT_STREQ(vbucket_get_error(), "Expected number <= 4 for numReplicas");
}

TEST(VbucketParse, FullMapFillsEveryField) {
    Map vb(vbucket_config_parse_file(data_path("full-map.json").c_str()));
    ASSERT_TRUE(vb) << vbucket_get_error();
    EXPECT_EQ(vbucket_config_get_distribution_type(vb.get()), VBUCKET_DISTRIBUTION_VBUCKET);
    EXPECT_STREQ(vbucket_config_get_user(vb.get()), "users");
    EXPECT_STREQ(vbucket_config_get_password(vb.get()), "s3cret");
    EXPECT_EQ(vbucket_config_get_num_replicas(vb.get()), 1);
    EXPECT_EQ(vbucket_config_get_num_vbuckets(vb.get()), 4);
    // The mask is the number of vbuckets minus one: 4 vbuckets give 3, which keeps the low two
    // bits of a hash as an index from 0 to 3.
    EXPECT_EQ(vb->mask, 3);
    ASSERT_EQ(vbucket_config_get_num_servers(vb.get()), 3);

    // Entry i describes server id i. A null view means that no base address is expected;
    // EXPECT_STREQ tells null from an empty string, so the difference is checked too.
    struct Server {
        const char *authority, *rest, *view;
        int config_node;
    };
    // Nodes are matched to servers by authority, whatever their order; a node
    // given without a port attaches as well; 10.9.9.9 matches no server.
    const Server servers[] = {
        {"10.1.1.1:11210", "10.1.1.1:8091", "http://10.1.1.1:8092/users", 1},
        {"10.1.1.2:11210", "10.1.1.2:8091", "http://10.1.1.2:8092/users", 0},
        {"10.1.1.3:11210", "10.1.1.3", nullptr, 0},
    };
    for (int i = 0; i < 3; ++i) {
        EXPECT_STREQ(vbucket_config_get_server(vb.get(), i), servers[i].authority) << i;
        EXPECT_STREQ(vbucket_config_get_rest_api_server(vb.get(), i), servers[i].rest) << i;
        EXPECT_STREQ(vbucket_config_get_quorv_api_base(vb.get(), i), servers[i].view) << i;
        EXPECT_EQ(vbucket_config_is_config_node(vb.get(), i), servers[i].config_node) << i;
    }

    // Each row is the master followed by the single replica. The -1 in the last row stands for a
    // replica that no server holds, and it must come back unchanged.
    const int current[4][2] = {{0, 1}, {1, 2}, {2, 0}, {0, -1}};
    const int forward[4][2] = {{1, 0}, {2, 1}, {0, 2}, {1, 2}};
    // This has to stop the test when it fails, because the loop below reads through the pointer.
    ASSERT_NE(vb->fvbuckets, nullptr);
    for (int v = 0; v < 4; ++v) {
        EXPECT_EQ(vbucket_get_master(vb.get(), v), current[v][0]) << v;
        EXPECT_EQ(vbucket_get_replica(vb.get(), v, 0), current[v][1]) << v;
        // Slot 0 of an entry is the master and slot 1 the first replica, in the forward table as
        // in the current one.
        EXPECT_EQ(vb->fvbuckets[v].servers[0], forward[v][0]) << v;
        EXPECT_EQ(vb->fvbuckets[v].servers[1], forward[v][1]) << v;
        // With one replica only slots 0 and 1 carry data. The memcmp further down compares whole
        // entries, so it too relies on the remaining slots having a fixed value.
        for (int slot = 2; slot <= VBUCKET_MAX_REPLICAS; ++slot) {
            EXPECT_EQ(vb->vbuckets[v].servers[slot], 0) << "unused slots stay 0";
        }
    }
    // The file path and the text path give the same map.
    Map from_text = parse(read_text(data_path("full-map.json")));
    ASSERT_TRUE(from_text);
    EXPECT_EQ(std::memcmp(from_text->vbuckets, vb->vbuckets, 4 * sizeof(vbucket_entry_t)), 0);
}

// The whole message is compared, so the cases also pin the order of the checks. For example, five
// replicas without a serverList is reported as a replica fault, and a bad view base is reported
// although vBucketMap is absent as well.
TEST(VbucketParse, RejectedDocumentsNameTheirFault) {
    struct Case {
        const char *what;
        std::string text;
        const char *message;
    };
    const char *invalid = "Failed to parse data. Invalid JSON?";
    const char *replicas = "Expected number <= 4 for numReplicas";
    const char *power = "Number of vBuckets must be a power of two > 0 and <= 65536";
    const char *rows = "Expected array of arrays each with numReplicas + 1 ints for vBucketMap";
    const char *ids = "Server ID must be >= -1 and < num_servers";
    // This holds two members without the enclosing braces. The helper below adds them, so whatever
    // it is given must be empty or start with a comma.
    const char *two = R"("numReplicas":1,"serverList":["a:1","b:2"])";
    const auto with = [&](const std::string &members) {
        return "{" + std::string(two) + members + "}";
    };
    // Apart from members that are simply left out, a case should contain one fault only. The three
    // vbuckets, for instance, have correct rows, so nothing but their number can be refused.
    const Case cases[] = {
        {"not JSON", "cluster map", invalid},
        {"empty text", "", invalid},
        {"truncated", R"({"numReplicas":1,"serverList":["a:1")", invalid},
        {"trailing bytes", std::string(kSmallMap) + " {}", invalid},
        {"locator not a string", R"({"nodeLocator":1})", "Expected string for nodeLocator"},
        {"no numReplicas", "{}", replicas},
        {"numReplicas as text", R"({"numReplicas":"1"})", replicas},
        {"five replicas", R"({"numReplicas":5})", replicas},
        {"negative replicas", R"({"numReplicas":-1})", "Expected number >= 0 for numReplicas"},
        {"no serverList", R"({"numReplicas":0})", "Expected array for serverList"},
        {"serverList as text", R"({"numReplicas":0,"serverList":"a:1"})",
         "Expected array for serverList"},
        {"empty serverList", R"({"numReplicas":0,"serverList":[]})", "Empty serverList"},
        {"server not a string", R"({"numReplicas":0,"serverList":["a:1",7]})",
         "Expected array of strings for serverList"},
        {"nodes not an array", with(R"(,"nodes":{})"), "Expected array for nodes"},
        {"node not an object", with(R"(,"nodes":[3])"),
         "Expected json object for nodes array item"},
        {"view base not a string",
         with(R"(,"nodes":[{"hostname":"a:8091","ports":{"direct":1},"quorvApiBase":5}])"),
         "Expected string for quorvApiBase"},
        {"no vBucketMap", with(""), "Expected array for vBucketMap"},
        {"vBucketMap as object", with(R"(,"vBucketMap":{})"), "Expected array for vBucketMap"},
        {"no vbuckets", with(R"(,"vBucketMap":[])"), power},
        {"three vbuckets", with(R"(,"vBucketMap":[[0,1],[1,0],[0,1]])"), power},
        {"server id too high", with(R"(,"vBucketMap":[[0,2],[1,0]])"), ids},
        {"server id below -1", with(R"(,"vBucketMap":[[-2,0],[1,0]])"), ids},
        {"server id as text", with(R"(,"vBucketMap":[["0",1],[1,0]])"), ids},
        {"row too long", with(R"(,"vBucketMap":[[0,1,1],[1,0]])"), rows},
        {"row too short", with(R"(,"vBucketMap":[[0,1],[1]])"), rows},
        {"row not an array", with(R"(,"vBucketMap":[[0,1],1])"), rows},
        {"forward map as object", with(R"(,"vBucketMap":[[0,1],[1,0]],"vBucketMapForward":{})"),
         "Expected array for vBucketMapForward"},
        {"forward map short", with(R"(,"vBucketMap":[[0,1],[1,0]],"vBucketMapForward":[[0,1]])"),
         rows},
        {"forward id too high",
         with(R"(,"vBucketMap":[[0,1],[1,0]],"vBucketMapForward":[[0,1],[5,0]])"), ids},
        {"ketama without nodes", R"({"nodeLocator":"ketama"})", "Expected array for nodes"},
        {"ketama no nodes", R"({"nodeLocator":"ketama","nodes":[]})", "Empty serverList"},
        {"ketama node not object", R"({"nodeLocator":"ketama","nodes":["a"]})",
         "Expected object for nodes array item"},
        {"ketama hostname missing", R"({"nodeLocator":"ketama","nodes":[{"ports":{"direct":1}}]})",
         "Expected string for node's hostname"},
        {"ketama ports not object",
         R"({"nodeLocator":"ketama","nodes":[{"hostname":"a","ports":1}]})",
         "Expected json object for node's ports"},
        {"ketama direct as text",
         R"({"nodeLocator":"ketama","nodes":[{"hostname":"a","ports":{"direct":"1"}}]})",
         "Expected number for node's direct port"},
        {"ketama port above range",
         R"({"nodeLocator":"ketama","nodes":[{"hostname":"a","ports":{"direct":65536}}]})",
         "Expected number between 0 and 65535 for node's direct port"},
        {"ketama port negative",
         R"({"nodeLocator":"ketama","nodes":[{"hostname":"a","ports":{"direct":-1}}]})",
         "Expected number between 0 and 65535 for node's direct port"},
        {"ketama hostname too long",
         R"({"nodeLocator":"ketama","nodes":[{"hostname":")" + std::string(94, 'h') +
             R"(","ports":{"direct":1}}]})",
         "Expected at most 93 characters for node's hostname"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(error_of(c.text), c.message) << c.what << ": " << c.text;
    }
}

// Only the exact lower-case name "default" means no user; "Default" is kept. Values that are not
// strings count as absent, while an empty password stays an empty string and does not become null.
TEST(VbucketParse, NamesAndCredentials) {
    struct Case {
        const char *members;
        const char *user;
        const char *password;
    };
    const Case cases[] = {
        {R"("name":"default",)", nullptr, nullptr},
        {R"("name":"Default",)", "Default", nullptr},
        {R"("name":"app","saslPassword":"pw",)", "app", "pw"},
        {R"("name":7,"saslPassword":false,)", nullptr, nullptr},
        {R"("saslPassword":"",)", nullptr, ""},
    };
    for (const auto &c : cases) {
        // Adding 1 skips the opening brace of the small map, so the new members land in front of
        // its own. That is why each member text ends with a comma: "rev":42, is followed directly
        // by "numReplicas":1.
        Map vb = parse(std::string("{") + c.members + (kSmallMap + 1));
        ASSERT_TRUE(vb) << c.members << ": " << vbucket_get_error();
        EXPECT_STREQ(vbucket_config_get_user(vb.get()), c.user) << c.members;
        EXPECT_STREQ(vbucket_config_get_password(vb.get()), c.password) << c.members;
    }
}

// The value -1 means that no usable revision was given. A missing member, a number written as text
// and a negative number all end there, while 0 is a real revision.
TEST(VbucketParse, RevisionIsKeptWhenItIsANumber) {
    const struct {
        const char *members;
        long long revision;
    } cases[] = {
        {"", -1},
        {R"("rev":42,)", 42},
        {R"("rev":0,)", 0},
        {R"("rev":"42",)", -1},
        {R"("rev":-3,)", -1},
    };
    for (const auto &c : cases) {
        Map vb = parse(std::string("{") + c.members + (kSmallMap + 1));
        ASSERT_TRUE(vb) << c.members << ": " << vbucket_get_error();
        EXPECT_EQ(vbucket_config_get_revision(vb.get()), c.revision) << c.members;
    }
    // The same member must be kept for a ketama map too, which has no vbucket table.
    Map ketama = parse(std::string(R"({"rev":9,)") + (kKetamaMap + 1));
    ASSERT_TRUE(ketama) << vbucket_get_error();
    EXPECT_EQ(vbucket_config_get_revision(ketama.get()), 9);
}

// In the last text, taking the later match would fail the parse: 9 is over the replica limit and
// an empty vbucketmap has no vbuckets. Success alone thus shows that the first match won.
TEST(VbucketParse, MemberLookupIgnoresCaseAndTakesTheFirstMatch) {
    // The members sit in the root when "vBucketServerMap" is absent or not an
    // object, and their names match in any letter case.
    const std::string texts[] = {
        R"({"NUMREPLICAS":1,"SERVERLIST":["a:1","b:2"],"VBUCKETMAP":[[0,1],[1,0]]})",
        R"({"vBucketServerMap":7,"numReplicas":1,"serverList":["a:1","b:2"],
            "vBucketMap":[[0,1],[1,0]]})",
        R"({"numReplicas":1,"numreplicas":9,"serverList":["a:1","b:2"],
            "vBucketMap":[[0,1],[1,0]],"vbucketmap":[]})",
    };
    for (const auto &text : texts) {
        Map vb = parse(text);
        ASSERT_TRUE(vb) << text << ": " << vbucket_get_error();
        EXPECT_EQ(vbucket_config_get_num_replicas(vb.get()), 1);
        EXPECT_EQ(vbucket_config_get_num_vbuckets(vb.get()), 2);
        // Row 1 is [1,0], so its replica is server 0.
        EXPECT_EQ(vbucket_get_replica(vb.get(), 1, 0), 0);
    }
}

TEST(VbucketParse, NumbersCountByTheirIntegerPart) {
    // Truncation toward zero: 1.9 is server 1, -1.5 is "no server", 4.5
    // replicas are 4 (within the limit).
    Map vb = parse(R"({"numReplicas":1.9,"serverList":["a:1","b:2"],
                       "vBucketMap":[[1.9,-1.5]]})");
    // Rounding up or down would be noticed here. With two servers the ids run from -1 to 1, so 1.9
    // taken as 2 or -1.5 taken as -2 would make the parse fail.
    ASSERT_TRUE(vb) << vbucket_get_error();
    EXPECT_EQ(vbucket_config_get_num_replicas(vb.get()), 1);
    EXPECT_EQ(vbucket_get_master(vb.get(), 0), 1);
    EXPECT_EQ(vbucket_get_replica(vb.get(), 0, 0), -1);
    // Four replicas need rows of five entries, the master included. With a single server the
    // replica slots are filled with -1.
    Map four = parse(R"({"numReplicas":4.5,"serverList":["a:1"],"vBucketMap":[[0,-1,-1,-1,-1]]})");
    ASSERT_TRUE(four) << vbucket_get_error();
    EXPECT_EQ(vbucket_config_get_num_replicas(four.get()), 4);
}

TEST(VbucketParse, VbucketCounts) {
    // Builds a map with the given number of identical rows, each naming server 0, so that only the
    // row count can decide the outcome.
    const auto map_of = [](int rows) {
        std::string text = R"({"numReplicas":0,"serverList":["a:1"],"vBucketMap":[)";
        for (int i = 0; i < rows; ++i) {
            text += i == 0 ? "[0]" : ",[0]";
        }
        return text + "]}";
    };
    Map one = parse(map_of(1));
    // One vbucket is the smallest legal map; its mask of 0 sends any hash to vbucket 0.
    ASSERT_TRUE(one) << vbucket_get_error();
    EXPECT_EQ(one->mask, 0);
    Map most = parse(map_of(65536));
    ASSERT_TRUE(most) << vbucket_get_error();
    EXPECT_EQ(most->mask, 65535);
    // 131072 is itself a power of two, so it can only be refused for being over the upper limit.
    EXPECT_EQ(error_of(map_of(131072)),
              "Number of vBuckets must be a power of two > 0 and <= 65536");
}

// The nodes here are plain numbers, which a ketama map would reject, yet the parse succeeds
// because they are not examined. The reported type is still the vbucket one, so a caller must look
// at the counts before using a table.
TEST(VbucketParse, UnknownLocatorGivesAnEmptyMap) {
    Map vb = parse(R"({"name":"mc","nodeLocator":"consistent","nodes":[1,2]})");
    ASSERT_TRUE(vb) << vbucket_get_error();
    EXPECT_EQ(vbucket_config_get_distribution_type(vb.get()), VBUCKET_DISTRIBUTION_VBUCKET);
    EXPECT_EQ(vbucket_config_get_num_servers(vb.get()), 0);
    EXPECT_EQ(vbucket_config_get_num_vbuckets(vb.get()), 0);
    EXPECT_STREQ(vbucket_config_get_user(vb.get()), "mc");
}

TEST(VbucketParse, NodesThatCannotBeUsedAreSkipped) {
    // The first node lacks ports, the second names no server, the third is
    // attached; a fourth for the same server is ignored: the first counts.
    Map vb = parse(R"({"numReplicas":0,"serverList":["h:11211"],"vBucketMap":[[0]],"nodes":[
        {"hostname":"h:8091"},
        {"hostname":"other:8091","ports":{"direct":11211}},
        {"hostname":"h:8091","ports":{"direct":11211},"thisNode":true},
        {"hostname":"h:9000","ports":{"direct":11211},"quorvApiBase":"http://h/"}]})");
    ASSERT_TRUE(vb) << vbucket_get_error();
    // The skipped first node leaves its message on the map although the parse succeeded, so a
    // message on a map is not proof of failure.
    EXPECT_STREQ(vbucket_get_error_message(vb.get()), "Expected json object for node's ports");
    EXPECT_STREQ(vbucket_config_get_rest_api_server(vb.get(), 0), "h:8091");
    // Only the fourth node has a view base. Null here shows that it did not fill gaps left by the
    // third.
    EXPECT_EQ(vbucket_config_get_quorv_api_base(vb.get(), 0), nullptr);
    EXPECT_EQ(vbucket_config_is_config_node(vb.get(), 0), 1);
}

// Each "nodes" entry reaches its server by authority in a list of any size;
// of repeated authorities only the first copy gets details.
TEST(VbucketParse, NodeDetailsReachTheirServerInWideAndRepeatedLists) {
    struct Node {
        std::string host;  // "hostname" without its REST port
        int port;          // "ports"."direct"
    };
    struct Case {
        const char *what;
        std::vector<std::string> servers;
        std::vector<Node> nodes;
        // Server id and the REST address it must get; every other is null.
        std::vector<std::pair<int, std::string>> rest;
    };
    // 65,535 entries is the longest serverList the parser accepts.
    std::vector<std::string> wide;
    for (int i = 0; i < 65535; ++i) {
        wide.push_back("h" + std::to_string(i) + ":11210");
    }
    // In the wide list h65535 is one past the last server, and h1 with port 1 has a known host but
    // the wrong port, so neither may attach. In the last case h:111 must reach id 2 and not its
    // prefixes h:1 or h:11, and h:1111 must reach nobody.
    const Case cases[] = {
        {"65,535 servers: the last, the first, a middle one and none",
         wide,
         {{"h65534", 11210}, {"h0", 11210}, {"h32767", 11210}, {"h65535", 11210}, {"h1", 1}},
         {{65534, "h65534:8091"}, {0, "h0:8091"}, {32767, "h32767:8091"}}},
        {"repeated authorities",
         {"a:1", "b:1", "a:1", "a:1"},
         {{"a", 1}, {"a", 1}},
         {{0, "a:8091"}}},
        {"authorities that differ in one character or in length",
         {"h:1", "h:11", "h:111", "h:2"},
         {{"h", 111}, {"h", 1111}},
         {{2, "h:8091"}}},
    };
    for (const auto &c : cases) {
        std::string text = R"({"numReplicas":0,"vBucketMap":[[0]],"serverList":[)";
        for (std::size_t i = 0; i < c.servers.size(); ++i) {
            text += (i ? ",\"" : "\"") + c.servers[i] + "\"";
        }
        text += R"(],"nodes":[)";
        for (std::size_t i = 0; i < c.nodes.size(); ++i) {
            text += std::string(i ? "," : "") + R"({"hostname":")" + c.nodes[i].host +
                    R"(:8091","ports":{"direct":)" + std::to_string(c.nodes[i].port) + "}}";
        }
        Map vb = parse(text + "]}");
        ASSERT_TRUE(vb) << c.what << ": " << vbucket_get_error();
        // Every server starts out with an empty string, meaning no REST address, and only the ids
        // listed in the case are filled in.
        std::vector<std::string> expected(c.servers.size());
        for (const auto &[id, rest] : c.rest) {
            expected[std::size_t(id)] = rest;
        }
        std::vector<std::string> got;
        for (int i = 0; i < vbucket_config_get_num_servers(vb.get()); ++i) {
            const char *rest = vbucket_config_get_rest_api_server(vb.get(), i);
            // Null is turned into an empty string so that the two lists can be compared as a
            // whole, which also catches details that landed on a server that should have none.
            got.emplace_back(rest != nullptr ? rest : "");
        }
        EXPECT_EQ(got, expected) << c.what;
    }
}

// A host of 93 characters, a colon and a five-digit port make an authority of 99 characters. The
// REST port in the hostname does not count toward the 93, and port 0 is accepted.
TEST(VbucketParse, NodeAuthorityLimits) {
    // The longest host that fits with the longest port, and the port range.
    const std::string host93(93, 'h');
    const std::string text =
        R"({"nodeLocator":"ketama","nodes":[{"hostname":")" + host93 +
        R"(:8091","ports":{"direct":65535}},{"hostname":"z","ports":{"direct":0}}]})";
    Map vb = parse(text);
    ASSERT_TRUE(vb) << vbucket_get_error();
    EXPECT_EQ(vbucket_config_get_server(vb.get(), 0), host93 + ":65535");
    EXPECT_STREQ(vbucket_config_get_server(vb.get(), 1), "z:0");
    EXPECT_EQ(vbucket_config_get_rest_api_server(vb.get(), 0), host93 + ":8091");
}

// Server ids follow the sorted authorities, and the REST address has to move with its server: b is
// listed first in the document but becomes id 1.
TEST(VbucketParse, KetamaServersAreSortedByAuthority) {
    Map vb = parse(kKetamaMap);
    ASSERT_TRUE(vb) << vbucket_get_error();
    EXPECT_EQ(vbucket_config_get_distribution_type(vb.get()), VBUCKET_DISTRIBUTION_KETAMA);
    ASSERT_EQ(vbucket_config_get_num_servers(vb.get()), 3);
    const char *expected[] = {"a:11211", "b:11211", "c:11211"};
    const char *rest[] = {"a:8091", "b:8091", "c:8091"};
    for (int i = 0; i < 3; ++i) {
        EXPECT_STREQ(vbucket_config_get_server(vb.get(), i), expected[i]);
        EXPECT_STREQ(vbucket_config_get_rest_api_server(vb.get(), i), rest[i]);
    }
    EXPECT_EQ(vbucket_config_get_num_vbuckets(vb.get()), 0);
    EXPECT_EQ(vbucket_config_get_num_replicas(vb.get()), 0);
    // Each server contributes 160 points to the ring, so three give 480.
    EXPECT_EQ(vb->num_continuum, 480);
}

// One server over the limit. The text has no vBucketMap, so getting this message also shows that
// the count is checked before that member is looked for.
TEST(VbucketParse, TooManyServers) {
    std::string list = "[";
    for (int i = 0; i < 65536; ++i) {
        list += i == 0 ? "\"s\"" : ",\"s\"";
    }
    list += "]";
    EXPECT_EQ(error_of(R"({"numReplicas":0,"serverList":)" + list + "}"),
              "Expected at most 65535 servers in serverList");
}

TEST(VbucketParse, DeepAndLargeDocuments) {
    // Past the JSON parser's nesting limit the document is refused, not
    // recursed into.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    EXPECT_EQ(error_of(deep), "Failed to parse data. Invalid JSON?");
    // A member the parser has no use for may still be nested 900 levels deep without harming the
    // rest of the map.
    const std::string nested_member = R"({"numReplicas":0,"x":)" + std::string(900, '[') +
                                      std::string(900, ']') +
                                      R"(,"serverList":["a:1"],"vBucketMap":[[0]]})";
    EXPECT_TRUE(parse(nested_member)) << vbucket_get_error();
    // A big member value is copied whole.
    const std::string name(8 << 20, 'n');
    Map vb = parse(R"({"name":")" + name + R"(",)" + (kSmallMap + 1));
    ASSERT_TRUE(vb) << vbucket_get_error();
    // The name is 8 << 20, or 8,388,608, bytes long; an equal length shows that it was not cut at
    // some buffer size.
    EXPECT_EQ(std::strlen(vbucket_config_get_user(vb.get())), name.size());
}

TEST(VbucketParse, EveryTruncationFails) {
    const std::string text = read_text(data_path("full-map.json"));
    // With empty text the search below would return npos and the loop would run practically
    // without end, so a missing data file has to stop the test here.
    ASSERT_FALSE(text.empty());
    // This is the position of the brace that closes the root object, so no prefix tried below
    // contains it. Whitespace after the brace is left out, since cutting only that would still
    // leave a valid document.
    const std::size_t end = text.find_last_of('}');
    for (std::size_t len = 0; len < end; ++len) {
        EXPECT_FALSE(parse(text.substr(0, len))) << "prefix of " << len << " bytes parsed";
    }
}

TEST(VbucketParse, ParseIntoAMap) {
    vbucket_config_t *vb = vbucket_config_create();
    ASSERT_NE(vb, nullptr);
    // A newly created map is empty and carries no message, even if an earlier parse in the process
    // has failed.
    EXPECT_EQ(vb->num_servers, 0);
    EXPECT_EQ(vbucket_get_error_message(vb), nullptr);
    ASSERT_EQ(vbucket_config_parse(vb, VBUCKET_SOURCE_STRING, kSmallMap), 0);
    // A second parse would lose the first result.
    EXPECT_EQ(vbucket_config_parse(vb, VBUCKET_SOURCE_STRING, kSmallMap), -1);
    EXPECT_STREQ(vbucket_get_error_message(vb),
                 "The cluster map was already parsed; parse into a fresh one");
    // The refused second parse sets a message but leaves the first result usable.
    EXPECT_EQ(vbucket_config_get_num_servers(vb), 2);
    vbucket_config_destroy(vb);

    vb = vbucket_config_create();
    EXPECT_EQ(vbucket_config_parse(vb, VBUCKET_SOURCE_STRING, nullptr), -1);
    EXPECT_STREQ(vbucket_get_error_message(vb), "Failed to parse data. Invalid JSON?");
    vbucket_config_destroy(vb);
    // A null map is an ordinary failure for the parser, and destroying null does nothing.
    EXPECT_EQ(vbucket_config_parse(nullptr, VBUCKET_SOURCE_STRING, kSmallMap), -1);
    vbucket_config_destroy(nullptr);
}

TEST(VbucketParseFile, ReadFailuresNameTheFile) {
    TempDir dir;
    // With an empty path the names below would point into the root directory.
    ASSERT_FALSE(dir.path().empty());
    const std::string missing = dir.path() + "/missing.json";
    const std::string empty = dir.write("empty.json", "");
    // The part before the NUL is a complete valid map. A parser that treated the file as a C
    // string would stop there and accept it, so the failure shows that the full file size is used.
    const std::string nul = dir.write("nul.json", std::string(kSmallMap) + '\0' + "junk");
    struct Case {
        std::string file;
        std::string message;
    };
    // Opening a directory for reading succeeds and only the read fails, so it gets the read
    // message and not the open one.
    const Case cases[] = {
        {missing, "Unable to open file \"" + missing + "\": No such file or directory"},
        {dir.path(), "Failed to read entire file: \"" + dir.path() + "\": Is a directory"},
        {empty, "Failed to read entire file: \"" + empty + "\": Unexpected end of file"},
        {nul, "Failed to parse data. Invalid JSON?"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(vbucket_config_parse_file(c.file.c_str()), nullptr) << c.file;
        EXPECT_EQ(vbucket_get_error(), c.message);
    }
    EXPECT_EQ(vbucket_config_parse_file(nullptr), nullptr);
    EXPECT_STREQ(vbucket_get_error(), "Unable to open file \"\": Invalid argument");

    // The same failure through a map the caller owns: the message is read from that map, which
    // still has to be destroyed.
    vbucket_config_t *vb = vbucket_config_create();
    EXPECT_EQ(vbucket_config_parse(vb, VBUCKET_SOURCE_FILE, missing.c_str()), -1);
    EXPECT_EQ(std::string(vbucket_get_error_message(vb)),
              "Unable to open file \"" + missing + "\": No such file or directory");
    vbucket_config_destroy(vb);
}

TEST(VbucketParseFile, SizeLimitIsOneHundredMebibytes) {
    TempDir dir;
    // This is 100 * 1024 * 1024. Padding with spaces changes the size without changing the JSON,
    // so the two files differ only in being at the limit and one byte over it.
    const std::size_t limit = 104857600;
    std::string text = kSmallMap;
    text.resize(limit, ' ');
    const std::string at_limit = dir.write("limit.json", text);
    Map vb(vbucket_config_parse_file(at_limit.c_str()));
    EXPECT_TRUE(vb) << vbucket_get_error();
    vb.reset();
    text += ' ';
    const std::string over = dir.write("over.json", text);
    // Clearing alone keeps the capacity, so the shrink is what asks for the hundred megabytes to
    // be given back before the parser runs again.
    text.clear();
    text.shrink_to_fit();
    EXPECT_EQ(vbucket_config_parse_file(over.c_str()), nullptr);
    EXPECT_EQ(vbucket_get_error(), "File too large: \"" + over + "\"");
}

// Makes each allocation of a clean run fail in turn, once and then for good:
// every failure must come back as a failed parse with an allocation message,
// and nothing may leak (the sanitizer build checks that at exit).
void sweep_allocation_failures(const std::string &what, const std::function<bool()> &attempt) {
    // The clean run counts the allocations of one attempt. The sweep relies on each attempt making
    // the same ones in the same order, otherwise allocation n would not be the one meant to fail.
    const std::uint64_t before = tvk::mem_allocation_count();
    ASSERT_TRUE(attempt()) << what;
    const std::uint64_t needed = tvk::mem_allocation_count() - before;
    // With a count of 0 the loops below would not run and the sweep would pass without testing
    // anything.
    ASSERT_GT(needed, 0u) << what;
    for (bool sticky : {false, true}) {
        for (std::uint64_t n = 1; n <= needed; ++n) {
            // If needed is 3, the calls fail allocation 1, 2 and 3 in turn; the sticky round
            // repeats this with every later allocation failing as well.
            tvk::mem_fail_after(n, sticky);
            const bool ok = attempt();
            // Injection is switched off before anything is checked, so it cannot leak into the
            // next attempt or a later test.
            tvk::mem_fail_after(0);
            EXPECT_FALSE(ok) << what << ": allocation " << n << " failed unnoticed";
            const std::string message = vbucket_get_error() ? vbucket_get_error() : "";
            // rfind with position 0 tests only whether the message starts with the prefix. The
            // general out-of-memory text is accepted in the sticky round alone; after a single
            // failure the message must be the specific one.
            EXPECT_TRUE(message.rfind("Failed to allocate", 0) == 0 ||
                        (sticky && message == "Out of memory while parsing the cluster map"))
                << what << ", allocation " << n << (sticky ? " on" : "") << ": " << message;
        }
    }
}

TEST(VbucketParse, EveryAllocationFailureIsReported) {
    const std::string full = read_text(data_path("full-map.json"));
    // The map is a temporary inside the lambda, so it is destroyed before the attempt returns and
    // only the success flag gets out. An unreadable data file would already fail the clean run.
    sweep_allocation_failures("vbucket map", [&] { return bool(parse(full)); });
    sweep_allocation_failures("ketama map", [&] { return bool(parse(kKetamaMap)); });
    const std::string file = data_path("full-map.json");
    sweep_allocation_failures("map file",
                              [&] { return bool(Map(vbucket_config_parse_file(file.c_str()))); });
}

}  // namespace
