/*
 * Answers HTTP requests about the topology on one REST port per node and keeps streaming clients
 * up to date. Each server creates connections that carry its node id, and route() checks path,
 * method and credentials before it builds a document from the shared Cluster. A streaming request
 * makes the connection remember its bucket name, and topology_changed() later finds such
 * connections by that name and pushes a new map. The counters and the pause flag live in the
 * manager, which the servers and connections refer to, so it must outlive them.
 */
#include "cluster_manager.h"

#include "cluster_map_json.h"
#include "http_connection.h"
#include "json_text.h"

namespace devcluster {

namespace {

constexpr std::string_view kJson = "application/json";
// Marks where one streamed map stops, since the response itself stays open and its end cannot do
// so.
constexpr std::string_view kDocumentEnd = "\n\n\n\n";
constexpr std::string_view kBucketPrefix = "/pools/default/buckets/";
constexpr std::string_view kStreamPrefix = "/pools/default/bucketsStreaming/";

std::string not_found() {
    return http_response(404, "text/plain", "Requested resource not found.\r\n");
}

std::string unauthorized() {
    return http_response(401, "", "", "WWW-Authenticate: Basic realm=\"tvk-devcluster\"\r\n");
}

// The bucket name after `prefix`, when the path has that form.
bool bucket_in_path(const std::string &path, std::string_view prefix, std::string &bucket) {
    // The `<=` also refuses a path that ends right after the prefix, so an accepted name is never
    // empty; streaming() relies on that.
    if (path.size() <= prefix.size() || path.compare(0, prefix.size(), prefix) != 0) {
        return false;
    }
    // `bucket` is written even when the result is false, as for "a/b", so callers must look at the
    // result first.
    bucket = path.substr(prefix.size());
    return bucket.find('/') == std::string::npos;
}

}  // namespace

class ClusterManager::RestServer : public Server {
  public:
    RestServer(EventLoop &loop, ClusterManager &manager, int node)
        : Server(loop), manager_(manager), node_(node) {}

    // Defined below RestConnection, because the cast in its body needs the complete class.
    template <class Visit>
    void for_each_rest_connection(Visit visit);

  protected:
    std::unique_ptr<Connection> make_connection(int fd) override;

  private:
    ClusterManager &manager_;
    int node_;
};

class ClusterManager::RestConnection : public HttpConnection {
  public:
    RestConnection(EventLoop &loop, int fd, ClusterManager &manager, int node)
        : HttpConnection(loop, fd), manager_(manager), node_(node) {}

    // The bucket name doubles as the flag: it is empty until route() accepts a streaming request.
    bool streaming() const { return !stream_bucket_.empty(); }
    // Sends the current map of the streamed bucket as one more document.
    void push_map();

  protected:
    void handle(const HttpRequest &request) override;

  private:
    void route(const HttpRequest &request);

    ClusterManager &manager_;
    int node_;
    std::string stream_bucket_;
};

template <class Visit>
void ClusterManager::RestServer::for_each_rest_connection(Visit visit) {
    // The cast holds because make_connection() creates nothing but RestConnection objects.
    for_each_connection(
        [&](Connection &connection) { visit(static_cast<RestConnection &>(connection)); });
}

std::unique_ptr<Connection> ClusterManager::RestServer::make_connection(int fd) {
    return std::make_unique<RestConnection>(event_loop(), fd, manager_, node_);
}

// Sends the first document of a stream as well as the later ones. The bucket is looked up by name
// each time, and nothing is sent when it is not found.
void ClusterManager::RestConnection::push_map() {
    const Bucket *bucket = manager_.cluster_.find_bucket(stream_bucket_);
    if (bucket == nullptr) {
        return;
    }
    std::string document = cluster_map_json(manager_.cluster_, *bucket, node_);
    document += kDocumentEnd;
    send(http_chunk(document));
}

void ClusterManager::RestConnection::handle(const HttpRequest &request) {
    // Counted before routing, so requests answered with 401, 404 or 405 are included.
    ++manager_.requests_;
    route(request);
}

// The order of the checks decides the answer: a POST to an unknown path gets 404, a POST to /pools
// gets 405, and credentials are looked at only for a GET on a known path.
void ClusterManager::RestConnection::route(const HttpRequest &request) {
    const Cluster &cluster = manager_.cluster_;
    const AdminCredentials &admin = manager_.admin_;
    const std::string &path = request.path;
    std::string name;
    const bool pools = path == "/pools" || path == "/pools/";
    const bool cluster_wide = path == "/pools/default" || path == "/pools/default/" ||
                              path == "/pools/default/buckets" || path == "/pools/default/buckets/";
    const bool one_bucket = bucket_in_path(path, kBucketPrefix, name);
    const bool stream = !one_bucket && bucket_in_path(path, kStreamPrefix, name);
    if (!pools && !cluster_wide && !one_bucket && !stream) {
        send(not_found());
        return;
    }
    if (request.method != "GET") {
        send(http_response(405, "text/plain", "Method Not Allowed\n", "Allow: GET\r\n"));
        return;
    }

    if (pools) {
        if (!may_read_pools(request, cluster, admin)) {
            send(unauthorized());
            return;
        }
        send(http_response(200, kJson,
                           "{\"pools\":[{\"name\":\"default\",\"uri\":\"/pools/default\","
                           "\"streamingUri\":\"/poolsStreaming/default\"}],"
                           "\"implementationVersion\":\"tvk-devcluster\",\"isAdminCreds\":false}"));
        return;
    }
    if (cluster_wide) {
        if (!may_read_cluster(request, cluster, admin)) {
            send(unauthorized());
            return;
        }
        std::string body;
        // Four paths arrive here; this prefix separates the two bucket lists from the two node
        // documents, with or without a trailing slash.
        if (path.starts_with("/pools/default/buckets")) {
            body = "[";
            for (const auto &bucket : cluster.buckets()) {
                // The body is just "[" before the first bucket, so a size above 1 means a comma is
                // due.
                body += body.size() > 1 ? "," : "";
                body += cluster_map_json(cluster, bucket, node_);
            }
            body += "]";
        } else {
            body = "{\"name\":\"default\",\"rev\":" + std::to_string(cluster.revision()) +
                   ",\"nodes\":[";
            bool first = true;
            // Joining nodes and spares appear here too; nodes that are out do not. The ids index
            // nodes() directly.
            for (int id : cluster.listed_nodes()) {
                const NodeInfo &node = cluster.nodes()[id];
                body += first ? "{" : ",{";
                first = false;
                body += "\"hostname\":" +
                        json_string(cluster.host() + ":" + std::to_string(node.rest_port)) +
                        ",\"ports\":{\"direct\":" + std::to_string(node.data_port) + "}}";
            }
            body += "],\"buckets\":{\"uri\":\"/pools/default/buckets\"}}";
        }
        send(http_response(200, kJson, body));
        return;
    }

    // An unknown bucket is answered before the credentials are checked, because that check needs
    // the bucket's own settings.
    const Bucket *bucket = cluster.find_bucket(name);
    if (bucket == nullptr) {
        send(not_found());
        return;
    }
    if (!may_read_bucket(request, bucket->settings, admin)) {
        send(unauthorized());
        return;
    }
    if (one_bucket) {
        send(http_response(200, kJson, cluster_map_json(cluster, *bucket, node_)));
        return;
    }
    ++manager_.streams_opened_;
    // The order matters from here on: the response head must precede the first chunk, and
    // stream_bucket_ must be set before push_map(), which looks the bucket up by that name. Once
    // it is set, topology_changed() includes this connection.
    take_over();
    stream_bucket_ = name;
    send(http_chunked_head(200, kJson));
    push_map();
}

// The loop and the cluster are held by reference and must outlive the manager; the credentials are
// its own.
ClusterManager::ClusterManager(EventLoop &loop, const Cluster &cluster, AdminCredentials admin)
    : loop_(loop), cluster_(cluster), admin_(std::move(admin)) {}

// Defined here because destroying servers_ needs the complete RestServer, which the header only
// declares.
ClusterManager::~ClusterManager() = default;

bool ClusterManager::listen(int node, uint16_t port, std::string &error) {
    auto server = std::make_unique<RestServer>(loop_, *this, node);
    if (!server->listen(port, error)) {
        return false;
    }
    // A server opened while the manager is paused starts paused as well.
    server->set_paused(paused_);
    // Stored only after the port is open, so a failure leaves servers_ unchanged. A second
    // successful call for the same node replaces and destroys its earlier server.
    servers_[node] = std::move(server);
    return true;
}

uint16_t ClusterManager::port(int node) const {
    auto it = servers_.find(node);
    // 0 stands for a node that has no REST server.
    return it == servers_.end() ? 0 : it->second->port();
}

void ClusterManager::topology_changed() {
    for (auto &[node, server] : servers_) {
        server->for_each_rest_connection([](RestConnection &connection) {
            // Other connections receive nothing now; they see the new topology with their next
            // request.
            if (connection.streaming()) {
                connection.push_map();
            }
        });
    }
}

size_t ClusterManager::drop_streams() {
    size_t dropped = 0;
    for (auto &[node, server] : servers_) {
        server->for_each_rest_connection([&](RestConnection &connection) {
            // Connections that have not started a stream stay open and are not counted.
            if (connection.streaming()) {
                connection.close();
                ++dropped;
            }
        });
    }
    return dropped;
}

void ClusterManager::set_paused(bool paused) {
    // Remembered as well as applied, so that listen() can pass it on to servers added later.
    paused_ = paused;
    for (auto &[node, server] : servers_) {
        server->set_paused(paused);
    }
}

ClusterManager::Counts ClusterManager::counts() const {
    Counts counts;
    counts.requests = requests_;
    counts.streams_opened = streams_opened_;
    // Open streams are counted by walking the connections rather than kept in a counter, so there
    // is no number to adjust when a client disconnects.
    for (const auto &[node, server] : servers_) {
        server->for_each_rest_connection([&](RestConnection &connection) {
            counts.open_streams += connection.streaming() ? 1 : 0;
        });
    }
    return counts;
}

// Streams already open remain in open_streams, which can therefore exceed streams_opened after a
// reset: with two streams open, counts() then gives 0 opened and 2 open.
void ClusterManager::reset_counts() {
    requests_ = 0;
    streams_opened_ = 0;
}

}  // namespace devcluster
