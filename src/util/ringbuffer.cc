#include "util/ringbuffer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "util/alloc.h"

namespace {

constexpr std::size_t kFirstBlockSize = 128;

char *block_end(const ringbuffer_t *buffer) {
    return buffer->storage + buffer->size;
}

// Stores `n` bytes (copied from `src` unless it is null) at the write position,
// which the caller has checked has room for them before the end of the block.
void store(ringbuffer_t *buffer, const char *src, std::size_t n) {
    if (src != nullptr) {
        std::memcpy(buffer->write_pos, src, n);
    }
    buffer->nbytes += n;
    buffer->write_pos += n;
    if (buffer->write_pos == block_end(buffer)) {
        buffer->write_pos = buffer->storage;
    }
}

// Takes `n` bytes (copied to `dest` unless it is null) from the read position,
// which the caller has checked are stored before the end of the block.
void take(ringbuffer_t *buffer, char *dest, std::size_t n) {
    if (dest != nullptr) {
        std::memcpy(dest, buffer->read_pos, n);
    }
    buffer->nbytes -= n;
    buffer->read_pos += n;
    if (buffer->read_pos == block_end(buffer)) {
        buffer->read_pos = buffer->storage;
    }
}

// Overwrites `n` stored bytes starting at `at` (inside the block) with the
// bytes of `data`, following the wrap at the end of the block.
void overwrite_stored(const ringbuffer_t *buffer, char *at, const char *data, std::size_t n) {
    const std::size_t first = std::min(n, static_cast<std::size_t>(block_end(buffer) - at));
    std::memcpy(at, data, first);
    std::memcpy(buffer->storage, data + first, n - first);
}

}  // namespace

int ringbuffer_initialize(ringbuffer_t *buffer, std::size_t size) {
    *buffer = ringbuffer_t{};
    char *block = static_cast<char *>(tvk::mem_malloc(size));
    if (block == nullptr) {
        return 0;
    }
    buffer->storage = block;
    buffer->read_pos = block;
    buffer->write_pos = block;
    buffer->size = size;
    return 1;
}

void ringbuffer_destruct(ringbuffer_t *buffer) {
    tvk::mem_free(buffer->storage);
    *buffer = ringbuffer_t{};
}

void ringbuffer_reset(ringbuffer_t *buffer) {
    ringbuffer_consumed(buffer, buffer->nbytes);
}

int ringbuffer_ensure_capacity(ringbuffer_t *buffer, std::size_t n) {
    const std::size_t free_space = buffer->size - buffer->nbytes;
    if (n < free_space) {
        return 1;
    }
    // A request that no block size can meet fails like an allocation failure
    // instead of wrapping the size around.
    constexpr std::size_t kMaxSize = std::numeric_limits<std::size_t>::max();
    if (n > kMaxSize - buffer->nbytes) {
        return 0;
    }
    const std::size_t needed = buffer->nbytes + n;
    std::size_t new_size = buffer->size == 0 ? kFirstBlockSize : buffer->size;
    if (buffer->size != 0) {
        if (new_size > kMaxSize / 2) {
            return 0;
        }
        new_size *= 2;
    }
    while (new_size < needed) {
        if (new_size > kMaxSize / 2) {
            return 0;
        }
        new_size *= 2;
    }
    char *block = static_cast<char *>(tvk::mem_malloc(new_size));
    if (block == nullptr) {
        return 0;
    }
    const std::size_t stored = buffer->nbytes;
    if (ringbuffer_read(buffer, block, stored) != stored) {
        std::abort();  // the record broke its own invariants
    }
    // The old block may hold a credential (an authentication request, a
    // map text with the bucket password) that must not stay in memory given
    // back; wiping costs no more than the copy just made.
    tvk::mem_free_secret(buffer->storage, buffer->size);
    buffer->storage = block;
    buffer->size = new_size;
    buffer->nbytes = stored;
    buffer->read_pos = block;
    buffer->write_pos = block + stored;
    if (buffer->write_pos == block_end(buffer)) {
        buffer->write_pos = block;
    }
    return 1;
}

std::size_t ringbuffer_write_wrapping(ringbuffer_t *buffer, const void *src, std::size_t n) {
    const char *from = static_cast<const char *>(src);
    if (buffer->nbytes == buffer->size) {
        return 0;
    }
    std::size_t done = 0;
    if (buffer->write_pos >= buffer->read_pos) {
        // The free space runs to the end of the block and, unless the buffer
        // is empty, continues at its start.
        const std::size_t chunk =
            std::min(n, static_cast<std::size_t>(block_end(buffer) - buffer->write_pos));
        store(buffer, from, chunk);
        done = chunk;
        if (done == n) {
            return n;
        }
    }
    const std::size_t chunk =
        std::min(n - done, static_cast<std::size_t>(buffer->read_pos - buffer->write_pos));
    store(buffer, from == nullptr ? nullptr : from + done, chunk);
    return done + chunk;
}

std::size_t ringbuffer_read(ringbuffer_t *buffer, void *dest, std::size_t n) {
    char *to = static_cast<char *>(dest);
    if (buffer->nbytes == 0) {
        return 0;
    }
    std::size_t done = 0;
    if (buffer->read_pos >= buffer->write_pos) {
        // The stored bytes wrap, or the buffer is full: the first stretch runs
        // to the end of the block.
        const std::size_t chunk =
            std::min(n, static_cast<std::size_t>(block_end(buffer) - buffer->read_pos));
        take(buffer, to, chunk);
        done = chunk;
    }
    if (done < n && buffer->nbytes > 0) {
        const std::size_t chunk =
            std::min(n - done, static_cast<std::size_t>(buffer->write_pos - buffer->read_pos));
        take(buffer, to == nullptr ? nullptr : to + done, chunk);
        done += chunk;
    }
    if (buffer->nbytes == 0) {
        // A drained buffer offers its whole block as one free segment again.
        buffer->read_pos = buffer->storage;
        buffer->write_pos = buffer->storage;
    }
    return done;
}

std::size_t ringbuffer_peek_wrapping(const ringbuffer_t *buffer, void *dest, std::size_t n) {
    ringbuffer_t copy = *buffer;
    return ringbuffer_read(&copy, dest, n);
}

std::size_t ringbuffer_peek_at(const ringbuffer_t *buffer, std::size_t offset, void *dest,
                               std::size_t n) {
    ringbuffer_t copy = *buffer;
    if (ringbuffer_read(&copy, nullptr, offset) != offset) {
        return static_cast<std::size_t>(-1);
    }
    return ringbuffer_read(&copy, dest, n);
}

void ringbuffer_consumed_wrapping(ringbuffer_t *buffer, std::size_t n) {
    if (ringbuffer_read(buffer, nullptr, n) != n) {
        std::abort();  // the caller removed bytes that were never stored
    }
}

void ringbuffer_produced_wrapping(ringbuffer_t *buffer, std::size_t n) {
    if (ringbuffer_write_wrapping(buffer, nullptr, n) != n) {
        std::abort();  // the caller claims more bytes than the free space holds
    }
}

void ringbuffer_get_iov(const ringbuffer_t *buffer, ringbuffer_direction_t direction,
                        tvk_iovec_t *iov) {
    iov[1].iov_base = buffer->storage;
    iov[1].iov_len = 0;
    switch (direction) {
        case RINGBUFFER_READ: {
            iov[0].iov_base = buffer->read_pos;
            iov[0].iov_len = buffer->nbytes;
            const std::size_t tail = static_cast<std::size_t>(block_end(buffer) - buffer->read_pos);
            if (buffer->read_pos >= buffer->write_pos && tail < buffer->nbytes) {
                iov[0].iov_len = tail;
                iov[1].iov_len = buffer->nbytes - tail;
            }
            return;
        }
        case RINGBUFFER_WRITE:
            iov[0].iov_base = buffer->write_pos;
            iov[0].iov_len = buffer->size - buffer->nbytes;
            if (buffer->write_pos >= buffer->read_pos && buffer->nbytes != buffer->size) {
                iov[0].iov_len = static_cast<std::size_t>(block_end(buffer) - buffer->write_pos);
                iov[1].iov_len = static_cast<std::size_t>(buffer->read_pos - buffer->storage);
            }
            return;
    }
    std::abort();  // not a direction
}

int ringbuffer_make_linear(ringbuffer_t *buffer, std::size_t n) {
    if (n > buffer->size || n < buffer->nbytes) {
        return 0;
    }
    if (static_cast<std::size_t>(block_end(buffer) - buffer->read_pos) >= n) {
        return 1;
    }
    if (buffer->nbytes > static_cast<std::size_t>(block_end(buffer) - buffer->read_pos)) {
        return 0;  // stored in two segments
    }
    std::memmove(buffer->storage, buffer->read_pos, buffer->nbytes);
    buffer->read_pos = buffer->storage;
    buffer->write_pos = buffer->storage + buffer->nbytes;
    if (buffer->write_pos == block_end(buffer)) {
        buffer->write_pos = buffer->storage;
    }
    return 1;
}

int ringbuffer_append(ringbuffer_t *src, ringbuffer_t *dest) {
    if (src->nbytes == 0) {
        return 1;
    }
    // Room for everything is made before anything leaves src, so a refused
    // allocation loses no byte and leaves both buffers as they were.
    if (!ringbuffer_ensure_capacity(dest, src->nbytes)) {
        return 0;
    }
    tvk_iovec_t iov[2];
    ringbuffer_get_iov(src, RINGBUFFER_READ, iov);
    for (const tvk_iovec_t &segment : iov) {
        if (ringbuffer_write(dest, segment.iov_base, segment.iov_len) != segment.iov_len) {
            std::abort();  // the capacity made above was not there
        }
    }
    ringbuffer_reset(src);
    return 1;
}

int ringbuffer_memcpy(ringbuffer_t *dst, const ringbuffer_t *src, std::size_t nbytes) {
    if (nbytes > src->nbytes) {
        return -1;
    }
    if (!ringbuffer_ensure_capacity(dst, nbytes)) {
        return -1;
    }
    ringbuffer_t copy = *src;
    tvk_iovec_t iov[2];
    ringbuffer_get_iov(dst, RINGBUFFER_WRITE, iov);
    std::size_t remaining = nbytes;
    for (std::size_t ii = 0; ii < 2 && remaining > 0; ++ii) {
        const std::size_t chunk = std::min(iov[ii].iov_len, remaining);
        remaining -= ringbuffer_read(&copy, iov[ii].iov_base, chunk);
    }
    ringbuffer_produced(dst, nbytes);
    return 0;
}

std::size_t ringbuffer_strcat(ringbuffer_t *buffer, const char *str) {
    const std::size_t len = std::strlen(str);
    if (!ringbuffer_ensure_capacity(buffer, len)) {
        return 0;
    }
    return ringbuffer_write(buffer, str, len);
}

std::size_t ringbuffer_update(ringbuffer_t *buffer, ringbuffer_direction_t direction,
                              const void *src, std::size_t n) {
    const std::size_t count = std::min(n, buffer->nbytes);
    if (count == 0) {
        return 0;
    }
    char *at = buffer->read_pos;
    if (direction != RINGBUFFER_READ) {
        // The newest `count` bytes start that far before write_pos, wrapping
        // back over the start of the block.
        const std::size_t back = static_cast<std::size_t>(buffer->write_pos - buffer->storage);
        at = back >= count ? buffer->write_pos - count : block_end(buffer) - (count - back);
    }
    overwrite_stored(buffer, at, static_cast<const char *>(src), count);
    return count;
}
