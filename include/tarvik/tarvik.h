/* libtarvik: client library for a clustered key-value store.
 * Applications include this header only. */
#ifndef TARVIK_TARVIK_H
#define TARVIK_TARVIK_H

#include <tarvik/version.h>
#include <tarvik/visibility.h>
#include <tarvik/types.h>
#include <tarvik/error.h>
#include <tarvik/io.h>
#include <tarvik/tls.h>
#include <tarvik/records.h>
#include <tarvik/callbacks.h>
#include <tarvik/instance.h>
#include <tarvik/vbucket.h>
#include <tarvik/compat.h>
#include <tarvik/operations.h>
#include <tarvik/datapath.h>
#include <tarvik/http.h>
#include <tarvik/timer.h>
#include <tarvik/timings.h>
#include <tarvik/diagnostics.h>

#endif
