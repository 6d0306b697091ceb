// tvk: a command-line client of libtarvik. It checks a cluster, moves a key
// or loads a bucket from the shell, through the library's public interface
// only, and so doubles as its example program.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <tarvik/tarvik.h>

#include "commands.h"

namespace tvk_cli {

namespace {

const char kIntro[] =
    "usage: tvk SUBCOMMAND [ARGUMENTS] [OPTIONS]\n"
    "\n"
    "A command-line client of libtarvik. Without --host, --compat or TVK_HOST, tvk\n"
    "runs its own tvk-devcluster on free loopback ports for the duration of the\n"
    "command; 'tvk devcluster start' keeps one running for several commands.\n"
    "\n"
    "Subcommands:\n";

const char kOutro[] =
    "\n"
    "Passwords are read from --password-file, from the environment variable\n"
    "TVK_PASSWORD or from a prompt, never from the command line.\n"
    "Exit codes: 0 success, 1 an operation failed, 2 a usage error.\n"
    "'tvk SUBCOMMAND --help' describes one subcommand; 'tvk --version' names the\n"
    "versions of tvk and of the library it runs with.\n";

const char kNoPasswordOption[] =
    "tvk: --password is not accepted: other users can read a command line. Use\n"
    "--password-file PATH, the environment variable TVK_PASSWORD or the prompt.\n";

void print_overview(FILE *out) {
    std::string text = kIntro;
    for (const auto &command : commands()) {
        std::string left = std::string("  ") + command.name;
        left.append(left.size() < 16 ? 16 - left.size() : 1, ' ');
        text += left + command.summary + "\n";
    }
    text += "\nCommon options:\n" + describe_options(common_options()) + kOutro;
    std::fputs(text.c_str(), out);
}

const Command *find_command(const std::string &name) {
    for (const auto &command : commands()) {
        if (name == command.name) {
            return &command;
        }
    }
    return nullptr;
}

int run(int argc, char **argv) {
    std::vector<std::string> words(argv + 1, argv + argc);
    for (const auto &word : words) {
        if (word == "--") {
            break;
        }
        if (word == "--password" || word.compare(0, 11, "--password=") == 0) {
            // Checked before anything else, so that no message ever repeats
            // the words that follow it.
            std::fputs(kNoPasswordOption, stderr);
            return kExitUsage;
        }
    }
    // The subcommand is the first word that is not an option; common options
    // may come before it, so a value of theirs is skipped too.
    size_t position = 0;
    while (position < words.size() && words[position].compare(0, 2, "--") == 0) {
        const std::string &word = words[position];
        if (word == "--help") {
            print_overview(stdout);
            return kExitOk;
        }
        if (word == "--version") {
            // The tool is built with the headers, the library may be
            // another build: both are named so a mismatch shows.
            std::printf("tvk %s\nlibtarvik %s\n", TVK_VERSION_TEXT, tvk_get_version(nullptr));
            return kExitOk;
        }
        bool takes_value = false;
        const std::string name = word.substr(2, word.find('=') - 2);
        for (const auto &option_info : common_options()) {
            if (name == option_info.name) {
                takes_value = option_info.value != nullptr && word.find('=') == std::string::npos;
            }
        }
        position += takes_value ? 2 : 1;
    }
    if (position >= words.size()) {
        print_overview(stderr);
        return kExitUsage;
    }
    std::string name = words[position];
    words.erase(words.begin() + static_cast<std::ptrdiff_t>(position));
    if (name == "help") {
        if (words.empty()) {
            print_overview(stdout);
            return kExitOk;
        }
        name = words[0];
        words = {"--help"};
    }
    const Command *command = find_command(name);
    if (command == nullptr) {
        std::fprintf(stderr, "tvk: unknown subcommand '%s'; 'tvk --help' lists them\n",
                     name.c_str());
        return kExitUsage;
    }

    Context context;
    context.command = command;
    std::string error;
    for (const auto &word : words) {
        if (word == "--help") {
            std::fputs(command_help(*command).c_str(), stdout);
            return kExitOk;
        }
        if (word == "--") {
            break;
        }
    }
    if (!parse_args(words, common_options(), command->options, context.args, error)) {
        return context.usage(error);
    }
    const Args &args = context.args;
    const size_t count = args.positional().size();
    if (count < command->min_args || count > command->max_args) {
        return context.usage(count < command->min_args ? "missing arguments"
                                                       : "too many arguments");
    }
    CommonOptions &common = context.common;
    // TVK_HOST names the cluster when the command line names none, so that
    // a cluster kept by 'tvk devcluster start' serves command after command.
    const char *default_host = std::getenv("TVK_HOST");
    common.host = args.has("host") || args.has("compat") || default_host == nullptr
                      ? args.get("host")
                      : default_host;
    common.compat = args.get("compat");
    common.bucket = args.get("bucket");
    common.user = args.get("user");
    common.password_file = args.get("password-file");
    common.json = args.has("json");
    common.quiet = args.has("quiet");
    common.tls = args.has("tls");
    common.ca_file = args.get("ca-file");
    common.cert = args.get("cert");
    common.key = args.get("key");
    common.insecure = args.has("insecure");
    if (!common.tls &&
        (args.has("ca-file") || args.has("cert") || args.has("key") || common.insecure)) {
        return context.usage("--ca-file, --cert, --key and --insecure need --tls");
    }
    if (common.cert.empty() != common.key.empty()) {
        return context.usage("--cert and --key go together");
    }
    if ((args.has("host") && common.host.empty()) ||
        (args.has("compat") && common.compat.empty())) {
        return context.usage("--host and --compat need a list of host:port entries");
    }
    double timeout = 0;
    if (!args.get_double("timeout", 0, 0.001, 3600, timeout, error)) {
        return context.usage(error);
    }
    common.timeout_usec = static_cast<uint32_t>(timeout * 1e6);
    return command->run(context);
}

}  // namespace

}  // namespace tvk_cli

int main(int argc, char **argv) {
    // A closed pipe on standard output (tvk ... | head) must not kill tvk
    // before it has stopped the embedded cluster.
    ::signal(SIGPIPE, SIG_IGN);
    const int code = tvk_cli::run(argc, argv);
    if (std::fflush(stdout) != 0 && code == tvk_cli::kExitOk) {
        return tvk_cli::kExitFailed;
    }
    return code;
}
