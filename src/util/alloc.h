// Every allocation of the library goes through these functions, so a test can
// make the Nth one fail and check that the failure is reported and nothing leaks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <vector>

namespace tvk {

void *mem_malloc(std::size_t size) noexcept;
void *mem_calloc(std::size_t count, std::size_t size) noexcept;
void *mem_realloc(void *ptr, std::size_t size) noexcept;
void mem_free(void *ptr) noexcept;
// Wipes the first `len` bytes of `ptr` (a block that held a credential) so
// that no copy stays in freed memory, then releases it; null is accepted.
void mem_free_secret(void *ptr, std::size_t len) noexcept;
// A copy of the NUL-terminated `text` (null in, null out), or null on failure.
char *mem_strdup(const char *text) noexcept;
// A NUL-terminated copy of the first `len` bytes of `text`, or null on failure.
char *mem_strndup(const char *text, std::size_t len) noexcept;

// Test hook: the allocation `n` calls from now (1 = the next) fails, and so
// does every later one while `sticky` is set; 0 turns injection off.
void mem_fail_after(std::uint64_t n, bool sticky = false) noexcept;
// Test hooks: `allocated` sees the bytes of every new block that its owner
// has not written yet (all of a fresh block, the grown part of a reallocated
// one), so a test can fill them and no stale bytes of an earlier owner stay
// there; `releasing` sees every block that mem_free releases or mem_realloc
// may move, while its bytes are still there, so a test can check that no
// secret is left in memory given back. Null (or a null member) removes them.
struct MemHooks {
    void (*allocated)(void *bytes, std::size_t len);
    void (*releasing)(const void *block, std::size_t usable);
};
void mem_set_hooks(const MemHooks *hooks) noexcept;
// The counters below are process-wide and safe to update from any thread;
// the two hooks above are set only while no other thread uses the library.
// Number of allocations made through this file since the process started.
std::uint64_t mem_allocation_count() noexcept;
// Blocks handed out through this file and not yet given back: a test that
// takes it before and after a piece of work sees whether the work leaked
// (with other threads at work, their blocks count too).
std::int64_t mem_live_blocks() noexcept;
// Their usable size in bytes, which shows buffers that keep growing.
std::int64_t mem_live_bytes() noexcept;

// Standard allocator over the same path, for std containers inside the library.
// A refused allocation throws std::bad_alloc, which the C boundary turns into
// TVK_CLIENT_OUT_OF_MEMORY.
template <class T>
struct Allocator {
    using value_type = T;
    Allocator() noexcept = default;
    template <class U>
    Allocator(const Allocator<U> &) noexcept {}
    T *allocate(std::size_t n) {
        if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) {
            throw std::bad_alloc();
        }
        void *p = mem_malloc(n * sizeof(T));
        if (p == nullptr) {
            throw std::bad_alloc();
        }
        return static_cast<T *>(p);
    }
    void deallocate(T *p, std::size_t) noexcept { mem_free(p); }
    template <class U>
    bool operator==(const Allocator<U> &) const noexcept {
        return true;
    }
};

}  // namespace tvk

// A vector whose blocks come from the library's allocator.
template <class T>
using tvk_vector = std::vector<T, tvk::Allocator<T>>;
