// The connection side of SASL authentication: a connection record of a
// protected bucket lists the node's mechanisms and authenticates with PLAIN in
// one step before it counts as connected. Until then its requests wait in
// the log, unwritten; the two exchange packets go to `output`, which alone is
// written meanwhile, with
// opaque 0 and a null cookie.
//
// An exchange that cannot go on (the node refuses the mechanism list, offers
// no PLAIN, rejects the credentials or asks for a second step, or memory runs
// out) is reported to the error callback, and every command waiting on the
// record gets its callback with the same code instead of waiting for the
// operation timer. The connection stays open, since the read path is still
// working on it, and the context is dropped: the next command queued on the
// record starts a new exchange on the same connection. The password never
// stays in the record's buffers once the node has answered it.
#pragma once

struct tvk_server_t;
struct tvk_command_data_t;

// Queues SASL LIST MECHS and writes it at once. Called when the TCP connection
// of a record is up and the map names a bucket user.
void tvk_server_start_sasl(tvk_server_t *server) noexcept;

// Response handlers of SASL LIST MECHS, SASL AUTH and SASL STEP.
void tvk_sasl_list_mechs_handler(tvk_server_t *server, tvk_command_data_t *command,
                                 const void *packet) noexcept;
void tvk_sasl_auth_handler(tvk_server_t *server, tvk_command_data_t *command,
                           const void *packet) noexcept;
void tvk_sasl_step_handler(tvk_server_t *server, tvk_command_data_t *command,
                           const void *packet) noexcept;

// Zeroes the password wherever the exchange's AUTH request may still lie in
// the record's buffers (the log, and the free space of the log and of
// `output`), for a connection that ends in the middle of the exchange.
void tvk_sasl_wipe_exchange(tvk_server_t *server) noexcept;
