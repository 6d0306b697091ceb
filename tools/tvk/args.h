// Command-line parsing shared by every subcommand: the common options, the
// subcommand's own options and its positional arguments.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace tvk_cli {

// The exit codes every subcommand keeps to.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

struct OptionInfo {
    const char *name;   // without the leading "--"
    const char *value;  // placeholder of the value, or null for a flag
    const char *help;
};

// What one run of the parser found. Options given twice keep their last
// value, except those a subcommand reads as lists (values()).
class Args {
  public:
    bool has(const std::string &name) const { return values_.count(name) != 0; }
    // The last value of an option, or `fallback` when absent.
    std::string get(const std::string &name, const std::string &fallback = "") const;
    const std::vector<std::string> &values(const std::string &name) const;
    const std::vector<std::string> &positional() const { return positional_; }

    // Typed readers: true and the value (or the default when absent); false
    // with `error` naming the option when the text is not a number in range.
    bool get_u64(const std::string &name, uint64_t fallback, uint64_t max, uint64_t &value,
                 std::string &error) const;
    bool get_u32(const std::string &name, uint32_t fallback, uint32_t &value,
                 std::string &error) const;
    bool get_double(const std::string &name, double fallback, double min, double max, double &value,
                    std::string &error) const;

    void add(const std::string &name, const std::string &value) { values_[name].push_back(value); }
    void add_positional(const std::string &value) { positional_.push_back(value); }

  private:
    std::map<std::string, std::vector<std::string>> values_;
    std::vector<std::string> positional_;
};

// Decimal, or hexadecimal with a 0x prefix; the whole text must be the number.
bool parse_u64(const std::string &text, uint64_t &value);

// Parses `argv` against the union of `common` and `own`. Flags are stored
// with an empty value. "--name=value" and "--name value" are both accepted;
// "--" ends the options. False with `error` set on an unknown option or a
// missing value.
bool parse_args(const std::vector<std::string> &argv, const std::vector<OptionInfo> &common,
                const std::vector<OptionInfo> &own, Args &args, std::string &error);

// The option list of a help text, one option per line.
std::string describe_options(const std::vector<OptionInfo> &options);

}  // namespace tvk_cli
