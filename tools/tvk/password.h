// Where tvk takes a password from. A password never comes from the command
// line (other users can read a process's arguments) and is never printed.
#pragma once

#include <string>

namespace tvk_cli {

enum class PasswordSource { kNone, kFile, kEnvironment, kPrompt };

// Reads the password for `user`: from `file` when it is not empty (its first
// line), else from the environment variable TVK_PASSWORD, else from a prompt
// on the terminal with echo switched off. The variable is removed from the
// environment once read, so that programs tvk starts do not inherit it.
// False with `error` set when the file cannot be read or no terminal is
// there to ask.
bool read_password(const std::string &user, const std::string &file, std::string &password,
                   PasswordSource &source, std::string &error);

// Overwrites the characters of `secret` before it is released.
void wipe(std::string &secret);

}  // namespace tvk_cli
