// Reading a cluster-map file whole, with a size limit.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <memory>

#include "util/alloc.h"
#include "util/errno_text.h"
#include "vbucket/errmsg.h"
#include "vbucket/parse.h"

namespace tvk {
namespace {

constexpr long long kMaxFileSize = 104857600;  // 100 MiB

struct FileCloser {
    void operator()(std::FILE *file) const noexcept { std::fclose(file); }
};

}  // namespace

char *read_map_file(vbucket_config_t *vb, const char *filename, std::size_t *size) noexcept {
    if (filename == nullptr) {
        set_map_error(vb, "Unable to open file \"\": %s", tvk::errno_text(EINVAL));
        return nullptr;
    }
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(filename, "rb"));
    if (!file) {
        set_map_error(vb, "Unable to open file \"%s\": %s", filename, tvk::errno_text(errno));
        return nullptr;
    }
    // A directory opens for reading here but holds no text; say so rather
    // than report whatever size the file system gives it.
    struct stat info;
    int error = 0;
    if (fstat(fileno(file.get()), &info) != 0) {
        error = errno;
    } else if (S_ISDIR(info.st_mode)) {
        error = EISDIR;
    }
    if (error != 0) {
        set_map_error(vb, "Failed to read entire file: \"%s\": %s", filename,
                      tvk::errno_text(error));
        return nullptr;
    }
    if (info.st_size > kMaxFileSize) {
        set_map_error(vb, "File too large: \"%s\"", filename);
        return nullptr;
    }
    const auto length = static_cast<std::size_t>(info.st_size);
    auto *buffer = static_cast<char *>(mem_calloc(length + 1, 1));
    if (buffer == nullptr) {
        set_map_error(vb, "Failed to allocate buffer to read: \"%s\"", filename);
        return nullptr;
    }
    // An empty file fails here too: its first read returns nothing.
    std::size_t got = 0;
    do {
        const std::size_t n = std::fread(buffer + got, 1, length - got, file.get());
        if (n == 0) {
            const char *reason =
                std::ferror(file.get()) ? tvk::errno_text(errno) : "Unexpected end of file";
            set_map_error(vb, "Failed to read entire file: \"%s\": %s", filename, reason);
            mem_free(buffer);
            return nullptr;
        }
        got += n;
    } while (got < length);
    *size = length;
    return buffer;
}

}  // namespace tvk
