// Small process helpers shared by the fixtures that run servers and tools.
#pragma once
#include <sys/types.h>

#include <string>
#include <vector>

namespace tvk::test {

// In a forked child: replaces the process with args[0] (a path) and its
// arguments; exits with 127 when that fails.
[[noreturn]] void exec_or_exit(const std::vector<std::string> &args);

// Waits for a child to end, retrying on EINTR; its wait status.
int wait_for_child(pid_t child);

}  // namespace tvk::test
