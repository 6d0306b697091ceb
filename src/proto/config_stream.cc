#include "proto/config_stream.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "util/alloc.h"

namespace {

constexpr std::size_t kFirstCapacity = 2048;
constexpr char kDocumentEnd[] = "\n\n\n\n";
constexpr std::size_t kDocumentEndLen = sizeof(kDocumentEnd) - 1;
constexpr const char *kNoMemory = "Failed to allocate memory";

// First occurrence of `needle` in the `len` bytes at `haystack`, or null.
// The stream may carry NUL bytes, so text searches would stop short.
const char *find_bytes(const char *haystack, std::size_t len, const char *needle,
                       std::size_t nlen) noexcept {
    if (nlen == 0 || len < nlen) {
        return nullptr;
    }
    const char *last = haystack + (len - nlen);
    for (const char *p = haystack; p <= last; ++p) {
        p = static_cast<const char *>(std::memchr(p, needle[0], std::size_t(last - p) + 1));
        if (p == nullptr) {
            return nullptr;
        }
        if (std::memcmp(p, needle, nlen) == 0) {
            return p;
        }
    }
    return nullptr;
}

std::uint64_t bytes_moved = 0;

void report(const tvk_config_stream_sink_t &sink, tvk_error_t error, const char *detail) {
    sink.error(sink.context, error, detail);
}

// Gives the connection up after `what` went past `limit`: the buffers go at
// once, whatever the application does with the report.
int over_limit(tvk_config_stream_t *stream, const char *what, std::size_t limit,
               const tvk_config_stream_sink_t &sink) {
    char detail[160];
    std::snprintf(detail, sizeof(detail),
                  "%s exceeds the limit of %zu bytes on the configuration stream "
                  "(tvk_behavior_set_max_config_size)",
                  what, limit);
    stream->state = TVK_CONFIG_STREAM_OVER_LIMIT;
    stream->refusal = TVK_OBJECT_TOO_BIG;
    stream->scanned = 0;
    tvk_buffer_release(&stream->received);
    tvk_buffer_release(&stream->payload);
    report(sink, TVK_OBJECT_TOO_BIG, detail);
    return -1;
}

// Where a search for a delimiter of `len` bytes resumes: a match cannot end
// within the bytes already searched.
std::size_t resume_at(const tvk_config_stream_t *stream, std::size_t len) {
    return stream->scanned >= len - 1 ? stream->scanned - (len - 1) : 0;
}

void consume_received(tvk_config_stream_t *stream, std::size_t n) {
    tvk_buffer_consume(&stream->received, n);
    stream->scanned = 0;
}

// Checks the response header once it is complete. Returns 1 when accepted
// (and removed from `received`), 0 when more bytes are needed, -1 when
// refused and reported.
int parse_header(tvk_config_stream_t *stream, bool documents, std::size_t limit,
                 const tvk_config_stream_sink_t &sink) {
    tvk_buffer_t &in = stream->received;
    if (in.avail == 0) {
        return 0;
    }
    const std::size_t from = resume_at(stream, 4);
    // Servers end the header with CRLF CRLF, some with LF LF; whichever comes
    // first ends it, so a body that happens to hold the other form is not
    // taken for header.
    const char *crlf = find_bytes(in.data + from, in.avail - from, "\r\n\r\n", 4);
    const char *lf = find_bytes(in.data + from, in.avail - from, "\n\n", 2);
    const char *end = nullptr;
    std::size_t blank = 0;
    if (crlf != nullptr && (lf == nullptr || crlf < lf)) {
        end = crlf;
        blank = 4;
    } else if (lf != nullptr) {
        end = lf;
        blank = 2;
    } else if (in.avail > limit) {
        return over_limit(stream, "The response header", limit, sink);
    } else {
        stream->scanned = in.avail;
        return 0;
    }
    const std::size_t header_len = std::size_t(end - in.data);

    // The checks work on a copy, so that nothing here touches the buffers
    // after a report: the application's error callback may well start a new
    // connection, which resets them.
    char *header = tvk::mem_strndup(in.data, header_len);
    if (header == nullptr) {
        // Nothing was consumed: the next read event tries again.
        report(sink, TVK_CLIENT_OUT_OF_MEMORY, kNoMemory);
        return -1;
    }
    const std::uint32_t generation = stream->generation;
    int status = 0;
    if (std::sscanf(header, "HTTP/1.1 %d", &status) != 1) {
        // An unreadable status line is reported, but only the checks below
        // decide whether the stream can be followed.
        report(sink, TVK_PROTOCOL_ERROR, header);
        if (stream->generation != generation) {
            tvk::mem_free(header);
            return -1;
        }
        status = 200;
    }
    tvk_error_t refusal = TVK_SUCCESS;
    if (status == 401) {
        refusal = TVK_AUTH_ERROR;
    } else if (status == 404) {
        refusal = TVK_NO_SUCH_BUCKET;
    } else if (status != 200) {
        refusal = TVK_PROTOCOL_ERROR;
    } else if (documents && std::strstr(header, "Transfer-Encoding: chunked") == nullptr &&
               std::strstr(header, "Transfer-encoding: chunked") == nullptr) {
        refusal = TVK_PROTOCOL_ERROR;
    }
    if (refusal != TVK_SUCCESS) {
        stream->state = TVK_CONFIG_STREAM_REJECTED;
        stream->refusal = refusal;
        consume_received(stream, in.avail);
        report(sink, refusal, header);
        tvk::mem_free(header);
        return -1;
    }
    stream->header = header;
    consume_received(stream, header_len + blank);
    stream->state = documents ? TVK_CONFIG_STREAM_CHUNK_SIZE : TVK_CONFIG_STREAM_IGNORE_BODY;
    return 1;
}

// Reads a chunk-size line. Returns 1 when a size was taken, 0 when the line
// is not complete, -1 when it is refused and reported.
int parse_chunk_size(tvk_config_stream_t *stream, std::size_t limit,
                     const tvk_config_stream_sink_t &sink) {
    tvk_buffer_t &in = stream->received;
    const std::size_t from = resume_at(stream, 2);
    const char *eol = find_bytes(in.data + from, in.avail - from, "\r\n", 2);
    if (eol == nullptr) {
        if (in.avail > limit) {
            return over_limit(stream, "A chunk-size line", limit, sink);
        }
        stream->scanned = in.avail;
        return 0;
    }
    // strtol stops at the first character that is not a hex digit, at the
    // latest at the CR, so chunk extensions after ';' are ignored. A line
    // without digits, a sign or an overflowing size cannot be framed, and
    // taking it as a size would run the payload arithmetic below zero. The
    // size must start right after the blanks: strtol would also skip other
    // white space (a vertical tab, a stray LF) and then accept a sign.
    const char *p = in.data;
    while (p < eol && (*p == ' ' || *p == '\t')) {
        ++p;
    }
    char *digits_end = nullptr;
    errno = 0;
    const bool starts_with_digit = p < eol && std::isxdigit(static_cast<unsigned char>(*p)) != 0;
    const long size = starts_with_digit ? std::strtol(p, &digits_end, 16) : -1;
    if (!starts_with_digit || size < 0 || digits_end == p || errno == ERANGE) {
        const std::size_t line_len = std::size_t(eol - in.data);
        char detail[128];
        std::snprintf(detail, sizeof(detail), "Invalid chunk size line: \"%.*s\"",
                      int(line_len > 64 ? 64 : line_len), in.data);
        stream->state = TVK_CONFIG_STREAM_REJECTED;
        consume_received(stream, in.avail);
        report(sink, TVK_PROTOCOL_ERROR, detail);
        return -1;
    }
    // Refused before a byte of it is held: a peer cannot make the reader
    // wait for, and keep, more than the limit.
    if (static_cast<unsigned long>(size) > limit) {
        char what[64];
        std::snprintf(what, sizeof(what), "A chunk of %ld bytes", size);
        return over_limit(stream, what, limit, sink);
    }
    stream->chunk_size = std::size_t(size) + 2;
    consume_received(stream, std::size_t(eol - in.data) + 2);
    stream->state = TVK_CONFIG_STREAM_CHUNK_DATA;
    return 1;
}

// Hands every complete document in `payload` to the sink, in order, and
// keeps what follows the last delimiter for the next chunk. `from` is where
// a delimiter may start that was not searched for before. Returns 1 when all
// went to the sink, 0 when the stream was reset meanwhile, -1 when a
// document went past `limit` (and was reported).
int cut_documents(tvk_config_stream_t *stream, std::size_t from, std::size_t limit,
                  const tvk_config_stream_sink_t &sink) {
    tvk_buffer_t &out = stream->payload;
    for (;;) {
        const char *end =
            find_bytes(out.data + from, out.avail - from, kDocumentEnd, kDocumentEndLen);
        if (end == nullptr) {
            return out.avail > limit ? over_limit(stream, "A configuration document", limit, sink)
                                     : 1;
        }
        const std::size_t len = std::size_t(end - out.data);
        if (len > limit) {
            return over_limit(stream, "A configuration document", limit, sink);
        }
        out.data[len] = '\0';
        const std::uint32_t generation = stream->generation;
        sink.document(sink.context, out.data, len);
        if (stream->generation != generation) {
            return 0;
        }
        tvk_buffer_consume(&out, len + kDocumentEndLen);
        from = 0;
    }
}

}  // namespace

bool tvk_buffer_grow(tvk_buffer_t *buffer, std::size_t n) noexcept {
    if (n == 0) {
        n = 1;
    }
    if (buffer->size - buffer->avail >= n) {
        return true;
    }
    const std::size_t consumed = std::size_t(buffer->data - buffer->block);
    const std::size_t capacity_now = buffer->size + consumed;
    if (capacity_now - buffer->avail >= n) {
        // The consumed front makes room enough.
        std::memmove(buffer->block, buffer->data, buffer->avail + 1);
        bytes_moved += buffer->avail;
        buffer->data = buffer->block;
        buffer->size = capacity_now;
        return true;
    }
    if (n > std::numeric_limits<std::size_t>::max() / 2 - buffer->avail) {
        return false;
    }
    std::size_t capacity = capacity_now == 0 ? kFirstCapacity : capacity_now * 2;
    while (capacity - buffer->avail < n) {
        capacity *= 2;
    }
    // A new block rather than a reallocation, so that the old one can be
    // wiped before it goes.
    char *block = static_cast<char *>(tvk::mem_malloc(capacity + 1));
    if (block == nullptr) {
        return false;
    }
    if (buffer->avail != 0) {
        std::memcpy(block, buffer->data, buffer->avail);
        bytes_moved += buffer->avail;
    }
    block[buffer->avail] = '\0';
    block[capacity] = '\0';
    if (buffer->block != nullptr) {
        tvk::mem_free_secret(buffer->block, capacity_now + 1);
    }
    buffer->block = block;
    buffer->data = block;
    buffer->size = capacity;
    return true;
}

bool tvk_buffer_append(tvk_buffer_t *buffer, const void *bytes, std::size_t len) noexcept {
    if (!tvk_buffer_grow(buffer, len)) {
        return false;
    }
    if (len != 0) {
        std::memcpy(buffer->data + buffer->avail, bytes, len);
    }
    buffer->avail += len;
    buffer->data[buffer->avail] = '\0';
    return true;
}

void tvk_buffer_consume(tvk_buffer_t *buffer, std::size_t n) noexcept {
    if (n > buffer->avail) {
        n = buffer->avail;
    }
    if (n == 0) {
        return;
    }
    buffer->data += n;
    buffer->size -= n;
    buffer->avail -= n;
    const std::size_t consumed = std::size_t(buffer->data - buffer->block);
    if (consumed > buffer->avail) {
        // What is left is smaller than what was consumed since the last
        // move, which pays for moving it.
        std::memmove(buffer->block, buffer->data, buffer->avail + 1);
        bytes_moved += buffer->avail;
        buffer->data = buffer->block;
        buffer->size += consumed;
    }
}

void tvk_buffer_release(tvk_buffer_t *buffer) noexcept {
    if (buffer->block != nullptr) {
        tvk::mem_free_secret(buffer->block,
                             std::size_t(buffer->data - buffer->block) + buffer->size + 1);
    }
    *buffer = tvk_buffer_t{};
}

std::uint64_t tvk_buffer_bytes_moved() noexcept {
    return bytes_moved;
}

void tvk_config_stream_reset(tvk_config_stream_t *stream) noexcept {
    tvk_buffer_release(&stream->payload);
    tvk_buffer_release(&stream->received);
    tvk::mem_free(stream->header);
    const std::uint32_t generation = stream->generation + 1;
    *stream = tvk_config_stream_t{};
    stream->generation = generation;
}

int tvk_config_stream_parse(tvk_config_stream_t *stream, bool documents, std::size_t limit,
                            const tvk_config_stream_sink_t &sink) noexcept {
    tvk_buffer_t &in = stream->received;
    for (;;) {
        switch (stream->state) {
            case TVK_CONFIG_STREAM_HEADER: {
                const int rc = parse_header(stream, documents, limit, sink);
                if (rc <= 0) {
                    return rc;
                }
                break;
            }
            case TVK_CONFIG_STREAM_CHUNK_SIZE: {
                const int rc = parse_chunk_size(stream, limit, sink);
                if (rc <= 0) {
                    return rc;
                }
                break;
            }
            case TVK_CONFIG_STREAM_CHUNK_DATA: {
                if (in.avail < stream->chunk_size) {
                    return 0;
                }
                tvk_buffer_t &out = stream->payload;
                const std::size_t before = out.avail;
                if (!tvk_buffer_append(&out, in.data, stream->chunk_size)) {
                    // Nothing was consumed: the next read event tries again.
                    report(sink, TVK_CLIENT_OUT_OF_MEMORY, kNoMemory);
                    return -1;
                }
                // The chunk's closing CRLF is not content.
                out.avail -= 2;
                out.data[out.avail] = '\0';
                consume_received(stream, stream->chunk_size);
                stream->chunk_size = 0;
                stream->state = TVK_CONFIG_STREAM_CHUNK_SIZE;
                const std::size_t from =
                    before >= kDocumentEndLen - 1 ? before - (kDocumentEndLen - 1) : 0;
                const int rc = cut_documents(stream, from, limit, sink);
                if (rc <= 0) {
                    return rc;
                }
                break;
            }
            case TVK_CONFIG_STREAM_IGNORE_BODY:
            case TVK_CONFIG_STREAM_REJECTED:
            case TVK_CONFIG_STREAM_OVER_LIMIT:
                consume_received(stream, in.avail);
                return 0;
        }
    }
}
