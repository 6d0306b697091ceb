/*
 * Carries TLS over another I/O table by placing OpenSSL between two sets of slots. A call on the
 * outer table finds its session, enters OpenSSL, and leaves again through the BIO callbacks as a
 * send or recv on the inner table; those callbacks leave notes in the session that are read once
 * OpenSSL returns. The order is socket, connect repeated until it gives 0, reads and writes, then
 * close, after which the table can take another socket. Socket events pass through event_handler
 * and deliver, whose depth count keeps the session's memory alive while a handler runs.
 */
#include "tls/transport.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstring>

#include "tls/context_record.h"
#include "util/alloc.h"

namespace tvk {
namespace {

// Where the connection of a table stands.
enum class tls_state_t {
    // Also the state between a successful `socket` call and the first connect, so whether a socket
    // is held is told by `sock`, not by this value.
    closed,       // no socket
    connecting,   // the TCP connect is under way
    handshaking,  // connected; the TLS handshake is under way
    open,         // the handshake is done: application bytes flow
    failed,       // the handshake failed; only close is left
};

// Allocated zero-filled with no constructor run, so each member needs a type for which zero bytes
// are a valid start.
struct session_t {
    // First, so that the table the records hold is the session.
    tvk_io_opt_t table;
    // Borrowed: release closes the socket and destroys the wake timer through it but never frees
    // it, so it must outlive this table.
    tvk_io_opt_t *inner;
    // Borrowed as well, and read whenever a handshake starts or fails.
    tls_context_t *context;
    // Owned copy, stored without the brackets of an IPv6 literal.
    char *peer_name;
    bool peer_is_ip;
    tvk_socket_t sock;
    SSL *ssl;
    tls_state_t state;
    // What the handshake waits for: TVK_READ_EVENT or TVK_WRITE_EVENT.
    short handshake_wants;
    // The caller's watch, as given to update_event (flags 0: none).
    void *event;
    short flags;
    void *cb_data;
    tvk_event_handler_t handler;
    // Hands over bytes that OpenSSL holds decrypted (made when first needed).
    void *wake_timer;
    // True from scheduling the wake timer until disarm_wake, so that the timer is not scheduled
    // twice.
    bool wake_armed;
    // Handlers of this table running, and a release asked for meanwhile.
    int depth;
    bool release_pending;
    // What the transport below saw during the last OpenSSL call.
    bool peer_closed;
    // The inner table's error number after a hard failure; drive_handshake resets it and the
    // handshake's failure text may quote it.
    int io_error;
    // Closing the connection leaves this and the text alone, so the reason can still be asked for
    // after close, though not after the table is freed.
    tvk_error_t failure;
    char failure_text[256];
};

// The cast holds only while `table` is the first member and the pointer came from
// tls_transport_new; there is no check.
session_t *session_of(tvk_io_opt_t *table) {
    return reinterpret_cast<session_t *>(table);
}

// The BIO that moves TLS records through the inner table's socket slots, so
// that any table can carry TLS, not only one that owns real descriptors.
int bio_write(BIO *bio, const char *data, int len) {
    auto *session = static_cast<session_t *>(BIO_get_data(bio));
    tvk_io_opt_t *inner = session->inner;
    // A retry flag left from an earlier call would make SSL_get_error report a hard failure as a
    // mere wait.
    BIO_clear_retry_flags(bio);
    const tvk_ssize_t sent =
        inner->send(inner, session->sock, data, static_cast<std::size_t>(len), 0);
    if (sent >= 0) {
        return static_cast<int>(sent);
    }
    // An interrupted call counts as a wait too: OpenSSL keeps the record and the same bytes are
    // offered again on the next attempt.
    if (inner->error == TVK_IO_EWOULDBLOCK || inner->error == TVK_IO_EINTR) {
        BIO_set_retry_write(bio);
    } else {
        session->io_error = inner->error;
    }
    return -1;
}

int bio_read(BIO *bio, char *data, int len) {
    auto *session = static_cast<session_t *>(BIO_get_data(bio));
    tvk_io_opt_t *inner = session->inner;
    BIO_clear_retry_flags(bio);
    const tvk_ssize_t got =
        inner->recv(inner, session->sock, data, static_cast<std::size_t>(len), 0);
    if (got > 0) {
        return static_cast<int>(got);
    }
    // End of stream sets no retry flag, so OpenSSL stops instead of waiting; peer_closed lets
    // io_failure tell this from a broken connection.
    if (got == 0) {
        session->peer_closed = true;
        return 0;
    }
    if (inner->error == TVK_IO_EWOULDBLOCK || inner->error == TVK_IO_EINTR) {
        BIO_set_retry_read(bio);
    } else {
        session->io_error = inner->error;
    }
    return -1;
}

// Requests other than a flush are answered 0, the end-of-file query among them, so the end of the
// stream is learnt from peer_closed instead.
long bio_ctrl(BIO *, int cmd, long, void *) {
    // Writes go straight to the socket, so a flush has nothing to do.
    return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

// OpenSSL refuses to read or write a BIO whose init flag is not set.
int bio_create(BIO *bio) {
    BIO_set_init(bio, 1);
    return 1;
}

// Built once per process on first use, guarded by the static's initialisation, and shared by all
// sessions; what differs per session is the BIO's data pointer. A null from BIO_meth_new is kept
// as well, and start_handshake then reports it as exhausted memory.
BIO_METHOD *bio_method() {
    static BIO_METHOD *method = [] {
        BIO_METHOD *made =
            BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tarvik I/O table");
        if (made != nullptr) {
            BIO_meth_set_write(made, bio_write);
            BIO_meth_set_read(made, bio_read);
            BIO_meth_set_ctrl(made, bio_ctrl);
            BIO_meth_set_create(made, bio_create);
        }
        return made;
    }();
    return method;
}

// The reason is passed as an argument, not as the format, so a percent sign in it is copied
// literally.
void fail_handshake(session_t *session, tvk_error_t code, const char *reason) {
    session->state = tls_state_t::failed;
    session->failure = code;
    std::snprintf(session->failure_text, sizeof(session->failure_text), "%s", reason);
}

// Why the handshake stopped: the certificate check first, since OpenSSL's
// own error then only says that the check failed.
void describe_handshake_failure(session_t *session, int ssl_error) {
    const long verify = SSL_get_verify_result(session->ssl);
    char text[256];
    // Without verification the result can still be an error that did not stop the handshake, so it
    // is blamed only when the context asks for checking.
    if (session->context->verify && verify != X509_V_OK) {
        std::snprintf(text, sizeof(text), "certificate verify failed: %s",
                      X509_verify_cert_error_string(verify));
        fail_handshake(session, TVK_SSL_CANTVERIFY, text);
        return;
    }
    // Peeking leaves the queue as it is; drive_handshake clears it afterwards. A reason of at most
    // 199 characters after the 18 of the prefix fits the 256-byte text.
    const unsigned long code = ERR_peek_last_error();
    if (code != 0) {
        char reason[200];
        ERR_error_string_n(code, reason, sizeof(reason));
        std::snprintf(text, sizeof(text), "handshake failed: %s", reason);
    } else if (session->peer_closed || ssl_error == SSL_ERROR_ZERO_RETURN) {
        std::snprintf(text, sizeof(text), "handshake failed: the server closed the connection");
    } else {
        std::snprintf(text, sizeof(text), "handshake failed: connection error %d",
                      session->io_error);
    }
    fail_handshake(session, TVK_SSL_ERROR, text);
}

// Runs once per connection, when the TCP connect has succeeded and `ssl` is still null. On false
// the state is `failed` and the reason is recorded.
bool start_handshake(session_t *session) {
    SSL *ssl = SSL_new(session->context->ctx);
    BIO *bio = bio_method() != nullptr ? BIO_new(bio_method()) : nullptr;
    if (ssl == nullptr || bio == nullptr) {
        SSL_free(ssl);
        BIO_free(bio);
        fail_handshake(session, TVK_SSL_ERROR, "out of memory for the TLS connection");
        return false;
    }
    BIO_set_data(bio, session);
    // With one BIO for both directions the SSL takes over the single reference, so from here
    // SSL_free releases the BIO too.
    SSL_set_bio(ssl, bio, bio);
    session->ssl = ssl;
    bool named = true;
    // Server name indication carries DNS names only, so an address is not sent.
    if (!session->peer_is_ip) {
        named = SSL_set_tlsext_host_name(ssl, session->peer_name) == 1;
    }
    if (session->context->verify) {
        SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
        // Addresses and DNS names are matched against different entries of a certificate, so each
        // kind has its own setter. Both must be set before the handshake, where OpenSSL does the
        // comparison.
        if (session->peer_is_ip) {
            named = named &&
                    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), session->peer_name) == 1;
        } else {
            named = named && SSL_set1_host(ssl, session->peer_name) == 1;
        }
    } else {
        SSL_set_verify(ssl, SSL_VERIFY_NONE, nullptr);
    }
    // Going on would mean a handshake without the name that was asked for. The SSL is already in
    // the session, so close_connection frees it.
    if (!named) {
        fail_handshake(session, TVK_SSL_ERROR, "the server's name cannot be checked");
        return false;
    }
    SSL_set_connect_state(ssl);
    session->state = tls_state_t::handshaking;
    return true;
}

// 0 once the handshake is done, else -1 with the table's error set.
int drive_handshake(session_t *session) {
    // SSL_get_error also looks at the thread's error queue, so an old entry from unrelated work
    // would turn a simple wait into a failure.
    ERR_clear_error();
    session->peer_closed = false;
    session->io_error = 0;
    const int done = SSL_do_handshake(session->ssl);
    if (done == 1) {
        session->state = tls_state_t::open;
        return 0;
    }
    const int error = SSL_get_error(session->ssl, done);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
        // The direction is OpenSSL's choice, not the caller's: after sending its first message the
        // client usually waits to read. tls_update_event uses this value for the inner watch.
        session->handshake_wants = error == SSL_ERROR_WANT_READ ? TVK_READ_EVENT : TVK_WRITE_EVENT;
        session->table.error = TVK_IO_EINPROGRESS;
        return -1;
    }
    describe_handshake_failure(session, error);
    ERR_clear_error();
    session->table.error = kTlsIoHandshakeFailed;
    return -1;
}

// Serves both a timer that has fired and one being cancelled. The timer object is kept for reuse
// until release destroys it.
void disarm_wake(session_t *session) {
    if (session->wake_armed) {
        session->inner->delete_timer(session->inner, session->wake_timer);
        session->wake_armed = false;
    }
}

void release(session_t *session);
void wake_handler(tvk_socket_t, short, void *cb_data);

// Decrypted bytes wait inside OpenSSL and the caller watches for reading: no
// socket readiness will come for them, so a timer brings the read.
void arm_wake_if_held(session_t *session) {
    // For example, reading 4096 bytes of a 16384-byte record leaves SSL_pending at 12288 while the
    // socket may have nothing more to announce.
    if (session->state != tls_state_t::open || (session->flags & TVK_READ_EVENT) == 0 ||
        SSL_pending(session->ssl) == 0 || session->wake_armed) {
        return;
    }
    if (session->wake_timer == nullptr) {
        session->wake_timer = session->inner->create_timer(session->inner);
        if (session->wake_timer == nullptr) {
            return;
        }
    }
    // Set before the call, so the flag already holds if the inner table were to run the handler at
    // once.
    session->wake_armed = true;
    session->inner->update_timer(session->inner, session->wake_timer, 0, session, wake_handler);
}

// The handler may close the connection, change the watch or free the table. While depth is above 0
// a free only marks the session, so the fields read after the call are still valid memory.
void deliver(session_t *session, short which) {
    ++session->depth;
    session->handler(session->sock, which, session->cb_data);
    --session->depth;
    // Only the outermost delivery releases; the return is needed because the session is gone after
    // it.
    if (session->depth == 0 && session->release_pending) {
        release(session);
        return;
    }
    if (session->handler != nullptr) {
        arm_wake_if_held(session);
    }
}

void event_handler(tvk_socket_t, short which, void *cb_data) {
    auto *session = static_cast<session_t *>(cb_data);
    // Closing or deleting the watch clears the handler, so an event that still arrives afterwards
    // is dropped here.
    if (session->handler == nullptr) {
        return;
    }
    // During the handshake this mask alone would lose events: with a caller watching for writing
    // and a handshake waiting to read, `which` is TVK_READ_EVENT and the mask gives 0. The branch
    // below then reports the caller's own flags, so that it calls connect again.
    short report = which & session->flags;
    if (session->state == tls_state_t::handshaking || session->state == tls_state_t::connecting) {
        // The connect step watches for writing; the handshake may have asked
        // for reading on its behalf.
        report = session->flags;
    } else if (session->state == tls_state_t::open && SSL_pending(session->ssl) > 0) {
        report |= session->flags & TVK_READ_EVENT;
    }
    if (report != 0) {
        deliver(session, report);
    }
}

void wake_handler(tvk_socket_t, short, void *cb_data) {
    auto *session = static_cast<session_t *>(cb_data);
    // Must come before deliver, which arms the timer again if the handler leaves decrypted bytes
    // behind; with wake_armed still true it would not.
    disarm_wake(session);
    if (session->handler != nullptr && session->state == tls_state_t::open &&
        (session->flags & TVK_READ_EVENT) != 0) {
        // Write is reported along with read without knowing that the socket has room; if it has
        // none, the write answers TVK_IO_EWOULDBLOCK.
        deliver(session, TVK_READ_EVENT | (session->flags & TVK_WRITE_EVENT));
    }
}

// Ends the connection but keeps the table usable for the next `socket`. The test on `sock` makes
// repeated calls harmless, such as a close followed by a free.
void close_connection(session_t *session) {
    if (session->sock == TVK_INVALID_SOCKET) {
        return;
    }
    disarm_wake(session);
    if (session->ssl != nullptr) {
        if (session->state == tls_state_t::open) {
            // One try at the closing alert; a full socket just misses it.
            ERR_clear_error();
            // Sends through bio_write, so it has to run while the inner socket is still open. It
            // is tried only in the open state, since OpenSSL does not accept a shutdown during a
            // handshake.
            SSL_shutdown(session->ssl);
            ERR_clear_error();
        }
        SSL_free(session->ssl);
        session->ssl = nullptr;
    }
    // The watch goes before the socket does, as a closed descriptor's number can be given to a new
    // one.
    if (session->event != nullptr) {
        session->inner->delete_event(session->inner, session->sock, session->event);
    }
    session->inner->close(session->inner, session->sock);
    session->sock = TVK_INVALID_SOCKET;
    session->state = tls_state_t::closed;
    session->flags = 0;
    session->handler = nullptr;
}

// Only for depth 0: it frees the session and with it the table, so callers must touch neither
// afterwards.
void release(session_t *session) {
    close_connection(session);
    if (session->wake_timer != nullptr) {
        session->inner->destroy_timer(session->inner, session->wake_timer);
    }
    mem_free(session->peer_name);
    mem_free(session);
}

// Socket slots.

tvk_socket_t tls_socket(tvk_io_opt_t *table, int domain, int type, int protocol) {
    // Any earlier connection is closed first, as the session has room for only one socket and one
    // SSL.
    session_t *session = session_of(table);
    close_connection(session);
    tvk_io_opt_t *inner = session->inner;
    const tvk_socket_t sock = inner->socket(inner, domain, type, protocol);
    table->error = inner->error;
    session->sock = sock;
    session->state = tls_state_t::closed;
    return sock;
}

int tls_connect(tvk_io_opt_t *table, tvk_socket_t sock, const struct sockaddr *name,
                unsigned int namelen) {
    session_t *session = session_of(table);
    tvk_io_opt_t *inner = session->inner;
    switch (session->state) {
        case tls_state_t::closed:
        case tls_state_t::connecting: {
            session->state = tls_state_t::connecting;
            // The caller repeats connect while TCP is under way, and a repeat on a connected
            // socket fails with TVK_IO_EISCONN, which here means success. The same call then goes
            // straight on to the first handshake step.
            if (inner->connect(inner, sock, name, namelen) != 0 && inner->error != TVK_IO_EISCONN) {
                table->error = inner->error;
                return -1;
            }
            if (!start_handshake(session)) {
                table->error = kTlsIoHandshakeFailed;
                return -1;
            }
            return drive_handshake(session);
        }
        case tls_state_t::handshaking:
            return drive_handshake(session);
        case tls_state_t::open:
            table->error = TVK_IO_EISCONN;
            return -1;
        case tls_state_t::failed:
            break;
    }
    table->error = kTlsIoHandshakeFailed;
    return -1;
}

// -1 with the table's error set, for a read or write that did not move bytes.
tvk_ssize_t io_failure(session_t *session, int result) {
    // Must run before the queue is cleared, because it takes part of its answer from there. Either
    // direction becomes TVK_IO_EWOULDBLOCK, since a read can need to write and the reverse.
    const int error = SSL_get_error(session->ssl, result);
    ERR_clear_error();
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
        session->table.error = TVK_IO_EWOULDBLOCK;
        return -1;
    }
    session->table.error = TVK_IO_ECONNRESET;
    if (error == SSL_ERROR_ZERO_RETURN || (error == SSL_ERROR_SYSCALL && session->peer_closed)) {
        // The closing alert or a plain close: the peer is gone, as for a
        // socket that reads 0.
        return 0;
    }
    return -1;
}

// Returns the bytes read, 0 when the peer has closed, or -1 with the table's error set. One call
// may give less than `len` even when more is held, which is why tls_recvv loops.
tvk_ssize_t read_some(session_t *session, void *buffer, std::size_t len) {
    if (session->state != tls_state_t::open) {
        session->table.error = TVK_IO_ENOTCONN;
        return -1;
    }
    ERR_clear_error();
    session->peer_closed = false;
    std::size_t got = 0;
    const int result = SSL_read_ex(session->ssl, buffer, len, &got);
    return result == 1 ? static_cast<tvk_ssize_t>(got) : io_failure(session, result);
}

// After TVK_IO_EWOULDBLOCK OpenSSL may hold a record it has already built, so the next write must
// begin with the same bytes and offer no fewer; only their address may differ.
tvk_ssize_t write_some(session_t *session, const void *data, std::size_t len) {
    if (session->state != tls_state_t::open) {
        session->table.error = TVK_IO_ENOTCONN;
        return -1;
    }
    ERR_clear_error();
    std::size_t sent = 0;
    const int result = SSL_write_ex(session->ssl, data, len, &sent);
    return result == 1 ? static_cast<tvk_ssize_t>(sent) : io_failure(session, result);
}

// The socket argument is ignored, since the session has just one connection; the flags are ignored
// too.
tvk_ssize_t tls_recv(tvk_io_opt_t *table, tvk_socket_t, void *buffer, std::size_t len, int) {
    return read_some(session_of(table), buffer, len);
}

tvk_ssize_t tls_send(tvk_io_opt_t *table, tvk_socket_t, const void *data, std::size_t len, int) {
    return write_some(session_of(table), data, len);
}

// Fills the segments in turn until OpenSSL has no more: one call of the
// caller takes every byte there is room for, since the bytes held inside
// OpenSSL bring no readiness of their own.
tvk_ssize_t tls_recvv(tvk_io_opt_t *table, tvk_socket_t, tvk_iovec_t *iov, std::size_t niov) {
    session_t *session = session_of(table);
    tvk_ssize_t total = 0;
    for (std::size_t i = 0; i < niov; ++i) {
        std::size_t filled = 0;
        while (filled < iov[i].iov_len) {
            const tvk_ssize_t got = read_some(
                session, static_cast<char *>(iov[i].iov_base) + filled, iov[i].iov_len - filled);
            // Bytes already moved win over the close or error behind them, which is left for a
            // later call. With segments of 100 and 50 and 120 bytes available, it fills 100, then
            // 20, then meets the wait and returns 120.
            if (got <= 0) {
                return total > 0 ? total : got;
            }
            filled += static_cast<std::size_t>(got);
            total += got;
        }
    }
    return total;
}

tvk_ssize_t tls_sendv(tvk_io_opt_t *table, tvk_socket_t, tvk_iovec_t *iov, std::size_t niov) {
    session_t *session = session_of(table);
    tvk_ssize_t total = 0;
    for (std::size_t i = 0; i < niov; ++i) {
        std::size_t done = 0;
        while (done < iov[i].iov_len) {
            // Partial writes are enabled in the context, so a call may take a single record: with
            // records of 16384 bytes a 40000-byte segment goes out as 16384, 16384 and 7232.
            const tvk_ssize_t sent = write_some(
                session, static_cast<const char *>(iov[i].iov_base) + done, iov[i].iov_len - done);
            if (sent <= 0) {
                return total > 0 ? total : sent;
            }
            done += static_cast<std::size_t>(sent);
            total += sent;
        }
    }
    return total;
}

void tls_close(tvk_io_opt_t *table, tvk_socket_t) {
    close_connection(session_of(table));
}

// Event slots: the caller's watch is kept here and the inner event calls
// this table's handler, which decides what the caller hears.

int tls_update_event(tvk_io_opt_t *table, tvk_socket_t sock, void *event, short flags,
                     void *cb_data, tvk_event_handler_t handler) {
    session_t *session = session_of(table);
    session->event = event;
    session->flags = flags;
    session->cb_data = cb_data;
    session->handler = handler;
    short watch = flags;
    // The caller's flags stay in the session while the inner table watches what the handshake
    // needs. The inner watch is set only here, so a change of direction or the end of the
    // handshake reaches it with the caller's next update_event.
    if (session->state == tls_state_t::handshaking) {
        watch = session->handshake_wants;
    }
    tvk_io_opt_t *inner = session->inner;
    const int result = inner->update_event(inner, sock, event, watch, session, event_handler);
    // Inside a handler this is left to deliver, which checks after the handler has had its chance
    // to read the held bytes.
    if (session->depth == 0) {
        arm_wake_if_held(session);
    }
    return result;
}

// `event` stays recorded, since the object still exists and may be watched again;
// tls_destroy_event is what forgets it.
void tls_delete_event(tvk_io_opt_t *table, tvk_socket_t sock, void *event) {
    session_t *session = session_of(table);
    disarm_wake(session);
    session->flags = 0;
    session->handler = nullptr;
    session->inner->delete_event(session->inner, sock, event);
}

// Everything else is the inner table's.

void *tls_create_event(tvk_io_opt_t *table) {
    tvk_io_opt_t *inner = session_of(table)->inner;
    return inner->create_event(inner);
}

void tls_destroy_event(tvk_io_opt_t *table, void *event) {
    session_t *session = session_of(table);
    // Forgetting the pointer keeps close_connection from handing a destroyed event to the inner
    // table.
    if (session->event == event) {
        session->event = nullptr;
        session->handler = nullptr;
        session->flags = 0;
    }
    session->inner->destroy_event(session->inner, event);
}

void *tls_create_timer(tvk_io_opt_t *table) {
    tvk_io_opt_t *inner = session_of(table)->inner;
    return inner->create_timer(inner);
}

void tls_destroy_timer(tvk_io_opt_t *table, void *timer) {
    tvk_io_opt_t *inner = session_of(table)->inner;
    inner->destroy_timer(inner, timer);
}

void tls_delete_timer(tvk_io_opt_t *table, void *timer) {
    tvk_io_opt_t *inner = session_of(table)->inner;
    inner->delete_timer(inner, timer);
}

// The caller's timer handler is called by the inner table directly and is not counted in depth, so
// freeing this table from one releases it at once, unless an event delivery is also running.
int tls_update_timer(tvk_io_opt_t *table, void *timer, uint32_t usec, void *cb_data,
                     tvk_event_handler_t handler) {
    tvk_io_opt_t *inner = session_of(table)->inner;
    return inner->update_timer(inner, timer, usec, cb_data, handler);
}

void tls_stop_event_loop(tvk_io_opt_t *table) {
    tvk_io_opt_t *inner = session_of(table)->inner;
    inner->stop_event_loop(inner);
}

// Nothing of the session is read once the loop returns, so the table may be freed while it runs.
void tls_run_event_loop(tvk_io_opt_t *table) {
    tvk_io_opt_t *inner = session_of(table)->inner;
    inner->run_event_loop(inner);
}

void tls_destructor(tvk_io_opt_t *table) {
    tls_transport_free(table);
}

// The buffer has the 16 bytes of an IPv6 address, the larger of the two. Brackets must be gone
// already, as inet_pton rejects them.
bool is_ip_address(const char *name) {
    unsigned char address[16];
    return inet_pton(AF_INET, name, address) == 1 || inet_pton(AF_INET6, name, address) == 1;
}

}  // namespace

tvk_io_opt_t *tls_transport_new(tls_context_t *context, tvk_io_opt_t *inner,
                                const char *peer_name) noexcept {
    auto *session = static_cast<session_t *>(mem_calloc(1, sizeof(session_t)));
    // A certificate names an IPv6 address without the brackets of a URL or
    // a host list.
    const std::size_t len = std::strlen(peer_name);
    // For "[::1]" the length is 5, so 3 characters from the second one are copied, giving "::1",
    // which then counts as an IP address.
    const bool bracketed = len >= 2 && peer_name[0] == '[' && peer_name[len - 1] == ']';
    char *name = bracketed ? mem_strndup(peer_name + 1, len - 2) : mem_strdup(peer_name);
    // Either allocation may have failed alone, so both are given back. The inner table stays the
    // caller's in this case too.
    if (session == nullptr || name == nullptr) {
        mem_free(session);
        mem_free(name);
        return nullptr;
    }
    session->inner = inner;
    session->context = context;
    session->peer_name = name;
    session->peer_is_ip = is_ip_address(name);
    // The zero left by mem_calloc is a valid descriptor, and close_connection would close it.
    session->sock = TVK_INVALID_SOCKET;
    session->state = tls_state_t::closed;
    tvk_io_opt_t &table = session->table;
    table.version = 0;
    table.destructor = tls_destructor;
    // The slots do not use the cookie; they reach the session through the table pointer itself.
    table.cookie = session;
    table.socket = tls_socket;
    table.connect = tls_connect;
    table.recv = tls_recv;
    table.send = tls_send;
    table.recvv = tls_recvv;
    table.sendv = tls_sendv;
    table.close = tls_close;
    table.create_timer = tls_create_timer;
    table.destroy_timer = tls_destroy_timer;
    table.delete_timer = tls_delete_timer;
    table.update_timer = tls_update_timer;
    table.create_event = tls_create_event;
    table.destroy_event = tls_destroy_event;
    table.update_event = tls_update_event;
    table.delete_event = tls_delete_event;
    table.stop_event_loop = tls_stop_event_loop;
    table.run_event_loop = tls_run_event_loop;
    return &table;
}

void tls_transport_free(tvk_io_opt_t *table) noexcept {
    if (table == nullptr) {
        return;
    }
    session_t *session = session_of(table);
    // The connection is closed at once and its handler cleared, so nothing more is delivered; only
    // the memory waits for deliver to come back to depth 0.
    if (session->depth > 0) {
        close_connection(session);
        session->release_pending = true;
        return;
    }
    release(session);
}

bool tls_transport_is(const tvk_io_opt_t *table) noexcept {
    // The destructor serves as the mark of this kind of table, so replacing that slot would make
    // the table unrecognisable here.
    return table != nullptr && table->destructor == tls_destructor;
}

tvk_error_t tls_transport_failure(const tvk_io_opt_t *table, char *buffer,
                                  std::size_t size) noexcept {
    // Valid only for a table that tls_transport_is accepts. With no failure recorded it gives an
    // empty text and TVK_SSL_ERROR, so the result is never TVK_SUCCESS.
    const auto *session = reinterpret_cast<const session_t *>(table);
    std::snprintf(buffer, size, "%s", session->failure_text);
    return session->failure != TVK_SUCCESS ? session->failure : TVK_SSL_ERROR;
}

}  // namespace tvk
