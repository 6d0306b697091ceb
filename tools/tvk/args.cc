/*
 * Turns a command line into named lists of strings and reads checked numbers back out of them.
 * parse_args matches each option against two option tables and fills an Args; the typed readers
 * convert only when a subcommand asks, so a malformed number is reported at that point and not
 * during parsing. The 64-bit and 32-bit readers both go through parse_u64. describe_options
 * renders the same kind of table as help text.
 */
#include "args.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace tvk_cli {

namespace {

// The subcommand's own table is searched first, so its entry wins over a common one of the same
// name. The result points into the caller's vector.
const OptionInfo *find_option(const std::string &name, const std::vector<OptionInfo> &common,
                              const std::vector<OptionInfo> &own) {
    for (const auto *list : {&own, &common}) {
        for (const auto &option_info : *list) {
            if (name == option_info.name) {
                return &option_info;
            }
        }
    }
    return nullptr;
}

}  // namespace

std::string Args::get(const std::string &name, const std::string &fallback) const {
    auto it = values_.find(name);
    // back() has an element to return: add() creates an entry only by pushing a value onto it.
    return it == values_.end() ? fallback : it->second.back();
}

const std::vector<std::string> &Args::values(const std::string &name) const {
    // Outlives the call, since the result is a reference.
    static const std::vector<std::string> none;
    auto it = values_.find(name);
    return it == values_.end() ? none : it->second;
}

bool parse_u64(const std::string &text, uint64_t &value) {
    if (text.empty() || text[0] == '-' || text[0] == '+' || text[0] == ' ') {
        return false;
    }
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const std::string digits = hex ? text.substr(2) : text;
    const char *allowed = hex ? "0123456789abcdefABCDEF" : "0123456789";
    // strtoull would stop at the first foreign character and read "12k" as 12, so the digits are
    // checked beforehand.
    if (digits.empty() || digits.find_first_not_of(allowed) != std::string::npos) {
        return false;
    }
    errno = 0;
    const unsigned long long parsed = std::strtoull(digits.c_str(), nullptr, hex ? 16 : 10);
    // On overflow strtoull returns the largest value, which is also a valid input; only errno
    // tells them apart.
    if (errno == ERANGE) {
        return false;
    }
    value = parsed;
    return true;
}

bool Args::get_u64(const std::string &name, uint64_t fallback, uint64_t max, uint64_t &value,
                   std::string &error) const {
    if (!has(name)) {
        value = fallback;
        return true;
    }
    if (!parse_u64(get(name), value) || value > max) {
        error = "--" + name + " takes a whole number from 0 to " + std::to_string(max);
        return false;
    }
    return true;
}

bool Args::get_u32(const std::string &name, uint32_t fallback, uint32_t &value,
                   std::string &error) const {
    uint64_t wide = 0;
    if (!get_u64(name, fallback, UINT32_MAX, wide, error)) {
        return false;
    }
    // The limit passed above makes this narrowing lossless.
    value = static_cast<uint32_t>(wide);
    return true;
}

bool Args::get_double(const std::string &name, double fallback, double min, double max,
                      double &value, std::string &error) const {
    // The fallback skips the range check: bench reads --duration with fallback 0 and minimum
    // 0.001, so 0 means absent and cannot be typed.
    if (!has(name)) {
        value = fallback;
        return true;
    }
    const std::string text = get(name);
    char *end = nullptr;
    errno = 0;
    const double parsed = text.empty() ? NAN : std::strtod(text.c_str(), &end);
    // *end rejects trailing text such as "5s"; isfinite rejects "inf" and "nan", which strtod
    // accepts.
    if (text.empty() || errno != 0 || end == nullptr || *end != '\0' || !std::isfinite(parsed) ||
        parsed < min || parsed > max) {
        char range[64];
        std::snprintf(range, sizeof(range), "%g to %g", min, max);
        error = "--" + name + " takes a number from " + range;
        return false;
    }
    value = parsed;
    return true;
}

bool parse_args(const std::vector<std::string> &argv, const std::vector<OptionInfo> &common,
                const std::vector<OptionInfo> &own, Args &args, std::string &error) {
    bool options_done = false;
    for (size_t i = 0; i < argv.size(); ++i) {
        const std::string &arg = argv[i];
        if (options_done || arg.size() < 2 || arg.compare(0, 2, "--") != 0) {
            args.add_positional(arg);
            continue;
        }
        if (arg == "--") {
            options_done = true;
            continue;
        }
        const size_t equals = arg.find('=');
        // For "--ops=5" the '=' is at index 5, so three characters from index 2 give "ops".
        const std::string name =
            arg.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
        const OptionInfo *option_info = find_option(name, common, own);
        if (option_info == nullptr) {
            // Never repeat what followed an '=': it may be a secret typed in
            // the wrong place.
            error = "unknown option --" + name;
            return false;
        }
        if (option_info->value == nullptr) {
            if (equals != std::string::npos) {
                error = "--" + name + " takes no value";
                return false;
            }
            args.add(name, "");
            continue;
        }
        if (equals != std::string::npos) {
            args.add(name, arg.substr(equals + 1));
        } else if (i + 1 < argv.size()) {
            // The next argument is taken whatever it looks like: "--ops --keys" gives ops the
            // value "--keys".
            args.add(name, argv[++i]);
        } else {
            error = "--" + name + " needs a value (" + option_info->value + ")";
            return false;
        }
    }
    return true;
}

std::string describe_options(const std::vector<OptionInfo> &options) {
    std::string text;
    for (const auto &option_info : options) {
        std::string left = std::string("  --") + option_info.name;
        if (option_info.value != nullptr) {
            left += std::string(" ") + option_info.value;
        }
        if (left.size() < 26) {
            left.append(26 - left.size(), ' ');
        } else {
            // A left column of 26 or more characters puts the help on its own line, indented to
            // the same column.
            left += "\n" + std::string(26, ' ');
        }
        text += left + option_info.help + "\n";
    }
    return text;
}

}  // namespace tvk_cli
