/*
 * Builds cluster-map JSON by plain string concatenation and opens a loopback listener that never
 * accepts. Both map writers share one helper for the node entries; the vbucket map adds a server
 * list and rows of masters. The masters are positions in that list, so nodes and servers must keep
 * the same order. Texts go in unescaped, so names, passwords and hostnames must already be valid
 * inside a JSON string.
 */
#include "cluster_map_json.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace tvk::test {

namespace {

std::string nodes_json(const std::vector<MapNode> &nodes) {
    std::string text;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        if (i != 0) {
            text += ',';
        }
        text += "{\"hostname\":\"";
        text += nodes[i].rest;
        text += "\",\"ports\":{\"direct\":";
        text += std::to_string(nodes[i].port);
        text += "}}";
    }
    return text;
}

// Each row holds the master alone, which matches the numReplicas of 0 in map_json: masters 0 and
// -1 give [0],[-1].
std::string rows_json(const std::vector<int> &masters) {
    std::string text;
    for (std::size_t v = 0; v < masters.size(); ++v) {
        text += v != 0 ? ",[" : "[";
        text += std::to_string(masters[v]);
        text += ']';
    }
    return text;
}

}  // namespace

std::vector<MapNode> nodes_on(const std::vector<std::uint16_t> &ports) {
    std::vector<MapNode> nodes;
    for (std::size_t i = 0; i < ports.size(); ++i) {
        nodes.push_back({ports[i], "127.0.0.1:" + std::to_string(9000 + i)});
    }
    return nodes;
}

std::string map_json(const VbucketMap &map) {
    std::string json = "{\"name\":\"" + map.name + "\",";
    // Null leaves the field out, while an empty string still writes it with an empty value.
    if (map.password != nullptr) {
        json += "\"saslPassword\":\"" + std::string(map.password) + "\",";
    }
    json += "\"nodes\":[" + nodes_json(map.nodes) +
            "],\"vBucketServerMap\":{\"numReplicas\":0,\"serverList\":[";
    for (std::size_t i = 0; i < map.nodes.size(); ++i) {
        json += (i ? ",\"" : "\"") + std::string("127.0.0.1:") + std::to_string(map.nodes[i].port) +
                "\"";
    }
    json += "],\"vBucketMap\":[" + rows_json(map.masters) + "]";
    if (!map.forward.empty()) {
        json += ",\"vBucketMapForward\":[" + rows_json(map.forward) + "]";
    }
    return json + "}}";
}

std::string ketama_map_json(const std::vector<MapNode> &nodes) {
    return "{\"name\":\"default\",\"nodeLocator\":\"ketama\",\"nodes\":[" + nodes_json(nodes) +
           "]}";
}

SilentNode::SilentNode() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0 from the value initialization, so bind picks a free one and getsockname
    // writes the chosen number back into address.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(address);
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0 ||
        listen(fd_, 128) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr *>(&address), &len) != 0) {
        throw std::runtime_error("cannot listen on a loopback port");
    }
    port_ = ntohs(address.sin_port);
}

SilentNode::~SilentNode() {
    if (fd_ >= 0) {
        close(fd_);
    }
}

}  // namespace tvk::test
