/*
 * Builds the HTTP text a configuration connection sends and stores it, with copies of the
 * credentials, in the instance. The text grows piece by piece in a fixed stack buffer whose
 * overflow flag is sticky, so the composer appends freely and tests once at the end. Heap copies
 * are made only from a complete request, and the instance is written only after they all succeed.
 * Stack areas that held the password are wiped on the way out.
 */
#include "config/bootstrap_request.h"

#include <cstdio>
#include <cstring>

#include "core/instance.h"
#include "util/alloc.h"
#include "util/base64.h"

namespace {

// A request under construction in a fixed work area. Every append checks the
// room left and marks the request as overflowing instead of cutting it.
class RequestText {
  public:
    void append(const char *text) noexcept { append(text, std::strlen(text)); }

    void append(const char *text, std::size_t len) noexcept {
        // `used_` never exceeds the buffer size minus one, so the subtraction cannot wrap. With
        // 1024 bytes and 1000 used, 23 more fit and 24 set the flag. Once set, it also blocks
        // shorter pieces, which would otherwise leave a gap in the text.
        if (overflow_ || len > sizeof(buffer_) - 1 - used_) {
            overflow_ = true;
            return;
        }
        std::memcpy(buffer_ + used_, text, len);
        used_ += len;
        buffer_[used_] = '\0';
    }

    // One path segment: unreserved characters as they are, every other byte
    // as %XX, so that spaces, control characters, '/', '?' and '%' in a name
    // cannot change the request.
    void append_path_segment(const char *segment) noexcept {
        static constexpr char kHex[] = "0123456789ABCDEF";
        for (const char *p = segment; *p != '\0'; ++p) {
            // Where char is signed, a byte above 0x7F would be negative and index `kHex` out of
            // bounds.
            const auto c = static_cast<unsigned char>(*p);
            const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                                    (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
                                    c == '~';
            if (unreserved) {
                append(p, 1);
            } else {
                // The high four bits come first: '/' is 0x2F and becomes "%2F".
                const char escaped[3] = {'%', kHex[c >> 4], kHex[c & 0x0f]};
                append(escaped, sizeof(escaped));
            }
        }
    }

    bool overflow() const noexcept { return overflow_; }
    const char *text() const noexcept { return buffer_; }

    // Runs on every return of the composer, early errors included, because the buffer may hold the
    // encoded password.
    ~RequestText() { explicit_bzero(buffer_, sizeof(buffer_)); }

  private:
    char buffer_[tvk::kBootstrapRequestMax] = {};
    std::size_t used_ = 0;
    bool overflow_ = false;
};

bool present(const char *text) noexcept {
    return text != nullptr && *text != '\0';
}

// Appends "Authorization: Basic <base64 of user:password>\r\n".
tvk_error_t append_authorization(RequestText &request, const char *user,
                                 const char *password) noexcept {
    char credentials[tvk::kCredentialAreaMax];
    char encoded[tvk::kCredentialAreaMax];
    const int written = std::snprintf(credentials, sizeof(credentials), "%s:%s", user, password);
    tvk_error_t rc = TVK_SUCCESS;
    // snprintf returns the length it wanted to write, so a result of 256 or more means the
    // credentials were cut.
    if (written < 0 || static_cast<std::size_t>(written) >= sizeof(credentials) ||
        base64_encode(credentials, encoded, sizeof(encoded)) != 0) {
        rc = TVK_INTERNAL_ERROR;
    } else {
        request.append("Authorization: Basic ");
        request.append(encoded);
        request.append("\r\n");
    }
    // The password leaves no copy on the stack.
    explicit_bzero(credentials, sizeof(credentials));
    explicit_bzero(encoded, sizeof(encoded));
    return rc;
}

}  // namespace

tvk_error_t tvk_compose_bootstrap_request(tvk_t instance, const char *bucket, const char *user,
                                          const char *password) noexcept {
    RequestText request;
    if (instance->type == TVK_TYPE_CLUSTER) {
        request.append("GET /pools/ HTTP/1.1\r\n");
    } else {
        request.append("GET /pools/default/bucketsStreaming/");
        // `bucket` must not be null here; the cluster branch never reads it.
        request.append_path_segment(bucket);
        request.append(" HTTP/1.1\r\n");
    }

    // A user without a password, or the reverse, counts as no credentials: no header line, and
    // both stored fields become null.
    const bool credentials = present(user) && present(password);
    if (credentials) {
        const tvk_error_t rc = append_authorization(request, user, password);
        if (rc != TVK_SUCCESS) {
            return rc;
        }
    }
    request.append("\r\n");
    if (request.overflow()) {
        return TVK_INVALID_ARGUMENTS;
    }

    char *text = tvk::mem_strdup(request.text());
    char *user_copy = credentials ? tvk::mem_strdup(user) : nullptr;
    char *password_copy = credentials ? tvk::mem_strdup(password) : nullptr;
    // Without credentials the two null copies are expected and not a failed allocation.
    if (text == nullptr || (credentials && (user_copy == nullptr || password_copy == nullptr))) {
        tvk_free_secret(text);
        tvk_free_secret(user_copy);
        tvk_free_secret(password_copy);
        return TVK_CLIENT_OUT_OF_MEMORY;
    }
    instance->rest_request = text;
    instance->username = user_copy;
    instance->password = password_copy;
    return TVK_SUCCESS;
}

void tvk_free_secret(char *text) noexcept {
    if (text != nullptr) {
        // The length is measured up to the first NUL, so the text must still be terminated and
        // unshortened when it comes here.
        tvk::mem_free_secret(text, std::strlen(text));
    }
}
