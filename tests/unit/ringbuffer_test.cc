/*
 * Exercises the ring buffer through its C interface and looks into the record's fields as well as
 * the returned bytes. One long test drives random operations against a deque holding the same
 * bytes and compares both after each step; the shorter tests pin down chosen layouts, sizes and
 * failures with worked offsets. Most of the wrapped cases start from one shared helper that leaves
 * 60 bytes lying across the end of a 128-byte block. The allocation tests make an allocation fail
 * and then expect record and contents to be as before. The death tests expect the process to stop
 * on counts or directions that make no sense.
 */
#include "util/ringbuffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "util/alloc.h"

namespace {

// Owns a buffer for the length of a test.
struct Buffer {
    // Zero-filling gives a valid empty record without a block, so a test may use it without
    // calling ringbuffer_initialize. The destructor also runs after a test has destructed the
    // record itself or after a failed initialize, so destruct has to cope with a record that has
    // no block.
    ringbuffer_t rb{};
    ~Buffer() { ringbuffer_destruct(&rb); }
};

// Makes repeatable text of capital letters, which never contains a NUL. The step of 7 shares no
// factor with 26, so the letters repeat only after 26 bytes and a shifted copy shows up:
// pattern(4) is "AHOV" and pattern(4, 1) is "BIPW". Seeds that differ by a multiple of 26 give the
// same text.
std::string pattern(std::size_t n, unsigned seed = 0) {
    std::string out(n, '\0');
    for (std::size_t ii = 0; ii < n; ++ii) {
        out[ii] = static_cast<char>('A' + (ii * 7 + seed) % 26);
    }
    return out;
}

// Grows first, so the write must store the whole string. Growth can happen even for a request that
// would just fit, so callers that depend on the block size must leave at least one byte free. A
// failed ASSERT leaves only this helper, not the calling test.
void put(ringbuffer_t *rb, const std::string &bytes) {
    ASSERT_EQ(ringbuffer_ensure_capacity(rb, bytes.size()), 1);
    ASSERT_EQ(ringbuffer_write(rb, bytes.data(), bytes.size()), bytes.size());
}

// Copies the stored bytes out with a peek, so the buffer is left as it was and a test may call
// this between operations. It uses EXPECT because ASSERT returns without a value and cannot be
// used in a function that returns a string.
std::string contents(const ringbuffer_t *rb) {
    std::string out(rb->nbytes, '\0');
    EXPECT_EQ(ringbuffer_peek(rb, out.data(), out.size()), out.size());
    return out;
}

// Concatenates the two segments in order, oldest bytes first for a read request. The explicit
// lengths matter: the bytes may include NULs, and an empty segment must add nothing.
std::string joined(const tvk_iovec_t (&iov)[2]) {
    return std::string(iov[0].iov_base, iov[0].iov_len) +
           std::string(iov[1].iov_base, iov[1].iov_len);
}

bool power_of_two_times_128(std::size_t size) {
    if (size < 128 || size % 128 != 0) {
        return false;
    }
    // A power of two has a single bit set, so clearing its lowest bit leaves zero. For 256, q is 2
    // and 2 & 1 is 0, which passes; for 384, q is 3 and 3 & 2 is 2, which fails.
    const std::size_t q = size / 128;
    return (q & (q - 1)) == 0;
}

// Every invariant that the record promises, and agreement with the model.
void check(const ringbuffer_t *rb, const std::deque<char> &model) {
    ASSERT_EQ(rb->nbytes, model.size());
    ASSERT_LE(rb->nbytes, rb->size);
    // Without a block there are no positions to compare, and the segment checks below would have
    // nothing to point at.
    if (rb->storage == nullptr) {
        ASSERT_EQ(rb->size, 0u);
        ASSERT_EQ(rb->nbytes, 0u);
        return;
    }
    ASSERT_TRUE(power_of_two_times_128(rb->size)) << rb->size;
    ASSERT_GE(rb->read_pos, rb->storage);
    // The positions are strictly below the end: one that reaches the end of the block must already
    // have been folded back to its start.
    ASSERT_LT(rb->read_pos, rb->storage + rb->size);
    ASSERT_GE(rb->write_pos, rb->storage);
    ASSERT_LT(rb->write_pos, rb->storage + rb->size);
    // Equal positions mean either empty or full, and only nbytes tells them apart. An empty buffer
    // must also have been rewound to the start of the block, so that its whole free space is one
    // segment.
    if (rb->nbytes == 0) {
        ASSERT_EQ(rb->read_pos, rb->storage);
        ASSERT_EQ(rb->write_pos, rb->storage);
    } else if (rb->read_pos == rb->write_pos) {
        ASSERT_EQ(rb->nbytes, rb->size);
    }
    tvk_iovec_t iov[2];
    ringbuffer_get_iov(rb, RINGBUFFER_READ, iov);
    // The second segment starts at the block's start even when its length is 0. Code that copies
    // into both segments without testing the lengths relies on having a valid pointer there.
    ASSERT_EQ(iov[1].iov_base, rb->storage);
    ASSERT_EQ(joined(iov), std::string(model.begin(), model.end()));
    ringbuffer_get_iov(rb, RINGBUFFER_WRITE, iov);
    ASSERT_EQ(iov[1].iov_base, rb->storage);
    ASSERT_EQ(iov[0].iov_len + iov[1].iov_len, rb->size - rb->nbytes);
    // The base of the first segment is compared only when it has room, so a full buffer is free to
    // return any base with length 0.
    if (iov[0].iov_len > 0) {
        ASSERT_EQ(iov[0].iov_base, rb->write_pos);
    }
}

// Long random sequences of every operation, against a deque of the same
// bytes. Lengths are chosen around the block size so that contents wrap,
// free space wraps and the block grows.
TEST(RingBufferModel, RandomOperationsMatchADeque) {
    for (unsigned seed : {1u, 2u, 3u, 4u}) {
        SCOPED_TRACE(seed);
        // The output of mt19937 for a given seed is fixed by the standard, and lengths are taken
        // with a plain remainder instead of a library distribution, so a failure reported with its
        // seed and step can be replayed.
        std::mt19937 rng(seed);
        Buffer buffer;
        Buffer other;
        std::deque<char> model;
        std::deque<char> other_model;
        ringbuffer_t *rb = &buffer.rb;
        // Runs on through all the writes of one seed and wraps after 255 to 0. Neighbouring bytes
        // therefore differ, which exposes lost, doubled or reordered bytes, and NUL bytes are
        // covered too.
        unsigned char next_byte = 0;
        auto fresh = [&](std::size_t n) {
            std::string bytes(n, '\0');
            for (char &c : bytes) {
                c = static_cast<char>(next_byte++);
            }
            return bytes;
        };
        // Three calls in four give 0 to 39; the rest give 0 to limit inclusive. Zero is a possible
        // length, so the empty request is tried for the operations that use this.
        auto length = [&](std::size_t limit) {
            // Mostly small, sometimes around the block size.
            return rng() % 4 == 0 ? rng() % (limit + 1) : rng() % 40;
        };
        for (int step = 0; step < 20000; ++step) {
            // Taken before the operation, because the write without growing is judged by the room
            // there was beforehand.
            const std::size_t free_space = rb->size - rb->nbytes;
            switch (rng() % 14) {
                case 0:
                case 1: {  // ensure, then write: every byte is stored
                    const std::string bytes = fresh(length(600));
                    put(rb, bytes);
                    model.insert(model.end(), bytes.begin(), bytes.end());
                    break;
                }
                case 2: {  // write without growing: stores what fits
                    const std::string bytes = fresh(length(300));
                    const std::size_t stored = ringbuffer_write(rb, bytes.data(), bytes.size());
                    ASSERT_EQ(stored, std::min(bytes.size(), free_space));
                    model.insert(model.end(), bytes.begin(), bytes.begin() + stored);
                    break;
                }
                case 3:
                case 4: {  // read
                    const std::size_t n = length(600);
                    std::string out(n, '\0');
                    const std::size_t got = ringbuffer_read(rb, out.data(), n);
                    ASSERT_EQ(got, std::min(n, model.size()));
                    ASSERT_EQ(out.substr(0, got), std::string(model.begin(), model.begin() + got));
                    model.erase(model.begin(), model.begin() + got);
                    break;
                }
                case 5: {  // peek_at leaves everything in place
                    // Reaches up to two past the contents. An offset equal to the size is valid
                    // and yields 0 bytes, while anything greater must give -1, so both sides of
                    // that limit are visited.
                    const std::size_t offset = rng() % (model.size() + 3);
                    const std::size_t n = length(200);
                    std::string out(n, '\0');
                    const std::size_t got = ringbuffer_peek_at(rb, offset, out.data(), n);
                    if (offset > model.size()) {
                        ASSERT_EQ(got, static_cast<std::size_t>(-1));
                    } else {
                        ASSERT_EQ(got, std::min(n, model.size() - offset));
                        ASSERT_EQ(out.substr(0, got), std::string(model.begin() + offset,
                                                                  model.begin() + offset + got));
                    }
                    break;
                }
                case 6: {  // consumed
                    // Stays within 0 to the stored count, since consuming more than is stored
                    // stops the process.
                    const std::size_t n = rng() % (model.size() + 1);
                    ringbuffer_consumed(rb, n);
                    model.erase(model.begin(), model.begin() + n);
                    break;
                }
                case 7: {  // socket-style receive through the free segments
                    const std::size_t want = length(400);
                    // On success the free space is at least want, so the two segments together can
                    // take the full length. They must be fetched after this call, because growing
                    // may replace the block and leave older pointers dangling.
                    ASSERT_EQ(ringbuffer_ensure_capacity(rb, want), 1);
                    tvk_iovec_t iov[2];
                    ringbuffer_get_iov(rb, RINGBUFFER_WRITE, iov);
                    const std::string bytes =
                        fresh(std::min(want, iov[0].iov_len + iov[1].iov_len));
                    // Fills the first segment before the second, the order in which
                    // ringbuffer_produced counts the bytes as stored. With 50 bytes and a first
                    // segment of 30, 30 go there and 20 go to the start of the block.
                    const std::size_t first = std::min(bytes.size(), iov[0].iov_len);
                    std::memcpy(iov[0].iov_base, bytes.data(), first);
                    std::memcpy(iov[1].iov_base, bytes.data() + first, bytes.size() - first);
                    ringbuffer_produced(rb, bytes.size());
                    model.insert(model.end(), bytes.begin(), bytes.end());
                    break;
                }
                case 8: {  // contiguity agrees with the segments
                    const std::size_t n = rng() % (rb->size + 2);
                    tvk_iovec_t iov[2];
                    ringbuffer_get_iov(rb, RINGBUFFER_READ, iov);
                    ASSERT_EQ(ringbuffer_is_contiguous(rb, RINGBUFFER_READ, n),
                              n <= model.size() && n <= iov[0].iov_len ? 1 : 0)
                        << n;
                    ringbuffer_get_iov(rb, RINGBUFFER_WRITE, iov);
                    // For free space, n has to fit the total and also lie in one piece. That holds
                    // when it fits the first segment, or when write_pos is below read_pos, because
                    // the free space is then the single gap between them.
                    const bool expected = n <= rb->size - rb->nbytes &&
                                          (n <= iov[0].iov_len || rb->write_pos < rb->read_pos);
                    ASSERT_EQ(ringbuffer_is_contiguous(rb, RINGBUFFER_WRITE, n), expected ? 1 : 0)
                        << n;
                    break;
                }
                case 9: {  // overwrite the oldest or the newest bytes
                    const std::string bytes = fresh(length(200));
                    const bool oldest = rng() % 2 == 0;
                    const std::size_t done =
                        ringbuffer_update(rb, oldest ? RINGBUFFER_READ : RINGBUFFER_WRITE,
                                          bytes.data(), bytes.size());
                    const std::size_t count = std::min(bytes.size(), model.size());
                    ASSERT_EQ(done, count);
                    // The newest bytes are the last count of the model, but they are replaced by
                    // the first count bytes of the input. With 10 stored and 15 given, input bytes
                    // 0 to 9 replace everything; with 4 given they replace positions 6 to 9.
                    const std::size_t start = oldest ? 0 : model.size() - count;
                    std::copy(bytes.begin(), bytes.begin() + count, model.begin() + start);
                    break;
                }
                case 10: {  // copy a prefix into the other buffer
                    // Goes one past the stored count at most, so the refusal is reached too. A
                    // refused copy must leave the destination unchanged, which the check against
                    // the unmodified other_model confirms.
                    const std::size_t n = rng() % (model.size() + 2);
                    const int rc = ringbuffer_memcpy(&other.rb, rb, n);
                    if (n > model.size()) {
                        ASSERT_EQ(rc, -1);
                    } else {
                        ASSERT_EQ(rc, 0);
                        other_model.insert(other_model.end(), model.begin(), model.begin() + n);
                    }
                    check(&other.rb, other_model);
                    break;
                }
                case 11: {  // move everything between the two buffers
                    // Both directions are tried, so each buffer serves as source and as
                    // destination. The source must end up empty. The other buffer is checked here
                    // because the common check after the switch covers only rb.
                    const bool forth = rng() % 2 == 0;
                    ringbuffer_t *from = forth ? rb : &other.rb;
                    ringbuffer_t *to = forth ? &other.rb : rb;
                    std::deque<char> &from_model = forth ? model : other_model;
                    std::deque<char> &to_model = forth ? other_model : model;
                    ASSERT_EQ(ringbuffer_append(from, to), 1);
                    to_model.insert(to_model.end(), from_model.begin(), from_model.end());
                    from_model.clear();
                    check(&other.rb, other_model);
                    break;
                }
                case 12: {  // strcat of a text without NUL bytes
                    const std::string text = pattern(length(300), step);
                    ASSERT_EQ(ringbuffer_strcat(rb, text.c_str()), text.size());
                    model.insert(model.end(), text.begin(), text.end());
                    break;
                }
                case 13:
                    if (rng() % 8 == 0) {
                        ringbuffer_reset(rb);
                        model.clear();
                    }
                    // Keeps the second buffer from growing without end, as the copies and moves
                    // mostly add to it.
                    if (other_model.size() > 4096) {
                        ringbuffer_reset(&other.rb);
                        other_model.clear();
                    }
                    break;
            }
            check(rb, model);
            // A failed ASSERT inside put or check returns only from that helper. Without this test
            // the loop would go on with a model that no longer matches and bury the first failure
            // under later ones.
            if (HasFatalFailure()) {
                FAIL() << "step " << step;
            }
        }
    }
}

TEST(RingBuffer, ZeroFilledRecordGrowsFrom128) {
    struct Case {
        std::size_t request;
        std::size_t size;
    };
    // The first block is the smallest doubling of 128 that holds the request: 300 goes through 128
    // and 256 to 512. An exact fit is enough here, so 128 gives 128, whereas growing an existing
    // block asks for more room than the request.
    const Case cases[] = {{0, 128}, {1, 128}, {128, 128}, {129, 256}, {300, 512}, {1000, 1024}};
    for (const Case &c : cases) {
        Buffer buffer;
        ASSERT_EQ(ringbuffer_ensure_capacity(&buffer.rb, c.request), 1);
        EXPECT_EQ(buffer.rb.size, c.size) << c.request;
        EXPECT_EQ(buffer.rb.read_pos, buffer.rb.storage);
        EXPECT_EQ(buffer.rb.write_pos, buffer.rb.storage);
    }
}

TEST(RingBuffer, ZeroFilledRecordStoresNothingBeforeGrowing) {
    Buffer buffer;
    char byte = 'x';
    EXPECT_EQ(ringbuffer_write(&buffer.rb, &byte, 1), 0u);
    EXPECT_EQ(ringbuffer_read(&buffer.rb, &byte, 1), 0u);
    EXPECT_EQ(ringbuffer_peek_at(&buffer.rb, 0, &byte, 1), 0u);
    // Offset 0 equals the stored count of 0 and yields no bytes, while offset 1 is already beyond
    // the contents and is an error.
    EXPECT_EQ(ringbuffer_peek_at(&buffer.rb, 1, &byte, 1), static_cast<std::size_t>(-1));
    tvk_iovec_t iov[2];
    ringbuffer_get_iov(&buffer.rb, RINGBUFFER_WRITE, iov);
    EXPECT_EQ(iov[0].iov_len + iov[1].iov_len, 0u);
    EXPECT_EQ(ringbuffer_is_contiguous(&buffer.rb, RINGBUFFER_READ, 0), 1);
    EXPECT_EQ(ringbuffer_is_contiguous(&buffer.rb, RINGBUFFER_WRITE, 1), 0);
}

TEST(RingBuffer, RequestEqualToTheFreeSpaceGrows) {
    Buffer buffer;
    ASSERT_EQ(ringbuffer_initialize(&buffer.rb, 128), 1);
    const std::string bytes = pattern(100);
    put(&buffer.rb, bytes);
    char *block = buffer.rb.storage;

    // 100 of 128 bytes are stored, so 28 are free. A request for 27 keeps the block, and one for
    // 28 doubles it, because a block is kept only when its free space exceeds the request.
    ASSERT_EQ(ringbuffer_ensure_capacity(&buffer.rb, 27), 1);
    EXPECT_EQ(buffer.rb.storage, block);
    EXPECT_EQ(buffer.rb.size, 128u);

    ASSERT_EQ(ringbuffer_ensure_capacity(&buffer.rb, 28), 1);
    EXPECT_EQ(buffer.rb.size, 256u);
    EXPECT_EQ(buffer.rb.read_pos, buffer.rb.storage);
    EXPECT_EQ(buffer.rb.write_pos, buffer.rb.storage + 100);
    EXPECT_EQ(std::string(buffer.rb.storage, 100), bytes);
}

// Builds a 128-byte buffer whose 60 stored bytes start at offset 100 and wrap.
void make_wrapped(ringbuffer_t *rb, std::string *stored) {
    // Trace: the first 100 bytes are drained, which rewinds both positions to 0. The next 100 fill
    // offsets 0 to 99, and consuming 90 leaves ten at 90 to 99. Of the 50 tail bytes, 28 fill 100
    // to 127 and 22 go to 0 to 21. That leaves 60 bytes stored from offset 90, and 68 free from 22
    // to 89.
    ASSERT_EQ(ringbuffer_initialize(rb, 128), 1);
    put(rb, pattern(100, 1));
    ringbuffer_consumed(rb, 100);  // drained: rewinds
    put(rb, pattern(100, 2));
    ringbuffer_consumed(rb, 90);
    const std::string tail = pattern(50, 3);
    ASSERT_EQ(ringbuffer_write(rb, tail.data(), tail.size()), tail.size());
    *stored = pattern(100, 2).substr(90) + tail;
    ASSERT_EQ(rb->read_pos, rb->storage + 90);
    ASSERT_EQ(rb->write_pos, rb->storage + 22);
}

TEST(RingBuffer, WrappedContentsGiveTailThenHead) {
    Buffer buffer;
    std::string stored;
    make_wrapped(&buffer.rb, &stored);
    tvk_iovec_t iov[2];
    ringbuffer_get_iov(&buffer.rb, RINGBUFFER_READ, iov);
    EXPECT_EQ(iov[0].iov_base, buffer.rb.storage + 90);
    // From offset 90 to the end of the block there are 128 - 90 = 38 bytes, and the other 22 of
    // the 60 lie at the start. So 38 bytes can be read in one piece and 39 cannot.
    EXPECT_EQ(iov[0].iov_len, 38u);
    EXPECT_EQ(iov[1].iov_base, buffer.rb.storage);
    EXPECT_EQ(iov[1].iov_len, 22u);
    EXPECT_EQ(joined(iov), stored);

    EXPECT_EQ(ringbuffer_is_contiguous(&buffer.rb, RINGBUFFER_READ, 38), 1);
    EXPECT_EQ(ringbuffer_is_contiguous(&buffer.rb, RINGBUFFER_READ, 39), 0);
    // The free space of a wrapped buffer is one segment between the ends.
    ringbuffer_get_iov(&buffer.rb, RINGBUFFER_WRITE, iov);
    EXPECT_EQ(iov[0].iov_base, buffer.rb.storage + 22);
    EXPECT_EQ(iov[0].iov_len, 68u);
    EXPECT_EQ(iov[1].iov_len, 0u);
    EXPECT_EQ(ringbuffer_is_contiguous(&buffer.rb, RINGBUFFER_WRITE, 68), 1);
    EXPECT_EQ(ringbuffer_is_contiguous(&buffer.rb, RINGBUFFER_WRITE, 69), 0);
}

// A packet partly stored near the end of the block is moved to its start
// when the whole would not fit in one segment where it lies; otherwise, and
// when it cannot be made one segment, nothing moves.
TEST(RingBuffer, MakeLinearMovesStoredBytesOnlyWhenTheyWouldReachTheEnd) {
    struct Case {
        const char *name;
        std::size_t skip;    // bytes written and consumed first, in a 128-byte block
        std::size_t stored;  // bytes then stored
        std::size_t n;       // bytes asked for in one segment
        int result;
        std::size_t read_offset;  // of the read position afterwards
    };
    // With read offset r, a move is needed when r + n passes 128: 100 + 60 does, 100 + 28 ends
    // exactly at 128 and stays. A request is refused when n exceeds the block, is smaller than
    // what is stored, or when the stored bytes themselves wrap.
    const Case cases[] = {
        {"fits where it lies", 10, 20, 100, 1, 10},
        {"reaches the end: moved", 100, 20, 60, 1, 0},
        {"exactly to the end", 100, 20, 28, 1, 100},
        {"the whole block", 100, 28, 128, 1, 0},
        {"larger than the block", 100, 20, 129, 0, 100},
        {"fewer than stored", 100, 20, 10, 0, 100},
        {"stored bytes wrap", 100, 40, 60, 0, 100},
        {"empty", 0, 0, 128, 1, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Buffer buffer;
        ASSERT_EQ(ringbuffer_initialize(&buffer.rb, 128), 1);
        // The skipped bytes leave only once stored bytes follow them (a drained
        // buffer rewinds); the stored bytes past the end of the block wrap.
        const std::string skipped = pattern(c.skip, 1);
        const std::string stored = pattern(c.stored, 2);
        ASSERT_EQ(ringbuffer_write(&buffer.rb, skipped.data(), skipped.size()), skipped.size());
        // This write may be cut short by the end of the block. With 100 skipped and 40 to store,
        // 28 fit now; after the skipped bytes are consumed, the remaining 12 go to offsets 0 to
        // 11.
        const std::size_t first = ringbuffer_write(&buffer.rb, stored.data(), stored.size());
        ringbuffer_consumed(&buffer.rb, c.skip);
        ASSERT_EQ(ringbuffer_write(&buffer.rb, stored.data() + first, stored.size() - first),
                  stored.size() - first);
        EXPECT_EQ(ringbuffer_make_linear(&buffer.rb, c.n), c.result);
        EXPECT_EQ(contents(&buffer.rb), stored);
        EXPECT_EQ(static_cast<std::size_t>(buffer.rb.read_pos - buffer.rb.storage), c.read_offset);
        // On success the stored bytes are one piece and the rest of n is one piece behind them, so
        // a caller can receive the remainder of a packet directly after its beginning.
        if (c.result == 1) {
            EXPECT_EQ(ringbuffer_is_contiguous(&buffer.rb, RINGBUFFER_READ, c.stored), 1);
            EXPECT_EQ(ringbuffer_is_contiguous(&buffer.rb, RINGBUFFER_WRITE, c.n - c.stored), 1);
        }
    }
}

TEST(RingBuffer, GrowingWrappedContentsUnwrapsThemInOrder) {
    Buffer buffer;
    std::string stored;
    make_wrapped(&buffer.rb, &stored);
    // Only 68 bytes are free, so asking for 100 doubles the block to 256. The 38 bytes from the
    // end and the 22 from the start must be copied in reading order to the front of the new block;
    // copying the old block as it lies would split them.
    ASSERT_EQ(ringbuffer_ensure_capacity(&buffer.rb, 100), 1);
    EXPECT_EQ(buffer.rb.size, 256u);
    EXPECT_EQ(buffer.rb.read_pos, buffer.rb.storage);
    EXPECT_EQ(std::string(buffer.rb.storage, stored.size()), stored);
}

TEST(RingBuffer, ReadingTheLastByteRewinds) {
    Buffer buffer;
    std::string stored;
    make_wrapped(&buffer.rb, &stored);
    std::string out(stored.size(), '\0');
    // Reading all 60 bytes would leave both positions at 22, but an empty buffer goes back to the
    // start, which is why the full 128 bytes are then offered as one segment.
    ASSERT_EQ(ringbuffer_read(&buffer.rb, out.data(), out.size()), stored.size());
    EXPECT_EQ(out, stored);
    EXPECT_EQ(buffer.rb.read_pos, buffer.rb.storage);
    EXPECT_EQ(buffer.rb.write_pos, buffer.rb.storage);
    tvk_iovec_t iov[2];
    ringbuffer_get_iov(&buffer.rb, RINGBUFFER_WRITE, iov);
    EXPECT_EQ(iov[0].iov_base, buffer.rb.storage);
    EXPECT_EQ(iov[0].iov_len, 128u);
    EXPECT_EQ(iov[1].iov_len, 0u);
}

TEST(RingBuffer, FilledThroughTheFreeSegments) {
    Buffer buffer;
    std::string stored;
    make_wrapped(&buffer.rb, &stored);
    tvk_iovec_t iov[2];
    ringbuffer_get_iov(&buffer.rb, RINGBUFFER_WRITE, iov);
    const std::string more = pattern(iov[0].iov_len + iov[1].iov_len, 9);
    std::memcpy(iov[0].iov_base, more.data(), iov[0].iov_len);
    std::memcpy(iov[1].iov_base, more.data() + iov[0].iov_len, iov[1].iov_len);
    // The 68 free bytes are now filled, so write_pos meets read_pos at 90 with nbytes at 128. This
    // is the full case of equal positions, and it must not be taken for an empty buffer.
    ringbuffer_produced(&buffer.rb, more.size());

    EXPECT_EQ(buffer.rb.nbytes, 128u);
    ringbuffer_get_iov(&buffer.rb, RINGBUFFER_WRITE, iov);
    EXPECT_EQ(iov[0].iov_len + iov[1].iov_len, 0u);
    ringbuffer_get_iov(&buffer.rb, RINGBUFFER_READ, iov);
    EXPECT_EQ(joined(iov), stored + more);
    EXPECT_EQ(contents(&buffer.rb), stored + more);

    // Even a request for 0 grows a full buffer, since its free space of 0 is not greater than the
    // request.
    ASSERT_EQ(ringbuffer_ensure_capacity(&buffer.rb, 0), 1);
    EXPECT_EQ(buffer.rb.size, 256u);
    EXPECT_EQ(contents(&buffer.rb), stored + more);
}

TEST(RingBuffer, PeekTwiceGivesTheSameBytes) {
    Buffer buffer;
    std::string stored;
    make_wrapped(&buffer.rb, &stored);
    std::string first(stored.size(), '\0');
    std::string second(stored.size(), '\0');
    EXPECT_EQ(ringbuffer_peek(&buffer.rb, first.data(), first.size()), stored.size());
    EXPECT_EQ(ringbuffer_peek(&buffer.rb, second.data(), second.size()), stored.size());
    EXPECT_EQ(first, stored);
    EXPECT_EQ(second, stored);
    EXPECT_EQ(buffer.rb.nbytes, stored.size());
}

TEST(RingBuffer, PeekAtOffsets) {
    Buffer buffer;
    std::string stored;
    make_wrapped(&buffer.rb, &stored);
    char out[16];
    EXPECT_EQ(ringbuffer_peek_at(&buffer.rb, stored.size() + 1, out, sizeof out),
              static_cast<std::size_t>(-1));
    EXPECT_EQ(ringbuffer_peek_at(&buffer.rb, stored.size(), out, sizeof out), 0u);
    // Across the end of the block.
    ASSERT_EQ(ringbuffer_peek_at(&buffer.rb, 30, out, sizeof out), sizeof out);
    EXPECT_EQ(std::string(out, sizeof out), stored.substr(30, sizeof out));
    // Offset 50 of 60 leaves only ten bytes, so the count is cut to 10 instead of being refused.
    // The peek at offset 30 above starts at block offset 120 and takes eight bytes there and eight
    // from the start.
    EXPECT_EQ(ringbuffer_peek_at(&buffer.rb, 50, out, sizeof out), 10u);
    EXPECT_EQ(buffer.rb.nbytes, stored.size());
}

TEST(RingBuffer, MemcpyIntoWrappedFreeSpaceFillsBothSegments) {
    Buffer source;
    put(&source.rb, pattern(100, 5));
    Buffer dest;
    ASSERT_EQ(ringbuffer_initialize(&dest.rb, 128), 1);
    put(&dest.rb, pattern(60, 6));
    ringbuffer_consumed(&dest.rb, 50);  // 10 bytes at 50..60; free: 60..128 and 0..50
    tvk_iovec_t iov[2];
    ringbuffer_get_iov(&dest.rb, RINGBUFFER_WRITE, iov);
    ASSERT_EQ(iov[0].iov_len, 68u);
    ASSERT_EQ(iov[1].iov_len, 50u);

    ASSERT_EQ(ringbuffer_memcpy(&dest.rb, &source.rb, 100), 0);
    EXPECT_EQ(dest.rb.size, 128u);  // 100 < 118 free: no growth
    EXPECT_EQ(contents(&dest.rb), pattern(60, 6).substr(50) + pattern(100, 5));
    // Of the 100 copied bytes, 68 fill offsets 60 to 127 and 32 fill 0 to 31, so the next write
    // starts at 32.
    EXPECT_EQ(dest.rb.write_pos, dest.rb.storage + 32);
    EXPECT_EQ(contents(&source.rb), pattern(100, 5));

    const std::string before = contents(&dest.rb);
    // The source holds 100 bytes, so asking for 101 fails as a whole; nothing is copied in part.
    EXPECT_EQ(ringbuffer_memcpy(&dest.rb, &source.rb, 101), -1);
    EXPECT_EQ(contents(&dest.rb), before);
    EXPECT_EQ(contents(&source.rb), pattern(100, 5));
}

TEST(RingBuffer, UpdateOverwritesOldestOrNewestAcrossTheWrap) {
    Buffer buffer;
    std::string stored;
    make_wrapped(&buffer.rb, &stored);
    const std::string head(40, 'h');
    // The 40 oldest bytes cover offsets 90 to 127 and 0 to 1. The 30 newest, replaced below, cover
    // 120 to 127 and 0 to 21. An update only overwrites, so an input of 100 stops at the 60 stored
    // bytes and the positions stay.
    EXPECT_EQ(ringbuffer_update(&buffer.rb, RINGBUFFER_READ, head.data(), head.size()), 40u);
    stored.replace(0, 40, head);
    EXPECT_EQ(contents(&buffer.rb), stored);

    const std::string tail(30, 't');
    EXPECT_EQ(ringbuffer_update(&buffer.rb, RINGBUFFER_WRITE, tail.data(), tail.size()), 30u);
    stored.replace(stored.size() - 30, 30, tail);
    EXPECT_EQ(contents(&buffer.rb), stored);

    const std::string all(100, 'a');
    EXPECT_EQ(ringbuffer_update(&buffer.rb, RINGBUFFER_WRITE, all.data(), all.size()),
              stored.size());
    EXPECT_EQ(contents(&buffer.rb), std::string(stored.size(), 'a'));
    EXPECT_EQ(buffer.rb.read_pos, buffer.rb.storage + 90);
}

TEST(RingBuffer, StrcatAppendsWithoutTheNul) {
    Buffer buffer;
    EXPECT_EQ(ringbuffer_strcat(&buffer.rb, "GET /pools"), 10u);
    EXPECT_EQ(ringbuffer_strcat(&buffer.rb, ""), 0u);
    EXPECT_EQ(ringbuffer_strcat(&buffer.rb, " HTTP/1.1\r\n"), 11u);
    EXPECT_EQ(contents(&buffer.rb), "GET /pools HTTP/1.1\r\n");
}

TEST(RingBuffer, DestructLeavesAnEmptyReusableRecord) {
    Buffer buffer;
    put(&buffer.rb, pattern(300));
    ringbuffer_destruct(&buffer.rb);
    EXPECT_EQ(buffer.rb.storage, nullptr);
    EXPECT_EQ(buffer.rb.size, 0u);
    EXPECT_EQ(buffer.rb.nbytes, 0u);
    // The record is used again without an initialize: after destruct it is in the same state as a
    // zero-filled one and grows from there.
    put(&buffer.rb, "again");
    EXPECT_EQ(contents(&buffer.rb), "again");
}

TEST(RingBufferAllocation, FailuresChangeNothing) {
    {
        Buffer buffer;
        // The record must come out empty even when initialize fails, or a later destruct or write
        // would work from a stale count.
        buffer.rb.nbytes = 7;  // garbage that initialize must clear
        tvk::mem_fail_after(1);
        EXPECT_EQ(ringbuffer_initialize(&buffer.rb, 1024), 0);
        EXPECT_EQ(buffer.rb.storage, nullptr);
        EXPECT_EQ(buffer.rb.size, 0u);
        EXPECT_EQ(buffer.rb.nbytes, 0u);
    }
    Buffer buffer;
    ASSERT_EQ(ringbuffer_initialize(&buffer.rb, 128), 1);
    // Leaves eight bytes free, so the requests below for 100, 10 and 50 bytes all need a larger
    // block and run into the failing allocation.
    put(&buffer.rb, pattern(120));
    const ringbuffer_t before = buffer.rb;

    tvk::mem_fail_after(1);
    EXPECT_EQ(ringbuffer_ensure_capacity(&buffer.rb, 100), 0);
    tvk::mem_fail_after(1);
    EXPECT_EQ(ringbuffer_strcat(&buffer.rb, "0123456789"), 0u);
    // Comparing the whole record also covers the pointers, so a failed growth must neither replace
    // the block nor move a position. The contents are compared separately because the record does
    // not hold them.
    EXPECT_EQ(std::memcmp(&before, &buffer.rb, sizeof before), 0);
    EXPECT_EQ(contents(&buffer.rb), pattern(120));

    Buffer source;
    put(&source.rb, pattern(50, 4));
    tvk::mem_fail_after(1);
    EXPECT_EQ(ringbuffer_memcpy(&buffer.rb, &source.rb, 50), -1);
    tvk::mem_fail_after(1);
    // A failed append must not drain the source, otherwise its bytes would be lost; both sides are
    // compared afterwards.
    EXPECT_EQ(ringbuffer_append(&source.rb, &buffer.rb), 0);
    EXPECT_EQ(std::memcmp(&before, &buffer.rb, sizeof before), 0);
    EXPECT_EQ(contents(&buffer.rb), pattern(120));
    EXPECT_EQ(contents(&source.rb), pattern(50, 4));

    // Once memory is back the same calls succeed.
    EXPECT_EQ(ringbuffer_append(&source.rb, &buffer.rb), 1);
    EXPECT_EQ(contents(&buffer.rb), pattern(120) + pattern(50, 4));
    EXPECT_EQ(source.rb.nbytes, 0u);
}

TEST(RingBufferAllocation, UnrepresentableRequestFailsWithoutAllocating) {
    Buffer buffer;
    put(&buffer.rb, "x");
    const std::uint64_t allocations = tvk::mem_allocation_count();
    // Block sizes are doublings of 128, so the largest that fits size_t is SIZE_MAX / 2 + 1. The
    // second request is one above that. The unchanged allocation count shows that both are turned
    // down before any memory is asked for, instead of the size wrapping to a small one.
    EXPECT_EQ(ringbuffer_ensure_capacity(&buffer.rb, SIZE_MAX), 0);
    EXPECT_EQ(ringbuffer_ensure_capacity(&buffer.rb, SIZE_MAX / 2 + 2), 0);
    EXPECT_EQ(tvk::mem_allocation_count(), allocations);
    EXPECT_EQ(contents(&buffer.rb), "x");
}

TEST(RingBufferDeathTest, CountsBeyondTheContentsStopTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Buffer buffer;
    put(&buffer.rb, "abc");
    // Each death statement runs in a child process, so the buffer here is not altered and still
    // holds "abc" at the end. The empty pattern matches any output: only the stop itself is
    // tested, not a message.
    EXPECT_DEATH(ringbuffer_consumed(&buffer.rb, 4), "");
    // Three of 128 bytes are stored, leaving 125 free; size - 2 is 126, one more than fits.
    EXPECT_DEATH(ringbuffer_produced(&buffer.rb, buffer.rb.size - 2), "");
    tvk_iovec_t iov[2];
    EXPECT_DEATH(ringbuffer_get_iov(&buffer.rb, static_cast<ringbuffer_direction_t>(3), iov), "");
    EXPECT_EQ(contents(&buffer.rb), "abc");
}

}  // namespace
