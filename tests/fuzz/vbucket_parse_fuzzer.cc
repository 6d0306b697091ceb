// Feeds arbitrary bytes to the cluster-map parser, and drives every map that
// parses through the operations the library runs on it: accessors, key
// mapping, master correction and comparison.
#include <tarvik/vbucket.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Reading every string into a sink the compiler must keep makes an unreadable
// one show up under the sanitizers.
volatile std::size_t sink;

void exercise(vbucket_config_t *vb) {
    const int servers = vbucket_config_get_num_servers(vb);
    for (int i = 0; i < servers; ++i) {
        // Every string the accessors hand out must be readable.
        const char *texts[] = {vbucket_config_get_server(vb, i),
                               vbucket_config_get_rest_api_server(vb, i),
                               vbucket_config_get_quorv_api_base(vb, i)};
        for (const char *text : texts) {
            if (text != nullptr) {
                sink = sink + std::strlen(text);
            }
        }
        (void)vbucket_config_is_config_node(vb, i);
    }
    const char *keys[] = {"", "abc", "user:1000", "a somewhat longer key for the hash"};
    for (const char *key : keys) {
        int vbucket = -1;
        int server = -2;
        vbucket_map(vb, key, std::strlen(key), &vbucket, &server);
        if (server < -1 || server >= servers) {
            std::abort();
        }
        const int vbuckets = vbucket_config_get_num_vbuckets(vb);
        if (vbuckets > 0) {
            if (vbucket < 0 || vbucket >= vbuckets) {
                std::abort();
            }
            for (int r = -1; r < vbucket_config_get_num_replicas(vb); ++r) {
                const int replica = vbucket_get_replica(vb, vbucket, r);
                if (replica < -1 || replica >= servers) {
                    std::abort();
                }
            }
            const int master = vbucket_found_incorrect_master(vb, vbucket, server);
            if (master < -1 || master >= servers) {
                std::abort();
            }
        }
    }
    vbucket_config_diff_t *diff = vbucket_compare(vb, vb);
    if (diff != nullptr &&
        (diff->added[0] != nullptr || diff->removed[0] != nullptr || diff->list_changed != 0)) {
        std::abort();
    }
    vbucket_free_diff(diff);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    vbucket_config_t *vb = vbucket_config_create();
    if (vb == nullptr) {
        return 0;
    }
    if (vbucket_config_parse(vb, VBUCKET_SOURCE_STRING, text.c_str()) == 0) {
        exercise(vb);
    } else if (vbucket_get_error_message(vb) == nullptr) {
        std::abort();  // every failure names its reason
    }
    vbucket_config_destroy(vb);
    return 0;
}
