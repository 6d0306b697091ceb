#include <cstdio>
#include <cstring>

#include "util/host_port.h"
#include "vbucket/errmsg.h"
#include "vbucket/parse.h"

namespace tvk {
namespace {

// The host part takes what is left of the authority after the longest port
// part, ":65535".
constexpr std::size_t kMaxHost = kMaxAuthority - 6;

}  // namespace

bool build_node_authority(vbucket_config_t *vb, const cJSON *node,
                          AuthorityText &authority) noexcept {
    const cJSON *hostname = cJSON_GetObjectItem(node, "hostname");
    if (!cJSON_IsString(hostname)) {
        set_map_error(vb, "Expected string for node's hostname");
        return false;
    }
    const cJSON *ports = cJSON_GetObjectItem(node, "ports");
    if (!cJSON_IsObject(ports)) {
        set_map_error(vb, "Expected json object for node's ports");
        return false;
    }
    const cJSON *direct = cJSON_GetObjectItem(ports, "direct");
    if (!cJSON_IsNumber(direct)) {
        set_map_error(vb, "Expected number for node's direct port");
        return false;
    }
    // A port outside the TCP range would not fit the authority and would
    // name a different port once cut.
    if (direct->valueint < 0 || direct->valueint > 65535) {
        set_map_error(vb, "Expected number between 0 and 65535 for node's direct port");
        return false;
    }
    // The REST port after the host gives way to the memcached port.
    const char *host = hostname->valuestring;
    const std::size_t host_len = tvk::host_length(host, std::strlen(host));
    // A cut host name would name another host.
    if (host_len > kMaxHost) {
        set_map_error(vb, "Expected at most %zu characters for node's hostname", kMaxHost);
        return false;
    }
    std::snprintf(authority, sizeof authority, "%.*s:%d", static_cast<int>(host_len), host,
                  direct->valueint);
    return true;
}

bool read_node_tls_port(vbucket_config_t *vb, const cJSON *node, int &port) noexcept {
    port = 0;
    const cJSON *tls = cJSON_GetObjectItem(cJSON_GetObjectItem(node, "ports"), "sslDirect");
    if (tls == nullptr) {
        return true;
    }
    if (!cJSON_IsNumber(tls) || tls->valueint < 1 || tls->valueint > 65535) {
        set_map_error(vb, "Expected number between 1 and 65535 for node's sslDirect port");
        return false;
    }
    port = tls->valueint;
    return true;
}

}  // namespace tvk
