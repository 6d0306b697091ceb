// The factory of the built-in I/O tables.
#include <tarvik/io.h>

extern "C" TVK_API tvk_error_t tvk_create_io_ops(tvk_io_opt_t **op,
                                                 const tvk_create_io_ops_t *options) noexcept {
    if (op == nullptr || (options != nullptr && options->version != 0)) {
        return TVK_INVALID_ARGUMENTS;
    }
    const int type = options == nullptr ? TVK_IO_OPS_DEFAULT : options->v.v0.type;
    switch (type) {
#ifdef __linux__
        // A pass of the epoll loop costs what is ready, not what is watched.
        case TVK_IO_OPS_DEFAULT:
        case TVK_IO_OPS_EPOLL:
            *op = tvk_create_epoll_io_opts();
            break;
        case TVK_IO_OPS_WINSOCK:
#else
        case TVK_IO_OPS_DEFAULT:
        case TVK_IO_OPS_WINSOCK:
#endif
            *op = tvk_create_winsock_io_opts();
            break;
        default:
            return TVK_NOT_SUPPORTED;
    }
    return *op == nullptr ? TVK_CLIENT_OUT_OF_MEMORY : TVK_SUCCESS;
}

extern "C" TVK_API tvk_error_t tvk_destroy_io_ops(tvk_io_opt_t *op) noexcept {
    if (op != nullptr && op->destructor != nullptr) {
        op->destructor(op);
    }
    return TVK_SUCCESS;
}
