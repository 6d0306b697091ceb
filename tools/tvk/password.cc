/*
 * Obtains one password and reports which source gave it. read_password tries read_password_quietly
 * first, which prefers a named file to the environment, and it prompts only while the source is
 * still kNone. A named file that cannot be read ends the search with an error instead of falling
 * through to the next source. The environment gives its password once: a second call finds the
 * variable gone.
 */
#include "password.h"

#include <fcntl.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tvk_cli {

namespace {

// The first line of `text` without its line end.
std::string first_line(const std::string &text) {
    const size_t end = text.find_first_of("\r\n");
    return end == std::string::npos ? text : text.substr(0, end);
}

// Appends the whole file to `contents`. After a failure `contents` still holds what was read so
// far, and the caller wipes it.
bool read_file(const std::string &path, std::string &contents, std::string &error) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = "cannot open the password file " + path + ": " + std::strerror(errno);
        return false;
    }
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            // The message is built before close, which may change errno.
            error = "cannot read the password file " + path + ": " + std::strerror(errno);
            ::close(fd);
            explicit_bzero(buffer, sizeof(buffer));
            return false;
        }
        if (n == 0) {
            break;
        }
        contents.append(buffer, static_cast<size_t>(n));
        // Checked after each append: 65536 bytes pass, 65537 do not. The limit also ends the
        // reading of a source without an end, such as a device.
        if (contents.size() > 64 * 1024) {
            error = "the password file " + path + " is too large to hold a password";
            ::close(fd);
            explicit_bzero(buffer, sizeof(buffer));
            return false;
        }
    }
    ::close(fd);
    explicit_bzero(buffer, sizeof(buffer));
    return true;
}

// Talks to /dev/tty, not to standard input and output, so the question works while those are
// redirected.
bool prompt(const std::string &user, std::string &password, std::string &error) {
    const int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (tty < 0) {
        error = "a password is needed for user " + user +
                " and there is no terminal to ask: use --password-file or TVK_PASSWORD";
        return false;
    }
    termios saved{};
    const bool is_terminal = ::tcgetattr(tty, &saved) == 0;
    if (is_terminal) {
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        // ECHONL still echoes the newline that ends the answer, so later output starts on its own
        // line. TCSAFLUSH drops input typed before the switch, which would otherwise count as part
        // of the password.
        quiet.c_lflag |= ECHONL;
        ::tcsetattr(tty, TCSAFLUSH, &quiet);
    }
    const std::string question = "Password for " + user + ": ";
    if (::write(tty, question.data(), question.size()) < 0) {
        // Nothing to do: the answer can still be typed.
    }
    std::string typed;
    char c = 0;
    for (;;) {
        const ssize_t n = ::read(tty, &c, 1);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0 || c == '\n' || c == '\r') {
            break;
        }
        typed.push_back(c);
    }
    c = 0;
    if (is_terminal) {
        ::tcsetattr(tty, TCSAFLUSH, &saved);
    }
    ::close(tty);
    password = typed;
    wipe(typed);
    return true;
}

}  // namespace

// explicit_bzero, unlike memset, is not dropped by the compiler when the memory is not read again.
void wipe(std::string &secret) {
    if (!secret.empty()) {
        explicit_bzero(secret.data(), secret.size());
    }
    secret.clear();
}

bool read_password_quietly(const std::string &file, const char *variable, std::string &password,
                           PasswordSource &source, std::string &error) {
    source = PasswordSource::kNone;
    if (!file.empty()) {
        std::string contents;
        if (!read_file(file, contents, error)) {
            wipe(contents);
            return false;
        }
        password = first_line(contents);
        wipe(contents);
        // An empty first line still counts as a source, as does a variable set to nothing, so
        // read_password does not prompt then.
        source = PasswordSource::kFile;
        return true;
    }
    if (const char *from_env = std::getenv(variable); from_env != nullptr) {
        // Copied first, because the pointer leads into the environment that unsetenv changes.
        password = from_env;
        ::unsetenv(variable);
        source = PasswordSource::kEnvironment;
    }
    return true;
}

bool read_password(const std::string &user, const std::string &file, std::string &password,
                   PasswordSource &source, std::string &error) {
    if (!read_password_quietly(file, "TVK_PASSWORD", password, source, error)) {
        return false;
    }
    if (source != PasswordSource::kNone) {
        return true;
    }
    if (!prompt(user, password, error)) {
        return false;
    }
    source = PasswordSource::kPrompt;
    return true;
}

}  // namespace tvk_cli
