/* Driving the data-node connections by hand. */
#ifndef TARVIK_DATAPATH_H
#define TARVIK_DATAPATH_H

#include <tarvik/types.h>
#include <tarvik/visibility.h>

TVK_BEGIN_DECLS

/* Runs one pass of socket work for every data-node connection that is
 * usable: writes what is queued, reads what has arrived and delivers the
 * answers through their callbacks, as the event loop would. Useful to an
 * application that queues commands and drives its own loop. Called from
 * inside a callback, it leaves alone the connection whose answer is being
 * delivered. */
TVK_API void tvk_flush_buffers(tvk_t instance) TVK_NOEXCEPT;

TVK_END_DECLS

#endif
