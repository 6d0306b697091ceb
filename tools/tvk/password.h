// Where tvk (and tvk-devcluster) take a password from. A password never comes from the command
// line (other users can read a process's arguments) and is never printed.
#pragma once

#include <string>

namespace tvk_cli {

enum class PasswordSource { kNone, kFile, kEnvironment, kPrompt };

// Reads a password from `file` when it is not empty (its first line), else
// from the environment variable `variable`, which is removed from the
// environment once read, so that programs started later do not inherit it.
// `source` stays kNone when neither gives one. False with `error` set when
// the file cannot be read. tvk-devcluster reads its passwords this way too.
bool read_password_quietly(const std::string &file, const char *variable, std::string &password,
                           PasswordSource &source, std::string &error);

// Reads the password for `user` as read_password_quietly does with the
// variable TVK_PASSWORD, else from a prompt on the terminal with echo
// switched off. False with `error` set when the file cannot be read or no
// terminal is there to ask.
bool read_password(const std::string &user, const std::string &file, std::string &password,
                   PasswordSource &source, std::string &error);

// Overwrites the characters of `secret` before it is released.
void wipe(std::string &secret);

}  // namespace tvk_cli
