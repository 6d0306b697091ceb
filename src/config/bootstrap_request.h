// The HTTP request that every configuration connection sends: a bucket
// instance asks for the bucket's map stream, a cluster instance for the pool
// list; with credentials it carries a Basic authorization line. No other
// header is sent.
#pragma once

#include <cstddef>

#include <tarvik/error.h>
#include <tarvik/types.h>

namespace tvk {

// The request is composed in a work area of this many bytes, its NUL
// included.
constexpr std::size_t kBootstrapRequestMax = 1024;
// "user:password" and its Base64 text each live in an area of this size, so
// user, colon and password together may be at most 189 characters.
constexpr std::size_t kCredentialAreaMax = 256;

}  // namespace tvk

// Composes the request into a new `rest_request` for the instance's `type`
// and, when both `user` and `password` are given (non-null, non-empty), keeps
// copies of them in `username` and `password`. `bucket` is the bucket name
// (a bucket instance only); every byte outside the unreserved characters of
// a URI is percent-encoded, so no name can add a header or leave its path
// segment. Results: TVK_INVALID_ARGUMENTS when the request would not fit the
// work area, TVK_INTERNAL_ERROR when the credentials are too long,
// TVK_CLIENT_OUT_OF_MEMORY. On failure the instance's fields are unchanged.
tvk_error_t tvk_compose_bootstrap_request(tvk_t instance, const char *bucket, const char *user,
                                          const char *password) noexcept;

// Wipes and releases a text that holds a credential (the request, with its
// authorization line, and the copies of user and password); null is accepted.
void tvk_free_secret(char *text) noexcept;
