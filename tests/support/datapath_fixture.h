// An instance whose connection records are built straight from a cluster map
// (no configuration stream), for tests of the data path: requests are framed
// with the library's framing operations onto the records, the default event
// loop runs them, and every callback slot records what it received.
//
// The invariant of the data path is checked when the object goes away (or by
// check_callbacks): every cookie that a test queued got exactly the number of
// callbacks it was queued for (one per command; node-wide commands one per
// node plus the closing call), and no callback came with a cookie nobody
// queued.
#pragma once

#include <cctype>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tarvik/tarvik.h>

struct tvk_server_t;

namespace tvk::test {

class OperationRecorder;

// A vbucket map in JSON for the bucket "default" (no authentication) with
// `servers` ("host:port" each) in that order. Vbucket v is mastered by server
// v % n, its replicas are the next servers round the list. `config_node`
// (when not negative) marks that server as the one that served the map.
std::string vbucket_map_json(const std::vector<std::string> &servers, int nvbuckets = 4,
                             int replicas = 0, int config_node = -1);

// What one callback received, texts copied.
struct CallbackRecord {
    std::string slot;  // "get", "store", "stat", ...
    const void *cookie = nullptr;
    tvk_error_t error = TVK_SUCCESS;
    bool has_key = false;  // key pointer not null
    std::string key;
    bool has_value = false;  // value (or version text) pointer not null
    std::string value;
    std::uint32_t flags = 0;
    std::uint64_t cas = 0;
    std::uint64_t number = 0;  // the counter of an arithmetic answer
    int operation = 0;         // the tvk_storage_t of a store answer
    std::uint8_t datatype = 0;
    bool has_endpoint = false;  // server_endpoint not null (node-wide commands)
    std::string endpoint;
    int status = 0;  // observe
    int from_master = 0;
    std::uint32_t ttp = 0;
    std::uint32_t ttr = 0;
};

// One request to frame: `server` -1 routes by the key's master and `vbucket`
// -1 takes the key's vbucket.
struct Request {
    std::uint8_t opcode = 0;
    std::string key;
    std::string extras;
    std::string value;
    std::uint64_t cas = 0;
    int server = -1;
    int vbucket = -1;
};

// Names each case of a parameterized suite after its `name` field, every
// character other than a letter or digit made '_' (test names allow no more).
struct CaseName {
    template <class Info>
    std::string operator()(const Info &info) const {
        std::string name = info.param.name;
        for (char &ch : name) {
            if (!std::isalnum(static_cast<unsigned char>(ch))) {
                ch = '_';
            }
        }
        return name;
    }
};

class DatapathInstance {
  public:
    // Creates the instance with the default I/O table and builds one record
    // per server of `map_json`; the records are not connected yet.
    explicit DatapathInstance(const std::string &map_json);
    DatapathInstance(const DatapathInstance &) = delete;
    DatapathInstance &operator=(const DatapathInstance &) = delete;
    // Checks the callback invariant, then destroys the instance.
    ~DatapathInstance();

    tvk_t get() const { return instance_; }
    // Hands the instance over to a test that destroys it itself (from a
    // callback, say). The callback counts are not checked any more: commands
    // still queued at a destroy get no callback.
    tvk_t release();
    tvk_server_t *server(int index) const;
    int master_of(std::string_view key) const;

    // Frames `request` and asks its record to send. `cookie` must reach
    // `expected` callbacks before the test ends. Returns the opaque used.
    std::uint32_t queue(const Request &request, const void *cookie, int expected = 1);
    // A GET of `key` with `cookie`.
    std::uint32_t get(std::string_view key, const void *cookie);
    // Raises the number of callbacks `cookie` must reach by `more`.
    void expect(const void *cookie, int more);

    // Runs the event loop (tvk_wait) and returns its result.
    tvk_error_t wait();

    const std::vector<CallbackRecord> &calls() const;
    std::vector<CallbackRecord> calls_for(const void *cookie) const;
    // Reports that reached the error callback, with their detail texts.
    const std::vector<std::pair<tvk_error_t, std::string>> &errors() const;

    // Fails the test for each cookie whose callback count differs from what
    // was queued, and for callbacks with cookies nobody queued.
    void check_callbacks() const;

  private:
    tvk_t instance_ = nullptr;
    // Owns the callback slots and the instance cookie.
    std::unique_ptr<OperationRecorder> recorder_;
};

}  // namespace tvk::test
