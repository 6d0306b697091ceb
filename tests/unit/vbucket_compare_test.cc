// Comparing an old map with a new one: servers that joined and left, list
// and credential changes, vbuckets that changed master.
#include <tarvik/vbucket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "util/alloc.h"

namespace {

// Frees a map through the library's own destroy function. unique_ptr skips its deleter for a null
// pointer, so a map that failed to parse never reaches it.
struct MapDeleter {
    void operator()(vbucket_config_t *vb) const { vbucket_config_destroy(vb); }
};
using Map = std::unique_ptr<vbucket_config_t, MapDeleter>;
// A diff is a separate object from the two maps compared and has its own release function, so it
// needs its own deleter.
struct DiffDeleter {
    void operator()(vbucket_config_diff_t *diff) const { vbucket_free_diff(diff); }
};
using Diff = std::unique_ptr<vbucket_config_diff_t, DiffDeleter>;

// A compact description that make() turns into JSON, so a test case states only what differs
// between its two maps.
struct MapShape {
    std::vector<std::string> servers;
    int vbuckets;
    // Pasted directly after the opening brace of the JSON, so it must be empty or end with a
    // comma.
    const char *credentials;  // root members such as "name":"x",
    // Each occurrence moves the master one step, so a vbucket listed twice moves two steps.
    std::vector<int> moved;   // vbuckets whose master is moved to the next server
    bool move_replicas;       // move every replica instead
};

// The defaults give a small map of 4 vbuckets with no credentials and nothing moved. The server
// list must not be empty, because make() takes remainders by its size.
MapShape shape(std::vector<std::string> servers, int vbuckets = 4, const char *credentials = "",
               std::vector<int> moved = {}, bool move_replicas = false) {
    return {std::move(servers), vbuckets, credentials, std::move(moved), move_replicas};
}

// Vbucket v has master v mod n and replica (v + 1) mod n, unless moved.
Map make(const MapShape &shape) {
    const int n = static_cast<int>(shape.servers.size());
    std::string list, rows;
    for (const auto &s : shape.servers) {
        list += (list.empty() ? "\"" : ",\"") + s + "\"";
    }
    for (int v = 0; v < shape.vbuckets; ++v) {
        int master = v % n;
        int replica = (v + 1) % n;
        // With two servers, vbucket 1 has master 1, and moving it gives (1 + 1) mod 2 = 0. The
        // replica was worked out beforehand and stays where it is.
        for (int m : shape.moved) {
            if (m == v) {
                master = (master + 1) % n;
            }
        }
        // This needs at least three servers to keep the replica off the master: with three,
        // vbucket 0 goes from replica 1 to 2, but with two it would wrap round to its own master
        // 0.
        if (shape.move_replicas) {
            replica = (replica + 1) % n;
        }
        rows += (v ? ",[" : "[") + std::to_string(master) + "," + std::to_string(replica) + "]";
    }
    const std::string text = std::string("{") + shape.credentials +
                             R"("numReplicas":1,"serverList":[)" + list + R"(],"vBucketMap":[)" +
                             rows + "]}";
    // A parse failure is recorded without ending the test and an empty Map is returned, so callers
    // must check the result before they use it.
    Map vb(vbucket_config_parse_string(text.c_str()));
    EXPECT_TRUE(vb) << vbucket_get_error() << " in " << text;
    return vb;
}

// Walks the array up to its null terminator and copies each string, so the result doesn't depend
// on the diff staying alive. The array pointer itself must not be null, though the array may be
// empty.
std::vector<std::string> entries(char **list) {
    std::vector<std::string> out;
    for (; *list != nullptr; ++list) {
        out.emplace_back(*list);
    }
    return out;
}

TEST(VbucketCompare, Cases) {
    using List = std::vector<std::string>;
    struct Case {
        const char *what;
        MapShape from, to;
        // Compared as vectors, so the order of the entries matters as well as their content.
        List added, removed;
        // Set by a different order or different credentials too, even when no server was added or
        // removed. A change in the number of vbuckets alone leaves it 0.
        int list_changed;
        // Counts vbuckets whose master index differs, or is -1 when the two maps have different
        // numbers of vbuckets. Going from two servers to three turns masters 0,1,0,1 into 0,1,2,0,
        // which is 2 changes. Replacing or reordering servers keeps the indexes, so it counts 0.
        int vb_changes;
    };
    const List ab = {"a:1", "b:1"};
    const Case cases[] = {
        {"identical", shape(ab), shape(ab), {}, {}, 0, 0},
        {"server joined", shape(ab), shape({"a:1", "b:1", "c:1"}), {"c:1"}, {}, 1, 2},
        {"server left", shape({"a:1", "b:1", "c:1"}), shape(ab), {}, {"c:1"}, 1, 2},
        {"replaced", shape(ab), shape({"a:1", "z:1"}), {"z:1"}, {"b:1"}, 1, 0},
        {"reordered", shape(ab), shape({"b:1", "a:1"}), {}, {}, 1, 0},
        {"user added", shape(ab), shape(ab, 4, R"("name":"u",)"), {}, {}, 1, 0},
        {"user changed",
         shape(ab, 4, R"("name":"u",)"),
         shape(ab, 4, R"("name":"v",)"),
         {},
         {},
         1,
         0},
        {"password added", shape(ab), shape(ab, 4, R"("saslPassword":"p",)"), {}, {}, 1, 0},
        {"same credentials",
         shape(ab, 4, R"("name":"u","saslPassword":"p",)"),
         shape(ab, 4, R"("name":"u","saslPassword":"p",)"),
         {},
         {},
         0,
         0},
        {"three masters moved", shape(ab, 1024), shape(ab, 1024, "", {1, 500, 1023}), {}, {}, 0, 3},
        {"vbucket count changed", shape(ab, 1024), shape(ab, 512), {}, {}, 0, -1},
        {"replicas moved alone",
         shape({"a:1", "b:1", "c:1"}),
         shape({"a:1", "b:1", "c:1"}, 4, "", {}, true),
         {},
         {},
         0,
         0},
    };
    for (const auto &c : cases) {
        Map from = make(c.from);
        Map to = make(c.to);
        // A fatal check, since the comparison below needs both maps; it ends the whole test, so
        // later cases don't run.
        ASSERT_TRUE(from && to) << c.what;
        Diff diff(vbucket_compare(from.get(), to.get()));
        ASSERT_TRUE(diff) << c.what;
        EXPECT_EQ(entries(diff->added), c.added) << c.what;
        EXPECT_EQ(entries(diff->removed), c.removed) << c.what;
        EXPECT_EQ(diff->list_changed, c.list_changed) << c.what;
        EXPECT_EQ(diff->vb_changes, c.vb_changes) << c.what;
    }
}

TEST(VbucketCompare, KetamaMapsHaveNoVbucketChanges) {
    const char *one = R"({"nodeLocator":"ketama","nodes":[{"hostname":"a","ports":{"direct":1}}]})";
    const char *two = R"({"nodeLocator":"ketama","nodes":[{"hostname":"a","ports":{"direct":1}},
                          {"hostname":"b","ports":{"direct":1}}]})";
    Map from(vbucket_config_parse_string(one));
    Map to(vbucket_config_parse_string(two));
    ASSERT_TRUE(from && to);
    Diff diff(vbucket_compare(from.get(), to.get()));
    ASSERT_TRUE(diff);
    // The authority is the hostname joined with the direct port.
    EXPECT_EQ(entries(diff->added), std::vector<std::string>{"b:1"});
    EXPECT_EQ(diff->list_changed, 1);
    // The result is 0, not the -1 used for differing vbucket counts, although the number of
    // servers changed.
    EXPECT_EQ(diff->vb_changes, 0);
}

TEST(VbucketCompare, AllocationFailuresGiveNullAndLeakNothing) {
    Map from = make(shape({"a:1", "b:1", "c:1"}));
    // Shares only c:1 with the first map, so two servers join and two leave, and both arrays have
    // strings to copy.
    Map to = make(shape({"c:1", "d:1", "e:1"}));
    ASSERT_TRUE(from && to);
    // Read after both maps are built, so that the difference covers the comparison alone.
    const std::uint64_t before = tvk::mem_allocation_count();
    Diff clean(vbucket_compare(from.get(), to.get()));
    ASSERT_TRUE(clean);
    const std::uint64_t needed = tvk::mem_allocation_count() - before;
    EXPECT_EQ(needed, 3u + 2u + 2u) << "record, two arrays, four copies";
    // Fails each allocation of the clean run in turn, from the first to the seventh, so every
    // point of partial construction is exercised.
    for (std::uint64_t n = 1; n <= needed; ++n) {
        tvk::mem_fail_after(n);
        vbucket_config_diff_t *diff = vbucket_compare(from.get(), to.get());
        // Switched off before the checks, so the injected failure applies to the comparison only.
        tvk::mem_fail_after(0);
        EXPECT_EQ(diff, nullptr) << "allocation " << n << " failed unnoticed";
        vbucket_free_diff(diff);
    }
    EXPECT_EQ(vbucket_compare(nullptr, to.get()), nullptr);
    // Releasing a null diff must be harmless, as the loop above also relies on.
    vbucket_free_diff(nullptr);
}

// "s<first>:1" and so on, `count` authorities.
std::vector<std::string> numbered(int first, int count) {
    std::vector<std::string> out;
    for (int i = first; i < first + count; ++i) {
        out.push_back("s" + std::to_string(i) + ":1");
    }
    return out;
}

// A ketama map with one node per authority "host:port", in the given order.
Map make_ketama(const std::vector<std::string> &servers) {
    std::string nodes;
    for (const auto &s : servers) {
        // Splits at the last colon, so each authority must contain one.
        const std::size_t colon = s.rfind(':');
        // The hostname carries a port of its own, different from the direct one. The cases expect
        // "a:1" back, so the parser has to drop that port and use the direct one.
        nodes += std::string(nodes.empty() ? "" : ",") + R"({"hostname":")" + s.substr(0, colon) +
                 R"(:8091","ports":{"direct":)" + s.substr(colon + 1) + "}}";
    }
    const std::string text = R"({"nodeLocator":"ketama","nodes":[)" + nodes + "]}";
    Map vb(vbucket_config_parse_string(text.c_str()));
    EXPECT_TRUE(vb) << vbucket_get_error();
    return vb;
}

// Servers are found by their authority whatever the size of the list, its
// order and its repeats; each repeat that left or joined is listed.
TEST(VbucketCompare, WideListsAndRepeatedAuthorities) {
    using List = std::vector<std::string>;
    struct Case {
        const char *what;
        bool ketama;
        List from, to;
        List added, removed;
        int list_changed;
    };
    List reversed = numbered(0, 65535);
    std::reverse(reversed.begin(), reversed.end());
    // Matching is by presence, not by number of copies: going from one a:1 to two adds nothing,
    // while b:1 appearing twice is listed twice. Without ketama, entries follow the order of their
    // list.
    const Case cases[] = {
        {"65,535 servers, one left, one joined",
         false,
         numbered(0, 65535),
         numbered(1, 65535),
         {"s65535:1"},
         {"s0:1"},
         1},
        {"65,535 servers reversed", false, numbered(0, 65535), reversed, {}, {}, 1},
        {"65,535 servers unchanged", false, numbered(0, 65535), numbered(0, 65535), {}, {}, 0},
        {"repeats that left",
         false,
         {"a:1", "b:1", "a:1", "c:1", "a:1"},
         {"c:1", "b:1"},
         {},
         {"a:1", "a:1", "a:1"},
         1},
        {"repeats that joined",
         false,
         {"a:1"},
         {"a:1", "b:1", "b:1", "a:1"},
         {"b:1", "b:1"},
         {},
         1},
        {"authorities that differ in one character or in length",
         false,
         {"h:1", "h:11", "h:111"},
         {"h:11", "h:1111", "h:1"},
         {"h:1111"},
         {"h:111"},
         1},
        {"ketama repeats, listed in authority order",
         true,
         {"c:1", "a:1", "b:1", "a:1"},
         {"b:1", "d:1"},
         {"d:1"},
         {"a:1", "a:1", "c:1"},
         1},
        {"2,000 ketama servers, one left, one joined",
         true,
         numbered(0, 2000),
         numbered(1, 2000),
         {"s2000:1"},
         {"s0:1"},
         1},
    };
    for (const auto &c : cases) {
        // The plain maps keep the default 4 vbuckets however many servers they list, so the width
        // of the server list is what grows here.
        Map from = c.ketama ? make_ketama(c.from) : make(shape(c.from));
        Map to = c.ketama ? make_ketama(c.to) : make(shape(c.to));
        ASSERT_TRUE(from && to) << c.what;
        Diff diff(vbucket_compare(from.get(), to.get()));
        ASSERT_TRUE(diff) << c.what;
        EXPECT_EQ(entries(diff->added), c.added) << c.what;
        EXPECT_EQ(entries(diff->removed), c.removed) << c.what;
        EXPECT_EQ(diff->list_changed, c.list_changed) << c.what;
    }
}

}  // namespace
