// A growable circular byte queue. Bytes are appended at the back and removed
// from the front; the block grows by doubling and never shrinks while the
// buffer lives.
//
// Both the stored bytes and the free space can be described as at most two
// contiguous segments (a tvk_iovec_t pair), so that sockets read straight into
// the free space and write straight out of the stored bytes:
//   - receive: ringbuffer_ensure_capacity(b, n), ringbuffer_get_iov(b,
//     RINGBUFFER_WRITE, iov), recvv into iov, ringbuffer_produced(b, got);
//   - send: ringbuffer_get_iov(b, RINGBUFFER_READ, iov), sendv from iov,
//     ringbuffer_consumed(b, sent).
// Writers call ringbuffer_ensure_capacity for the bytes they are about to
// store and then ringbuffer_write, and check that every byte was stored.
//
// A record filled with zero bytes is a valid empty buffer without storage, so
// buffers embedded in zero-filled parent records need no initialisation. A
// copy of the record made by value is a read-only view: it may be read (peek)
// but is never written through or destroyed.
#pragma once

#include <cstddef>

#include <tarvik/types.h>

struct ringbuffer_t {
    // First byte of the block; null while the buffer has no storage (and then
    // every other field is 0).
    char *storage;
    // The oldest stored byte. Always in [storage, storage + size): a position
    // that reaches the end is set back to storage in the same operation.
    char *read_pos;
    // Where the next appended byte goes; same range rule as read_pos.
    char *write_pos;
    // Size of the block in bytes: 0, or the initial size (or 128) times a
    // power of two.
    std::size_t size;
    // Number of stored bytes, 0 <= nbytes <= size. The stored bytes run from
    // read_pos forward, wrapping at the end of the block; they are one segment
    // when read_pos < write_pos. nbytes == 0 implies read_pos == write_pos ==
    // storage (every removal that drains the buffer rewinds both positions);
    // read_pos == write_pos with nbytes > 0 means full (nbytes == size).
    std::size_t nbytes;
};

enum ringbuffer_direction_t {
    RINGBUFFER_READ = 1,   // the stored bytes
    RINGBUFFER_WRITE = 2,  // the free space
};

// Zeroes the record and gives it a block of `size` bytes: 1 on success; 0 on
// allocation failure, and the record is then a valid empty buffer without
// storage.
int ringbuffer_initialize(ringbuffer_t *buffer, std::size_t size);

// Frees the block and zeroes the record, which is again a valid empty buffer.
void ringbuffer_destruct(ringbuffer_t *buffer);

// Removes every stored byte; the block stays and the positions rewind.
void ringbuffer_reset(ringbuffer_t *buffer);

// 1 when at least `n` bytes are free afterwards, 0 on allocation
// failure (or a size that cannot be represented), with the buffer unchanged.
// Grows unless `n` is strictly less than the free space, so a request equal to
// the free space grows the block; growth moves the contents, in order, to the
// start of the new block.
int ringbuffer_ensure_capacity(ringbuffer_t *buffer, std::size_t n);

// Appends min(n, free space) bytes of `src` and returns that count; never
// grows. A null `src` advances the write position without copying.
inline std::size_t ringbuffer_write(ringbuffer_t *buffer, const void *src, std::size_t n);

// Removes min(n, nbytes) bytes from the front and returns that count, copying
// them to `dest` unless it is null.
std::size_t ringbuffer_read(ringbuffer_t *buffer, void *dest, std::size_t n);

// Copies min(n, nbytes) bytes from the front to `dest` and returns that count;
// removes nothing.
inline std::size_t ringbuffer_peek(const ringbuffer_t *buffer, void *dest, std::size_t n);

// Skips `offset` stored bytes and copies min(n, nbytes - offset) of the
// following ones to `dest`, returning that count; (size_t)-1 when fewer than
// `offset` bytes are stored. Removes nothing.
std::size_t ringbuffer_peek_at(const ringbuffer_t *buffer, std::size_t offset, void *dest,
                               std::size_t n);

// Removes exactly `n` bytes from the front. More than nbytes is a programming
// error that stops the process.
inline void ringbuffer_consumed(ringbuffer_t *buffer, std::size_t n);

// Declares `n` bytes stored directly into the free segments given by
// ringbuffer_get_iov(RINGBUFFER_WRITE). More than the free space is a
// programming error that stops the process.
inline void ringbuffer_produced(ringbuffer_t *buffer, std::size_t n);

// Fills iov[0] and iov[1] with the segments of the stored bytes
// (RINGBUFFER_READ) or of the free space (RINGBUFFER_WRITE), in byte order;
// iov[1].iov_base is always storage and the lengths add up to nbytes or to the
// free space. Any other direction stops the process.
void ringbuffer_get_iov(const ringbuffer_t *buffer, ringbuffer_direction_t direction,
                        tvk_iovec_t *iov);

// Calls visit(bytes, length) for the pieces, in order, of the `n` stored
// bytes that start `offset` bytes from the front: one piece, or two where the
// bytes wrap. The caller keeps offset + n within nbytes. The segments are
// taken once, before the first call, so a visitor may append to the buffer
// when room for it was reserved beforehand.
template <class Visit>
void ringbuffer_visit_stored(const ringbuffer_t *buffer, std::size_t offset, std::size_t n,
                             Visit &&visit) {
    tvk_iovec_t iov[2];
    ringbuffer_get_iov(buffer, RINGBUFFER_READ, iov);
    for (const tvk_iovec_t &segment : iov) {
        if (n == 0) {
            return;
        }
        if (offset >= segment.iov_len) {
            offset -= segment.iov_len;
            continue;
        }
        const std::size_t left = segment.iov_len - offset;
        const std::size_t piece = left < n ? left : n;
        visit(segment.iov_base + offset, piece);
        n -= piece;
        offset = 0;
    }
}

// 1 when the first `n` stored bytes (RINGBUFFER_READ) or the first `n` free
// bytes (any other direction) exist and lie in one segment, else 0.
inline int ringbuffer_is_contiguous(const ringbuffer_t *buffer, ringbuffer_direction_t direction,
                                    std::size_t n) {
    if (direction == RINGBUFFER_READ) {
        return n <= buffer->nbytes &&
               (buffer->read_pos < buffer->write_pos ||
                n <= static_cast<std::size_t>(buffer->storage + buffer->size - buffer->read_pos));
    }
    return n <= buffer->size - buffer->nbytes &&
           (buffer->write_pos < buffer->read_pos ||
            n <= static_cast<std::size_t>(buffer->storage + buffer->size - buffer->write_pos));
}

// Makes the first `n` bytes from the read position (those stored and those
// still to be written) one segment, moving the stored bytes to the start of
// the block when they would reach its end; the stored bytes keep their order.
// 1 when they are one segment afterwards; 0, with nothing moved, when `n`
// exceeds the block or the stored bytes already wrap.
int ringbuffer_make_linear(ringbuffer_t *buffer, std::size_t n);

// Moves every stored byte of `src` to the back of `dest`; `src` ends empty.
// 1 on success; 0 on allocation failure, and then neither buffer has changed.
int ringbuffer_append(ringbuffer_t *src, ringbuffer_t *dest);

// Copies the first `nbytes` stored bytes of `src` to the back of `dst`,
// leaving `src` unchanged: 0 on success; -1 when `src` holds fewer bytes or
// `dst` cannot grow, and then nothing has changed.
int ringbuffer_memcpy(ringbuffer_t *dst, const ringbuffer_t *src, std::size_t nbytes);

// Appends the NUL-terminated `str` without its NUL, growing as needed; returns
// the number of bytes appended, 0 on allocation failure or for "".
std::size_t ringbuffer_strcat(ringbuffer_t *buffer, const char *str);

// Overwrites min(n, nbytes) stored bytes in place with the bytes of `src` and
// returns that count: the oldest ones for RINGBUFFER_READ, the newest ones
// (src's last byte just before write_pos) for any other direction. Positions
// and nbytes do not change.
std::size_t ringbuffer_update(ringbuffer_t *buffer, ringbuffer_direction_t direction,
                              const void *src, std::size_t n);

inline std::size_t ringbuffer_get_nbytes(const ringbuffer_t *buffer) {
    return buffer->nbytes;
}
inline char *ringbuffer_get_read_pos(const ringbuffer_t *buffer) {
    return buffer->read_pos;
}
inline char *ringbuffer_get_write_pos(const ringbuffer_t *buffer) {
    return buffer->write_pos;
}
inline std::size_t ringbuffer_get_size(const ringbuffer_t *buffer) {
    return buffer->size;
}
inline char *ringbuffer_get_storage(const ringbuffer_t *buffer) {
    return buffer->storage;
}

// The general cases of the four calls below, for bytes that reach the end of
// the block or the last stored byte.
std::size_t ringbuffer_write_wrapping(ringbuffer_t *buffer, const void *src, std::size_t n);
std::size_t ringbuffer_peek_wrapping(const ringbuffer_t *buffer, void *dest, std::size_t n);
void ringbuffer_consumed_wrapping(ringbuffer_t *buffer, std::size_t n);
void ringbuffer_produced_wrapping(ringbuffer_t *buffer, std::size_t n);

// Inline: every packet and command-data record passes through them a few
// times, nearly always short of the end of the block, where each is a move of
// two fields.
inline std::size_t ringbuffer_write(ringbuffer_t *buffer, const void *src, std::size_t n) {
    if (n <= buffer->size - buffer->nbytes &&
        n < static_cast<std::size_t>(buffer->storage + buffer->size - buffer->write_pos)) {
        if (src != nullptr && n != 0) {
            __builtin_memcpy(buffer->write_pos, src, n);
        }
        buffer->write_pos += n;
        buffer->nbytes += n;
        return n;
    }
    return ringbuffer_write_wrapping(buffer, src, n);
}

// A header or a command-data record looked at before it is taken, a few
// times per packet.
inline std::size_t ringbuffer_peek(const ringbuffer_t *buffer, void *dest, std::size_t n) {
    if (n <= buffer->nbytes &&
        n <= static_cast<std::size_t>(buffer->storage + buffer->size - buffer->read_pos)) {
        if (n != 0) {
            __builtin_memcpy(dest, buffer->read_pos, n);
        }
        return n;
    }
    if (buffer->nbytes == 0) {
        // Nothing stored, as for the next header after a round trip's answer.
        return 0;
    }
    return ringbuffer_peek_wrapping(buffer, dest, n);
}

inline void ringbuffer_consumed(ringbuffer_t *buffer, std::size_t n) {
    if (n < buffer->nbytes &&
        n < static_cast<std::size_t>(buffer->storage + buffer->size - buffer->read_pos)) {
        buffer->read_pos += n;
        buffer->nbytes -= n;
        return;
    }
    if (n == buffer->nbytes) {
        // Drained, as after every round trip: both positions rewind.
        buffer->read_pos = buffer->storage;
        buffer->write_pos = buffer->storage;
        buffer->nbytes = 0;
        return;
    }
    ringbuffer_consumed_wrapping(buffer, n);
}

inline void ringbuffer_produced(ringbuffer_t *buffer, std::size_t n) {
    if (n <= buffer->size - buffer->nbytes &&
        n < static_cast<std::size_t>(buffer->storage + buffer->size - buffer->write_pos)) {
        buffer->write_pos += n;
        buffer->nbytes += n;
        return;
    }
    ringbuffer_produced_wrapping(buffer, n);
}
