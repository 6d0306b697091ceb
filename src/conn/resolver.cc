#include "conn/resolver.h"

#include <netdb.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>

#include "util/alloc.h"

namespace tvk {

struct lookup_t {
    char *host = nullptr;
    char *port = nullptr;
    struct addrinfo hints {};
    // Written by the thread before `done`, read by the owner after it.
    struct addrinfo *result = nullptr;
    std::atomic<bool> done{false};
    // The owner and the thread.
    std::atomic<int> holders{2};
    // The queue of lookups waiting for a thread.
    lookup_t *next = nullptr;
};

namespace {

// Enough to keep a map install of many new nodes from waiting in line behind
// one slow name, few enough to cost nothing worth counting.
constexpr int kMaxThreads = 4;
// A thread with nothing to do for this long ends.
constexpr std::chrono::seconds kIdle{2};

std::atomic<lookup_function_t> installed{nullptr};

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

// The pool: lookups waiting in arrival order, and the threads.
struct pool_t {
    std::mutex mutex;
    std::condition_variable queued;
    lookup_t *head = nullptr;
    lookup_t *tail = nullptr;
    int threads = 0;
    int idle = 0;
};

pool_t &pool() {
    // Never destroyed: threads may still be waiting on it at exit.
    static pool_t *const instance = new pool_t;
    return *instance;
}

void *run_lookups(void *) {
    pool_t &p = pool();
    std::unique_lock<std::mutex> lock(p.mutex);
    for (;;) {
        if (p.head != nullptr) {
            lookup_t *lookup = p.head;
            p.head = lookup->next;
            if (p.head == nullptr) {
                p.tail = nullptr;
            }
            lock.unlock();
            // A lookup whose owner let go is not worth running.
            if (lookup->holders.load(std::memory_order_acquire) > 1) {
                struct addrinfo *result = nullptr;
                if (lookup_function()(lookup->host, lookup->port, &lookup->hints, &result) != 0) {
                    result = nullptr;
                }
                lookup->result = result;
            }
            lookup->done.store(true, std::memory_order_release);
            release(lookup);
            lock.lock();
            continue;
        }
        ++p.idle;
        const bool woken = p.queued.wait_for(lock, kIdle, [&p] { return p.head != nullptr; });
        --p.idle;
        if (!woken) {
            --p.threads;
            return nullptr;
        }
    }
}

}  // namespace

lookup_function_t lookup_function() noexcept {
    const lookup_function_t function = installed.load(std::memory_order_acquire);
    return function != nullptr ? function : &getaddrinfo;
}

void set_lookup_function(lookup_function_t function) noexcept {
    installed.store(function, std::memory_order_release);
}

lookup_t *lookup_start(const char *host, const char *port, const struct addrinfo &hints) noexcept {
    void *block = mem_malloc(sizeof(lookup_t));
    if (block == nullptr) {
        return nullptr;
    }
    auto *lookup = new (block) lookup_t;
    lookup->host = mem_strdup(host);
    lookup->port = mem_strdup(port);
    lookup->hints = hints;
    if (lookup->host == nullptr || lookup->port == nullptr) {
        lookup->holders.store(1);
        release(lookup);
        return nullptr;
    }
    pool_t &p = pool();
    std::lock_guard<std::mutex> lock(p.mutex);
    if (p.idle == 0 && p.threads < kMaxThreads) {
        // Detached: a thread ends on its own once idle. When none can be
        // made, the threads there are take the lookup; with none, the caller
        // does.
        pthread_attr_t attributes;
        if (pthread_attr_init(&attributes) == 0) {
            pthread_t thread;
            if (pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED) == 0 &&
                pthread_create(&thread, &attributes, run_lookups, nullptr) == 0) {
                ++p.threads;
            }
            pthread_attr_destroy(&attributes);
        }
    }
    if (p.threads == 0) {
        lookup->holders.store(1);
        release(lookup);
        return nullptr;
    }
    if (p.tail != nullptr) {
        p.tail->next = lookup;
    } else {
        p.head = lookup;
    }
    p.tail = lookup;
    p.queued.notify_one();
    return lookup;
}

bool lookup_take(lookup_t *lookup, struct addrinfo **result) noexcept {
    if (!lookup->done.load(std::memory_order_acquire)) {
        return false;
    }
    *result = lookup->result;
    lookup->result = nullptr;
    release(lookup);
    return true;
}

void lookup_cancel(lookup_t *lookup) noexcept {
    release(lookup);
}

}  // namespace tvk
