#include "conn/resolver.h"

#include <netdb.h>
#include <pthread.h>

#include <atomic>
#include <new>

#include "util/alloc.h"

namespace tvk {

struct lookup_t {
    char *host = nullptr;
    char *port = nullptr;
    struct addrinfo hints {};
    pthread_t thread{};
    // Written by the thread before `done`, read by the owner after it.
    struct addrinfo *result = nullptr;
    std::atomic<bool> done{false};
    // The owner and the thread.
    std::atomic<int> holders{2};
};

namespace {

// getaddrinfo and the resolver modules it loads need far less than a default
// thread stack; a map install may start many lookups at once.
constexpr std::size_t kStackSize = 512 * 1024;

std::atomic<lookup_function_t> installed{nullptr};
std::atomic<bool> inline_lookups{false};

void release(lookup_t *lookup) {
    if (lookup->holders.fetch_sub(1, std::memory_order_acq_rel) != 1) {
        return;
    }
    if (lookup->result != nullptr) {
        freeaddrinfo(lookup->result);
    }
    mem_free(lookup->host);
    mem_free(lookup->port);
    lookup->~lookup_t();
    mem_free(lookup);
}

void *run_lookup(void *arg) {
    auto *lookup = static_cast<lookup_t *>(arg);
    struct addrinfo *result = nullptr;
    if (lookup_function()(lookup->host, lookup->port, &lookup->hints, &result) != 0) {
        result = nullptr;
    }
    lookup->result = result;
    lookup->done.store(true, std::memory_order_release);
    release(lookup);
    return nullptr;
}

bool start_thread(lookup_t *lookup) {
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) {
        return false;
    }
    pthread_attr_setstacksize(&attributes, kStackSize);
    const bool started = pthread_create(&lookup->thread, &attributes, run_lookup, lookup) == 0;
    pthread_attr_destroy(&attributes);
    return started;
}

}  // namespace

lookup_function_t lookup_function() noexcept {
    const lookup_function_t function = installed.load(std::memory_order_acquire);
    return function != nullptr ? function : &getaddrinfo;
}

void set_lookup_function(lookup_function_t function) noexcept {
    installed.store(function, std::memory_order_release);
}

void set_inline_lookups(bool on) noexcept {
    inline_lookups.store(on, std::memory_order_release);
}

lookup_t *lookup_start(const char *host, const char *port, const struct addrinfo &hints) noexcept {
    if (inline_lookups.load(std::memory_order_acquire)) {
        return nullptr;
    }
    void *block = mem_malloc(sizeof(lookup_t));
    if (block == nullptr) {
        return nullptr;
    }
    auto *lookup = new (block) lookup_t;
    lookup->host = mem_strdup(host);
    lookup->port = mem_strdup(port);
    lookup->hints = hints;
    if (lookup->host == nullptr || lookup->port == nullptr || !start_thread(lookup)) {
        lookup->holders.store(1, std::memory_order_relaxed);
        release(lookup);
        return nullptr;
    }
    return lookup;
}

bool lookup_take(lookup_t *lookup, struct addrinfo **result) noexcept {
    if (!lookup->done.load(std::memory_order_acquire)) {
        return false;
    }
    // Done: the thread is ending, and is gone once joined.
    pthread_join(lookup->thread, nullptr);
    *result = lookup->result;
    lookup->result = nullptr;
    release(lookup);
    return true;
}

void lookup_cancel(lookup_t *lookup) noexcept {
    if (lookup->done.load(std::memory_order_acquire)) {
        pthread_join(lookup->thread, nullptr);
    } else {
        // Not waited for: the thread releases the lookup when it is done.
        pthread_detach(lookup->thread);
    }
    release(lookup);
}

}  // namespace tvk
