/*
 * Builds the initial response of a one-step PLAIN login from the answers of two caller-supplied
 * procedures. Creating a context only records the callback table; starting it looks up and calls
 * the user and password procedures, then packs both answers into one block that the context owns.
 * The caller receives a pointer into that block, not a copy, so the text lasts until a later start
 * or the disposal wipes and releases it.
 */
#include "util/sasl_client.h"

#include <cstddef>
#include <cstring>

#include "util/alloc.h"

namespace tvk {
namespace {

constexpr const char *kPlain = "PLAIN";

// Stores through a volatile pointer so that the compiler cannot drop the
// wipe of memory that is about to be released.
void wipe(void *data, std::size_t len) noexcept {
    auto *bytes = static_cast<volatile unsigned char *>(data);
    for (std::size_t i = 0; i < len; ++i) {
        bytes[i] = 0;
    }
}

void release_response(sasl_conn_t *conn) noexcept {
    if (conn->out != nullptr) {
        wipe(conn->out, conn->out_len);
        mem_free(conn->out);
        conn->out = nullptr;
        conn->out_len = 0;
    }
}

// The procedure of `entry` as the type its id names.
template <class F>
F *procedure(const sasl_callback_t *entry) noexcept {
    return reinterpret_cast<F *>(entry->proc);
}

// The first entry with a matching id wins, and a null table counts as empty. The walk has no other
// bound than SASL_CB_LIST_END, so a table must carry that entry.
const sasl_callback_t *find_callback(const sasl_callback_t *table, int id) noexcept {
    for (const sasl_callback_t *entry = table; entry != nullptr && entry->id != SASL_CB_LIST_END;
         ++entry) {
        if (entry->id == id) {
            return entry;
        }
    }
    return nullptr;
}

}  // namespace

int sasl_client_init(const sasl_callback_t *) noexcept {
    return SASL_OK;
}

int sasl_client_new(const char *, const char *, const char *, const char *,
                    const sasl_callback_t *callbacks, unsigned, sasl_conn_t **pconn) noexcept {
    if (pconn == nullptr) {
        return SASL_FAIL;
    }
    // Zero-filled memory leaves `out` null, so the first start finds no old response to release.
    auto *conn = static_cast<sasl_conn_t *>(mem_calloc(1, sizeof(sasl_conn_t)));
    *pconn = conn;
    if (conn == nullptr) {
        return SASL_FAIL;
    }
    conn->callbacks = callbacks;
    return SASL_OK;
}

int sasl_client_start(sasl_conn_t *conn, const char *mechlist, void **, const char **clientout,
                      unsigned *clientoutlen, const char **mech) noexcept {
    if (conn == nullptr || mechlist == nullptr || std::strstr(mechlist, kPlain) == nullptr) {
        return SASL_FAIL;
    }
    // A response from an earlier start holds the password too.
    release_response(conn);

    const sasl_callback_t *user_cb = find_callback(conn->callbacks, SASL_CB_USER);
    if (user_cb == nullptr || user_cb->proc == nullptr) {
        return SASL_FAIL;
    }
    const char *user = nullptr;
    unsigned user_len = 0;
    int rc = procedure<sasl_getsimple_t>(user_cb)(user_cb->context, SASL_CB_USER, &user, &user_len);
    if (rc != SASL_OK) {
        return rc;
    }

    const sasl_callback_t *pass_cb = find_callback(conn->callbacks, SASL_CB_PASS);
    if (pass_cb == nullptr || pass_cb->proc == nullptr) {
        return SASL_FAIL;
    }
    sasl_secret_t *secret = nullptr;
    rc = procedure<sasl_getsecret_t>(pass_cb)(conn, pass_cb->context, SASL_CB_PASS, &secret);
    if (rc != SASL_OK) {
        return rc;
    }
    // A callback that claims success without an answer cannot authenticate.
    if ((user == nullptr && user_len != 0) || secret == nullptr) {
        return SASL_FAIL;
    }

    // Empty authorisation identity, NUL, user, NUL, password.
    const std::size_t total = std::size_t{user_len} + secret->len + 2;
    if (total > 0xffffffffu) {
        return SASL_FAIL;
    }
    // The zero fill supplies both NUL separators, at offsets 0 and `user_len` + 1, so only the
    // texts are copied: "bob" goes to offset 1 and its password to offset 5.
    auto *out = static_cast<char *>(mem_calloc(total, 1));
    if (out == nullptr) {
        return SASL_FAIL;
    }
    // A null `user` with length 0 gets this far, and memcpy must not be given a null pointer.
    if (user_len != 0) {
        std::memcpy(out + 1, user, user_len);
    }
    if (secret->len != 0) {
        std::memcpy(out + user_len + 2, secret->data, secret->len);
    }
    conn->out = out;
    conn->out_len = static_cast<unsigned>(total);

    if (clientout != nullptr) {
        *clientout = out;
    }
    if (clientoutlen != nullptr) {
        *clientoutlen = conn->out_len;
    }
    if (mech != nullptr) {
        *mech = kPlain;
    }
    return SASL_OK;
}

int sasl_client_step(sasl_conn_t *, const char *, unsigned, void **, const char **,
                     unsigned *) noexcept {
    return SASL_FAIL;
}

void sasl_dispose(sasl_conn_t **pconn) noexcept {
    if (pconn == nullptr || *pconn == nullptr) {
        return;
    }
    // The response goes first, because its address and length are stored in the context freed
    // next.
    release_response(*pconn);
    mem_free(*pconn);
    *pconn = nullptr;
}

void sasl_done() noexcept {}

}  // namespace tvk
