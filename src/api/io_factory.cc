// The factory of the built-in I/O tables.
#include <tarvik/io.h>

extern "C" TVK_API tvk_error_t tvk_create_io_ops(tvk_io_opt_t **op,
                                                 const tvk_create_io_ops_t *options) noexcept {
    if (op == nullptr || (options != nullptr && options->version != 0)) {
        return TVK_INVALID_ARGUMENTS;
    }
    const int type = options == nullptr ? TVK_IO_OPS_DEFAULT : options->v.v0.type;
    if (type != TVK_IO_OPS_DEFAULT && type != TVK_IO_OPS_WINSOCK) {
        return TVK_NOT_SUPPORTED;
    }
    // The select-based loop is the only built-in table; both types name it.
    *op = tvk_create_winsock_io_opts();
    return *op == nullptr ? TVK_CLIENT_OUT_OF_MEMORY : TVK_SUCCESS;
}

extern "C" TVK_API tvk_error_t tvk_destroy_io_ops(tvk_io_opt_t *op) noexcept {
    if (op != nullptr && op->destructor != nullptr) {
        op->destructor(op);
    }
    return TVK_SUCCESS;
}
