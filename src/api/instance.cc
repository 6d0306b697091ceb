/*
 * Creates and destroys library instances and gives access to their settings. Creation first reads
 * the caller's options into a CreateSettings, then obtains an I/O table, allocates a zeroed record
 * and fills it. Once the record exists, a failed step is undone by tvk_destroy, so destruction has
 * to cope with a half-filled record. Destruction runs at once when no library frame is active on
 * the instance; otherwise it is only marked, and the record stays until destroy_instance is run
 * later. The accessors at the end read or store single fields and accept a null instance.
 */
#include "core/instance.h"

#include <unistd.h>

#include <cstddef>
#include <cstring>

#include <tarvik/version.h>

#include "api/timer.h"
#include "config/bootstrap_request.h"
#include "config/config_connection.h"
#include "config/host_list.h"
#include "conn/handler.h"
#include "conn/reroute_order.h"
#include "conn/server.h"
#include "core/callbacks.h"
#include "http/http.h"
#include "tls/context.h"
#include "util/alloc.h"
#include "util/barrier.h"

namespace {

// Releases the instance and everything it owns; defined with tvk_destroy.
void destroy_instance(tvk_t instance) noexcept;

// Times here are in microseconds: 2500000 is 2.5 seconds, and the reconnect backoff below goes
// from 100 ms up to 1 second.
constexpr std::uint32_t kDefaultTimeoutUsec = 2500000;
constexpr std::uint32_t kDefaultConfigErrorsThreshold = 100;
// The shifts by 20 count in units of 1048576, so 64u << 20 is 67108864 and 100u << 20 is
// 104857600; both fit in 32 bits.
constexpr std::uint32_t kDefaultMaxValueSize = 64u << 20;
constexpr std::uint32_t kDefaultMaxConfigSize = 100u << 20;
constexpr std::uint32_t kDefaultMaxHttpBody = 64u << 20;
constexpr std::uint32_t kDefaultMaxReroutes = 3;
constexpr std::uint32_t kDefaultReconnectBackoffUsec = 100 * 1000;
constexpr std::uint32_t kDefaultReconnectBackoffMaxUsec = 1000 * 1000;

// The options as tvk_create uses them, every empty text already absent.
struct CreateSettings {
    // Stays at the bucket type when the options are null or of version 0, as neither path in
    // read_options sets it.
    tvk_type_t type = TVK_TYPE_BUCKET;
    // The text pointers are borrowed from the caller's options, not copied, so a CreateSettings is
    // good only while the tvk_create call runs.
    const char *host = nullptr;
    const char *user = nullptr;
    const char *password = nullptr;
    const char *bucket = nullptr;
    // Null makes create_instance build the default table.
    tvk_io_opt_t *io = nullptr;
    const tvk_tls_options_t *tls = nullptr;
};

// Folds null and "" into one case, so that later code needs only a null test. A bucket given as ""
// therefore ends up as "default", just like one that was left out.
const char *absent_if_empty(const char *text) noexcept {
    return text != nullptr && *text != '\0' ? text : nullptr;
}

// A client certificate needs its key, and credentials that may not travel
// in clear need TLS to the manager.
tvk_error_t check_tls(const CreateSettings &settings) noexcept {
    if (settings.tls == nullptr) {
        return TVK_SUCCESS;
    }
    // Reading v0 is valid because read_options has already turned away TLS options of another
    // version.
    const auto &v0 = settings.tls->v.v0;
    // Compares two "is absent" answers, so both files or neither pass. A certificate with the key
    // given as "" yields false != true and is rejected.
    if ((absent_if_empty(v0.cert_file) == nullptr) != (absent_if_empty(v0.key_file) == nullptr)) {
        return TVK_INVALID_ARGUMENTS;
    }
    // Only a complete pair of user and password counts as credentials here; a user name alone does
    // not require TLS to the manager.
    if (v0.refuse_clear_credentials != 0 && v0.manager == 0 && settings.user != nullptr &&
        settings.password != nullptr) {
        return TVK_INVALID_ARGUMENTS;
    }
    return TVK_SUCCESS;
}

// Checks and reads the options; allocates nothing.
tvk_error_t read_options(const tvk_create_options_t *options, CreateSettings *settings) noexcept {
    // Null options are valid and leave the defaults: bucket type, the local host name, the bucket
    // "default", no credentials and no TLS.
    if (options == nullptr) {
        return TVK_SUCCESS;
    }
    // Version 0 has its own layout, so it is read separately and returns early; its tls stays
    // null, which leaves check_tls nothing to check.
    if (options->version == 0) {
        const auto &v0 = options->v.v0;
        settings->host = absent_if_empty(v0.host);
        settings->user = absent_if_empty(v0.user);
        settings->password = absent_if_empty(v0.password);
        settings->bucket = absent_if_empty(v0.bucket);
        settings->io = v0.io;
        return TVK_SUCCESS;
    }
    // Only the TLS pointer is particular to version 2. The other fields are read below through v1,
    // the path shared by both versions.
    if (options->version == 2) {
        settings->tls = options->v.v2.tls;
        if (settings->tls != nullptr && settings->tls->version != 0) {
            return TVK_INVALID_ARGUMENTS;
        }
    } else if (options->version != 1) {
        return TVK_INVALID_ARGUMENTS;
    }
    // Version 2 begins with the fields of version 1, in the same places.
    static_assert(offsetof(tvk_create_options_t, v.v2.type) ==
                  offsetof(tvk_create_options_t, v.v1.type));
    const auto &v1 = options->v.v1;
    // Read as a number: a C program may have stored any value in the field,
    // and reading an out-of-range value as the enumeration is undefined here.
    int type = 0;
    static_assert(sizeof(type) == sizeof(v1.type));
    std::memcpy(&type, &v1.type, sizeof(type));
    if (type != TVK_TYPE_BUCKET && type != TVK_TYPE_CLUSTER) {
        return TVK_INVALID_ARGUMENTS;
    }
    settings->type = static_cast<tvk_type_t>(type);
    settings->host = absent_if_empty(v1.host);
    settings->user = absent_if_empty(v1.user);
    settings->password = absent_if_empty(v1.password);
    settings->io = v1.io;
    // The bucket is taken only for the bucket type. For the cluster type a given name is ignored,
    // and both user and password must be present.
    if (settings->type == TVK_TYPE_BUCKET) {
        settings->bucket = absent_if_empty(v1.bucket);
    } else if (settings->user == nullptr || settings->password == nullptr) {
        // Management access without credentials could do nothing useful.
        return TVK_INVALID_ARGUMENTS;
    }
    // Has to come last, since the check looks at the user and password stored just above.
    return check_tls(*settings);
}

// The default I/O table, marked so that tvk_destroy destroys it.
tvk_error_t create_default_io(tvk_io_opt_t **io) noexcept {
    tvk_create_io_ops_t io_options{};
    io_options.version = 0;
    io_options.v.v0.type = TVK_IO_OPS_DEFAULT;
    const tvk_error_t rc = tvk_create_io_ops(io, &io_options);
    if (rc != TVK_SUCCESS) {
        return rc;
    }
    (*io)->destroy_with_instance = 1;
    return TVK_SUCCESS;
}

// The TLS context, when any peer is to be reached through TLS.
tvk_error_t set_up_tls(tvk_t instance, const CreateSettings &settings) noexcept {
    if (settings.tls == nullptr) {
        return TVK_SUCCESS;
    }
    const auto &v0 = settings.tls->v.v0;
    // The flags are stored before the early return below, so refuse_clear_credentials takes effect
    // even when neither the nodes nor the manager use TLS.
    instance->tls_nodes = v0.nodes != 0;
    instance->tls_manager = v0.manager != 0;
    instance->tls_node_port = v0.node_port;
    instance->refuse_clear_credentials = v0.refuse_clear_credentials != 0;
    // Without a peer to reach through TLS no context is built: instance->tls stays null, and the
    // certificate settings are not passed on.
    if (!instance->tls_nodes && !instance->tls_manager) {
        return TVK_SUCCESS;
    }
    // The public option is phrased as skipping verification and is inverted here, so options that
    // were zeroed verify the peer.
    const tvk::tls_settings_t tls = {.ca_file = absent_if_empty(v0.ca_file),
                                     .ca_dir = absent_if_empty(v0.ca_dir),
                                     .cert_file = absent_if_empty(v0.cert_file),
                                     .key_file = absent_if_empty(v0.key_file),
                                     .verify = v0.insecure_skip_verification == 0};
    char reason[512];
    instance->tls = tvk::tls_context_new(tls, reason, sizeof(reason));
    return instance->tls != nullptr ? TVK_SUCCESS : TVK_SSL_ERROR;
}

// Steps 6 to 15 of creation, on a record that exists; any failure leaves it
// for tvk_destroy.
tvk_error_t fill_instance(tvk_t instance, const CreateSettings &settings) noexcept {
    instance->type = settings.type;
    tvk_initialize_packet_handlers(instance);
    tvk_install_default_callbacks(&instance->callbacks);
    tvk_diagnostics_init(instance);

    instance->syncmode = TVK_ASYNCHRONOUS;
    instance->ipv6 = TVK_IPV6_DISABLE;
    instance->timeout = kDefaultTimeoutUsec;
    instance->config_errors_threshold = kDefaultConfigErrorsThreshold;
    instance->max_value_size = kDefaultMaxValueSize;
    instance->max_config_size = kDefaultMaxConfigSize;
    instance->max_http_body = kDefaultMaxHttpBody;
    instance->max_reroutes = kDefaultMaxReroutes;
    instance->reconnect_backoff = kDefaultReconnectBackoffUsec;
    instance->reconnect_backoff_max = kDefaultReconnectBackoffMaxUsec;

    // This buffer lives on the stack of this call, so a pointer to it must not be kept in the
    // instance, which outlives it.
    char local_host[256];
    const char *hosts = settings.host;
    if (hosts == nullptr) {
        // gethostname may leave a cut name without its NUL.
        if (gethostname(local_host, sizeof(local_host) - 1) != 0) {
            std::strcpy(local_host, "localhost");
        }
        local_host[sizeof(local_host) - 1] = '\0';
        hosts = local_host;
    }
    tvk_error_t rc = tvk_parse_host_list(instance, hosts);
    if (rc != TVK_SUCCESS) {
        return rc;
    }
    rc = set_up_tls(instance, settings);
    if (rc != TVK_SUCCESS) {
        return rc;
    }

    // Both sets are created before either is tested; if just one fails, tvk_destroy releases the
    // other.
    instance->timers = hashset_create();
    instance->http_requests = hashset_create();
    if (instance->timers == nullptr || instance->http_requests == nullptr) {
        return TVK_CLIENT_OUT_OF_MEMORY;
    }

    instance->sock = TVK_INVALID_SOCKET;
    instance->last_error = TVK_SUCCESS;
    // The timer comes from the instance's I/O table, so create_instance must have stored io in the
    // record before calling this function.
    instance->timer = instance->io->create_timer(instance->io);
    if (instance->timer == nullptr) {
        return TVK_CLIENT_OUT_OF_MEMORY;
    }
    rc = tvk_deferred_init(instance);
    if (rc != TVK_SUCCESS) {
        return rc;
    }

    // The fallback also applies to the cluster type, for which read_options leaves the bucket
    // null.
    const char *bucket = settings.bucket != nullptr ? settings.bucket : "default";
    return tvk_compose_bootstrap_request(instance, bucket, settings.user, settings.password);
}

// Steps run from those with nothing to undo to those that own resources. Up to the allocation of
// the record, each failure releases what was made so far by hand; afterwards tvk_destroy does it.
// *out is cleared first and set only at the very end, so a caller with a valid pointer finds null
// after a failure.
tvk_error_t create_instance(tvk_t *out, const tvk_create_options_t *options) noexcept {
    if (out == nullptr) {
        return TVK_INVALID_ARGUMENTS;
    }
    *out = nullptr;
    CreateSettings settings;
    tvk_error_t rc = read_options(options, &settings);
    if (rc != TVK_SUCCESS) {
        return rc;
    }
    // Tested before the I/O table exists, so a rejected user name can return without any clean-up.
    if (!tvk_basic_user_valid(settings.user)) {
        return TVK_INVALID_ARGUMENTS;
    }

    tvk_io_opt_t *io = settings.io;
    if (io == nullptr) {
        rc = create_default_io(&io);
        if (rc != TVK_SUCCESS) {
            return rc;
        }
    }
    // Until the record holds it, a table made here is released here.
    auto release_own_io = [&] {
        // The flag decides, not who made the table: create_default_io sets it, and a caller's
        // table that carries it is destroyed as well. destroy_instance follows the same rule.
        if (io->destroy_with_instance) {
            tvk_destroy_io_ops(io);
        }
    };
    if (tvk::sasl_client_init(nullptr) != tvk::SASL_OK) {
        release_own_io();
        return TVK_INTERNAL_ERROR;
    }
    // The zeroed memory matters: destroy_instance tests the timers and other members for null, and
    // frames must start at 0 for tvk_destroy to act at once.
    auto *instance = static_cast<tvk_t>(tvk::mem_calloc(1, sizeof(tvk_st)));
    if (instance == nullptr) {
        release_own_io();
        return TVK_CLIENT_OUT_OF_MEMORY;
    }
    // From here on the record holds the table. release_own_io must not be called any more, because
    // tvk_destroy would then destroy the same table a second time.
    instance->io = io;
    instance->sock = TVK_INVALID_SOCKET;
    // destroy_instance is local to this file; the hook is what lets code elsewhere run it, as a
    // deferred destroy needs once the frames have unwound.
    instance->hooks = {.config_stale = tvk_config_try_next_host,
                       .map_refresh = tvk_config_refresh,
                       .server_http_gone = tvk_http_requests_finish_all,
                       .servers_busy = tvk_servers_busy,
                       .destroy = destroy_instance};

    rc = fill_instance(instance, settings);
    if (rc != TVK_SUCCESS) {
        tvk_destroy(instance);
        return rc;
    }
    *out = instance;
    return TVK_SUCCESS;
}

}  // namespace

extern "C" TVK_API tvk_error_t tvk_create(tvk_t *instance,
                                          const tvk_create_options_t *options) noexcept {
    return tvk::guard([&] { return create_instance(instance, options); });
}

namespace {

// The order of the steps is the contract here. Whatever may still call back or use the I/O table
// is shut down first, then the memory it could have walked is released, then the table itself, and
// the record last. Members are set to null as they go, so that a callback made midway does not
// find a dangling pointer in them.
void destroy_instance(tvk_t instance) noexcept {
    if (instance->destroy_deferred) {
        // What a destroy reports (HTTP requests ended, quiet gets settled)
        // goes to the application's callbacks, as when it is not deferred.
        instance->callbacks = instance->deferred_callbacks;
    }
    tvk_free_secret(instance->rest_request);
    instance->rest_request = nullptr;
    // Runs while the timers set still exists; the set itself is released only afterwards.
    tvk_destroy_timers(instance);
    hashset_destroy(instance->timers);
    instance->timers = nullptr;

    tvk_config_close_connection(instance);
    // The timer is made only when needed, so it may be null. It is disarmed before it is
    // destroyed, and both calls need the I/O table, which therefore goes much later.
    if (instance->config_retry_timer != nullptr) {
        instance->io->delete_timer(instance->io, instance->config_retry_timer);
        instance->io->destroy_timer(instance->io, instance->config_retry_timer);
        instance->config_retry_timer = nullptr;
    }
    if (instance->lookup_timer != nullptr) {
        instance->io->destroy_timer(instance->io, instance->lookup_timer);
        instance->lookup_timer = nullptr;
    }
    if (instance->timer != nullptr) {
        instance->io->delete_timer(instance->io, instance->timer);
        instance->io->destroy_timer(instance->io, instance->timer);
        instance->timer = nullptr;
    }
    tvk::connector_release_addresses(instance);
    tvk_deferred_release(instance);
    vbucket_config_destroy(instance->vbucket_config);
    instance->vbucket_config = nullptr;

    // Every record is destroyed before any is released: the callbacks of one
    // record's destruction may walk the others.
    const std::size_t nservers = instance->nservers;
    // Uses the count saved above, because the field is set to 0 after this loop while the second
    // loop, which frees the records, still needs the number.
    for (std::size_t i = 0; i < nservers; ++i) {
        tvk_server_destroy(instance->servers[i]);
    }
    // The records are gone; nothing may walk them while the HTTP requests
    // below complete.
    instance->nservers = 0;
    // Must precede the release of the http_requests set below. The map is already gone, so an
    // application callback made from here gets -1 from tvk_get_num_nodes.
    tvk_http_requests_finish_all(instance, nullptr, TVK_GENERIC_ERROR);
    hashset_destroy(instance->http_requests);
    instance->http_requests = nullptr;

    tvk_release_server_list(instance);
    for (std::size_t i = 0; i < nservers; ++i) {
        tvk::mem_free(instance->servers[i]);
    }
    tvk::mem_free(instance->servers);
    instance->servers = nullptr;
    instance->nservers = 0;
    tvk_reroute_release(instance);

    tvk_diagnostics_release(instance);
    // Comes after the connections and timers above have been closed through this table. A caller's
    // table without the flag is left alone and remains the caller's to destroy.
    if (instance->io != nullptr && instance->io->destroy_with_instance) {
        tvk_destroy_io_ops(instance->io);
    }
    instance->io = nullptr;
    tvk::tls_context_free(instance->tls);
    instance->tls = nullptr;

    tvk_config_stream_reset(&instance->vbucket_stream);
    tvk::mem_free(instance->histogram);
    tvk_free_secret(instance->username);
    tvk_free_secret(instance->password);

    // A handle used after its destruction then fails loudly instead of
    // reading plausible stale values.
    std::memset(static_cast<void *>(instance), 0xff, sizeof(*instance));
    tvk::mem_free(instance);
}

}  // namespace

extern "C" TVK_API void tvk_destroy(tvk_t instance) noexcept {
    // Also a second call, from a callback that the destroy itself makes.
    if (!tvk_instance_usable(instance)) {
        return;
    }
    // Set on both paths, before any callback of the destruction can run, so that code called from
    // there can tell that the instance is going away.
    instance->destroy_requested = true;
    if (instance->frames != 0) {
        // Called back from inside the library: the code that made the call
        // still walks the records and buffers, so they stay until it has
        // unwound. Meanwhile the application hears nothing more, and a wait
        // returns.
        instance->destroy_deferred = true;
        // The application's callbacks are saved before the defaults replace them; destroy_instance
        // puts them back, so that the final reports still reach the application. Swapping these
        // two lines would save the defaults instead and lose those reports.
        instance->deferred_callbacks = instance->callbacks;
        tvk_install_default_callbacks(&instance->callbacks);
        tvk_breakout(instance);
        return;
    }
    destroy_instance(instance);
}

extern "C" TVK_API const char *tvk_get_version(std::uint32_t *version) noexcept {
    // The number is optional: a null pointer asks for the text alone.
    if (version != nullptr) {
        *version = TVK_VERSION_HEX;
    }
    return TVK_VERSION_TEXT;
}

// Hands out the instance's own text, not a copy, so the pointer must not be used after
// tvk_destroy.
extern "C" TVK_API const char *tvk_get_host(tvk_t instance) noexcept {
    return instance == nullptr ? nullptr : instance->host;
}

extern "C" TVK_API const char *tvk_get_port(tvk_t instance) noexcept {
    return instance == nullptr ? nullptr : instance->port;
}

// Answers -1 until a cluster map is installed, which keeps "not known yet" apart from a map with 0
// replicas.
extern "C" TVK_API std::int32_t tvk_get_num_replicas(tvk_t instance) noexcept {
    if (instance == nullptr || instance->vbucket_config == nullptr) {
        return -1;
    }
    return instance->num_replicas;
}

// Checks the map rather than the count, since nservers is also 0 in a fresh record; -1 means that
// there is no map yet.
extern "C" TVK_API std::int32_t tvk_get_num_nodes(tvk_t instance) noexcept {
    if (instance == nullptr || instance->vbucket_config == nullptr) {
        return -1;
    }
    return static_cast<std::int32_t>(instance->nservers);
}

// The list belongs to the instance and is released during its destruction; the caller must neither
// free it nor keep it beyond that.
extern "C" TVK_API const char *const *tvk_get_server_list(tvk_t instance) noexcept {
    return instance == nullptr ? nullptr : instance->server_list;
}

// Takes microseconds and stores them unchecked, 0 included; the value at creation is 2500000.
extern "C" TVK_API void tvk_set_timeout(tvk_t instance, std::uint32_t usec) noexcept {
    if (instance != nullptr) {
        instance->timeout = usec;
    }
}

extern "C" TVK_API std::uint32_t tvk_get_timeout(tvk_t instance) noexcept {
    return instance == nullptr ? 0 : instance->timeout;
}

// The mode is kept as a plain 32-bit number without a range check, and the getter casts the same
// number back.
extern "C" TVK_API void tvk_behavior_set_syncmode(tvk_t instance, tvk_syncmode_t mode) noexcept {
    if (instance != nullptr) {
        instance->syncmode = static_cast<std::uint32_t>(mode);
    }
}

// For a null instance this answers the mode that fill_instance gives a new one, so the result
// alone does not reveal a null handle.
extern "C" TVK_API tvk_syncmode_t tvk_behavior_get_syncmode(tvk_t instance) noexcept {
    return instance == nullptr ? TVK_ASYNCHRONOUS : static_cast<tvk_syncmode_t>(instance->syncmode);
}

extern "C" TVK_API void tvk_behavior_set_ipv6(tvk_t instance, tvk_ipv6_t mode) noexcept {
    if (instance != nullptr) {
        instance->ipv6 = static_cast<std::uint32_t>(mode);
    }
}

// A null instance likewise gets the creation default, IPv6 disabled.
extern "C" TVK_API tvk_ipv6_t tvk_behavior_get_ipv6(tvk_t instance) noexcept {
    return instance == nullptr ? TVK_IPV6_DISABLE : static_cast<tvk_ipv6_t>(instance->ipv6);
}

// The numeric behaviours: a setter that stores the value as given and a
// getter that answers 0 for a null instance.
#define TVK_NUMERIC_BEHAVIOR_(name)                                                     \
    extern "C" TVK_API void tvk_behavior_set_##name(tvk_t instance,                     \
                                                    std::uint32_t value) noexcept {     \
        if (instance != nullptr) {                                                      \
            instance->name = value;                                                     \
        }                                                                               \
    }                                                                                   \
    extern "C" TVK_API std::uint32_t tvk_behavior_get_##name(tvk_t instance) noexcept { \
        return instance == nullptr ? 0 : instance->name;                                \
    }
// Each use defines a setter and getter pair. The argument serves both as the suffix of the
// function names and as the field name, so renaming a field in the record would rename the
// exported functions too.
TVK_NUMERIC_BEHAVIOR_(config_errors_threshold)
TVK_NUMERIC_BEHAVIOR_(max_value_size)
TVK_NUMERIC_BEHAVIOR_(max_config_size)
TVK_NUMERIC_BEHAVIOR_(max_http_body)
TVK_NUMERIC_BEHAVIOR_(max_reroutes)
TVK_NUMERIC_BEHAVIOR_(batched_quiet_stores)
TVK_NUMERIC_BEHAVIOR_(reconnect_backoff)
TVK_NUMERIC_BEHAVIOR_(reconnect_backoff_max)
#undef TVK_NUMERIC_BEHAVIOR_

extern "C" TVK_API void tvk_set_cookie(tvk_t instance, const void *cookie) noexcept {
    if (instance != nullptr) {
        // Only the pointer is kept. Nothing here reads through it or frees it, and destroying the
        // instance leaves the object to the application.
        instance->cookie = cookie;
    }
}

// Null can mean a null instance, a cookie never set, or one set to null.
extern "C" TVK_API const void *tvk_get_cookie(tvk_t instance) noexcept {
    return instance == nullptr ? nullptr : instance->cookie;
}
