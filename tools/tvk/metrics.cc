// The client's view of the nodes: the library's per-node metrics after a
// small workload (`tvk metrics`), and the per-node latency lines of `bench`.
#include <cstdio>
#include <string>
#include <vector>

#include "commands.h"
#include "output.h"

namespace tvk_cli {

// Takes a snapshot of the library's node records as they stand at this moment. An empty vector
// stands for a failed call as well as for a client that has no nodes.
std::vector<tvk_node_metrics_t> read_metrics(tvk_t instance) {
    std::vector<tvk_node_metrics_t> nodes(16);
    tvk_metrics_t record{};
    record.version = 0;
    // A cluster may have more nodes than a first guess: grow and ask again.
    for (int round = 0; round < 2; ++round) {
        // Set again in each round, because the resize below may move the vector's storage and
        // leave the earlier pointer dangling.
        record.v.v0.nodes = nodes.data();
        record.v.v0.capacity = nodes.size();
        if (tvk_get_metrics(instance, &record) != TVK_SUCCESS) {
            return {};
        }
        // nnodes may exceed the capacity passed in. With 40 nodes the first round sees 40 > 16,
        // grows the vector to 40 and asks again; with 3 nodes it stops here.
        if (record.v.v0.nnodes <= nodes.size()) {
            break;
        }
        nodes.resize(record.v.v0.nnodes);
    }
    // Drops the slots left over from the first guess: 3 nodes reported into 16 slots leave 3
    // records.
    nodes.resize(std::min(record.v.v0.nnodes, nodes.size()));
    return nodes;
}

namespace {

// Every class of a node in one histogram.
tvk_latency_t all_classes(const tvk_node_metrics_t &node) {
    // Percentiles of separate classes cannot be combined afterwards, so the bucket counts are
    // added first and the callers take the percentile of the sum. A bucket with 3 commands in one
    // class and 5 in another holds 8 here.
    tvk_latency_t sum{};
    for (const tvk_latency_t &latency : node.latency) {
        sum.count += latency.count;
        sum.total_usec += latency.total_usec;
        for (int b = 0; b < TVK_LATENCY_BUCKETS; ++b) {
            sum.buckets[b] += latency.buckets[b];
        }
    }
    return sum;
}

// Runs one of the library's two text renderers over records already read, without asking the
// instance again. The record only borrows the vector's storage.
std::string rendered(size_t (*to_text)(const tvk_metrics_t *, char *, size_t),
                     std::vector<tvk_node_metrics_t> &nodes) {
    tvk_metrics_t record{};
    record.version = 0;
    record.v.v0.nodes = nodes.data();
    record.v.v0.capacity = nodes.size();
    record.v.v0.nnodes = nodes.size();
    // The first call has no buffer and yields just the length; one more byte leaves room for the
    // terminating NUL. A text of 120 characters gets a buffer of 121 bytes, and the resize below
    // brings the string back to 120.
    std::string text(to_text(&record, nullptr, 0) + 1, '\0');
    text.resize(to_text(&record, text.data(), text.size()));
    return text;
}

// Shared by run_metrics, which raises expected, and by the callbacks, which raise the other two. A
// failed command counts in answered as well as in failed.
struct Workload {
    size_t expected = 0;
    size_t answered = 0;
    size_t failed = 0;
};

// The common end of the store and get callbacks. A missing key is still an answer from the node
// and so no failure. The const_cast is legal because the cookie is the address of run_metrics' own
// non-const Workload.
void count_answer(tvk_t instance, const void *cookie, tvk_error_t error) {
    session_of(instance).note_progress();
    auto *load = static_cast<Workload *>(const_cast<void *>(cookie));
    ++load->answered;
    load->failed += error != TVK_SUCCESS && error != TVK_NO_SUCH_KEY ? 1 : 0;
}

// The option is checked before connecting, so a bad --keys is reported without touching a cluster.
int run_metrics(Context &context) {
    uint64_t keys = 0;
    std::string error;
    if (!context.args.get_u64("keys", 100, 1000000, keys, error)) {
        return context.usage(error);
    }
    if (const int rc = context.connect(); rc != kExitOk) {
        return rc;
    }
    tvk_t instance = context.session.instance();
    Workload load;
    // The lambdas capture nothing, which lets them convert to plain function pointers; the
    // counters reach them through the cookie instead. Both are installed before the first command
    // is sent.
    tvk_set_store_callback(instance,
                           [](tvk_t instance, const void *cookie, tvk_storage_t, tvk_error_t error,
                              const tvk_store_resp_t *) { count_answer(instance, cookie, error); });
    tvk_set_get_callback(instance,
                         [](tvk_t instance, const void *cookie, tvk_error_t error,
                            const tvk_get_resp_t *) { count_answer(instance, cookie, error); });
    // One set and one get of every key, so that every node that owns one of
    // them is measured.
    const std::string value = "tvk metrics";
    // The get follows its store without waiting for the answer, so the whole workload is scheduled
    // before the wait below.
    for (uint64_t i = 0; i < keys; ++i) {
        const std::string key = "tvk:metrics:" + std::to_string(i);
        tvk_store_cmd_t store = store_command(key, value, TVK_SET);
        const tvk_store_cmd_t *stores[] = {&store};
        tvk_get_cmd_t get{};
        get.v.v0.key = key.data();
        get.v.v0.nkey = key.size();
        const tvk_get_cmd_t *gets[] = {&get};
        // Only a command the library accepted is expected to be answered; counting a refused one
        // would keep the wait from completing. 100 keys, all accepted, make 200 expected answers.
        load.expected += tvk_store(instance, &load, 1, stores) == TVK_SUCCESS ? 1 : 0;
        load.expected += tvk_get(instance, &load, 1, gets) == TVK_SUCCESS ? 1 : 0;
    }
    // The result is not looked at here: an incomplete run still prints its counters, and the
    // comparison at the end turns the shortfall into a failure.
    context.session.wait_for([&] { return load.answered >= load.expected; });

    std::vector<tvk_node_metrics_t> nodes = read_metrics(instance);
    // --openmetrics wins when --json is given too.
    if (context.args.has("openmetrics")) {
        std::fputs(rendered(tvk_metrics_to_openmetrics, nodes).c_str(), stdout);
    } else if (context.common.json) {
        std::printf("%s\n", rendered(tvk_metrics_to_json, nodes).c_str());
    } else {
        for (const tvk_node_metrics_t &node : nodes) {
            const tvk_latency_t latency = all_classes(node);
            std::printf(
                "%s in_map=%d connects=%llu failouts=%llu timeouts=%llu reroutes=%llu "
                "commands=%llu bytes_in=%llu bytes_out=%llu p50_us=%llu p99_us=%llu\n",
                node.endpoint, node.in_map, static_cast<unsigned long long>(node.connects),
                static_cast<unsigned long long>(node.failouts),
                static_cast<unsigned long long>(node.timeouts),
                static_cast<unsigned long long>(node.reroutes),
                static_cast<unsigned long long>(node.commands),
                static_cast<unsigned long long>(node.bytes_in),
                static_cast<unsigned long long>(node.bytes_out),
                static_cast<unsigned long long>(tvk_latency_percentile(&latency, 0.5)),
                static_cast<unsigned long long>(tvk_latency_percentile(&latency, 0.99)));
        }
    }
    // Sums the answers that came back with an error and those that did not come. With 200
    // expected, 190 answered and 4 of these failed, the message says 4 + 200 - 190 = 14.
    if (load.answered < load.expected || load.failed != 0) {
        return context.failed("metrics",
                              std::to_string(load.failed + load.expected - load.answered) +
                                  " of the workload's commands failed");
    }
    return kExitOk;
}

}  // namespace

// With a doc the lines become an array "nodes" inside it, which the doc owns; without one they go
// to standard output. The doc itself stays with the caller.
void print_node_latencies(tvk_t instance, cJSON *doc) {
    std::vector<tvk_node_metrics_t> nodes = read_metrics(instance);
    cJSON *list = doc != nullptr ? cJSON_AddArrayToObject(doc, "nodes") : nullptr;
    for (const tvk_node_metrics_t &node : nodes) {
        const tvk_latency_t latency = all_classes(node);
        const uint64_t p50 = tvk_latency_percentile(&latency, 0.5);
        const uint64_t p99 = tvk_latency_percentile(&latency, 0.99);
        if (list != nullptr) {
            cJSON *item = cJSON_CreateObject();
            cJSON_AddStringToObject(item, "node", node.endpoint);
            // This is the number of latencies measured, summed over the classes, and not the
            // node.commands counter that run_metrics prints.
            add_u64(item, "commands", latency.count);
            cJSON_AddNumberToObject(item, "p50_us", static_cast<double>(p50));
            cJSON_AddNumberToObject(item, "p99_us", static_cast<double>(p99));
            cJSON_AddItemToArray(list, item);
        } else {
            // The percentile is the upper bound of a bucket, hence the "<" in the text.
            std::printf("  node %s: %llu commands, p50 < %llu us, p99 < %llu us\n", node.endpoint,
                        static_cast<unsigned long long>(latency.count),
                        static_cast<unsigned long long>(p50), static_cast<unsigned long long>(p99));
        }
    }
}

// Both argument limits are 0, so run() in main.cc rejects any positional word before run_metrics
// starts. The nullptr in "openmetrics" marks an option without a value.
void add_metrics_command(std::vector<Command> &table) {
    table.push_back({"metrics",
                     "",
                     "Run a small workload and show the client's counters for every node",
                     "Stores and reads back --keys keys, then prints, for every node the client\n"
                     "has had in its cluster map: connects, failouts, timeouts, re-routes,\n"
                     "commands, bytes in and out, and the p50 and p99 latency (upper bounds of\n"
                     "power-of-two buckets). --json prints the library's JSON rendering with the\n"
                     "histograms per opcode class; --openmetrics the OpenMetrics text.\n",
                     "tvk metrics --keys 1000 --openmetrics",
                     {{"keys", "N", "keys of the workload (default 100)"},
                      {"openmetrics", nullptr, "print OpenMetrics text"}},
                     0,
                     0,
                     run_metrics});
}

}  // namespace tvk_cli
