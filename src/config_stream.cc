#include "config_stream.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "alloc.h"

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

void report(const tvk_config_stream_sink_t &sink, tvk_error_t error, const char *detail) {
    sink.error(sink.context, error, detail);
}

// Checks the response header once it is complete. Returns 1 when accepted
// (and removed from `received`), 0 when more bytes are needed, -1 when
// refused and reported.
int parse_header(tvk_config_stream_t *stream, bool documents,
                 const tvk_config_stream_sink_t &sink) {
    tvk_buffer_t &in = stream->received;
    if (in.avail == 0) {
        return 0;
    }
    // Servers end the header with CRLF CRLF, some with LF LF; whichever comes
    // first ends it, so a body that happens to hold the other form is not
    // taken for header.
    const char *crlf = find_bytes(in.data, in.avail, "\r\n\r\n", 4);
    const char *lf = find_bytes(in.data, in.avail, "\n\n", 2);
    const char *end = nullptr;
    std::size_t blank = 0;
    if (crlf != nullptr && (lf == nullptr || crlf < lf)) {
        end = crlf;
        blank = 4;
    } else if (lf != nullptr) {
        end = lf;
        blank = 2;
    } else {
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
        tvk_buffer_consume(&in, in.avail);
        report(sink, refusal, header);
        tvk::mem_free(header);
        return -1;
    }
    stream->header = header;
    tvk_buffer_consume(&in, header_len + blank);
    stream->state = documents ? TVK_CONFIG_STREAM_CHUNK_SIZE : TVK_CONFIG_STREAM_IGNORE_BODY;
    return 1;
}

// Reads a chunk-size line. Returns 1 when a size was taken, 0 when the line
// is not complete, -1 when it is refused and reported.
int parse_chunk_size(tvk_config_stream_t *stream, const tvk_config_stream_sink_t &sink) {
    tvk_buffer_t &in = stream->received;
    const char *eol = find_bytes(in.data, in.avail, "\r\n", 2);
    if (eol == nullptr) {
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
        tvk_buffer_consume(&in, in.avail);
        report(sink, TVK_PROTOCOL_ERROR, detail);
        return -1;
    }
    stream->chunk_size = std::size_t(size) + 2;
    tvk_buffer_consume(&in, std::size_t(eol - in.data) + 2);
    stream->state = TVK_CONFIG_STREAM_CHUNK_DATA;
    return 1;
}

// Hands every complete document in `payload` to the sink, in order, and
// keeps what follows the last delimiter for the next chunk. `from` is where
// a delimiter may start that was not searched for before. Returns false when
// the stream was reset meanwhile.
bool cut_documents(tvk_config_stream_t *stream, std::size_t from,
                   const tvk_config_stream_sink_t &sink) {
    tvk_buffer_t &out = stream->payload;
    for (;;) {
        const char *end =
            find_bytes(out.data + from, out.avail - from, kDocumentEnd, kDocumentEndLen);
        if (end == nullptr) {
            return true;
        }
        const std::size_t len = std::size_t(end - out.data);
        out.data[len] = '\0';
        const std::uint32_t generation = stream->generation;
        sink.document(sink.context, out.data, len);
        if (stream->generation != generation) {
            return false;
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
    if (n > std::numeric_limits<std::size_t>::max() / 2 - buffer->avail) {
        return false;
    }
    std::size_t capacity = buffer->size == 0 ? kFirstCapacity : buffer->size * 2;
    while (capacity - buffer->avail < n) {
        capacity *= 2;
    }
    char *data = static_cast<char *>(tvk::mem_realloc(buffer->data, capacity + 1));
    if (data == nullptr) {
        return false;
    }
    data[buffer->avail] = '\0';
    data[capacity] = '\0';
    buffer->data = data;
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
    buffer->avail -= n;
    std::memmove(buffer->data, buffer->data + n, buffer->avail);
    buffer->data[buffer->avail] = '\0';
}

void tvk_buffer_release(tvk_buffer_t *buffer) noexcept {
    tvk::mem_free(buffer->data);
    *buffer = tvk_buffer_t{};
}

void tvk_config_stream_reset(tvk_config_stream_t *stream) noexcept {
    tvk_buffer_release(&stream->payload);
    tvk_buffer_release(&stream->received);
    tvk::mem_free(stream->header);
    const std::uint32_t generation = stream->generation + 1;
    *stream = tvk_config_stream_t{};
    stream->generation = generation;
}

int tvk_config_stream_parse(tvk_config_stream_t *stream, bool documents,
                            const tvk_config_stream_sink_t &sink) noexcept {
    tvk_buffer_t &in = stream->received;
    for (;;) {
        switch (stream->state) {
            case TVK_CONFIG_STREAM_HEADER: {
                const int rc = parse_header(stream, documents, sink);
                if (rc <= 0) {
                    return rc;
                }
                break;
            }
            case TVK_CONFIG_STREAM_CHUNK_SIZE: {
                const int rc = parse_chunk_size(stream, sink);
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
                tvk_buffer_consume(&in, stream->chunk_size);
                stream->chunk_size = 0;
                stream->state = TVK_CONFIG_STREAM_CHUNK_SIZE;
                const std::size_t from =
                    before >= kDocumentEndLen - 1 ? before - (kDocumentEndLen - 1) : 0;
                if (!cut_documents(stream, from, sink)) {
                    return 0;
                }
                break;
            }
            case TVK_CONFIG_STREAM_IGNORE_BODY:
            case TVK_CONFIG_STREAM_REJECTED:
                tvk_buffer_consume(&in, in.avail);
                return 0;
        }
    }
}
