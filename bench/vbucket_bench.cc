// Cost of the cluster map's hot paths: mapping one key (vbucket and ketama
// maps of 64 servers), and parsing a large vbucket map, next to the JSON
// parser's own share of that parse. Parsing and comparing maps of tens of
// thousands of servers shows whether those steps stay linear in servers.
#include <tarvik/vbucket.h>

#include <benchmark/benchmark.h>
#include <cjson/cJSON.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr int kServers = 64;
constexpr int kVbuckets = 1024;
constexpr int kReplicas = 3;

std::string host(int i) {
    char text[32];
    std::snprintf(text, sizeof text, "10.%d.%d.%d", i / 256 % 256, i % 256, i % 7 + 1);
    return text;
}

// The document a cluster of 64 nodes publishes for one bucket: node details,
// 1024 vbuckets with 3 replicas, and a forward map of a rebalance.
// Appends every piece to `doc`. Building the documents by appends rather than
// by operator+ on temporaries also keeps g++ 12's -Wrestrict false positive
// on `"literal" + std::string` out of optimised builds.
template <class... Pieces>
void append(std::string &doc, const Pieces &...pieces) {
    (doc.append(pieces), ...);
}

std::string vbucket_document() {
    std::string doc =
        R"({"name":"bench","saslPassword":"secret","nodeLocator":"vbucket","nodes":[)";
    for (int i = 0; i < kServers; ++i) {
        append(doc, i ? "," : "", R"({"hostname":")", host(i),
               R"(:8091","ports":{"direct":11210,"proxy":11211},"quorvApiBase":"http://)", host(i),
               R"(:8092/bench","status":"healthy")", i == 0 ? R"(,"thisNode":true)" : "", "}");
    }
    doc += R"(],"vBucketServerMap":{"hashAlgorithm":"CRC","numReplicas":3,"serverList":[)";
    for (int i = 0; i < kServers; ++i) {
        append(doc, i ? ",\"" : "\"", host(i), ":11210\"");
    }
    for (const char *member : {"vBucketMap", "vBucketMapForward"}) {
        append(doc, "],\"", member, "\":[");
        const int shift = member[10] == 'F' ? 1 : 0;
        for (int v = 0; v < kVbuckets; ++v) {
            doc += v ? ",[" : "[";
            for (int r = 0; r <= kReplicas; ++r) {
                append(doc, r ? "," : "", std::to_string((v + r + shift) % kServers));
            }
            doc += "]";
        }
    }
    return doc + "]}}";
}

std::string ketama_document() {
    std::string doc = R"({"bucketType":"memcached","nodeLocator":"ketama","nodes":[)";
    for (int i = 0; i < kServers; ++i) {
        append(doc, i ? "," : "", R"({"hostname":")", host(i),
               R"(:8091","ports":{"direct":11211}})");
    }
    return doc + "]}";
}

vbucket_config_t *parse_or_die(const std::string &doc) {
    vbucket_config_t *vb = vbucket_config_parse_string(doc.c_str());
    if (vb == nullptr) {
        std::fprintf(stderr, "bench map does not parse: %s\n", vbucket_get_error());
        std::abort();
    }
    return vb;
}

// 1024 distinct keys of `len` bytes, so the loop does not hash one key only.
std::vector<std::string> keys(std::size_t len) {
    std::vector<std::string> out;
    for (int i = 0; i < 1024; ++i) {
        std::string key = "user:" + std::to_string(i * 7919) + ":";
        while (key.size() < len) {
            key += static_cast<char>('a' + (key.size() * 31 + i) % 26);
        }
        key.resize(len);
        out.push_back(key);
    }
    return out;
}

void map_keys(benchmark::State &state, const std::string &doc) {
    vbucket_config_t *vb = parse_or_die(doc);
    const std::vector<std::string> all = keys(static_cast<std::size_t>(state.range(0)));
    std::size_t i = 0;
    for (auto _ : state) {
        const std::string &key = all[i++ & 1023];
        int vbucket = 0;
        int server = 0;
        vbucket_map(vb, key.data(), key.size(), &vbucket, &server);
        benchmark::DoNotOptimize(vbucket);
        benchmark::DoNotOptimize(server);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    vbucket_config_destroy(vb);
}

void BM_MapVbucketKey(benchmark::State &state) {
    map_keys(state, vbucket_document());
}
BENCHMARK(BM_MapVbucketKey)->Arg(16)->Arg(250);

void BM_MapKetamaKey(benchmark::State &state) {
    map_keys(state, ketama_document());
}
BENCHMARK(BM_MapKetamaKey)->Arg(16)->Arg(250);

void BM_ParseVbucketMap(benchmark::State &state) {
    const std::string doc = vbucket_document();
    for (auto _ : state) {
        vbucket_config_t *vb = vbucket_config_parse_string(doc.c_str());
        benchmark::DoNotOptimize(vb);
        vbucket_config_destroy(vb);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
    state.counters["doc_bytes"] = static_cast<double>(doc.size());
}
BENCHMARK(BM_ParseVbucketMap)->Unit(benchmark::kMicrosecond);

// The JSON parser alone on the same document: the difference to
// BM_ParseVbucketMap is the map builder's own work.
void BM_ParseVbucketMapJsonOnly(benchmark::State &state) {
    const std::string doc = vbucket_document();
    for (auto _ : state) {
        cJSON *json = cJSON_ParseWithOpts(doc.c_str(), nullptr, true);
        benchmark::DoNotOptimize(json);
        cJSON_Delete(json);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_ParseVbucketMapJsonOnly)->Unit(benchmark::kMicrosecond);

// A ketama parse is dominated by its ring: 40 digests per server, then a sort.
void BM_ParseKetamaMap(benchmark::State &state) {
    const std::string doc = ketama_document();
    for (auto _ : state) {
        vbucket_config_t *vb = vbucket_config_parse_string(doc.c_str());
        benchmark::DoNotOptimize(vb);
        vbucket_config_destroy(vb);
    }
}
BENCHMARK(BM_ParseKetamaMap)->Unit(benchmark::kMicrosecond);

// A map of `servers` nodes from `first` on (each with its "nodes" entry, as a
// cluster manager publishes them) and 1024 vbuckets without replicas. The
// master of vbucket v is server v mod n, moved to the next one when `shift`.
std::string wide_document(int servers, int first, bool shift) {
    std::string doc = R"({"name":"wide","nodes":[)";
    for (int i = 0; i < servers; ++i) {
        append(doc, i ? "," : "", R"({"hostname":")", host(first + i),
               R"(:8091","ports":{"direct":11210}})");
    }
    doc += R"(],"vBucketServerMap":{"numReplicas":0,"serverList":[)";
    for (int i = 0; i < servers; ++i) {
        append(doc, i ? ",\"" : "\"", host(first + i), ":11210\"");
    }
    doc += R"(],"vBucketMap":[)";
    for (int v = 0; v < kVbuckets; ++v) {
        append(doc, v ? ",[" : "[", std::to_string((v + (shift ? 1 : 0)) % servers), "]");
    }
    return doc + "]}}";
}

void BM_ParseWideMap(benchmark::State &state) {
    const std::string doc = wide_document(static_cast<int>(state.range(0)), 0, false);
    for (auto _ : state) {
        vbucket_config_t *vb = parse_or_die(doc);
        vbucket_config_destroy(vb);
    }
}
BENCHMARK(BM_ParseWideMap)->Arg(30000)->Arg(65535)->Unit(benchmark::kMillisecond);

// A changed map of the same size: one server left, one joined, every master
// moved. Only the comparison is timed.
void BM_CompareWideMaps(benchmark::State &state) {
    const int servers = static_cast<int>(state.range(0));
    vbucket_config_t *from = parse_or_die(wide_document(servers, 0, false));
    vbucket_config_t *to = parse_or_die(wide_document(servers, 1, true));
    for (auto _ : state) {
        vbucket_config_diff_t *diff = vbucket_compare(from, to);
        if (diff == nullptr || diff->added[0] == nullptr || diff->added[1] != nullptr ||
            diff->removed[0] == nullptr || diff->removed[1] != nullptr) {
            std::fprintf(stderr, "wide maps compare wrongly\n");
            std::abort();
        }
        vbucket_free_diff(diff);
    }
    vbucket_config_destroy(to);
    vbucket_config_destroy(from);
}
BENCHMARK(BM_CompareWideMaps)->Arg(30000)->Arg(65535)->Unit(benchmark::kMillisecond);

}  // namespace
