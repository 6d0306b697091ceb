/*
 * Checks the table that gives each error code a message, through tvk_strerror with a null
 * instance, and a name, through tvk::error_name. The codes run from 0 to 32 without a gap. Outside
 * that range the message is one fixed text, and the name of 33 is null, so adding a code means
 * moving these bounds too.
 */
#include <tarvik/error.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <set>
#include <string>

#include "core/error.h"

TEST(ErrorTable, MessagesAreTheFixedTexts) {
    struct Case {
        tvk_error_t code;
        const char *message;
    };
    const Case cases[] = {
        {TVK_SUCCESS, "Success"},
        {TVK_AUTH_CONTINUE, "Continue authentication"},
        {TVK_TOO_BUSY, "Too busy. Try again later"},
        {TVK_KEY_EXISTS, "Key exists (with a different CAS value)"},
        {TVK_NOT_MY_VBUCKET, "The vbucket is not located on this server"},
        {TVK_CLIENT_OUT_OF_MEMORY, "Out of memory on the client"},
        {TVK_INVALID_HANDLE_TYPE,
         "Invalid handle type. The requested operation isn't allowed for given type."},
        {TVK_PLUGIN_VERSION_MISMATCH,
         "The plugin used for IO operations cannot be loaded due to a version mismatch"},
    };
    for (const auto &c : cases) {
        EXPECT_STREQ(tvk_strerror(nullptr, c.code), c.message) << c.code;
    }
}

TEST(ErrorTable, ProtocolMisuseNamesTheTracker) {
    const std::string message = tvk_strerror(nullptr, TVK_SERVER_PROTOCOL_MISUSE);
    const std::string fixed =
        "Unexpected usage of the server protocol, like unexpected response. Please record your "
        "steps and file an issue at ";
    // Only the fixed beginning is compared; what follows may change but must not be empty.
    ASSERT_EQ(message.compare(0, fixed.size(), fixed), 0) << message;
    EXPECT_GT(message.size(), fixed.size());
}

TEST(ErrorTable, ValuesOutsideTheTableAreUnknown) {
    const char *unknown = "Unknown error.. are you sure libtarvik gave you that?";
    // 33 is the first value past the table. The negative ones show that the lookup is guarded at
    // its lower end as well.
    for (long long value :
         {33LL, 34LL, static_cast<long long>(INT_MAX), -1LL, static_cast<long long>(INT_MIN)}) {
        EXPECT_STREQ(tvk_strerror(nullptr, static_cast<tvk_error_t>(value)), unknown) << value;
    }
}

TEST(ErrorTable, DenseDistinctAndNamed) {
    std::set<std::string> messages;
    for (int code = 0; code <= 32; ++code) {
        const auto error = static_cast<tvk_error_t>(code);
        const char *message = tvk_strerror(nullptr, error);
        ASSERT_NE(message, nullptr);
        // insert reports false for a text already in the set, which catches two codes that share a
        // message.
        EXPECT_TRUE(messages.insert(message).second) << "duplicate message for " << code;
        ASSERT_NE(tvk::error_name(error), nullptr) << code;
        EXPECT_EQ(std::strncmp(tvk::error_name(error), "TVK_", 4), 0);
    }
    EXPECT_STREQ(tvk::error_name(TVK_NO_SUCH_BUCKET), "TVK_NO_SUCH_BUCKET");
    EXPECT_EQ(tvk::error_name(static_cast<tvk_error_t>(33)), nullptr);
}
