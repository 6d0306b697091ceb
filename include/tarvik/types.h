/* Basic types shared by every public header of libtarvik. */
#ifndef TARVIK_TYPES_H
#define TARVIK_TYPES_H

#include <stddef.h>
#include <stdint.h>

#include <tarvik/visibility.h>

TVK_BEGIN_DECLS

/* The instance handle; every client function except a few free-standing ones
 * takes it first. */
typedef struct tvk_st *tvk_t;

/* Signed byte count of socket operations: a count, or -1 on failure. */
typedef ptrdiff_t tvk_ssize_t;

/* A socket handle as the I/O table hands it out: an unsigned machine word,
 * all bits set meaning "no socket". */
typedef uintptr_t tvk_socket_t;
#define TVK_INVALID_SOCKET ((tvk_socket_t) ~(tvk_socket_t)0)

/* One memory segment; a pair of them describes the stored bytes or the free
 * space of a ring buffer, segment 0 first. */
typedef struct {
    char *iov_base;
    size_t iov_len;
} tvk_iovec_t;

TVK_END_DECLS

#endif
