// tvk bench: a load generator. It fills a key space, then runs batches of
// gets and sets and reports the rate and the latency histogram that the
// library's timings collected.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "commands.h"
#include "output.h"

namespace tvk_cli {

namespace {

using Clock = std::chrono::steady_clock;

// Set by the handler and polled by the load and measuring loops; nothing sets it back.
// sig_atomic_t is the type a signal handler may write without tearing.
volatile sig_atomic_t interrupted = 0;

void on_interrupt(int) {
    interrupted = 1;
}

// The cookie of every store and get of a run. outstanding rises when the library accepts an
// operation and falls when its callback runs, so zero means that every accepted one is answered.
// gets counts answered gets whatever their result, while sets counts only stores that succeeded.
struct BenchState {
    uint64_t outstanding = 0;
    uint64_t gets = 0;
    uint64_t hits = 0;
    uint64_t misses = 0;
    uint64_t sets = 0;
    uint64_t failures = 0;
    std::map<tvk_error_t, uint64_t> errors;

    void fail(tvk_error_t error) {
        ++failures;
        ++errors[error];
    }
    // gets is left out, because each answered get is already in hits, misses or failures. 7 hits,
    // 2 misses, 3 sets and 1 failure make 13. Operations the library refused are in failures and
    // count as answered too.
    uint64_t answered() const { return hits + misses + sets + failures; }
};

// Must run exactly once per answer: it takes one off the unsigned outstanding, which a second call
// could wrap below zero. The cast is allowed because the cookie is run_bench's non-const state.
BenchState &state_of(tvk_t instance, const void *cookie) {
    session_of(instance).note_progress();
    auto &state = *static_cast<BenchState *>(const_cast<void *>(cookie));
    --state.outstanding;
    return state;
}

void on_get(tvk_t instance, const void *cookie, tvk_error_t error, const tvk_get_resp_t *) {
    BenchState &state = state_of(instance, cookie);
    ++state.gets;
    if (error == TVK_SUCCESS) {
        ++state.hits;
    } else if (error == TVK_NO_SUCH_KEY) {
        ++state.misses;
    } else {
        state.fail(error);
    }
}

void on_store(tvk_t instance, const void *cookie, tvk_storage_t, tvk_error_t error,
              const tvk_store_resp_t *) {
    BenchState &state = state_of(instance, cookie);
    if (error == TVK_SUCCESS) {
        ++state.sets;
    } else {
        state.fail(error);
    }
}

struct Bucket {
    tvk_timeunit_t unit;
    uint32_t min;
    uint32_t max;
    uint32_t total;
};

struct Histogram {
    std::vector<Bucket> buckets;
    uint32_t maxtotal = 0;
};

// tvk_get_timings calls this for one bucket at a time. The order of arrival is kept, and
// percentile needs it to run from short to long delays.
void on_timing(tvk_t, const void *cookie, tvk_timeunit_t unit, uint32_t min, uint32_t max,
               uint32_t total, uint32_t maxtotal) {
    auto &histogram = *static_cast<Histogram *>(const_cast<void *>(cookie));
    histogram.buckets.push_back(Bucket{unit, min, max, total});
    histogram.maxtotal = maxtotal;
}

const char *unit_name(tvk_timeunit_t unit) {
    switch (unit) {
        case TVK_TIMEUNIT_NSEC:
            return "ns";
        case TVK_TIMEUNIT_USEC:
            return "us";
        case TVK_TIMEUNIT_MSEC:
            return "ms";
        case TVK_TIMEUNIT_SEC:
            return "s";
    }
    return "?";
}

// Works in floating point: 999 ns becomes 0.999, and 5000 s becomes 5e9, which would not fit in
// the 32 bits of the input.
double in_microseconds(tvk_timeunit_t unit, uint32_t value) {
    switch (unit) {
        case TVK_TIMEUNIT_NSEC:
            return value / 1000.0;
        case TVK_TIMEUNIT_USEC:
            return value;
        case TVK_TIMEUNIT_MSEC:
            return value * 1000.0;
        case TVK_TIMEUNIT_SEC:
            return value * 1e6;
    }
    return 0;
}

// The upper bound of the bucket that holds the given share of all delays.
const Bucket *percentile(const Histogram &histogram, double share) {
    uint64_t all = 0;
    for (const auto &bucket : histogram.buckets) {
        all += bucket.total;
    }
    uint64_t seen = 0;
    for (const auto &bucket : histogram.buckets) {
        seen += bucket.total;
        // Running sum against the wanted share. With totals 60, 35 and 5, a share of 0.5 stops at
        // the first bucket, 0.9 at the second (95) and 0.99 at the third. If all totals are zero,
        // the first bucket is returned.
        if (static_cast<double>(seen) >= share * static_cast<double>(all)) {
            return &bucket;
        }
    }
    return histogram.buckets.empty() ? nullptr : &histogram.buckets.back();
}

// The rows of the chart. The library counts in steps of 10 us and 10 ms,
// which would make a chart of up to 200 rows; these groups keep its bucket
// edges and give about a dozen rows per unit, of which the chart shows the
// stretch that counted anything.
struct Row {
    tvk_timeunit_t unit;
    uint32_t min;
    uint32_t max;
    uint64_t total = 0;
};

// Starts from a fixed set of empty rows, adds each bucket to at most one of them and trims the
// empty rows at both ends. Empty rows in the middle stay, so that gaps remain visible.
std::vector<Row> chart_rows(const Histogram &histogram) {
    std::vector<Row> rows = {{TVK_TIMEUNIT_NSEC, 0, 999}};
    for (tvk_timeunit_t unit : {TVK_TIMEUNIT_USEC, TVK_TIMEUNIT_MSEC}) {
        for (auto [min, max] : {std::pair<uint32_t, uint32_t>{1, 9},
                                {10, 19},
                                {20, 29},
                                {30, 49},
                                {50, 69},
                                {70, 99},
                                {100, 149},
                                {150, 199},
                                {200, 299},
                                {300, 399},
                                {400, 499},
                                {500, 699},
                                {700, 999}}) {
            rows.push_back({unit, min, max});
        }
    }
    rows.push_back({TVK_TIMEUNIT_SEC, 1, 8});
    // draw_histogram recognises the open-ended row by this 99999; the two have to change together.
    rows.push_back({TVK_TIMEUNIT_SEC, 9, 99999});
    for (const auto &bucket : histogram.buckets) {
        for (auto &row : rows) {
            // Only the lower edge decides: buckets 30 to 39 and 40 to 49 both land in the row 30
            // to 49. This is right as long as no bucket crosses a row's edge.
            if (row.unit == bucket.unit && bucket.min >= row.min && bucket.min <= row.max) {
                row.total += bucket.total;
                break;
            }
        }
    }
    // Only the stretch from the first to the last row that counted anything.
    size_t first = 0;
    while (first < rows.size() && rows[first].total == 0) {
        ++first;
    }
    size_t last = rows.size();
    while (last > first && rows[last - 1].total == 0) {
        --last;
    }
    return std::vector<Row>(rows.begin() + static_cast<std::ptrdiff_t>(first),
                            rows.begin() + static_cast<std::ptrdiff_t>(last));
}

// Bars are scaled to the largest row and not to the sum, so the largest fills all 50 columns: next
// to a row of 200, a row of 30 gets 30 * 50 / 200 = 7 marks.
void draw_histogram(const Histogram &histogram) {
    constexpr uint64_t kWidth = 50;
    const std::vector<Row> rows = chart_rows(histogram);
    uint64_t largest = 0;
    uint64_t all = 0;
    for (const auto &row : rows) {
        largest = std::max(largest, row.total);
        all += row.total;
    }
    std::printf("latency of %llu measured commands (the library's timings):\n",
                static_cast<unsigned long long>(all));
    for (const auto &row : rows) {
        uint64_t length = largest == 0 ? 0 : row.total * kWidth / largest;
        // Integer division turns 1 against 1000 into no mark; one is drawn so that a counted row
        // never looks empty.
        if (length == 0 && row.total != 0) {
            length = 1;
        }
        char label[48];
        if (row.unit == TVK_TIMEUNIT_SEC && row.max == 99999) {
            std::snprintf(label, sizeof(label), "%5u s and more", row.min);
        } else {
            std::snprintf(label, sizeof(label), "%5u - %-5u %-2s", row.min, row.max,
                          unit_name(row.unit));
        }
        std::printf("  %-16s |%s%s| %llu\n", label, std::string(length, '#').c_str(),
                    std::string(kWidth - length, ' ').c_str(),
                    static_cast<unsigned long long>(row.total));
    }
    std::printf(" ");
    for (double share : {0.5, 0.9, 0.99}) {
        if (const Bucket *bucket = percentile(histogram, share)) {
            std::printf(" p%g <= %u %s", share * 100, bucket->max, unit_name(bucket->unit));
        }
    }
    std::printf("\n");
}

// Shows how far the run is: rewritten in place on a terminal, a plain line
// now and then otherwise (a log file wants no carriage returns).
class Progress {
  public:
    Progress() : terminal_(::isatty(STDERR_FILENO) != 0), start_(Clock::now()), last_(start_) {}

    void update(uint64_t done, uint64_t target, double duration, uint64_t failures,
                bool force = false) {
        const auto now = Clock::now();
        const auto interval = terminal_ ? std::chrono::milliseconds(200) : std::chrono::seconds(1);
        // An ordinary call is dropped until the interval has passed. A forced one ignores the
        // interval but is dropped if the same count is already on show, so the end of a run does
        // not print its last line twice.
        if ((!force && now - last_ < interval) || (force && done == shown_done_ && shown_)) {
            return;
        }
        last_ = now;
        shown_done_ = done;
        const double seconds = std::chrono::duration<double>(now - start_).count();
        const double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0;
        char line[160];
        if (duration > 0) {
            std::snprintf(line, sizeof(line),
                          "bench: %llu ops, %.1f/%.1f s, %.0f ops/s, %llu errors",
                          static_cast<unsigned long long>(done), seconds, duration, rate,
                          static_cast<unsigned long long>(failures));
        } else {
            std::snprintf(line, sizeof(line), "bench: %llu/%llu ops, %.0f ops/s, %llu errors",
                          static_cast<unsigned long long>(done),
                          static_cast<unsigned long long>(target), rate,
                          static_cast<unsigned long long>(failures));
        }
        if (terminal_) {
            // Goes back to column one and clears the line first, so a shorter text leaves no
            // remains of a longer one.
            std::fprintf(stderr, "\r\033[K%s", line);
        } else {
            std::fprintf(stderr, "%s\n", line);
        }
        shown_ = true;
    }

    void finish() {
        if (terminal_ && shown_) {
            std::fputc('\n', stderr);
        }
    }

  private:
    bool terminal_;
    bool shown_ = false;
    uint64_t shown_done_ = 0;
    // Has to stay above last_: members are initialised in declaration order, and the constructor
    // copies this one into last_.
    Clock::time_point start_;
    Clock::time_point last_;
};

// At least one limit is in force in an accepted plan: without --duration, ops falls back to
// 100000, and an explicit --ops must be at least 1. With both given, whichever is reached first
// ends the run.
struct Plan {
    uint64_t ops = 0;  // 0: until the duration ends
    uint64_t keys = 1000;
    uint64_t value_size = 256;
    double set_ratio = 0.1;
    uint64_t batch = 100;
    double duration = 0;  // 0: until the operations are done
};

// Checks the options before connecting, loads the keys, measures, then reports. Failures in the
// measured part still get the full report before the failing exit code is returned.
int run_bench(Context &context) {
    const Args &args = context.args;
    Plan plan;
    std::string error;
    if (!args.get_u64("ops", args.has("duration") ? 0 : 100000, UINT32_MAX, plan.ops, error) ||
        !args.get_u64("keys", 1000, 10000000, plan.keys, error) ||
        !args.get_u64("value-size", 256, 20 * 1024 * 1024, plan.value_size, error) ||
        !args.get_double("set-ratio", 0.1, 0, 1, plan.set_ratio, error) ||
        !args.get_u64("batch", 100, 100000, plan.batch, error) ||
        !args.get_double("duration", 0, 0.001, 86400, plan.duration, error)) {
        return context.usage(error);
    }
    // A zero --keys would wrap keys - 1 below, and a zero --batch would divide by zero in the load
    // loop. ops may be 0 only when left out in favour of --duration.
    if ((args.has("ops") && plan.ops == 0) || plan.keys == 0 || plan.batch == 0) {
        return context.usage("--ops, --keys and --batch take at least 1");
    }
    if (int rc = context.connect(); rc != kExitOk) {
        return rc;
    }
    tvk_t instance = context.session.instance();
    Session &session = context.session;
    tvk_set_get_callback(instance, on_get);
    tvk_set_store_callback(instance, on_store);

    std::vector<std::string> keys;
    keys.reserve(plan.keys);
    for (uint64_t i = 0; i < plan.keys; ++i) {
        keys.push_back("tvk-bench:" + std::to_string(i));
    }
    std::string value(plan.value_size, '\0');
    for (size_t i = 0; i < value.size(); ++i) {
        value[i] = static_cast<char>('a' + i % 26);
    }

    BenchState state;
    // outstanding is raised only on acceptance. A refused store is booked as a failure at once,
    // since counting it as outstanding would leave drain waiting for an answer.
    auto queue_set = [&](const std::string &key) {
        const tvk_store_cmd_t cmd = store_command(key, value, TVK_SET);
        const tvk_store_cmd_t *pointers[] = {&cmd};
        const tvk_error_t rc = tvk_store(instance, &state, 1, pointers);
        if (rc == TVK_SUCCESS) {
            ++state.outstanding;
        } else {
            state.fail(rc);
        }
    };
    // Waits until no accepted operation is open. The callers take false as a stall and stop.
    auto drain = [&] { return session.wait_for([&] { return state.outstanding == 0; }); };

    struct sigaction action {};
    // The earlier action is kept in `previous` and put back on both ways out below, so the handler
    // is in force only during the run.
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    struct sigaction previous {};
    ::sigaction(SIGINT, &action, &previous);

    // Every key exists before the measured part starts, so that gets measure
    // hits rather than misses.
    std::fprintf(stderr, "bench: loading %llu keys of %llu bytes\n",
                 static_cast<unsigned long long>(plan.keys),
                 static_cast<unsigned long long>(plan.value_size));
    bool stalled = false;
    for (uint64_t i = 0; i < plan.keys && !interrupted && !stalled; ++i) {
        queue_set(keys[i]);
        // The second condition drains the last, partial batch: 250 keys with a batch of 100 are
        // drained after 100, 200 and 250.
        if ((i + 1) % plan.batch == 0 || i + 1 == plan.keys) {
            stalled = !drain();
        }
    }
    // Saved before the reset, which lets the measured counters start from zero.
    const uint64_t load_failures = state.failures;
    state = BenchState{};
    if (load_failures != 0 || stalled) {
        ::sigaction(SIGINT, &previous, nullptr);
        return context.failed("bench", "loading the keys failed: " + std::to_string(load_failures) +
                                           " errors" + (stalled ? ", no answers" : ""));
    }

    // Switched on after loading, so the histogram leaves the load phase out.
    tvk_enable_timings(instance);
    // The fixed seed repeats the same choice of keys and kinds for the same options, which keeps
    // runs comparable.
    std::mt19937_64 random(20261221);
    // Both bounds are inclusive, hence the last index.
    std::uniform_int_distribution<uint64_t> pick_key(0, plan.keys - 1);
    std::uniform_real_distribution<double> pick_kind(0, 1);
    Progress progress;
    const auto start = Clock::now();
    uint64_t issued = 0;
    std::vector<tvk_get_cmd_t> gets;
    std::vector<const tvk_get_cmd_t *> get_pointers;
    for (;;) {
        const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        // Limits are tested between batches, so a timed run can overrun by as long as one batch
        // takes.
        if (interrupted || stalled || (plan.ops != 0 && issued >= plan.ops) ||
            (plan.duration > 0 && elapsed >= plan.duration)) {
            break;
        }
        uint64_t count = plan.batch;
        if (plan.ops != 0) {
            // Shortens the last batch: 250 operations in batches of 100 go out as 100, 100 and 50.
            // issued is below ops here, or the loop would have ended.
            count = std::min(count, plan.ops - issued);
        }
        gets.clear();
        get_pointers.clear();
        for (uint64_t i = 0; i < count; ++i) {
            const std::string &key = keys[pick_key(random)];
            // pick_kind yields 0 up to but not including 1, so a ratio of 0 gives no sets and 1
            // gives nothing else.
            if (pick_kind(random) < plan.set_ratio) {
                queue_set(key);
            } else {
                tvk_get_cmd_t cmd{};
                cmd.version = 0;
                cmd.v.v0.key = key.data();
                cmd.v.v0.nkey = key.size();
                gets.push_back(cmd);
            }
        }
        // Addresses are taken only once gets is complete, because push_back may move its elements.
        for (const auto &cmd : gets) {
            get_pointers.push_back(&cmd);
        }
        if (!gets.empty()) {
            const tvk_error_t rc =
                tvk_get(instance, &state, get_pointers.size(), get_pointers.data());
            if (rc == TVK_SUCCESS) {
                // One per key, because on_get takes one off for each key answered.
                state.outstanding += gets.size();
            } else {
                // The whole multi-key call was refused, so each of its keys is booked as a
                // failure; answered() then still keeps up with issued.
                for (size_t i = 0; i < gets.size(); ++i) {
                    state.fail(rc);
                }
            }
        }
        issued += count;
        stalled = !drain();
        progress.update(state.answered(), plan.ops, plan.duration, state.failures);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    progress.update(state.answered(), plan.ops, plan.duration, state.failures, true);
    progress.finish();
    ::sigaction(SIGINT, &previous, nullptr);

    Histogram histogram;
    tvk_get_timings(instance, &histogram, on_timing);
    tvk_disable_timings(instance);
    const uint64_t done = state.answered();
    const double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0;

    if (context.common.json) {
        cJSON *doc = cJSON_CreateObject();
        cJSON_AddNumberToObject(doc, "ops", static_cast<double>(done));
        cJSON_AddNumberToObject(doc, "seconds", seconds);
        cJSON_AddNumberToObject(doc, "ops_per_sec", rate);
        cJSON_AddNumberToObject(doc, "gets", static_cast<double>(state.gets));
        cJSON_AddNumberToObject(doc, "hits", static_cast<double>(state.hits));
        cJSON_AddNumberToObject(doc, "misses", static_cast<double>(state.misses));
        cJSON_AddNumberToObject(doc, "sets", static_cast<double>(state.sets));
        cJSON_AddNumberToObject(doc, "errors", static_cast<double>(state.failures));
        cJSON_AddBoolToObject(doc, "interrupted", interrupted != 0);
        cJSON *kinds = cJSON_AddObjectToObject(doc, "error_counts");
        for (const auto &[code, count] : state.errors) {
            cJSON_AddNumberToObject(kinds, tvk_strerror(instance, code),
                                    static_cast<double>(count));
        }
        cJSON *buckets = cJSON_AddArrayToObject(doc, "histogram");
        for (const auto &bucket : histogram.buckets) {
            cJSON *item = cJSON_CreateObject();
            cJSON_AddStringToObject(item, "unit", unit_name(bucket.unit));
            cJSON_AddNumberToObject(item, "min", bucket.min);
            cJSON_AddNumberToObject(item, "max", bucket.max);
            cJSON_AddNumberToObject(item, "count", bucket.total);
            cJSON_AddItemToArray(buckets, item);
        }
        // Converted to one unit, unlike the histogram entries, which keep their own: an upper edge
        // of 19 ms is written as 19000. Without buckets the three names are absent.
        for (auto [name, share] : {std::pair{"p50_us", 0.5}, {"p90_us", 0.9}, {"p99_us", 0.99}}) {
            if (const Bucket *bucket = percentile(histogram, share)) {
                cJSON_AddNumberToObject(doc, name, in_microseconds(bucket->unit, bucket->max));
            }
        }
        print_node_latencies(instance, doc);
        print_json(doc);
    } else {
        std::printf(
            "bench: %llu ops in %.2f s: %.0f ops/s\n"
            "  %llu gets (%llu hits, %llu misses), %llu sets, %llu errors%s\n",
            static_cast<unsigned long long>(done), seconds, rate,
            static_cast<unsigned long long>(state.gets),
            static_cast<unsigned long long>(state.hits),
            static_cast<unsigned long long>(state.misses),
            static_cast<unsigned long long>(state.sets),
            static_cast<unsigned long long>(state.failures), interrupted ? " (interrupted)" : "");
        draw_histogram(histogram);
        print_node_latencies(instance, nullptr);
    }
    // Misses and an interruption alone leave the exit code at success.
    if (state.failures != 0 || stalled) {
        std::string kinds;
        for (const auto &[code, count] : state.errors) {
            kinds += (kinds.empty() ? "" : ", ") + std::to_string(count) + " " +
                     tvk_strerror(instance, code);
        }
        return context.failed("bench", std::to_string(state.failures) + " operations failed" +
                                           (kinds.empty() ? "" : " (" + kinds + ")") +
                                           (stalled ? "; some got no answer" : ""));
    }
    return kExitOk;
}

}  // namespace

// The defaults quoted in these texts are typed out separately from the ones run_bench passes to
// its readers, so a changed default has to be changed in both places.
void add_bench_command(std::vector<Command> &table) {
    table.push_back(
        {"bench",
         "",
         "Generate load and show the rate and the latency histogram",
         "Loads --keys keys, then runs batches of gets and sets on random keys until\n"
         "--ops operations are done or --duration has passed (with neither: 100000\n"
         "operations). The sets of a batch go out one by one, its gets as one multi-key\n"
         "get; the batch is answered before the next starts. A progress line shows on\n"
         "standard error; at the end come the rate and a bar chart of the latency of\n"
         "every measured command, then each node's p50 and p99. Ctrl-C ends the run\n"
         "early and still reports.\n",
         "tvk bench --ops 200000 --keys 10000 --value-size 512 --set-ratio 0.2",
         {{"ops", "N", "operations to run (default 100000)"},
          {"keys", "N", "size of the key space (default 1000)"},
          {"value-size", "BYTES", "size of every value (default 256)"},
          {"set-ratio", "R", "share of sets among the operations, 0 to 1 (default 0.1)"},
          {"batch", "N", "operations in flight at a time (default 100)"},
          {"duration", "SECONDS", "stop after this time"}},
         0,
         0,
         run_bench});
}

}  // namespace tvk_cli
