/*
 * Replaces a forked child with another program and lets the parent collect its wait status.
 */
#include "subprocess.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace tvk::test {

void exec_or_exit(const std::vector<std::string> &args) {
    std::vector<char *> argv;
    argv.reserve(args.size() + 1);
    for (const std::string &arg : args) {
        argv.push_back(const_cast<char *>(arg.c_str()));
    }
    // execv finds the end of the arguments by this null pointer.
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
}

int wait_for_child(pid_t child) {
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

}  // namespace tvk::test
