// The library's own minimal SASL client: the usual client calls, one
// mechanism (PLAIN), one step. Everything lives in namespace tvk and nothing
// is exported, so a system SASL library loaded into the same process can never
// be confused with it.
#pragma once

#include <cstdint>

namespace tvk {

// Results.
constexpr int SASL_OK = 1;        // success
constexpr int SASL_FAIL = 3;      // no memory, no usable mechanism, a callback missing, a step
constexpr int SASL_BADPARAM = 4;  // a callback's answer for an argument it does not serve

// Callback ids.
constexpr int SASL_CB_USER = 1;      // sasl_getsimple_t: the user name
constexpr int SASL_CB_AUTHNAME = 2;  // sasl_getsimple_t: the authentication name
constexpr int SASL_CB_PASS = 3;      // sasl_getsecret_t: the password
constexpr int SASL_CB_LIST_END = 4;  // ends a callback table

struct sasl_conn_t;

// A password: `len` bytes of text starting at `data`, no terminator needed.
// The record is a header: its owner provides room for `len` bytes at `data`.
struct sasl_secret_t {
    std::uint32_t len;
    unsigned char data[1];
};

// Procedure of SASL_CB_USER and SASL_CB_AUTHNAME: stores a text that stays
// valid until the client call returns, and its length when `len` is not null.
using sasl_getsimple_t = int(void *context, int id, const char **result, unsigned *len);
// Procedure of SASL_CB_PASS: stores a secret that stays valid until the client
// call returns.
using sasl_getsecret_t = int(sasl_conn_t *conn, void *context, int id, sasl_secret_t **psecret);

// The generic procedure type of a table entry: store a sasl_getsimple_t or
// sasl_getsecret_t with reinterpret_cast<sasl_proc_t>; the client casts it
// back to the type its id names before calling it.
using sasl_proc_t = void (*)();

// One entry of a callback table.
struct sasl_callback_t {
    int id;
    sasl_proc_t proc;
    void *context;
};

// A client context. `out` holds the initial response (it contains the
// password); it is wiped before it is released.
struct sasl_conn_t {
    const sasl_callback_t *callbacks;  // the table given at creation, not owned
    char *out;                         // owned; null until sasl_client_start builds it
    unsigned out_len;                  // bytes at `out`
};

// Initialises the client: always SASL_OK; `callbacks` is ignored.
int sasl_client_init(const sasl_callback_t *callbacks) noexcept;

// Creates a context that keeps `callbacks` (which must outlive it) and stores
// it through `pconn`: SASL_OK, or SASL_FAIL with null stored when memory is
// short. The names, addresses and flags are accepted and ignored.
int sasl_client_new(const char *service, const char *server_fqdn, const char *iplocalport,
                    const char *ipremoteport, const sasl_callback_t *callbacks, unsigned flags,
                    sasl_conn_t **pconn) noexcept;

// Chooses PLAIN when `mechlist` names it and builds its initial response from
// the user and password callbacks: SASL_OK with the response (owned by
// `conn`, valid until the next start or sasl_dispose), its length and the
// mechanism name stored; SASL_FAIL; or a callback's own failing result.
int sasl_client_start(sasl_conn_t *conn, const char *mechlist, void **prompt_need,
                      const char **clientout, unsigned *clientoutlen, const char **mech) noexcept;

// Multi-step mechanisms are not supported: always SASL_FAIL.
int sasl_client_step(sasl_conn_t *conn, const char *serverin, unsigned serverinlen,
                     void **prompt_need, const char **clientout, unsigned *clientoutlen) noexcept;

// Wipes and releases the context at `*pconn` and stores null there; a null
// place or context is ignored.
void sasl_dispose(sasl_conn_t **pconn) noexcept;

// Ends the use of the client: nothing to release.
void sasl_done() noexcept;

}  // namespace tvk
