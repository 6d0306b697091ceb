/* Error codes of libtarvik. */
#ifndef TARVIK_ERROR_H
#define TARVIK_ERROR_H

#include <tarvik/types.h>
#include <tarvik/visibility.h>

/* One list generates the enumeration, the messages of tvk_strerror and the
 * name table, so the three can never disagree. The message of
 * TVK_SERVER_PROTOCOL_MISUSE is completed by the library with the address of
 * the issue tracker. */
#define TVK_ERROR_MAP(X)                                                            \
    X(TVK_SUCCESS, 0x00, "Success")                                                 \
    X(TVK_AUTH_CONTINUE, 0x01, "Continue authentication")                           \
    X(TVK_AUTH_ERROR, 0x02, "Authentication error")                                 \
    X(TVK_NOT_A_NUMBER, 0x03, "Not a number")                                       \
    X(TVK_OBJECT_TOO_BIG, 0x04, "Object too big")                                   \
    X(TVK_TOO_BUSY, 0x05, "Too busy. Try again later")                              \
    X(TVK_INTERNAL_ERROR, 0x06, "Internal error")                                   \
    X(TVK_INVALID_ARGUMENTS, 0x07, "Invalid arguments")                             \
    X(TVK_OUT_OF_MEMORY, 0x08, "Out of memory")                                     \
    X(TVK_INVALID_RANGE, 0x09, "Invalid range")                                     \
    X(TVK_GENERIC_ERROR, 0x0a, "Generic error")                                     \
    X(TVK_TEMPORARY_FAILURE, 0x0b, "Temporary failure. Try again later")            \
    X(TVK_KEY_EXISTS, 0x0c, "Key exists (with a different CAS value)")              \
    X(TVK_NO_SUCH_KEY, 0x0d, "No such key")                                         \
    X(TVK_PLUGIN_OPEN_FAILED, 0x0e, "Failed to open shared object")                 \
    X(TVK_PLUGIN_SYMBOL_FAILED, 0x0f,                                               \
      "Failed to locate the requested symbol in the shared object")                 \
    X(TVK_NETWORK_ERROR, 0x10, "Network error")                                     \
    X(TVK_NOT_MY_VBUCKET, 0x11, "The vbucket is not located on this server")        \
    X(TVK_NOT_STORED, 0x12, "Not stored")                                           \
    X(TVK_NOT_SUPPORTED, 0x13, "Not supported")                                     \
    X(TVK_UNKNOWN_COMMAND, 0x14, "Unknown command")                                 \
    X(TVK_UNKNOWN_HOST, 0x15, "Unknown host")                                       \
    X(TVK_PROTOCOL_ERROR, 0x16, "Protocol error")                                   \
    X(TVK_TIMED_OUT, 0x17, "Operation timed out")                                   \
    X(TVK_CONNECTION_FAILURE, 0x18, "Connection failure")                           \
    X(TVK_NO_SUCH_BUCKET, 0x19, "No such bucket")                                   \
    X(TVK_CLIENT_OUT_OF_MEMORY, 0x1a, "Out of memory on the client")                \
    X(TVK_CLIENT_TEMPORARY_FAILURE, 0x1b,                                           \
      "Temporary failure on the client. Try again later")                           \
    X(TVK_INVALID_HANDLE_TYPE, 0x1c,                                                \
      "Invalid handle type. The requested operation isn't allowed for given type.") \
    X(TVK_SERVER_PROTOCOL_MISUSE, 0x1d,                                             \
      "Unexpected usage of the server protocol, like unexpected response. Please "  \
      "record your steps and file an issue at")                                     \
    X(TVK_PLUGIN_VERSION_MISMATCH, 0x1e,                                            \
      "The plugin used for IO operations cannot be loaded due to a version mismatch") \
    X(TVK_SSL_ERROR, 0x1f, "TLS handshake failed")                                  \
    X(TVK_SSL_CANTVERIFY, 0x20, "TLS server certificate could not be verified")

/* The includes stand before this line, so each header opens and closes its own pair and none nests
   inside another. The table above consists of preprocessor text only and needs no bracket; the
   enumeration and the functions go inside. */
TVK_BEGIN_DECLS

typedef enum {
/* Turns one row of the table into one enumerator and drops the message, which the enumeration has
   no use for. The row X(TVK_KEY_EXISTS, 0x0c, ...) becomes "TVK_KEY_EXISTS = 0x0c,". As each value
   is written out, moving a row does not renumber the others. A new row needs an unused value: C
   accepts two enumerators with the same number, so a duplicate would compile here and callers
   could not tell the two errors apart. */
#define TVK_ERROR_ENUM_(name, value, message) name = value,
    /* Expands to 33 enumerators, 0x00 to 0x20 without a gap; the comma after the last one is
       allowed since C99 and C++11. Programs compiled against this header carry the numbers, so
       changing an existing value would make them misread results until they are rebuilt. The
       helper macro is undefined right after its single use, while TVK_ERROR_MAP stays defined so
       that other code can expand the same rows with a macro of its own. */
    TVK_ERROR_MAP(TVK_ERROR_ENUM_)
#undef TVK_ERROR_ENUM_
} tvk_error_t;

/* The message of `error`; never null, statically allocated. Values outside
 * the table get a fixed "Unknown error.." text. `instance` may be null. */
TVK_API const char *tvk_strerror(tvk_t instance, tvk_error_t error) TVK_NOEXCEPT;

/* The code of the most recent asynchronous error report of `instance`. */
TVK_API tvk_error_t tvk_get_last_error(tvk_t instance) TVK_NOEXCEPT;

/* Closes the pair inside the include guard, so a second inclusion skips both ends together and
   they stay balanced. New declarations belong above this line. */
TVK_END_DECLS

#endif
