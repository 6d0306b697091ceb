// Mapping keys to vbuckets and servers, the ketama ring, and moving a vbucket
// after a node refused it.
#include <tarvik/vbucket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "vbucket/config.h"
#include "vbucket/ketama.h"

namespace {

struct MapDeleter {
    void operator()(vbucket_config_t *vb) const { vbucket_config_destroy(vb); }
};
using Map = std::unique_ptr<vbucket_config_t, MapDeleter>;

Map parse(const std::string &text) {
    return Map(vbucket_config_parse_string(text.c_str()));
}

// A map of `vbuckets` rows over three servers; vbucket v has master v mod 3
// and replica (v + 1) mod 3.
std::string vbucket_map_text(int vbuckets, const char *extra = "") {
    std::string rows;
    for (int v = 0; v < vbuckets; ++v) {
        rows += (v ? "," : "") + std::string("[") + std::to_string(v % 3) + "," +
                std::to_string((v + 1) % 3) + "]";
    }
    return std::string(R"({"numReplicas":1,"serverList":["a:1","b:1","c:1"],"vBucketMap":[)") +
           rows + "]" + extra + "}";
}

std::string ketama_text(const std::vector<std::string> &hosts) {
    std::string nodes;
    for (const auto &host : hosts) {
        nodes += (nodes.empty() ? "" : ",") + std::string(R"({"hostname":")") + host +
                 R"(","ports":{"direct":11211}})";
    }
    return R"({"nodeLocator":"ketama","nodes":[)" + nodes + "]}";
}

TEST(VbucketMap, KeysHashToTheirVbucket) {
    struct Case {
        int vbuckets;
        std::string key;
        int vbucket;
    };
    const Case cases[] = {
        {1024, "abc", 292},  // CRC-32 0x352441C2, bits 16-30 give 13604
        {64, "abc", 36},
        {1024, "", 0},
        {1, "abc", 0},
        {65536, "abc", 13604},
        // CRC-32 0x9f7417e3: its top bit is not part of the vbucket, since
        // only 15 hash bits are used.
        {65536, "user:1000", 8052},
        {1024, "user:1000", 8052 & 1023},
    };
    for (const auto &c : cases) {
        Map vb = parse(vbucket_map_text(c.vbuckets));
        ASSERT_TRUE(vb) << vbucket_get_error();
        EXPECT_EQ(vbucket_get_vbucket_by_key(vb.get(), c.key.data(), c.key.size()), c.vbucket)
            << c.key << " of " << c.vbuckets;
        int vbucket = -7, server = -7;
        EXPECT_EQ(vbucket_map(vb.get(), c.key.data(), c.key.size(), &vbucket, &server), 0);
        EXPECT_EQ(vbucket, c.vbucket);
        EXPECT_EQ(server, c.vbucket % 3) << "the master of the vbucket";
    }
}

TEST(VbucketMap, KeyBytesAfterTheLengthDoNotCount) {
    Map vb = parse(vbucket_map_text(1024));
    ASSERT_TRUE(vb);
    EXPECT_EQ(vbucket_get_vbucket_by_key(vb.get(), "abcdef", 3), 292);
}

TEST(VbucketMap, MasterlessVbucketAndEmptyMapsHaveNoServer) {
    Map vb = parse(R"({"numReplicas":1,"serverList":["a:1"],"vBucketMap":[[-1,0]]})");
    ASSERT_TRUE(vb);
    int vbucket = -7, server = -7;
    vbucket_map(vb.get(), "k", 1, &vbucket, &server);
    EXPECT_EQ(vbucket, 0);
    EXPECT_EQ(server, -1);
    EXPECT_EQ(vbucket_get_replica(vb.get(), 0, -1), -1) << "replica -1 is the master";
    EXPECT_EQ(vbucket_get_replica(vb.get(), 0, 0), 0);

    // A map of an unknown locator has no table to read.
    Map empty = parse(R"({"nodeLocator":"consistent"})");
    ASSERT_TRUE(empty);
    vbucket = server = -7;
    vbucket_map(empty.get(), "k", 1, &vbucket, &server);
    EXPECT_EQ(vbucket, 0);
    EXPECT_EQ(server, -1);
    // The out-parameters are optional.
    EXPECT_EQ(vbucket_map(vb.get(), "k", 1, nullptr, nullptr), 0);
}

TEST(KetamaContinuum, PointsComeFromFortyDigestsPerServer) {
    Map vb = parse(ketama_text({"h:8091"}));
    ASSERT_TRUE(vb) << vbucket_get_error();
    ASSERT_STREQ(vbucket_config_get_server(vb.get(), 0), "h:11211");
    ASSERT_EQ(vb->num_continuum, 160);
    // The digest of h:11211-0 gives these four points.
    std::vector<std::uint32_t> points;
    for (int i = 0; i < vb->num_continuum; ++i) {
        points.push_back(vb->continuum[i].point);
        EXPECT_EQ(vb->continuum[i].index, 0);
    }
    for (std::uint32_t p : {0x5B0B1F5Au, 0x06F5A051u, 0x79A48B1Du, 0xAC43BB98u}) {
        EXPECT_NE(std::find(points.begin(), points.end(), p), points.end()) << std::hex << p;
    }
    EXPECT_TRUE(std::is_sorted(points.begin(), points.end()));
}

TEST(KetamaContinuum, DocumentOrderDoesNotMatter) {
    Map one = parse(ketama_text({"b:1", "c:1", "a:1", "d:1"}));
    Map two = parse(ketama_text({"d:1", "a:1", "b:1", "c:1"}));
    ASSERT_TRUE(one && two);
    ASSERT_EQ(one->num_continuum, 640);
    ASSERT_EQ(two->num_continuum, 640);
    for (int i = 0; i < 640; ++i) {
        ASSERT_EQ(one->continuum[i].point, two->continuum[i].point) << i;
        ASSERT_EQ(one->continuum[i].index, two->continuum[i].index) << i;
    }
    for (int i = 1; i < 640; ++i) {
        ASSERT_LE(one->continuum[i - 1].point, one->continuum[i].point);
    }
}

TEST(KetamaContinuum, LookupTakesTheFirstPointAtOrAboveAndWraps) {
    Map vb = parse(ketama_text({"a:1", "b:1", "c:1"}));
    ASSERT_TRUE(vb);
    const continuum_item_t *ring = vb->continuum;
    const int n = vb->num_continuum;
    // Find two neighbours owned by different servers with room between them,
    // so the answer shows which side of a point a hash lands on.
    int i = 1;
    while (i < n && (ring[i - 1].index == ring[i].index || ring[i].point - ring[i - 1].point < 2)) {
        ++i;
    }
    ASSERT_LT(i, n);
    EXPECT_EQ(tvk::ketama_server(vb.get(), ring[i].point), ring[i].index) << "equal to a point";
    EXPECT_EQ(tvk::ketama_server(vb.get(), ring[i - 1].point + 1), ring[i].index);
    EXPECT_EQ(tvk::ketama_server(vb.get(), ring[i - 1].point), ring[i - 1].index);
    EXPECT_EQ(tvk::ketama_server(vb.get(), 0), ring[0].index);
    ASSERT_LT(ring[n - 1].point, 0xffffffffu);
    EXPECT_EQ(tvk::ketama_server(vb.get(), ring[n - 1].point + 1), ring[0].index) << "wraps";
    EXPECT_EQ(tvk::ketama_server(vb.get(), 0xffffffffu), ring[0].index);
}

// The lookup starts from an index of ranges of hashes; it must answer as a
// walk of the whole ring does, at every point, beside it, at the edges of
// the ranges and for hashes spread over the ring, for rings of one, a few
// and many servers (many points per range and about one).
TEST(KetamaContinuum, IndexedLookupAgreesWithAWalkOfTheWholeRing) {
    for (int servers : {1, 3, 40}) {
        SCOPED_TRACE(servers);
        std::vector<std::string> hosts;
        for (int s = 0; s < servers; ++s) {
            hosts.push_back("h" + std::to_string(s) + ":8091");
        }
        Map vb = parse(ketama_text(hosts));
        ASSERT_TRUE(vb);
        const continuum_item_t *ring = vb->continuum;
        const int n = vb->num_continuum;
        // A search of the whole ring for the first point at or above.
        const auto walk = [&](std::uint32_t hash) {
            const continuum_item_t *at = std::lower_bound(
                ring, ring + n, hash,
                [](const continuum_item_t &item, std::uint32_t h) { return item.point < h; });
            return at == ring + n ? ring[0].index : at->index;
        };
        std::vector<std::uint32_t> hashes = {0, 1, 0xffffffffu, 0xfffffffeu};
        for (int i = 0; i < n; ++i) {
            hashes.insert(hashes.end(), {ring[i].point - 1, ring[i].point, ring[i].point + 1});
        }
        for (std::uint64_t edge = 0; edge < (std::uint64_t{1} << 32);
             edge += std::uint64_t{1} << vb->continuum_shift) {
            const auto e = static_cast<std::uint32_t>(edge);
            hashes.insert(hashes.end(), {e - 1, e, e + 1});
        }
        std::uint32_t x = 12345;
        for (int i = 0; i < 20000; ++i) {
            x = x * 1664525u + 1013904223u;
            hashes.push_back(x);
        }
        int wrong = 0;
        for (std::uint32_t hash : hashes) {
            wrong += tvk::ketama_server(vb.get(), hash) != walk(hash);
        }
        EXPECT_EQ(wrong, 0);
    }
}

TEST(KetamaContinuum, KeysLandWhereAReferenceRingPutsThem) {
    // Owners computed by an independent implementation of the ring for
    // servers a, b and c on port 11211.
    Map vb = parse(ketama_text({"c:8091", "a:8091", "b:8091"}));
    ASSERT_TRUE(vb);
    const std::pair<std::string, const char *> cases[] = {
        {"abc", "b:11211"}, {"user:1000", "b:11211"}, {"hello world", "a:11211"}};
    for (const auto &[key, owner] : cases) {
        int server = -1;
        vbucket_map(vb.get(), key.data(), key.size(), nullptr, &server);
        ASSERT_GE(server, 0) << key;
        EXPECT_STREQ(vbucket_config_get_server(vb.get(), server), owner) << key;
    }
}

TEST(KetamaContinuum, MapGivesTheServerOfTheKeyHash) {
    Map vb = parse(ketama_text({"a:1", "b:1", "c:1"}));
    ASSERT_TRUE(vb);
    for (const std::string key : {"abc", "user:1000", "", "a much longer key than the others"}) {
        int vbucket = -7, server = -7;
        vbucket_map(vb.get(), key.data(), key.size(), &vbucket, &server);
        EXPECT_EQ(vbucket, 0);
        EXPECT_EQ(server, tvk::ketama_server(vb.get(), tvk::ketama_hash(key.data(), key.size())));
        EXPECT_GE(server, 0);
        EXPECT_LT(server, 3);
    }
    // A key spread: with three servers each gets some of a thousand keys.
    int counts[3] = {};
    for (int k = 0; k < 1000; ++k) {
        const std::string key = "key:" + std::to_string(k);
        int server = -1;
        vbucket_map(vb.get(), key.data(), key.size(), nullptr, &server);
        ASSERT_GE(server, 0);
        ++counts[server];
    }
    for (int count : counts) {
        EXPECT_GT(count, 150);
    }
}

TEST(IncorrectMaster, WithoutForwardMapTheNextServerIsTried) {
    // Vbucket 2 has master 2 of three servers.
    Map vb = parse(vbucket_map_text(4));
    ASSERT_TRUE(vb);
    ASSERT_EQ(vbucket_get_master(vb.get(), 2), 2);
    EXPECT_EQ(vbucket_found_incorrect_master(vb.get(), 2, 1), 2) << "another request moved it";
    EXPECT_EQ(vbucket_get_master(vb.get(), 2), 2);
    EXPECT_EQ(vbucket_found_incorrect_master(vb.get(), 2, 2), 0) << "wraps to server 0";
    EXPECT_EQ(vbucket_get_master(vb.get(), 2), 0);
    EXPECT_EQ(vbucket_found_incorrect_master(vb.get(), 2, 0), 1);
    EXPECT_EQ(vbucket_get_replica(vb.get(), 2, 0), 0) << "the replica is untouched";
    EXPECT_EQ(vbucket_get_master(vb.get(), 1), 1) << "other rows are untouched";

    Map masterless = parse(R"({"numReplicas":0,"serverList":["a:1","b:1"],"vBucketMap":[[-1]]})");
    ASSERT_TRUE(masterless);
    EXPECT_EQ(vbucket_found_incorrect_master(masterless.get(), 0, -1), 0);
}

TEST(IncorrectMaster, ForwardMapRowReplacesTheCurrentRow) {
    Map vb = parse(vbucket_map_text(2, R"(,"vBucketMapForward":[[2,0],[-1,2]])"));
    ASSERT_TRUE(vb) << vbucket_get_error();
    for (int wrong : {0, 1, 2, 0}) {
        EXPECT_EQ(vbucket_found_incorrect_master(vb.get(), 0, wrong), 2) << wrong;
        EXPECT_EQ(vbucket_get_master(vb.get(), 0), 2);
        EXPECT_EQ(vbucket_get_replica(vb.get(), 0, 0), 0);
    }
    EXPECT_EQ(vbucket_found_incorrect_master(vb.get(), 1, 1), -1);
    EXPECT_EQ(vbucket_get_replica(vb.get(), 1, 0), 2);
}

}  // namespace
