#include "datapath_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <stdexcept>

#include "alloc.h"
#include "instance.h"
#include "packet.h"
#include "server.h"

namespace tvk::test {

std::string vbucket_map_json(const std::vector<std::string> &servers, int nvbuckets, int replicas,
                             int config_node) {
    const int n = static_cast<int>(servers.size());
    std::ostringstream json;
    json << R"({"name": "default", "nodeLocator": "vbucket", "nodes": [)";
    for (int i = 0; i < n; ++i) {
        const std::string &authority = servers[static_cast<std::size_t>(i)];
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
        for (int r = 0; r <= replicas; ++r) {
            json << (r ? ", " : "") << (v + r) % n;
        }
        json << "]";
    }
    json << "]}}";
    return json.str();
}

namespace {

DatapathInstance *owner(tvk_t instance) {
    return static_cast<DatapathInstance *>(const_cast<void *>(tvk_get_cookie(instance)));
}

std::string text(const void *bytes, std::size_t n) {
    return bytes != nullptr ? std::string(static_cast<const char *>(bytes), n) : std::string();
}

CallbackRecord base(const char *slot, const void *cookie, tvk_error_t error) {
    CallbackRecord call;
    call.slot = slot;
    call.cookie = cookie;
    call.error = error;
    return call;
}

template <class V0>
void with_key(CallbackRecord &call, const V0 &v0) {
    call.has_key = v0.key != nullptr;
    call.key = text(v0.key, v0.nkey);
}

template <class V0>
void with_endpoint(CallbackRecord &call, const V0 &v0) {
    call.has_endpoint = v0.server_endpoint != nullptr;
    call.endpoint = call.has_endpoint ? v0.server_endpoint : "";
}

}  // namespace

// The recording callbacks; a friend, so they can reach DatapathInstance::record.
struct DatapathCallbacks {
    static void get(tvk_t instance, const void *cookie, tvk_error_t error,
                    const tvk_get_resp_t *resp) {
        CallbackRecord call = base("get", cookie, error);
        with_key(call, resp->v.v0);
        call.has_value = resp->v.v0.bytes != nullptr;
        call.value = text(resp->v.v0.bytes, resp->v.v0.nbytes);
        call.flags = resp->v.v0.flags;
        call.cas = resp->v.v0.cas;
        call.datatype = resp->v.v0.datatype;
        owner(instance)->record(std::move(call));
    }
    static void store(tvk_t instance, const void *cookie, tvk_storage_t operation,
                      tvk_error_t error, const tvk_store_resp_t *resp) {
        CallbackRecord call = base("store", cookie, error);
        with_key(call, resp->v.v0);
        call.cas = resp->v.v0.cas;
        call.operation = operation;
        owner(instance)->record(std::move(call));
    }
    static void arithmetic(tvk_t instance, const void *cookie, tvk_error_t error,
                           const tvk_arithmetic_resp_t *resp) {
        CallbackRecord call = base("arithmetic", cookie, error);
        with_key(call, resp->v.v0);
        call.number = resp->v.v0.value;
        call.cas = resp->v.v0.cas;
        owner(instance)->record(std::move(call));
    }
    static void observe(tvk_t instance, const void *cookie, tvk_error_t error,
                        const tvk_observe_resp_t *resp) {
        CallbackRecord call = base("observe", cookie, error);
        with_key(call, resp->v.v0);
        call.cas = resp->v.v0.cas;
        call.status = resp->v.v0.status;
        call.from_master = resp->v.v0.from_master;
        call.ttp = resp->v.v0.ttp;
        call.ttr = resp->v.v0.ttr;
        owner(instance)->record(std::move(call));
    }
    static void remove(tvk_t instance, const void *cookie, tvk_error_t error,
                       const tvk_remove_resp_t *resp) {
        CallbackRecord call = base("remove", cookie, error);
        with_key(call, resp->v.v0);
        call.cas = resp->v.v0.cas;
        owner(instance)->record(std::move(call));
    }
    static void stat(tvk_t instance, const void *cookie, tvk_error_t error,
                     const tvk_server_stat_resp_t *resp) {
        CallbackRecord call = base("stat", cookie, error);
        with_endpoint(call, resp->v.v0);
        with_key(call, resp->v.v0);
        call.has_value = resp->v.v0.bytes != nullptr;
        call.value = text(resp->v.v0.bytes, resp->v.v0.nbytes);
        owner(instance)->record(std::move(call));
    }
    static void version(tvk_t instance, const void *cookie, tvk_error_t error,
                        const tvk_server_version_resp_t *resp) {
        CallbackRecord call = base("version", cookie, error);
        with_endpoint(call, resp->v.v0);
        call.has_value = resp->v.v0.vstring != nullptr;
        call.value = text(resp->v.v0.vstring, resp->v.v0.nvstring);
        owner(instance)->record(std::move(call));
    }
    static void touch(tvk_t instance, const void *cookie, tvk_error_t error,
                      const tvk_touch_resp_t *resp) {
        CallbackRecord call = base("touch", cookie, error);
        with_key(call, resp->v.v0);
        call.cas = resp->v.v0.cas;
        owner(instance)->record(std::move(call));
    }
    static void flush(tvk_t instance, const void *cookie, tvk_error_t error,
                      const tvk_flush_resp_t *resp) {
        CallbackRecord call = base("flush", cookie, error);
        with_endpoint(call, resp->v.v0);
        owner(instance)->record(std::move(call));
    }
    static void unlock(tvk_t instance, const void *cookie, tvk_error_t error,
                       const tvk_unlock_resp_t *resp) {
        CallbackRecord call = base("unlock", cookie, error);
        with_key(call, resp->v.v0);
        owner(instance)->record(std::move(call));
    }
    static void verbosity(tvk_t instance, const void *cookie, tvk_error_t error,
                          const tvk_verbosity_resp_t *resp) {
        CallbackRecord call = base("verbosity", cookie, error);
        with_endpoint(call, resp->v.v0);
        owner(instance)->record(std::move(call));
    }
    // Errors are recorded without stopping the wait: the tests look at them
    // afterwards.
    static void error(tvk_t instance, tvk_error_t error, const char *detail) {
        owner(instance)->errors_.emplace_back(error, detail != nullptr ? detail : "");
    }
};

DatapathInstance::DatapathInstance(const std::string &map_json) {
    tvk_create_options_t options{};
    options.version = 0;
    options.v.v0.host = "127.0.0.1:1";  // never contacted: no configuration stream
    if (tvk_create(&instance_, &options) != TVK_SUCCESS) {
        throw std::runtime_error("tvk_create failed");
    }
    tvk_set_cookie(instance_, this);
    tvk_set_get_callback(instance_, DatapathCallbacks::get);
    tvk_set_store_callback(instance_, DatapathCallbacks::store);
    tvk_set_arithmetic_callback(instance_, DatapathCallbacks::arithmetic);
    tvk_set_observe_callback(instance_, DatapathCallbacks::observe);
    tvk_set_remove_callback(instance_, DatapathCallbacks::remove);
    tvk_set_stat_callback(instance_, DatapathCallbacks::stat);
    tvk_set_version_callback(instance_, DatapathCallbacks::version);
    tvk_set_touch_callback(instance_, DatapathCallbacks::touch);
    tvk_set_flush_callback(instance_, DatapathCallbacks::flush);
    tvk_set_unlock_callback(instance_, DatapathCallbacks::unlock);
    tvk_set_verbosity_callback(instance_, DatapathCallbacks::verbosity);
    tvk_set_error_callback(instance_, DatapathCallbacks::error);

    vbucket_config_t *map = vbucket_config_parse_string(map_json.c_str());
    if (map == nullptr) {
        tvk_destroy(instance_);
        throw std::runtime_error(std::string("bad map: ") + vbucket_get_error());
    }
    instance_->vbucket_config = map;
    instance_->num_replicas = static_cast<std::uint16_t>(vbucket_config_get_num_replicas(map));
    instance_->distribution = vbucket_config_get_distribution_type(map);
    const int n = vbucket_config_get_num_servers(map);
    instance_->servers = static_cast<tvk_server_t *>(
        tvk::mem_calloc(static_cast<std::size_t>(n), sizeof(tvk_server_t)));
    for (int i = 0; i < n; ++i) {
        tvk_server_t *server = &instance_->servers[i];
        server->instance = instance_;
        if (tvk_server_initialize(server, i) != TVK_SUCCESS) {
            throw std::runtime_error("tvk_server_initialize failed");
        }
        instance_->nservers = static_cast<std::size_t>(i) + 1;
    }
    // A map is installed: waits run only while work is outstanding.
    instance_->connected = true;
}

DatapathInstance::~DatapathInstance() {
    check_callbacks();
    tvk_destroy(instance_);
}

tvk_server_t *DatapathInstance::server(int index) const { return &instance_->servers[index]; }

int DatapathInstance::master_of(std::string_view key) const {
    int vbucket = 0;
    int server = -1;
    vbucket_map(instance_->vbucket_config, key.data(), key.size(), &vbucket, &server);
    return server;
}

std::uint32_t DatapathInstance::queue(const Request &request, const void *cookie, int expected) {
    int vbucket = request.vbucket;
    int index = request.server;
    if (vbucket < 0 || index < 0) {
        int mapped_vbucket = 0;
        int mapped_server = -1;
        vbucket_map(instance_->vbucket_config, request.key.data(), request.key.size(),
                    &mapped_vbucket, &mapped_server);
        vbucket = vbucket < 0 ? mapped_vbucket : vbucket;
        index = index < 0 ? mapped_server : index;
    }
    tvk_server_t *server = &instance_->servers[index];
    std::string header(sizeof(protocol_binary_request_header), '\0');
    auto *raw = reinterpret_cast<protocol_binary_request_header *>(header.data());
    EXPECT_EQ(tvk_request_header_init(instance_, raw, request.opcode,
                                      static_cast<std::uint16_t>(vbucket), request.extras.size(),
                                      request.key.size(), request.value.size()),
              TVK_SUCCESS);
    std::memcpy(&raw->request.cas, &request.cas, sizeof(request.cas));
    const std::uint32_t opaque = raw->request.opaque;
    header += request.extras;
    EXPECT_EQ(tvk_server_start_packet(server, cookie, header.data(), header.size()), TVK_SUCCESS);
    tvk_server_write_packet(server, request.key.data(), request.key.size());
    tvk_server_write_packet(server, request.value.data(), request.value.size());
    tvk_server_end_packet(server);
    tvk_server_send_packets(server);
    expect(cookie, expected);
    return opaque;
}

std::uint32_t DatapathInstance::get(std::string_view key, const void *cookie) {
    Request request;
    request.opcode = PROTOCOL_BINARY_CMD_GET;
    request.key = std::string(key);
    return queue(request, cookie);
}

tvk_error_t DatapathInstance::wait() { return tvk_wait(instance_); }

std::vector<CallbackRecord> DatapathInstance::calls_for(const void *cookie) const {
    std::vector<CallbackRecord> result;
    for (const CallbackRecord &call : calls_) {
        if (call.cookie == cookie) {
            result.push_back(call);
        }
    }
    return result;
}

void DatapathInstance::record(CallbackRecord call) {
    if (expected_.find(call.cookie) == expected_.end()) {
        ADD_FAILURE() << "a " << call.slot << " callback with a cookie nobody queued";
    }
    calls_.push_back(std::move(call));
}

void DatapathInstance::check_callbacks() const {
    for (const auto &[cookie, count] : expected_) {
        EXPECT_EQ(static_cast<int>(calls_for(cookie).size()), count)
            << "callbacks for cookie " << cookie;
    }
}

}  // namespace tvk::test
