/*
 * Puts a parsed cluster map and its server records straight into a library instance, so that tests
 * can frame requests and run them without a configuration stream. Requests are written onto a
 * record by queue, which also tells the recorder how many callbacks to expect; wait then runs the
 * event loop and the recorder collects the answers. The destructor compares the two counts before
 * it destroys the instance. The map must be installed before the records are built, since it gives
 * their number.
 */
#include "datapath_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <stdexcept>

#include "conn/packet.h"
#include "conn/server.h"
#include "core/instance.h"
#include "operation_recorder.h"
#include "util/alloc.h"

namespace tvk::test {

std::string vbucket_map_json(const std::vector<std::string> &servers, int nvbuckets, int replicas,
                             int config_node) {
    const int n = static_cast<int>(servers.size());
    std::ostringstream json;
    json << R"({"name": "default", "nodeLocator": "vbucket", "nodes": [)";
    for (int i = 0; i < n; ++i) {
        const std::string &authority = servers[static_cast<std::size_t>(i)];
        // Splits at the first colon: "a:11210" gives host a and direct port 11210. The hostname
        // field then gets port 8091 for each node, whatever the data port is.
        const std::string host = authority.substr(0, authority.find(':'));
        const std::string port = authority.substr(authority.find(':') + 1);
        json << (i ? ", " : "") << R"({"hostname": ")" << host << ":8091"
             << R"(", "ports": {"direct": )" << port << "}"
             << (i == config_node ? R"(, "thisNode": true)" : "") << "}";
    }
    json << R"(], "vBucketServerMap": {"hashAlgorithm": "CRC", "numReplicas": )" << replicas
         << R"(, "serverList": [)";
    for (int i = 0; i < n; ++i) {
        json << (i ? ", " : "") << '"' << servers[static_cast<std::size_t>(i)] << '"';
    }
    json << R"(], "vBucketMap": [)";
    for (int v = 0; v < nvbuckets; ++v) {
        json << (v ? ", " : "") << "[";
        // Entry 0 is the master and the rest are replicas. With 3 servers and 1 replica, vbucket 2
        // gives [2, 0] and vbucket 4 gives [1, 2]. With as many replicas as servers or more, a
        // server repeats in the row. The modulo needs at least one server.
        for (int r = 0; r <= replicas; ++r) {
            json << (r ? ", " : "") << (v + r) % n;
        }
        json << "]";
    }
    json << "]}}";
    return json.str();
}

DatapathInstance::DatapathInstance(const std::string &map_json) {
    tvk_create_options_t options{};
    options.version = 0;
    options.v.v0.host = "127.0.0.1:1";  // never contacted: no configuration stream
    if (tvk_create(&instance_, &options) != TVK_SUCCESS) {
        throw std::runtime_error("tvk_create failed");
    }
    recorder_ = std::make_unique<OperationRecorder>(instance_);

    vbucket_config_t *map = vbucket_config_parse_string(map_json.c_str());
    // The destructor does not run for an object whose constructor throws, so the instance is
    // destroyed here by hand.
    if (map == nullptr) {
        tvk_destroy(instance_);
        throw std::runtime_error(std::string("bad map: ") + vbucket_get_error());
    }
    instance_->vbucket_config = map;
    instance_->num_replicas = static_cast<std::uint16_t>(vbucket_config_get_num_replicas(map));
    instance_->distribution = vbucket_config_get_distribution_type(map);
    const int n = vbucket_config_get_num_servers(map);
    instance_->servers = static_cast<tvk_server_t **>(
        tvk::mem_calloc(static_cast<std::size_t>(n), sizeof(tvk_server_t *)));
    for (int i = 0; i < n; ++i) {
        auto *server = static_cast<tvk_server_t *>(tvk::mem_calloc(1, sizeof(tvk_server_t)));
        instance_->servers[i] = server;
        server->instance = instance_;
        if (tvk_server_initialize(server, i) != TVK_SUCCESS) {
            throw std::runtime_error("tvk_server_initialize failed");
        }
        // Raised only after a record is initialized, so nservers never counts a slot that is still
        // null or half built.
        instance_->nservers = static_cast<std::size_t>(i) + 1;
    }
    // A map is installed: waits run only while work is outstanding.
    instance_->connected = true;
}

DatapathInstance::~DatapathInstance() {
    check_callbacks();
    tvk_destroy(instance_);
    // Checked above, before the destroy; the recorder must not report again.
    recorder_->clear();
}

// Afterwards instance_ is null, so server, master_of, queue and get must not be called on this
// object any more. The recorder stays here, so this object must outlive the callbacks of the
// released instance.
tvk_t DatapathInstance::release() {
    recorder_->forget_expectations();
    tvk_t instance = instance_;
    instance_ = nullptr;
    return instance;
}

void DatapathInstance::expect(const void *cookie, int more) {
    recorder_->expect(cookie, more);
}

const std::vector<CallbackRecord> &DatapathInstance::calls() const {
    return recorder_->calls();
}

std::vector<CallbackRecord> DatapathInstance::calls_for(const void *cookie) const {
    return recorder_->calls_for(cookie);
}

const std::vector<std::pair<tvk_error_t, std::string>> &DatapathInstance::errors() const {
    return recorder_->errors();
}

void DatapathInstance::check_callbacks() const {
    recorder_->check_callbacks();
}

tvk_server_t *DatapathInstance::server(int index) const {
    return instance_->servers[index];
}

// Uses the same lookup as queue does for a request without a server, so both name the same record
// for a key.
int DatapathInstance::master_of(std::string_view key) const {
    int vbucket = 0;
    int server = -1;
    vbucket_map(instance_->vbucket_config, key.data(), key.size(), &vbucket, &server);
    return server;
}

std::uint32_t DatapathInstance::queue(const Request &request, const void *cookie, int expected) {
    int vbucket = request.vbucket;
    int index = request.server;
    // The two are filled in separately. Server 1 with vbucket -1 sends the key's own vbucket to
    // server 1 even if another server masters it, which lets a test address the wrong node.
    if (vbucket < 0 || index < 0) {
        int mapped_vbucket = 0;
        int mapped_server = -1;
        vbucket_map(instance_->vbucket_config, request.key.data(), request.key.size(),
                    &mapped_vbucket, &mapped_server);
        vbucket = vbucket < 0 ? mapped_vbucket : vbucket;
        index = index < 0 ? mapped_server : index;
    }
    tvk_server_t *server = instance_->servers[index];
    const RequestCall call(instance_);
    std::string header(sizeof(protocol_binary_request_header), '\0');
    auto *raw = reinterpret_cast<protocol_binary_request_header *>(header.data());
    EXPECT_EQ(
        tvk_request_header_init(instance_, raw, request.opcode, static_cast<std::uint16_t>(vbucket),
                                request.extras.size(), request.key.size(), request.value.size()),
        TVK_SUCCESS);
    // Copied byte for byte with no change of byte order, so the value goes out just as the test
    // gave it.
    std::memcpy(&raw->request.cas, &request.cas, sizeof(request.cas));
    // Read before the extras are appended, because the append may reallocate the string and leave
    // raw dangling.
    const std::uint32_t opaque = raw->request.opaque;
    header += request.extras;
    // The extras travel in the same buffer as the header, then key and value follow. The sizes
    // given to tvk_request_header_init must add up to what is written here.
    EXPECT_EQ(tvk_server_start_packet(server, cookie, header.data(), header.size()), TVK_SUCCESS);
    tvk_server_write_packet(server, request.key.data(), request.key.size());
    tvk_server_write_packet(server, request.value.data(), request.value.size());
    tvk_server_end_packet(server);
    tvk_server_send_packets(server);
    // Adds to what the cookie already expects: two requests queued with one cookie and the default
    // count need two callbacks.
    expect(cookie, expected);
    return opaque;
}

std::uint32_t DatapathInstance::get(std::string_view key, const void *cookie) {
    Request request;
    request.opcode = PROTOCOL_BINARY_CMD_GET;
    request.key = std::string(key);
    return queue(request, cookie);
}

tvk_error_t DatapathInstance::wait() {
    return tvk_wait(instance_);
}

}  // namespace tvk::test
