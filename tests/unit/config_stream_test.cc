// The configuration-stream splitter on plain byte arrays: header checks,
// chunked decoding and document cutting, fed whole and split at every byte.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "proto/config_stream.h"
#include "util/alloc.h"

namespace {

// Drives the stream parser without a socket: a fixture appends text to the stream's receive
// buffer, runs one parse and gathers the documents and errors that come back through two static
// callbacks. Tests then compare those records, the parse result and the stream's own fields with
// what the input should give. The stream outlives single feeds, so a test that wants a fresh
// connection resets it and clears the records by hand. Switches in the fixture make the callbacks
// reset the stream while a parse is running, and injected allocation failures cover the
// out-of-memory paths. The last two tests exercise the underlying buffer directly, with no stream.
const std::string kHeader = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";

// A chunk of `data` with its size line (hex) and closing CRLF.
std::string chunk(const std::string &data, const std::string &extension = "") {
    char size[32];
    std::snprintf(size, sizeof(size), "%zx", data.size());
    return std::string(size) + extension + "\r\n" + data + "\r\n";
}

struct Report {
    tvk_error_t error;
    std::string detail;
};

// Collects what the splitter hands out; optional hooks act from inside the
// sink, as the library's own handlers may.
class Splitter : public ::testing::Test {
  protected:
    // Frees whatever a test left buffered, including tests that end in the middle of a header or
    // document.
    void TearDown() override { tvk_config_stream_reset(&stream_); }

    // The context pointer is the fixture itself, which lets the static callbacks find their way
    // back to the instance.
    tvk_config_stream_sink_t sink() {
        return tvk_config_stream_sink_t{this, &Splitter::on_document, &Splitter::on_error};
    }

    // Imitates one read event: bytes go to the end of the receive buffer, then a single parse runs
    // over everything held there. The return value is the parse's, 0 or -1 in these tests.
    // `limit_` is read on each call, so a test has to set it before feeding.
    int feed(const std::string &bytes, bool documents = true) {
        EXPECT_TRUE(tvk_buffer_append(&stream_.received, bytes.data(), bytes.size()));
        return tvk_config_stream_parse(&stream_, documents, limit_, sink());
    }

    // Feeds `bytes` in pieces of at most `step` bytes.
    void feed_in_steps(const std::string &bytes, std::size_t step) {
        // substr clamps at the end of the string, so the last piece may be shorter than `step`.
        for (std::size_t at = 0; at < bytes.size(); at += step) {
            EXPECT_EQ(feed(bytes.substr(at, step)), 0) << "at " << at;
        }
    }

    static void on_document(void *context, const char *text, std::size_t len) {
        auto *self = static_cast<Splitter *>(context);
        // Equal lengths show both that the text is zero-terminated at `len` and that it holds no
        // earlier zero byte.
        EXPECT_EQ(std::strlen(text), len);
        // The copy must come before the optional reset below, because the reset may release the
        // memory `text` points into.
        self->documents_.emplace_back(text, len);
        if (self->reset_on_document_) {
            tvk_config_stream_reset(&self->stream_);
        }
    }

    static void on_error(void *context, tvk_error_t error, const char *detail) {
        auto *self = static_cast<Splitter *>(context);
        // A null detail is stored as an empty string, since building a std::string from a null
        // pointer is undefined.
        self->errors_.push_back(Report{error, detail == nullptr ? "" : detail});
        if (self->reset_on_error_) {
            tvk_config_stream_reset(&self->stream_);
        }
    }

    tvk_config_stream_t stream_{};
    // 100 MiB, far above what most tests feed; the limit tests lower it to 4096.
    std::size_t limit_ = 100u << 20;
    std::vector<std::string> documents_;
    std::vector<Report> errors_;
    bool reset_on_document_ = false;
    bool reset_on_error_ = false;
};

TEST_F(Splitter, HeaderChecks) {
    struct Case {
        const char *name;
        std::string header;
        bool documents;
        int result;
        tvk_error_t error;  // TVK_SUCCESS: nothing reported
        tvk_config_stream_state_t state;
    };
    // Rows share one stream, so their order matters too: an accepted row that follows a refused
    // one, such as "not chunked, cluster", also shows that a reset clears the stored refusal.
    const Case cases[] = {
        {"crlf", kHeader, true, 0, TVK_SUCCESS, TVK_CONFIG_STREAM_CHUNK_SIZE},
        {"lf only", "HTTP/1.1 200 OK\nTransfer-Encoding: chunked\n\n", true, 0, TVK_SUCCESS,
         TVK_CONFIG_STREAM_CHUNK_SIZE},
        {"lower-case e", "HTTP/1.1 200 OK\r\nTransfer-encoding: chunked\r\n\r\n", true, 0,
         TVK_SUCCESS, TVK_CONFIG_STREAM_CHUNK_SIZE},
        {"all lower case", "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n", true, -1,
         TVK_PROTOCOL_ERROR, TVK_CONFIG_STREAM_REJECTED},
        {"not chunked", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", true, -1,
         TVK_PROTOCOL_ERROR, TVK_CONFIG_STREAM_REJECTED},
        {"not chunked, cluster", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", false, 0,
         TVK_SUCCESS, TVK_CONFIG_STREAM_IGNORE_BODY},
        {"401", "HTTP/1.1 401 Unauthorized\r\n\r\n", true, -1, TVK_AUTH_ERROR,
         TVK_CONFIG_STREAM_REJECTED},
        {"404", "HTTP/1.1 404 Not Found\r\n\r\n", true, -1, TVK_NO_SUCH_BUCKET,
         TVK_CONFIG_STREAM_REJECTED},
        {"500", "HTTP/1.1 500 Internal Server Error\r\n\r\n", false, -1, TVK_PROTOCOL_ERROR,
         TVK_CONFIG_STREAM_REJECTED},
        {"incomplete", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n", true, 0, TVK_SUCCESS,
         TVK_CONFIG_STREAM_HEADER},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        tvk_config_stream_reset(&stream_);
        errors_.clear();
        EXPECT_EQ(feed(c.header, c.documents), c.result);
        EXPECT_EQ(stream_.state, c.state);
        // The connection remembers why it was refused.
        EXPECT_EQ(stream_.refusal, c.error);
        if (c.error == TVK_SUCCESS) {
            EXPECT_TRUE(errors_.empty());
        } else {
            // An ASSERT rather than an EXPECT, because the lines below index the first element.
            ASSERT_EQ(errors_.size(), 1u);
            EXPECT_EQ(errors_[0].error, c.error);
            // The detail is the header without its blank line.
            EXPECT_EQ(errors_[0].detail + "\r\n\r\n", c.header);
        }
        // In these two states the header was accepted: a copy stays on the stream and its bytes
        // have left the receive buffer. A refused or incomplete header leaves no copy.
        if (c.state == TVK_CONFIG_STREAM_CHUNK_SIZE || c.state == TVK_CONFIG_STREAM_IGNORE_BODY) {
            ASSERT_NE(stream_.header, nullptr);
            EXPECT_EQ(std::strncmp(stream_.header, "HTTP/1.1 200 OK", 15), 0);
            EXPECT_EQ(stream_.received.avail, 0u);
        } else {
            EXPECT_EQ(stream_.header, nullptr);
        }
    }
}

// An HTTP/1.0 status line produces an error report yet is not a refusal: the parse returns 0 and
// goes on to deliver the document behind it.
TEST_F(Splitter, UnreadableStatusLineIsReportedButFollowed) {
    EXPECT_EQ(feed("HTTP/1.0 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk("{}\n\n\n\n")),
              0);
    ASSERT_EQ(errors_.size(), 1u);
    EXPECT_EQ(errors_[0].error, TVK_PROTOCOL_ERROR);
    EXPECT_EQ(errors_[0].detail, "HTTP/1.0 200 OK\r\nTransfer-Encoding: chunked");
    EXPECT_EQ(documents_, std::vector<std::string>{"{}"});
}

TEST_F(Splitter, RejectedConnectionParsesNothingMore) {
    EXPECT_EQ(feed("HTTP/1.1 401 Unauthorized\r\n\r\n" + chunk("{}\n\n\n\n")), -1);
    // The failure is returned once, by the parse that found it. Later input gives 0, is discarded
    // and adds no second report.
    EXPECT_EQ(feed(chunk("{\"a\":1}\n\n\n\n")), 0);
    EXPECT_EQ(errors_.size(), 1u);
    EXPECT_TRUE(documents_.empty());
    EXPECT_EQ(stream_.received.avail, 0u);
}

// A search that tried CRLF CRLF first would find the pair inside the chunk and take the chunk's
// size line for header text. The earliest blank line of either kind has to win.
TEST_F(Splitter, LfHeaderWithCrlfPairInTheBody) {
    // The body's first chunk holds CRLF CRLF; the LF LF before it ends the header.
    feed("HTTP/1.1 200 OK\nTransfer-Encoding: chunked\n\n" + chunk("ab\r\n\r\ncd\n\n\n\n"));
    EXPECT_TRUE(errors_.empty());
    EXPECT_EQ(documents_, std::vector<std::string>{"ab\r\n\r\ncd"});
}

TEST_F(Splitter, ChunkExtensionsAreIgnored) {
    // The second extension has a blank before its semicolon, so the size must also be accepted
    // when followed by a space.
    feed(kHeader + chunk("{\"rev\":1}\n\n\n\n", ";name=value") + chunk("x\n\n\n\n", " ; q"));
    EXPECT_TRUE(errors_.empty());
    EXPECT_EQ(documents_, (std::vector<std::string>{"{\"rev\":1}", "x"}));
}

TEST_F(Splitter, DocumentOverSeveralChunksIsDeliveredOnceAtItsEnd) {
    feed(kHeader + chunk("{\"nodes\":") + chunk("[1,2,3]"));
    EXPECT_TRUE(documents_.empty());
    // The delimiter itself is split over two chunks.
    feed(chunk("}\n\n") + chunk("\n\n"));
    EXPECT_EQ(documents_, std::vector<std::string>{"{\"nodes\":[1,2,3]}"});
    // The four newlines are consumed along with the document, leaving nothing to prefix the next
    // one.
    EXPECT_EQ(stream_.payload.avail, 0u);
}

TEST_F(Splitter, DocumentsInOneChunkAndInSuccessiveChunksKeepTheirOrder) {
    feed(kHeader + chunk("one\n\n\n\ntwo\n\n\n\nthr") + chunk("ee\n\n\n\n") +
         chunk("four\n\n\n\n"));
    EXPECT_TRUE(errors_.empty());
    EXPECT_EQ(documents_, (std::vector<std::string>{"one", "two", "three", "four"}));
}

// A zero-size chunk normally ends a chunked body, but here the stream carries on: the chunk after
// it still completes "partial".
TEST_F(Splitter, EmptyChunkAddsNothing) {
    feed(kHeader + chunk("par") + chunk("") + chunk("tial\n\n\n\n"));
    EXPECT_EQ(documents_, std::vector<std::string>{"partial"});
    feed(chunk(""));
    EXPECT_EQ(stream_.payload.avail, 0u);
    EXPECT_TRUE(errors_.empty());
}

TEST_F(Splitter, EverySplitOfTheStreamGivesTheSameDocuments) {
    // The documents are laid out so that chunk borders fall inside a delimiter, inside a document
    // and between two documents. The splits below then add cuts within the header, the size lines
    // and the CRLF pairs.
    const std::string stream = kHeader + chunk("{\"a\":1}\n\n") + chunk("\n\n{\"b\"") +
                               chunk(":2}\n\n\n\n", ";ext=1") + chunk("") +
                               chunk("{\"c\":3}\n\n\n\n{\"d\":4}\n\n\n\n");
    const std::vector<std::string> expected = {"{\"a\":1}", "{\"b\":2}", "{\"c\":3}", "{\"d\":4}"};
    // The final step equals the stream's length, so the loop also covers feeding it whole.
    for (std::size_t step = 1; step <= stream.size(); ++step) {
        SCOPED_TRACE(step);
        tvk_config_stream_reset(&stream_);
        documents_.clear();
        feed_in_steps(stream, step);
        EXPECT_EQ(documents_, expected);
        EXPECT_TRUE(errors_.empty());
    }
    // And split in two at every position.
    for (std::size_t at = 1; at < stream.size(); ++at) {
        SCOPED_TRACE(at);
        tvk_config_stream_reset(&stream_);
        documents_.clear();
        feed(stream.substr(0, at));
        feed(stream.substr(at));
        EXPECT_EQ(documents_, expected);
    }
}

TEST_F(Splitter, MalformedChunkSizeLinesAreRefused) {
    // Several of these would pass a plain strtoull, which accepts signs. Read as unsigned, "-2"
    // becomes the maximum minus one, and adding the two bytes of the closing CRLF wraps it to 0.
    // The long row of f's has more digits than the sixteen that fit in 64 bits, and the last
    // entries have no digits at all.
    const char *lines[] = {
        "zz\r\n",  "-5\r\n", "-2\r\n", "+5\r\n", "\r\n", " \r\n", "fffffffffffffffffffff\r\n",
        ";ext\r\n"};
    for (const char *line : lines) {
        SCOPED_TRACE(line);
        tvk_config_stream_reset(&stream_);
        errors_.clear();
        documents_.clear();
        EXPECT_EQ(feed(kHeader + line + "abc\r\n"), -1);
        ASSERT_EQ(errors_.size(), 1u);
        EXPECT_EQ(errors_[0].error, TVK_PROTOCOL_ERROR);
        EXPECT_EQ(stream_.state, TVK_CONFIG_STREAM_REJECTED);
        EXPECT_EQ(stream_.payload.avail, 0u);
        // The rejected state holds: a well-formed chunk arriving afterwards is dropped without
        // another error return.
        EXPECT_EQ(feed(chunk("x\n\n\n\n")), 0);
        EXPECT_TRUE(documents_.empty());
    }
}

TEST_F(Splitter, ChunkSizeWithHexPrefixAndBlanks) {
    // Leading blanks and a 0x prefix are accepted, so this line means 3 bytes, whereas a line of
    // blanks alone is refused.
    feed(kHeader + "  0x3\r\nabc\r\n" + chunk("\n\n\n\n"));
    EXPECT_TRUE(errors_.empty());
    EXPECT_EQ(documents_, std::vector<std::string>{"abc"});
}

TEST_F(Splitter, ResetInsideTheDocumentSinkStopsTheParse) {
    // A document whose installation replaces the configuration connection:
    // the parse must not touch the released buffers (the sanitizer build
    // catches any access), and the fresh stream starts at its header.
    reset_on_document_ = true;
    // "two" sits in the same chunk as "one" and "three" in the next, so the parse has to stop both
    // its document loop and its chunk loop. Stopping this way counts as success, not failure.
    EXPECT_EQ(feed(kHeader + chunk("one\n\n\n\ntwo\n\n\n\n") + chunk("three\n\n\n\n")), 0);
    EXPECT_EQ(documents_, std::vector<std::string>{"one"});
    EXPECT_EQ(stream_.state, TVK_CONFIG_STREAM_HEADER);
    EXPECT_EQ(stream_.received.avail, 0u);
}

TEST_F(Splitter, ResetInsideTheErrorSinkStopsTheParse) {
    reset_on_error_ = true;
    // The same status line without the reset is followed and returns 0. Here the callback has
    // emptied the stream, so the parse gives up with -1 and must not store a header on the fresh
    // stream.
    EXPECT_EQ(feed("HTTP/1.0 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk("a\n\n\n\n")),
              -1);
    EXPECT_EQ(errors_.size(), 1u);
    EXPECT_TRUE(documents_.empty());
    EXPECT_EQ(stream_.state, TVK_CONFIG_STREAM_HEADER);
    EXPECT_EQ(stream_.header, nullptr);
}

TEST_F(Splitter, AllocationFailureLosesNothing) {
    // Feeding the header first gives the receive buffer its block, so the next append needs no
    // allocation and the injected failure lands on the payload.
    EXPECT_EQ(feed(kHeader), 0);
    // The payload's first growth fails: reported, and the chunk stays received.
    tvk::mem_fail_after(1);
    EXPECT_EQ(feed(chunk("doc\n\n\n\n")), -1);
    tvk::mem_fail_after(0);
    ASSERT_EQ(errors_.size(), 1u);
    EXPECT_EQ(errors_[0].error, TVK_CLIENT_OUT_OF_MEMORY);
    EXPECT_EQ(errors_[0].detail, "Failed to allocate memory");
    EXPECT_TRUE(documents_.empty());
    // The next read event parses it.
    EXPECT_EQ(tvk_config_stream_parse(&stream_, true, limit_, sink()), 0);
    EXPECT_EQ(documents_, std::vector<std::string>{"doc"});
}

TEST_F(Splitter, AllocationFailureOnTheHeaderCopyKeepsTheHeader) {
    tvk::mem_fail_after(2);  // the received buffer grows first, then the copy
    EXPECT_EQ(feed(kHeader + chunk("doc\n\n\n\n")), -1);
    tvk::mem_fail_after(0);
    ASSERT_EQ(errors_.size(), 1u);
    EXPECT_EQ(errors_[0].error, TVK_CLIENT_OUT_OF_MEMORY);
    // The state has not advanced, which lets the retry below read the same header again from the
    // receive buffer.
    EXPECT_EQ(stream_.state, TVK_CONFIG_STREAM_HEADER);
    EXPECT_EQ(tvk_config_stream_parse(&stream_, true, limit_, sink()), 0);
    EXPECT_EQ(documents_, std::vector<std::string>{"doc"});
}

TEST_F(Splitter, UnitsOverTheLimitFailTheConnectionAndReleaseItsMemory) {
    constexpr std::size_t kLimit = 4096;
    const std::string big(kLimit + 1, 'x');
    struct Case {
        const char *name;
        std::vector<std::string> pieces;  // fed in turn
        std::size_t documents;            // delivered before the failure
        const char *detail;               // begins the report
    };
    // Each row goes over 4096 in a different unit. 1001 in hex is 4097. In the row without
    // separators both chunks are within the limit, but 3000 + 3000 = 6000 bytes of payload are
    // not. The last row gathers 2000 + 2500 = 4500 bytes after a document that is still delivered.
    const Case cases[] = {
        {"a header without its end", {"HTTP/1.1 200 OK\r\nX: " + big}, 0, "The response header"},
        {"a chunk-size line without its end",
         {kHeader, std::string(kLimit + 1, '1')},
         0,
         "A chunk-size line"},
        {"a chunk size just over the limit", {kHeader + "1001\r\n"}, 0, "A chunk of 4097 bytes"},
        // Refused on its size line alone: nothing waits for the data.
        {"a chunk size near the top of the range",
         {kHeader + "7ffffffffffffff0\r\nab"},
         0,
         "A chunk of 9223372036854775792 bytes"},
        {"a stream without separators",
         {kHeader + chunk(std::string(3000, 'a')), chunk(std::string(3000, 'b'))},
         0,
         "A configuration document"},
        {"a complete document over the limit after a short one",
         {kHeader + chunk("{}\n\n\n\n" + std::string(2000, 'c')) +
          chunk(std::string(2500, 'c') + "\n\n\n\n")},
         1,
         "A configuration document"},
    };
    limit_ = kLimit;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        tvk_config_stream_reset(&stream_);
        errors_.clear();
        documents_.clear();
        int rc = 0;
        for (const std::string &piece : c.pieces) {
            // Keeps the result of the last piece, which is the one expected to cross the limit.
            rc = feed(piece);
        }
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(documents_.size(), c.documents);
        ASSERT_EQ(errors_.size(), 1u);
        EXPECT_EQ(errors_[0].error, TVK_OBJECT_TOO_BIG);
        // rfind with position 0 can match only at the start, so this is a prefix test.
        EXPECT_EQ(errors_[0].detail.rfind(c.detail, 0), 0u) << errors_[0].detail;
        EXPECT_NE(errors_[0].detail.find("limit of 4096 bytes"), std::string::npos);
        EXPECT_EQ(stream_.state, TVK_CONFIG_STREAM_OVER_LIMIT);
        EXPECT_EQ(stream_.refusal, TVK_OBJECT_TOO_BIG);
        // Checks the block pointer rather than the byte count: the memory itself must be given
        // back, not just marked empty.
        EXPECT_EQ(stream_.received.block, nullptr);
        EXPECT_EQ(stream_.payload.block, nullptr);
        // Whatever comes next is dropped, and nothing is held for it.
        EXPECT_EQ(feed(chunk("{}\n\n\n\n")), 0);
        EXPECT_EQ(documents_.size(), c.documents);
        EXPECT_EQ(stream_.received.avail, 0u);
        EXPECT_EQ(errors_.size(), 1u);
    }
}

TEST_F(Splitter, DocumentsUpToTheLimitPass) {
    limit_ = 4096;
    const std::string doc(4096, 'd');
    feed("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nX: " + std::string(3000, 'h') +
         "\r\n\r\n");
    feed(chunk(doc.substr(0, 4000)));
    // This chunk brings the payload to 4000 + 96 + 4 = 4100 bytes, over the limit with its
    // separator though the document is exactly 4096. The separator must not count towards a
    // document's size. The second document, 4094 bytes plus 4, probes the same edge with the
    // separator in a chunk of its own.
    feed(chunk(doc.substr(4000) + "\n\n\n\n"));
    feed(chunk(std::string(4094, 'e')));
    feed(chunk("\n\n\n\n"));
    EXPECT_TRUE(errors_.empty());
    EXPECT_EQ(documents_, (std::vector<std::string>{doc, std::string(4094, 'e')}));
}

TEST_F(Splitter, OneByteChunksMoveEachByteABoundedNumberOfTimes) {
    // One document of 1-byte chunks, received in reads of 64 KiB and in one
    // piece: consuming the stream must not move the rest of the buffer after
    // every chunk.
    const std::size_t chunks = 250000;
    std::string stream = kHeader;
    for (std::size_t i = 0; i < chunks; ++i) {
        stream += "1\r\nx\r\n";
    }
    stream += chunk("\n\n\n\n");
    for (const std::size_t read : {std::size_t{65536}, stream.size()}) {
        SCOPED_TRACE(read);
        tvk_config_stream_reset(&stream_);
        documents_.clear();
        // The counter is a running total, so the cost of one pass is a difference.
        const std::uint64_t before = tvk_buffer_bytes_moved();
        for (std::size_t at = 0; at < stream.size(); at += read) {
            ASSERT_EQ(feed(stream.substr(at, read)), 0);
        }
        const std::uint64_t moved = tvk_buffer_bytes_moved() - before;
        ASSERT_EQ(documents_.size(), 1u);
        EXPECT_EQ(documents_[0], std::string(chunks, 'x'));
        EXPECT_LE(moved, 4 * stream.size());
    }
}

TEST(ConfigBuffer, GrowsByDoublingFrom2048AndKeepsATerminatingZero) {
    tvk_buffer_t b{};
    ASSERT_TRUE(tvk_buffer_grow(&b, 0));
    EXPECT_EQ(b.size, 2048u);
    EXPECT_EQ(b.data[0], '\0');
    const std::string text(2000, 'x');
    ASSERT_TRUE(tvk_buffer_append(&b, text.data(), text.size()));
    // 2000 + 48 fills the buffer exactly, so a request that just fits must not cause growth.
    ASSERT_TRUE(tvk_buffer_grow(&b, 48));
    EXPECT_EQ(b.size, 2048u);
    ASSERT_TRUE(tvk_buffer_grow(&b, 5000));
    EXPECT_EQ(b.size, 8192u);  // 4096 leaves only 2096 free
    EXPECT_EQ(std::string(b.data), text);
    tvk_buffer_consume(&b, 1990);
    EXPECT_EQ(std::string(b.data), std::string(10, 'x'));
    // Only 10 bytes are left, so consuming 100 must stop at empty instead of wrapping the count.
    tvk_buffer_consume(&b, 100);
    EXPECT_EQ(b.avail, 0u);
    EXPECT_EQ(b.data[0], '\0');

    // A refused growth leaves the buffer as it was.
    char *before = b.data;
    tvk::mem_fail_after(1);
    // The buffer is empty but 10000 exceeds its 8192 bytes, so a new allocation is needed and the
    // injected failure is reached.
    EXPECT_FALSE(tvk_buffer_grow(&b, 10000));
    tvk::mem_fail_after(0);
    EXPECT_EQ(b.data, before);
    EXPECT_EQ(b.size, 8192u);
    // Failure injection is off here; the request must be refused because no buffer size can
    // satisfy it, without the size arithmetic wrapping round.
    EXPECT_FALSE(tvk_buffer_grow(&b, SIZE_MAX));
    tvk_buffer_release(&b);
    EXPECT_EQ(b.data, nullptr);
    EXPECT_EQ(b.size, 0u);
}

TEST(ConfigBuffer, ConsumedFrontIsReusedBeforeTheBlockGrows) {
    tvk_buffer_t b{};
    const std::string text(2048, 'a');
    ASSERT_TRUE(tvk_buffer_append(&b, text.data(), text.size()));
    ASSERT_EQ(b.size, 2048u);
    // A consume that leaves more than it drops moves nothing.
    tvk_buffer_consume(&b, 1000);
    EXPECT_EQ(b.data, b.block + 1000);
    // `size` is counted from `data`, not from the start of the block: 2048 - 1000 = 1048. The
    // buffer is full at this point, so the terminating zero read by the next check lies one byte
    // beyond `size`.
    EXPECT_EQ(b.size, 1048u);
    EXPECT_EQ(std::string(b.data), std::string(1048, 'a'));
    // Growth into the consumed front keeps the block.
    char *block = b.block;
    // No free bytes remain behind the data, but 1000 lie in front of it; moving the 1048 bytes
    // back makes room for three more without a new block.
    ASSERT_TRUE(tvk_buffer_append(&b, "bcd", 3));
    EXPECT_EQ(b.block, block);
    EXPECT_EQ(b.data, block);
    EXPECT_EQ(b.size, 2048u);
    EXPECT_EQ(std::string(b.data), std::string(1048, 'a') + "bcd");
    // Consuming more than is left moves the rest to the front.
    tvk_buffer_consume(&b, 1049);
    EXPECT_EQ(b.data, block);
    EXPECT_EQ(std::string(b.data), "cd");
    // This buffer is a local outside the fixture, so no TearDown releases it.
    tvk_buffer_release(&b);
}

}  // namespace
