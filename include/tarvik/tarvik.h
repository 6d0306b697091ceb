/* libtarvik: client library for a clustered key-value store.
 * Applications include this header only. */
#ifndef TARVIK_TARVIK_H
#define TARVIK_TARVIK_H

#include <tarvik/visibility.h>
#include <tarvik/types.h>
#include <tarvik/error.h>
#include <tarvik/io.h>

#endif
