#include "util/alloc.h"

#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace tvk {
namespace {

// The event loop is single-threaded, and so are the tests that inject
// failures; plain counters are enough.
std::uint64_t allocations = 0;
std::uint64_t fail_at = 0;  // 0: never
bool fail_sticky = false;
std::int64_t live_blocks = 0;
std::int64_t live_bytes = 0;
MemHooks hooks{};

std::int64_t usable(void *block) noexcept {
    return block != nullptr ? static_cast<std::int64_t>(malloc_usable_size(block)) : 0;
}

void *counted(void *block) noexcept {
    if (block != nullptr) {
        ++live_blocks;
        live_bytes += usable(block);
        if (hooks.allocated != nullptr) {
            hooks.allocated(block, std::size_t(usable(block)));
        }
    }
    return block;
}

bool refuse() noexcept {
    ++allocations;
    if (fail_at == 0) {
        return false;
    }
    if (allocations >= fail_at) {
        if (!fail_sticky) {
            fail_at = 0;
        }
        return true;
    }
    return false;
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
        ++live_blocks;
        live_bytes += usable(block);
    }
    return block;
}

void *mem_realloc(void *ptr, std::size_t size) noexcept {
    if (refuse()) {
        return nullptr;
    }
    const std::int64_t before = usable(ptr);
    if (hooks.releasing != nullptr && ptr != nullptr) {
        hooks.releasing(ptr, std::size_t(before));
    }
    void *block = std::realloc(ptr, size);
    if (ptr == nullptr) {
        counted(block);
    } else if (block != nullptr) {
        const std::int64_t after = usable(block);
        live_bytes += after - before;
        const std::size_t kept = std::min(std::size_t(before), size);
        if (hooks.allocated != nullptr && std::size_t(after) > kept) {
            hooks.allocated(static_cast<char *>(block) + kept, std::size_t(after) - kept);
        }
    } else if (size == 0) {
        --live_blocks;  // the C library released the block
        live_bytes -= before;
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
    --live_blocks;
    live_bytes -= size;
    std::free(ptr);
}

void mem_free_secret(void *ptr, std::size_t len) noexcept {
    if (ptr != nullptr) {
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
        std::memcpy(copy, text, len);
        copy[len] = '\0';
    }
    return copy;
}

char *mem_strdup(const char *text) noexcept {
    return text == nullptr ? nullptr : mem_strndup(text, std::strlen(text));
}

void mem_fail_after(std::uint64_t n, bool sticky) noexcept {
    fail_at = n == 0 ? 0 : allocations + n;
    fail_sticky = sticky;
}

void mem_set_hooks(const MemHooks *set) noexcept {
    hooks = set != nullptr ? *set : MemHooks{};
}

std::uint64_t mem_allocation_count() noexcept {
    return allocations;
}

std::int64_t mem_live_blocks() noexcept {
    return live_blocks;
}

std::int64_t mem_live_bytes() noexcept {
    return live_bytes;
}

}  // namespace tvk
