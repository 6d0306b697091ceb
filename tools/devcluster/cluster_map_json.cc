/*
 * Builds one bucket's map as a single JSON object by appending to a string, with names, passwords
 * and host strings passed through json_string. The bucket type picks the list of node ids, and
 * that one list drives both the "nodes" array and, for a vbucket bucket, "serverList" and the
 * tables. Tables hold node ids internally but positions in "serverList" on the wire, so table_json
 * must be given the same list in the same order.
 */
#include "cluster_map_json.h"

#include <algorithm>

#include "json_text.h"

namespace devcluster {

namespace {

std::string endpoint(const std::string &host, uint16_t port) {
    return host + ":" + std::to_string(port);
}

// A vbucket table with node ids turned into positions in "serverList".
std::string table_json(const std::vector<std::vector<int>> &table, const std::vector<int> &listed) {
    // With listed {0, 2, 3}, the table {{2, 0}, {3, -1}} becomes [[1,0],[2,-1]]. An id that is not
    // listed, such as -1 for no node, comes out as -1, and an empty table as [].
    std::string out = "[";
    for (size_t vb = 0; vb < table.size(); ++vb) {
        out += vb == 0 ? "[" : ",[";
        for (size_t j = 0; j < table[vb].size(); ++j) {
            int index = -1;
            auto it = std::find(listed.begin(), listed.end(), table[vb][j]);
            if (it != listed.end()) {
                index = static_cast<int>(it - listed.begin());
            }
            if (j > 0) {
                out += ',';
            }
            out += std::to_string(index);
        }
        out += ']';
    }
    out += ']';
    return out;
}

}  // namespace

std::string cluster_map_json(const Cluster &cluster, const Bucket &bucket, int this_node) {
    const bool vbuckets = bucket.settings.type == BucketType::kVbucket;
    const auto listed = vbuckets ? cluster.listed_nodes() : cluster.ketama_nodes();
    const std::string &name = bucket.settings.name;

    std::string out = "{\"rev\":" + std::to_string(cluster.revision());
    out += ",\"name\":" + json_string(name);
    out += ",\"uri\":" + json_string("/pools/default/buckets/" + name);
    out += ",\"streamingUri\":" + json_string("/pools/default/bucketsStreaming/" + name);
    out += vbuckets ? ",\"bucketType\":\"vbucket\"" : ",\"bucketType\":\"memcached\"";
    out += ",\"authType\":\"sasl\",\"saslPassword\":" + json_string(bucket.settings.password);
    out += vbuckets ? ",\"nodeLocator\":\"vbucket\"" : ",\"nodeLocator\":\"ketama\"";
    out += ",\"nodes\":[";
    for (size_t i = 0; i < listed.size(); ++i) {
        // Ids from the list index nodes() directly, so a node's id must equal its position there.
        const NodeInfo &node = cluster.nodes()[listed[i]];
        out += i == 0 ? "{" : ",{";
        out += "\"hostname\":" + json_string(endpoint(cluster.host(), node.rest_port));
        out += ",\"ports\":{\"direct\":" + std::to_string(node.data_port) + "}";
        // A view port of 0 means there is no view address to give, so the field is left out.
        if (vbuckets && node.view_port != 0) {
            out += ",\"quorvApiBase\":" +
                   json_string("http://" + endpoint(cluster.host(), node.view_port) + "/" + name);
        }
        if (node.id == this_node) {
            out += ",\"thisNode\":true";
        }
        out += ",\"status\":\"healthy\"}";
    }
    out += ']';
    if (vbuckets) {
        out += ",\"vBucketServerMap\":{\"hashAlgorithm\":\"CRC\"";
        out += ",\"numReplicas\":" + std::to_string(cluster.num_replicas());
        out += ",\"serverList\":[";
        for (size_t i = 0; i < listed.size(); ++i) {
            if (i > 0) {
                out += ',';
            }
            // The host here comes from data_host for each node, whereas "hostname" above uses the
            // cluster's common host.
            out += json_string(
                endpoint(cluster.data_host(listed[i]), cluster.nodes()[listed[i]].data_port));
        }
        out += "],\"vBucketMap\":" + table_json(bucket.map, listed);
        if (!bucket.forward.empty()) {
            out += ",\"vBucketMapForward\":" + table_json(bucket.forward, listed);
        }
        out += '}';
    }
    out += '}';
    return out;
}

}  // namespace devcluster
