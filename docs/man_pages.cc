// Writes the man(3) pages of the public interface from the comments of the
// public headers: one page per exported function and the overview page
// tarvik(3) that lists them all by header.
//
//   tvk-man-pages OUTPUT_DIR VERSION HEADER...
//
// A function's text is the comment that opens its block of lines (a run
// without a blank line) and the comment right above the function, when that
// is another one. A function without either is an error, so that none is
// ever left out of the reference.
#include <cctype>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <vector>

namespace {

// Headers are read line by line into one vector of functions, each with its cleaned comment text,
// and every page is then written from that vector. All headers must be read before the first page,
// because a page's SEE ALSO searches the whole vector for functions that share its text. The
// vector keeps the order of the command line and of each header, on which the sections of the
// overview page depend. An empty string in the text separates paragraphs from the comment reader
// through to the roff writer. The first error ends the run with status 1, and pages already
// written stay.
struct Function {
    std::string name;
    std::string header;             // "instance.h"
    std::string declaration;        // without TVK_API and TVK_NOEXCEPT
    std::vector<std::string> text;  // comment lines, "" between paragraphs
};

// Strips spaces and tabs only. A blank line gives "", which the callers use as their test for
// emptiness.
std::string trim(const std::string &text) {
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) {
        return "";
    }
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// The search resumes where the word was cut out, so repeats that follow each other directly go
// too. `word` must not be empty, since an empty match would never advance.
void erase_all(std::string &text, const std::string &word) {
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at)) {
        text.erase(at, word.size());
    }
}

// The lines of a comment without its "/*", "*/" and leading " * ".
std::vector<std::string> comment_text(const std::vector<std::string> &lines) {
    std::vector<std::string> text;
    for (std::string line : lines) {
        line = trim(line);
        if (line.rfind("/*", 0) == 0) {
            line.erase(0, 2);
        }
        if (const size_t end = line.find("*/"); end != std::string::npos) {
            line.erase(end);
        }
        line = trim(line);
        // A lone star is a blank line inside the comment and becomes the "" that separates
        // paragraphs. Just one space after the star is removed, so deeper indentation survives.
        if (line.rfind("* ", 0) == 0 || line == "*") {
            line.erase(0, line == "*" ? 1 : 2);
        }
        text.push_back(line);
    }
    // Lines that held only a comment mark are empty by now. Dropping them at both ends makes a
    // comment without words an empty vector, which read_header treats as no comment.
    while (!text.empty() && text.back().empty()) {
        text.pop_back();
    }
    while (!text.empty() && text.front().empty()) {
        text.erase(text.begin());
    }
    return text;
}

// The identifier right before the first '(' of a declaration.
std::string function_name(const std::string &declaration) {
    // Walks back from the parenthesis over spaces, then over identifier characters: "const char *f
    // (int a)" gives "f", as the star ends the walk. A declaration that yields no name gives "",
    // which main rejects.
    size_t end = declaration.find('(');
    while (end > 0 && declaration[end - 1] == ' ') {
        --end;
    }
    size_t begin = end;
    while (begin > 0 && (std::isalnum(static_cast<unsigned char>(declaration[begin - 1])) ||
                         declaration[begin - 1] == '_')) {
        --begin;
    }
    return declaration.substr(begin, end - begin);
}

// Appends to `functions` and, on failure, returns false with `error` set. `lead` lasts until the
// next blank line and so serves every function of its block, while `above` is dropped at the next
// line of code.
bool read_header(const std::string &path, std::vector<Function> &functions, std::string &error) {
    std::ifstream in(path);
    if (!in) {
        error = "cannot read " + path;
        return false;
    }
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole path is the name.
    const std::string header = path.substr(path.rfind('/') + 1);
    std::vector<std::string> lead;     // the comment that opened the block
    std::vector<std::string> above;    // the comment that ended on the line above
    std::vector<std::string> comment;  // one being read
    bool in_comment = false;
    bool block_open = false;
    std::string line;
    while (std::getline(in, line)) {
        const std::string text = trim(line);
        // Tested before the blank line case, so that an empty line inside a comment does not end
        // the block.
        if (in_comment) {
            comment.push_back(line);
            if (text.find("*/") != std::string::npos) {
                in_comment = false;
                above = comment_text(comment);
                if (!block_open) {
                    lead = above;
                }
                block_open = true;
            }
            continue;
        }
        if (text.empty()) {
            lead.clear();
            above.clear();
            block_open = false;
            continue;
        }
        if (text.rfind("/*", 0) == 0) {
            comment = {line};
            in_comment = text.find("*/", 2) == std::string::npos;
            if (!in_comment) {
                above = comment_text(comment);
                if (!block_open) {
                    lead = above;
                }
                block_open = true;
            }
            continue;
        }
        const bool declaration = text.rfind("TVK_API ", 0) == 0;
        block_open = true;
        // Other code, such as a typedef or a preprocessor line, separates the comment above it
        // from a later function, but the block's opening comment still holds.
        if (!declaration) {
            above.clear();
            continue;
        }
        std::string joined = text;
        // A declaration may span lines; they are joined by single spaces up to the semicolon or
        // the end of the header.
        while (joined.find(';') == std::string::npos && std::getline(in, line)) {
            joined += " " + trim(line);
        }
        // The space belongs to each word, so "TVK_API int f(void) TVK_NOEXCEPT;" becomes "int
        // f(void);" with no gap left.
        erase_all(joined, "TVK_API ");
        erase_all(joined, " TVK_NOEXCEPT");
        Function function{function_name(joined), header, joined, lead};
        // For the function right below the opening comment both are the same text, which would
        // otherwise be printed twice.
        if (!above.empty() && above != lead) {
            if (!function.text.empty()) {
                function.text.push_back("");
            }
            function.text.insert(function.text.end(), above.begin(), above.end());
        }
        if (function.text.empty()) {
            error = path + ": " + function.name + " has no comment to document it";
            return false;
        }
        functions.push_back(function);
        // The comment above belongs to this function alone; the next one in the block starts with
        // `lead` only.
        above.clear();
    }
    return true;
}

// Text as roff: a backslash is \e, a line may not begin with '.' or '\''.
std::string roff(const std::string &text) {
    // `text` must be a single line, since only its first character is guarded against being read
    // as a request.
    std::string out;
    for (char c : text) {
        if (c == '\\') {
            out += "\\e";
        } else if (c == '-') {
            // An escaped minus prints as a plain one that can be copied, where a bare '-' may be
            // set as a typographic hyphen.
            out += "\\-";
        } else {
            out += c;
        }
    }
    if (!out.empty() && (out[0] == '.' || out[0] == '\'')) {
        out.insert(0, "\\&");
    }
    return out;
}

// The first sentence, for the NAME line.
std::string summary(const std::vector<std::string> &text) {
    // A sentence may run over several lines, so the first paragraph is joined before its end is
    // searched.
    std::string joined;
    for (const auto &line : text) {
        if (line.empty()) {
            break;
        }
        joined += (joined.empty() ? "" : " ") + line;
    }
    size_t end = joined.find(". ");
    if (end != std::string::npos) {
        joined.erase(end);
    } else if (!joined.empty() && joined.back() == '.') {
        joined.pop_back();
    }
    if (joined.size() > 90) {
        // Cutting at a space no later than index 87 leaves at most 87 characters, so the dots
        // bring the line to 90 at most.
        joined.erase(joined.rfind(' ', 87));
        joined += "...";
    }
    return joined;
}

// The empty pair of quotes is the date field, kept so that the source and manual fields stay in
// their places.
std::string title(const std::string &name, const std::string &version) {
    return ".TH " + roff(name) + " 3 \"\" \"libtarvik " + version + "\" \"libtarvik Manual\"\n";
}

// A file that cannot be opened puts the stream in a failed state that later writes leave as it is,
// so the one test at the end also reports that.
bool write_page(const std::string &dir, const Function &function, const std::vector<Function> &all,
                const std::string &version) {
    std::ofstream out(dir + "/" + function.name + ".3");
    out << title(function.name, version) << ".SH NAME\n"
        << roff(function.name) << " \\- " << roff(summary(function.text)) << "\n"
        << ".SH SYNOPSIS\n.nf\n.B #include <tarvik/tarvik.h>\n.PP\n"
        << roff(function.declaration) << "\n.fi\n.SH DESCRIPTION\n";
    bool paragraph = true;
    for (const auto &line : function.text) {
        if (line.empty()) {
            paragraph = true;
            continue;
        }
        if (paragraph) {
            out << ".PP\n";
            // A list item needs a break of its own, or roff would fill it into the line before.
            // The test uses the raw line, as roff() turns the dash into an escape.
            paragraph = false;
        } else if (line.rfind("- ", 0) == 0) {
            out << ".br\n";
        }
        out << roff(line) << "\n";
    }
    out << ".SH SEE ALSO\n";
    std::string see;
    for (const auto &other : all) {
        // Functions with identical text in the same header were documented by the same comment, so
        // they refer to each other. Each entry ends in a comma because tarvik(3) always follows.
        if (other.header == function.header && other.name != function.name &&
            other.text == function.text) {
            see += ".BR " + roff(other.name) + " (3),\n";
        }
    }
    out << see << ".BR tarvik (3)\n";
    return static_cast<bool>(out);
}

bool write_overview(const std::string &dir, const std::vector<Function> &all,
                    const std::string &version) {
    std::ofstream out(dir + "/tarvik.3");
    out << title("tarvik", version) << ".SH NAME\n"
        << "tarvik \\- client library for a clustered key\\-value store\n"
        << ".SH SYNOPSIS\n.nf\n.B #include <tarvik/tarvik.h>\n.fi\n.PP\n"
        << "Link with \\fI\\-ltarvik\\fP (\\fIpkg\\-config \\-\\-libs tarvik\\fP).\n"
        << ".SH DESCRIPTION\n"
        << "Every function of the library has a page of its own; they are listed here "
           "by the header that declares them.\n";
    std::string header;
    for (const auto &function : all) {
        // A section starts whenever the header changes, so functions of one header must be
        // adjacent in `all`.
        if (function.header != header) {
            header = function.header;
            out << ".SS <tarvik/" << roff(header) << ">\n";
        }
        out << ".TP\n.BR " << roff(function.name) << " (3)\n"
            << roff(summary(function.text)) << "\n";
    }
    out << ".SH SEE ALSO\n.BR tvk (1)\n";
    return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 4) {
        std::cerr << "usage: tvk-man-pages OUTPUT_DIR VERSION HEADER...\n";
        return 2;
    }
    const std::string dir = argv[1];
    const std::string version = argv[2];
    std::vector<Function> functions;
    std::string error;
    for (int i = 3; i < argc; ++i) {
        if (!read_header(argv[i], functions, error)) {
            std::cerr << "tvk-man-pages: " << error << "\n";
            return 1;
        }
    }
    std::map<std::string, int> seen;
    for (const auto &function : functions) {
        // Checked before writing, since a second function of the same name would overwrite the
        // first one's page.
        if (++seen[function.name] > 1 || function.name.empty()) {
            std::cerr << "tvk-man-pages: cannot name the function of: " << function.declaration
                      << "\n";
            return 1;
        }
        if (!write_page(dir, function, functions, version)) {
            std::cerr << "tvk-man-pages: cannot write " << dir << "/" << function.name << ".3\n";
            return 1;
        }
    }
    if (!write_overview(dir, functions, version)) {
        std::cerr << "tvk-man-pages: cannot write " << dir << "/tarvik.3\n";
        return 1;
    }
    return 0;
}
