// The minimal SASL client: choosing PLAIN, building its initial response from
// the callbacks, and what happens when a callback is missing or refuses.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "util/alloc.h"
#include "util/sasl_client.h"

namespace {

using namespace tvk;

// What the callbacks hand out, and what they were asked.
struct Credentials {
    const char *user = "bucket";
    std::string password = "password";
    int user_result = SASL_OK;
    int pass_result = SASL_OK;
    // Records which entry was used, since get_user is registered for both the user and the
    // authname. The tests take 0 to mean that it was not called.
    int user_id_seen = 0;
    sasl_conn_t *conn_seen = nullptr;
    // Room for the secret's header and up to 256 password bytes, so test passwords must stay
    // within that. It lives in the fixture rather than in the callback, so the pointer handed out
    // remains valid after the callback returns.
    unsigned char secret_storage[sizeof(sasl_secret_t) + 256] = {};
};

int get_user(void *context, int id, const char **result, unsigned *len) {
    auto *c = static_cast<Credentials *>(context);
    c->user_id_seen = id;
    // A refusal returns before result and len are written, so the client has only the code to go
    // by.
    if (c->user_result != SASL_OK) {
        return c->user_result;
    }
    *result = c->user;
    if (len != nullptr) {
        *len = static_cast<unsigned>(std::strlen(c->user));
    }
    return SASL_OK;
}

int get_secret(sasl_conn_t *conn, void *context, int, sasl_secret_t **psecret) {
    auto *c = static_cast<Credentials *>(context);
    c->conn_seen = conn;
    if (c->pass_result != SASL_OK) {
        return c->pass_result;
    }
    auto *secret = reinterpret_cast<sasl_secret_t *>(c->secret_storage);
    // The length is stored explicitly and no NUL is appended to the data, so an empty password is
    // simply length 0.
    secret->len = static_cast<std::uint32_t>(c->password.size());
    std::memcpy(secret->data, c->password.data(), c->password.size());
    *psecret = secret;
    return SASL_OK;
}

// Stores a procedure in a table entry the way the library's own tables do.
template <class F>
sasl_proc_t proc(F *f) {
    // Only the pointer type changes. The function must be called through its real signature again,
    // and the two callbacks here have different ones.
    return reinterpret_cast<sasl_proc_t>(f);
}

// Gives each test a fresh context, credentials and table. The order is init, new, dispose, done,
// and gtest runs TearDown even when SetUp failed, in which case conn_ may still be null.
class SaslClient : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(sasl_client_init(nullptr), SASL_OK);
        ASSERT_EQ(
            sasl_client_new("tarvik", "host", "127.0.0.1;1", "127.0.0.1;2", table_, 0, &conn_),
            SASL_OK);
        ASSERT_NE(conn_, nullptr);
    }
    void TearDown() override {
        sasl_dispose(&conn_);
        sasl_done();
    }

    int start(const char *mechs) {
        return sasl_client_start(conn_, mechs, nullptr, &out_, &out_len_, &mech_);
    }

    Credentials creds_;
    // The table belongs to the fixture, and some tests change it after the context was made; they
    // expect the next start to see the change. The list-end entry must stay behind the last live
    // one, as it marks where a search stops.
    sasl_callback_t table_[4] = {
        {SASL_CB_USER, proc(get_user), &creds_},
        {SASL_CB_AUTHNAME, proc(get_user), &creds_},
        {SASL_CB_PASS, proc(get_secret), &creds_},
        {SASL_CB_LIST_END, nullptr, nullptr},
    };
    sasl_conn_t *conn_ = nullptr;
    const char *out_ = nullptr;
    unsigned out_len_ = 0;
    const char *mech_ = nullptr;
};

TEST_F(SaslClient, PlainIsChosenFromTheNodesList) {
    creds_.user = "bucket";        // 6 bytes
    creds_.password = "password";  // 8 bytes
    ASSERT_EQ(start("CRAM-MD5 PLAIN"), SASL_OK);
    EXPECT_STREQ(mech_, "PLAIN");
    // The response is NUL, user, NUL, password: 1 + 6 + 1 + 8 = 16. The expected string needs its
    // explicit length because it begins with a NUL.
    ASSERT_EQ(out_len_, 16u);
    EXPECT_EQ(std::string(out_, out_len_), std::string("\0bucket\0password", 16));
    EXPECT_EQ(creds_.user_id_seen, SASL_CB_USER);
    EXPECT_EQ(creds_.conn_seen, conn_) << "the password callback gets the context";
}

TEST_F(SaslClient, EmptyPasswordEndsWithTheNulAfterTheUser) {
    creds_.user = "u";
    creds_.password = "";
    ASSERT_EQ(start("PLAIN"), SASL_OK);
    EXPECT_EQ(std::string(out_, out_len_), std::string("\0u\0", 3));
}

TEST_F(SaslClient, FailuresToStart) {
    EXPECT_EQ(start("CRAM-MD5"), SASL_FAIL);
    EXPECT_EQ(start(""), SASL_FAIL);
    EXPECT_EQ(start(nullptr), SASL_FAIL);
    EXPECT_EQ(sasl_client_start(nullptr, "PLAIN", nullptr, &out_, &out_len_, &mech_), SASL_FAIL);
    // A refusing callback's own answer comes back.
    creds_.user_result = SASL_BADPARAM;
    EXPECT_EQ(start("PLAIN"), SASL_BADPARAM);
    creds_.user_result = SASL_OK;
    // The user callback now agrees, so the start gets as far as the password, whose refusal must
    // be passed on in the same way.
    creds_.pass_result = SASL_BADPARAM;
    EXPECT_EQ(start("PLAIN"), SASL_BADPARAM);
    EXPECT_EQ(conn_->out, nullptr);
}

TEST_F(SaslClient, MissingCallbacksFail) {
    // Without a pass entry (the table ends before it) and without a user entry.
    table_[2] = {SASL_CB_LIST_END, nullptr, nullptr};
    EXPECT_EQ(start("PLAIN"), SASL_FAIL);
    table_[0] = {SASL_CB_AUTHNAME, proc(get_user), &creds_};
    table_[1] = {SASL_CB_PASS, proc(get_secret), &creds_};
    // Cleared because the start above may already have asked for the user before it failed for
    // want of a password.
    creds_.user_id_seen = 0;
    EXPECT_EQ(start("PLAIN"), SASL_FAIL);
    EXPECT_EQ(creds_.user_id_seen, 0) << "an authname entry does not answer for the user";
}

TEST_F(SaslClient, NoMemoryForTheResponseFails) {
    tvk::mem_fail_after(1);
    EXPECT_EQ(start("PLAIN"), SASL_FAIL);
    // Lifts the injected failure, so that the starts below can allocate.
    tvk::mem_fail_after(0);
    EXPECT_EQ(conn_->out, nullptr);
    // The client still works afterwards, and a second start replaces the
    // first response.
    ASSERT_EQ(start("PLAIN"), SASL_OK);
    creds_.password = "other";
    ASSERT_EQ(start("PLAIN"), SASL_OK);
    // NUL, six bytes, NUL and five bytes make 13, so nothing of the longer first response remains.
    EXPECT_EQ(std::string(out_, out_len_), std::string("\0bucket\0other", 13));
}

TEST_F(SaslClient, StepIsNotSupported) {
    const char *out = nullptr;
    unsigned len = 0;
    // PLAIN sends all it has in the initial response, so there is no further exchange for a step
    // to carry out.
    EXPECT_EQ(sasl_client_step(conn_, "x", 1, nullptr, &out, &len), SASL_FAIL);
}

TEST(SaslContext, NewAndDispose) {
    sasl_conn_t *conn = nullptr;
    tvk::mem_fail_after(1);
    // A failed creation must leave the caller's pointer null, so that disposing it later does no
    // harm.
    EXPECT_EQ(sasl_client_new("tarvik", "h", nullptr, nullptr, nullptr, 0, &conn), SASL_FAIL);
    tvk::mem_fail_after(0);
    EXPECT_EQ(conn, nullptr);
    EXPECT_EQ(sasl_client_new("tarvik", "h", nullptr, nullptr, nullptr, 0, nullptr), SASL_FAIL);

    ASSERT_EQ(sasl_client_new("tarvik", "h", nullptr, nullptr, nullptr, 0, &conn), SASL_OK);
    EXPECT_EQ(conn->callbacks, nullptr);
    EXPECT_EQ(conn->out, nullptr);
    // Without a table no callback can be found.
    const char *out = nullptr;
    unsigned len = 0;
    const char *mech = nullptr;
    EXPECT_EQ(sasl_client_start(conn, "PLAIN", nullptr, &out, &len, &mech), SASL_FAIL);
    sasl_dispose(&conn);
    EXPECT_EQ(conn, nullptr);
    // The first dispose set conn to null, so repeating it must do nothing; a null argument is
    // accepted too.
    sasl_dispose(&conn);
    sasl_dispose(nullptr);
}

}  // namespace
