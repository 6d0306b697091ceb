/*
 * Turns the command line and the password variables into checked Options, or into one error text.
 * parse_options() first loops over the arguments and checks values one at a time, then reads the
 * passwords and applies the rules that tie options together, since those need the final values. A
 * later option overrides an earlier one of the same name. Passwords on the command line are
 * refused, and the error texts built here leave out the value given with an option. After a false
 * return the options may be partly filled.
 */
#include "options.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string_view>

#include "password.h"

namespace devcluster {

namespace {

// Takes digits alone, so signs, spaces and suffixes such as "64k" are refused. The limit of 12
// digits keeps strtoull() far from overflow. `value` is written even when it turns out to be over
// `max`, so callers must look at the result first.
bool parse_number(const char *text, unsigned long long max, unsigned long long &value) {
    if (text == nullptr || *text == '\0' || std::strspn(text, "0123456789") != std::strlen(text) ||
        std::strlen(text) > 12) {
        return false;
    }
    value = std::strtoull(text, nullptr, 10);
    return value <= max;
}

// Bucket names travel in URL paths and as SASL user names.
bool valid_bucket_name(const std::string &name) {
    if (name.empty() || name.size() > 100) {
        return false;
    }
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.' || c == '%';
        if (!ok) {
            return false;
        }
    }
    return true;
}

// Host names and IPv6 addresses are refused, as inet_pton() does no lookup and AF_INET takes
// dotted IPv4 text.
bool valid_ipv4(const char *text) {
    in_addr address{};
    return ::inet_pton(AF_INET, text, &address) == 1;
}

}  // namespace

// The ranges are repeated here as plain text, while parse_options() enforces its own numbers; a
// changed limit must be changed in both places.
const char *usage_text() {
    return "usage: tvk-devcluster [options]\n"
           "  --nodes N               data nodes (1 to 64; default 3)\n"
           "  --vbuckets V            vbuckets, a power of two up to 65536 (default 64)\n"
           "  --replicas R            replicas per vbucket, 0 to 4 (default 1)\n"
           "  --bucket NAME           the vbucket bucket (default \"default\")\n"
           "  --password-file PATH    its password: the first line of PATH, else the\n"
           "                          variable TVK_PASSWORD (default none)\n"
           "  --memcached-bucket NAME also serve a memcached (ketama) bucket\n"
           "  --memcached-password-file PATH\n"
           "                          its password, else TVK_MEMCACHED_PASSWORD\n"
           "  --admin-user U          administrator for the cluster-wide REST resources\n"
           "  --admin-password-file PATH\n"
           "                          the administrator's password, else TVK_ADMIN_PASSWORD\n"
           "  --port P                0 (default): free loopback ports; otherwise REST ports\n"
           "                          P..P+N-1, data ports P+N.., view ports P+2N..,\n"
           "                          control port P+3N\n"
           "  --host ADDR             IPv4 address to listen on and name in the maps\n"
           "                          (default 127.0.0.1)\n"
           "  --node-hosts A,B,...    memcached backend: the address of each node's\n"
           "                          memcached, in node order (then nodes added later);\n"
           "                          nodes past the list use --host\n"
           "  --max-item-size BYTES   largest value a node stores (default 1048576)\n"
           "  --backend internal|memcached\n"
           "                          memcached: real memcached processes are the data\n"
           "                          nodes; the devcluster serves the manager and maps\n"
           "  --memcached PATH        the memcached program (default: memcached on PATH)\n"
           "  --tls-dir DIR           the manager and the internal data nodes serve TLS\n"
           "                          only, with DIR/cert.pem and DIR/key.pem\n"
           "Once everything listens, one JSON line with every port is printed on\n"
           "standard output. SIGTERM, SIGINT or the control command \"shutdown\" stop it.\n";
}

namespace {

// A password is never taken from the command line, where other users can
// read it; these name the file and the variable it is read from instead.
struct PasswordOption {
    const char *refused;  // the option that would carry it
    const char *file_option;
    const char *variable;
    std::string Options::*password;
};
// The order of the rows is fixed by parse_options(), which stores the file paths in files[0],
// files[1] and files[2] by hand. Moving a row without its index would read a password from the
// wrong file.
const PasswordOption kPasswordOptions[] = {
    {"--password", "--password-file", "TVK_PASSWORD", &Options::password},
    {"--memcached-password", "--memcached-password-file", "TVK_MEMCACHED_PASSWORD",
     &Options::memcached_password},
    {"--admin-password", "--admin-password-file", "TVK_ADMIN_PASSWORD", &Options::admin_password},
};

// The option's name without what follows an '=': that may be a secret.
std::string option_name(std::string_view arg) {
    // "--password=abc" gives "--password". Without an '=' find() returns npos, and substr() then
    // takes the whole argument.
    return std::string(arg.substr(0, arg.find('=')));
}

}  // namespace

bool parse_options(int argc, char **argv, Options &options, std::string &error) {
    std::string files[std::size(kPasswordOptions)];
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // Help takes no value and does not end the parsing, so a wrong option beside it still
        // makes the whole call fail.
        if (arg == "--help" || arg == "-h") {
            options.help = true;
            continue;
        }
        // This comes before the test for a missing value, so that "--password" as the last
        // argument, or with its value after '=', still gets the explanation of what to use
        // instead.
        for (const auto &option : kPasswordOptions) {
            if (option_name(arg) == option.refused) {
                error = std::string(option.refused) +
                        " is not accepted: other users can read a command line; use " +
                        option.file_option + " PATH or " + option.variable;
                return false;
            }
        }
        if (i + 1 >= argc) {
            error = "unknown option or missing value: " + option_name(arg);
            return false;
        }
        const char *value = argv[++i];
        unsigned long long number = 0;
        if (arg == "--nodes") {
            if (!parse_number(value, 64, number) || number == 0) {
                error = "--nodes takes 1 to 64";
                return false;
            }
            options.nodes = static_cast<int>(number);
        } else if (arg == "--vbuckets") {
            // A power of two shares no bit with the number below it: 64 & 63 is 0, while 48 & 47
            // is 32. Zero would pass that test, so it is refused separately.
            if (!parse_number(value, 65536, number) || number == 0 ||
                (number & (number - 1)) != 0) {
                error = "--vbuckets takes a power of two from 1 to 65536";
                return false;
            }
            options.vbuckets = static_cast<uint32_t>(number);
        } else if (arg == "--replicas") {
            if (!parse_number(value, 4, number)) {
                error = "--replicas takes 0 to 4";
                return false;
            }
            options.replicas = static_cast<int>(number);
        } else if (arg == "--bucket") {
            options.bucket = value;
        } else if (arg == "--password-file") {
            files[0] = value;
        } else if (arg == "--memcached-bucket") {
            options.memcached_bucket = value;
        } else if (arg == "--memcached-password-file") {
            files[1] = value;
        } else if (arg == "--admin-user") {
            options.admin_user = value;
        } else if (arg == "--admin-password-file") {
            files[2] = value;
        } else if (arg == "--port") {
            if (!parse_number(value, 65535, number)) {
                error = "--port takes 0 to 65535";
                return false;
            }
            options.port = static_cast<uint16_t>(number);
        } else if (arg == "--tls-dir") {
            options.tls_dir = value;
        } else if (arg == "--host") {
            if (!valid_ipv4(value)) {
                error = "--host takes an IPv4 address";
                return false;
            }
            options.host = value;
        } else if (arg == "--node-hosts") {
            // A repeated option replaces the earlier list instead of adding to it.
            options.node_hosts.clear();
            std::string_view rest = value;
            while (!rest.empty()) {
                const size_t comma = std::min(rest.find(','), rest.size());
                std::string host(rest.substr(0, comma));
                if (!valid_ipv4(host.c_str())) {
                    error = "--node-hosts takes IPv4 addresses separated by commas";
                    return false;
                }
                options.node_hosts.push_back(std::move(host));
                rest.remove_prefix(std::min(comma + 1, rest.size()));
            }
        } else if (arg == "--max-item-size") {
            if (!parse_number(value, 64 * 1024 * 1024, number) || number == 0) {
                error = "--max-item-size takes 1 to 67108864";
                return false;
            }
            options.max_item_size = static_cast<size_t>(number);
        } else if (arg == "--backend") {
            if (std::strcmp(value, "memcached") == 0) {
                options.memcached_backend = true;
            } else if (std::strcmp(value, "internal") == 0) {
                options.memcached_backend = false;
            } else {
                error = "--backend takes internal or memcached";
                return false;
            }
        } else if (arg == "--memcached") {
            options.memcached_binary = value;
        } else {
            error = "unknown option: " + option_name(arg);
            return false;
        }
    }
    // Passwords wait until the arguments are read, so the place of a file option does not matter.
    // A row without a file is still processed, because its variable may supply the password.
    for (std::size_t i = 0; i < std::size(kPasswordOptions); ++i) {
        tvk_cli::PasswordSource source = tvk_cli::PasswordSource::kNone;
        if (!tvk_cli::read_password_quietly(files[i], kPasswordOptions[i].variable,
                                            options.*kPasswordOptions[i].password, source, error)) {
            return false;
        }
    }
    if (!valid_bucket_name(options.bucket) ||
        (!options.memcached_bucket.empty() && !valid_bucket_name(options.memcached_bucket))) {
        error = "bucket names take letters, digits and _ - . % (at most 100)";
        return false;
    }
    // An empty memcached_bucket means there is no second bucket. It cannot match here, since the
    // check above has already refused an empty options.bucket.
    if (options.memcached_bucket == options.bucket) {
        error = "the two buckets need different names";
        return false;
    }
    // The password may come from the environment, so TVK_ADMIN_PASSWORD without --admin-user is
    // refused as well.
    if (options.admin_user.empty() != options.admin_password.empty()) {
        error =
            "--admin-user and its password (--admin-password-file or TVK_ADMIN_PASSWORD) go "
            "together";
        return false;
    }
    // The control port P+3N is the highest one. With 3 nodes, port 9000 puts it at 9009, and 65526
    // is the last base port that fits. Port 0 needs no room, as free ports are picked.
    if (options.port != 0 && options.port + 3 * options.nodes > 65535) {
        error = "--port leaves no room for every port";
        return false;
    }
    if (!options.node_hosts.empty() && !options.memcached_backend) {
        error = "--node-hosts needs --backend memcached";
        return false;
    }
    if (options.memcached_backend) {
        // A memcached server has no buckets: authentication is all or nothing
        // for the whole server, the client authenticates for every bucket but
        // "default", and the SASL database cannot hold an empty password.
        const bool sasl = options.bucket != "default" || (!options.memcached_bucket.empty() &&
                                                          options.memcached_bucket != "default");
        // One bucket named "default" leaves sasl false and passes. "default" beside "cache" sets
        // it and is refused, since the client would not authenticate for "default" on a server
        // that demands it. Two other names pass when both have passwords.
        if (sasl && (options.bucket == "default" || options.memcached_bucket == "default" ||
                     options.password.empty() ||
                     (!options.memcached_bucket.empty() && options.memcached_password.empty()))) {
            error =
                "with --backend memcached either serve one bucket named \"default\", or give "
                "every bucket another name and a password";
            return false;
        }
    }
    return true;
}

}  // namespace devcluster
