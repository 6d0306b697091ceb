// The streaming configuration connection: the HTTP response of the cluster
// manager carries one cluster map after another, chunk-encoded, each map ended
// by four newlines.
//
// This is the splitter: it takes the bytes already received and turns them
// into header checks and whole documents. It never touches a socket, so it is
// tested and fuzzed with byte arrays; config/config_connection.h drives the socket
// and feeds it.
#pragma once

#include <cstddef>
#include <cstdint>

#include <tarvik/error.h>
#include <tarvik/types.h>

// A growable byte buffer whose content can always be searched as text.
// Consuming moves `data` forward in its block instead of moving the rest of
// the content, and the content goes back to the front of the block only once
// more has been consumed than is left, so every byte is moved a bounded
// number of times. The stream may carry the bucket password, so a block is
// wiped before it is given back.
// Invariants: `data` is null exactly when `size` is 0; otherwise `data` lies
// in `block` and holds `size` + 1 bytes, `avail` <= `size`, and data[avail]
// is 0.
struct tvk_buffer_t {
    char *data;
    std::size_t size;
    std::size_t avail;
    // The allocated block: `data` minus the bytes consumed since the last
    // move to the front.
    char *block;
};

// Makes at least `n` bytes free (0 counts as 1). Capacity starts at 2048 and
// doubles. False when memory is exhausted, with the buffer unchanged.
bool tvk_buffer_grow(tvk_buffer_t *buffer, std::size_t n) noexcept;
// Appends `len` bytes (growing as needed); false, unchanged, on exhaustion.
bool tvk_buffer_append(tvk_buffer_t *buffer, const void *bytes, std::size_t len) noexcept;
// Drops the first `n` bytes (at most `avail`), keeping the terminating 0.
void tvk_buffer_consume(tvk_buffer_t *buffer, std::size_t n) noexcept;
// Wipes and releases the storage and zeroes the record.
void tvk_buffer_release(tvk_buffer_t *buffer) noexcept;
// Bytes moved within blocks by consuming and growing since the process
// started, so a test can see that the work stays linear in the bytes fed.
std::uint64_t tvk_buffer_bytes_moved() noexcept;

// Where the splitter stands in the response of the current connection.
enum tvk_config_stream_state_t {
    // Collecting the status line and header lines.
    TVK_CONFIG_STREAM_HEADER = 0,
    // Header accepted; the next bytes are a chunk-size line.
    TVK_CONFIG_STREAM_CHUNK_SIZE,
    // Collecting `chunk_size` bytes of chunk data and its closing CRLF.
    TVK_CONFIG_STREAM_CHUNK_DATA,
    // Header accepted on a connection that carries no documents (a cluster
    // instance only learns that the manager answers); the body is dropped.
    TVK_CONFIG_STREAM_IGNORE_BODY,
    // The header or the chunk framing was refused and reported; nothing more
    // is parsed on this connection and further bytes are dropped.
    TVK_CONFIG_STREAM_REJECTED,
    // A header, chunk or document was longer than the limit: reported, the
    // buffers released, and the connection is to be given up.
    TVK_CONFIG_STREAM_OVER_LIMIT,
};

// Splitter state of one configuration connection (the instance's
// `vbucket_stream`). A zero-filled record is a fresh connection.
struct tvk_config_stream_t {
    // Accepted response header (status line and header lines, without the
    // blank line); null until accepted.
    char *header;
    // De-chunked content not yet cut into documents.
    tvk_buffer_t payload;
    // Bytes of the current chunk still to be collected, its CRLF included;
    // meaningful in TVK_CONFIG_STREAM_CHUNK_DATA only.
    std::size_t chunk_size;
    // Raw bytes received and not yet parsed.
    tvk_buffer_t received;
    // Bytes at the front of `received` already searched, in vain, for the end
    // of the header or of the chunk-size line, so a line that arrives slowly
    // is not searched again from its start on every read.
    std::size_t scanned;
    tvk_config_stream_state_t state;
    // The code with which the header was refused; TVK_SUCCESS otherwise.
    tvk_error_t refusal;
    // Counts resets, so a parse that handed a document out can tell that the
    // connection was replaced meanwhile and must not touch the buffers again.
    std::uint32_t generation;
};

// Where the splitter sends its results. `document` receives each complete
// map text, NUL-terminated, without its delimiter; the text lives only during
// the call. `error` receives every refusal with its code and detail text
// (which lives only during the call).
struct tvk_config_stream_sink_t {
    void *context;
    void (*document)(void *context, const char *text, std::size_t len);
    void (*error)(void *context, tvk_error_t error, const char *detail);
};

// Releases the buffers and the header and starts over for a new connection.
void tvk_config_stream_reset(tvk_config_stream_t *stream) noexcept;

// Parses everything in `received`. With `documents` set (a bucket instance)
// the body must be chunk-encoded and every complete document goes to the
// sink, in stream order; otherwise the body is dropped once the header is
// accepted. The header, a chunk-size line, a chunk and a document may each
// hold at most `limit` bytes: past it TVK_OBJECT_TOO_BIG goes to the sink,
// the state becomes TVK_CONFIG_STREAM_OVER_LIMIT and the buffers are
// released. A chunk size over the limit is refused as soon as its line is
// read. Returns 0 when all was well (possibly with more bytes needed), -1
// when an error went to the sink.
int tvk_config_stream_parse(tvk_config_stream_t *stream, bool documents, std::size_t limit,
                            const tvk_config_stream_sink_t &sink) noexcept;

// The most bytes `received` needs to hold for a parse under `limit` to make
// progress: a whole chunk of the limit with its closing CRLF. The reader
// stops there, so a peer cannot make it hold more.
constexpr std::size_t tvk_config_stream_capacity(std::size_t limit) noexcept {
    return limit + 2;
}
