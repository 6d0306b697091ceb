/*
 * Wraps the C library's heap calls with a running request number, an injectable failure, gauges of
 * live memory and two test hooks. Allocating calls first pass refuse(), which numbers the request
 * and may turn it down; a granted block then enters the gauges, and mem_free takes it out again.
 * Both sides measure with malloc_usable_size, so the amounts cancel without a stored size.
 */
#include "util/alloc.h"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

namespace tvk {
namespace {

// Every instance allocates here, whichever thread runs it, so the counters
// are atomic. They only count: no other memory is ordered by them, and a
// relaxed update is all they need. The injection point and the hooks are set
// by a test while no other thread uses the library.
std::atomic<std::uint64_t> allocations{0};
std::atomic<std::uint64_t> fail_at{0};  // 0: never
bool fail_sticky = false;
std::atomic<std::int64_t> live_blocks{0};
std::atomic<std::int64_t> live_bytes{0};
MemHooks hooks{};

void count_block(std::int64_t blocks, std::int64_t bytes) noexcept {
    live_blocks.fetch_add(blocks, std::memory_order_relaxed);
    live_bytes.fetch_add(bytes, std::memory_order_relaxed);
}

std::int64_t usable(void *block) noexcept {
    return block != nullptr ? static_cast<std::int64_t>(malloc_usable_size(block)) : 0;
}

void *counted(void *block) noexcept {
    if (block != nullptr) {
        count_block(1, usable(block));
        if (hooks.allocated != nullptr) {
            hooks.allocated(block, std::size_t(usable(block)));
        }
    }
    return block;
}

bool refuse() noexcept {
    const std::uint64_t count = allocations.fetch_add(1, std::memory_order_relaxed) + 1;
    const std::uint64_t at = fail_at.load(std::memory_order_relaxed);
    // The limit is an absolute request number: after 10 requests, mem_fail_after(2) stores 12, so
    // request 11 passes, 12 is refused and, unless sticky, 13 passes again.
    if (at == 0 || count < at) {
        return false;
    }
    if (!fail_sticky) {
        fail_at.store(0, std::memory_order_relaxed);
    }
    return true;
}

}  // namespace

void *mem_malloc(std::size_t size) noexcept {
    return refuse() ? nullptr : counted(std::malloc(size));
}

void *mem_calloc(std::size_t count, std::size_t size) noexcept {
    if (refuse()) {
        return nullptr;
    }
    void *block = std::calloc(count, size);
    if (block != nullptr) {
        // Zeroed, and its owner relies on that.
        count_block(1, usable(block));
    }
    return block;
}

void *mem_realloc(void *ptr, std::size_t size) noexcept {
    if (refuse()) {
        return nullptr;
    }
    // Measured before the call, because realloc may release the old block and its size could not
    // be asked afterwards.
    const std::int64_t before = usable(ptr);
    if (hooks.releasing != nullptr && ptr != nullptr) {
        hooks.releasing(ptr, std::size_t(before));
    }
    // On null with a nonzero size the old block still belongs to the caller, so the gauges stay
    // unchanged.
    void *block = std::realloc(ptr, size);
    if (ptr == nullptr) {
        counted(block);
    } else if (block != nullptr) {
        const std::int64_t after = usable(block);
        count_block(0, after - before);
        // Growing from 24 usable bytes to a request of 100 with 104 usable keeps 24, so the hook
        // gets the 80 bytes from offset 24.
        const std::size_t kept = std::min(std::size_t(before), size);
        if (hooks.allocated != nullptr && std::size_t(after) > kept) {
            hooks.allocated(static_cast<char *>(block) + kept, std::size_t(after) - kept);
        }
    } else if (size == 0) {
        count_block(-1, -before);  // the C library released the block
    }
    return block;
}

void mem_free(void *ptr) noexcept {
    if (ptr == nullptr) {
        return;
    }
    const std::int64_t size = usable(ptr);
    if (hooks.releasing != nullptr) {
        hooks.releasing(ptr, std::size_t(size));
    }
    count_block(-1, -size);
    std::free(ptr);
}

void mem_free_secret(void *ptr, std::size_t len) noexcept {
    if (ptr != nullptr) {
        // Unlike a plain memset before a free, this wipe is not optimized away; it comes first so
        // the releasing hook sees wiped bytes.
        explicit_bzero(ptr, len);
        mem_free(ptr);
    }
}

char *mem_strndup(const char *text, std::size_t len) noexcept {
    if (text == nullptr) {
        return nullptr;
    }
    char *copy = static_cast<char *>(mem_malloc(len + 1));
    if (copy != nullptr) {
        // Does not stop at a NUL: all `len` bytes must be readable.
        std::memcpy(copy, text, len);
        copy[len] = '\0';
    }
    return copy;
}

char *mem_strdup(const char *text) noexcept {
    return text == nullptr ? nullptr : mem_strndup(text, std::strlen(text));
}

void mem_fail_after(std::uint64_t n, bool sticky) noexcept {
    fail_sticky = sticky;
    fail_at.store(n == 0 ? 0 : allocations.load(std::memory_order_relaxed) + n,
                  std::memory_order_relaxed);
}

void mem_set_hooks(const MemHooks *set) noexcept {
    // Copied, so the caller's struct need not outlive the call.
    hooks = set != nullptr ? *set : MemHooks{};
}

std::uint64_t mem_allocation_count() noexcept {
    return allocations.load(std::memory_order_relaxed);
}

std::int64_t mem_live_blocks() noexcept {
    return live_blocks.load(std::memory_order_relaxed);
}

std::int64_t mem_live_bytes() noexcept {
    return live_bytes.load(std::memory_order_relaxed);
}

}  // namespace tvk
