// SPDX-License-Identifier: MIT
// command_line.cpp -- the parser and help that every docx-tools command shares.
#include "command_line.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

namespace docx_tools {

int fail(const std::string &message) {
    // Every message goes to standard error with the program's prefix. Returning 1 lets a command
    // write "return fail(...)".
    std::fprintf(stderr, "docx-tools: %s\n", message.c_str());
    return 1;
}

int fail_reading(const char *what, const std::string &path) {
    // errno is read here, so this must be called right after the failing read, before any call
    // that could change errno.
    return fail(std::string("cannot read ") + what + ": " + path + " (" + std::strerror(errno) +
                ")");
}

bool args::has(const char *name) const {
    for (const auto &[given, value] : values)
        if (given == name) return true;
    return false;
}

std::optional<std::string> args::value(const char *name) const {
    // Every pair is scanned and the last match kept, so "--to a --to b" gives "b". A flag that was
    // given yields an empty string, and an absent one yields nothing.
    std::optional<std::string> v;
    for (const auto &[given, value] : values)
        if (given == name) v = value;
    return v;
}

namespace {

const option *find_option(const command &cmd, std::string_view s) {
    for (const option &o : cmd.options)
        if (s == o.name || (o.alias && s == o.alias)) return &o;
    return nullptr;
}

bool is_help(std::string_view s) {
    return s == "-h" || s == "--help";
}

// Prints `text`, every line after the first indented by `indent` spaces.
void print_indented(const char *text, int indent, std::FILE *to) {
    for (const char *p = text; *p; ++p) {
        std::fputc(*p, to);
        // For example, "a\nb" with indent 4 prints "a\n    b\n"; a newline always ends the output.
        if (*p == '\n') std::fprintf(to, "%*s", indent, "");
    }
    std::fputc('\n', to);
}

// "-o, --output OUT", or "    --to FORMAT" where there is no short spelling.
std::string option_label(const option &o) {
    // Four spaces take the place of "-o, ", so names line up whether or not they have a short
    // spelling.
    std::string label = o.alias ? std::string(o.alias) + ", " : "    ";
    label += o.name;
    if (o.value) label += std::string(" ") + o.value;
    return label;
}

void print_option(const std::string &label, const char *help, int width, std::FILE *to) {
    // Two spaces, the label padded to width, then two more: the help column starts at width + 4,
    // the indent given to its later lines.
    std::fprintf(to, "  %-*s  ", width, label.c_str());
    print_indented(help, width + 4, to);
}

}  // namespace

args parse(const command &cmd, int argc, char **argv) {
    args a;
    std::optional<std::string> error;  // the first one, unless help was asked for
    bool options = true;
    // argv[0] is read as an argument like all the others, not as a program name.
    for (int i = 0; i < argc; ++i) {
        std::string s = argv[i];
        const option *o = find_option(cmd, s);
        // --output is looked up before the "--" test so that it still takes a value after "--". In
        // "f.docx -- -5 +5 -o out.docx", -5 and +5 become operands and -o takes out.docx.
        const bool output = o && std::strcmp(o->name, "--output") == 0;
        // Once options is false, a second "--" and -h are operands too.
        if (!options && !output) {
            a.positional.push_back(s);
        } else if (s == "--") {
            options = false;
        } else if (is_help(s)) {
            a.help = true;
        } else if (o && o->value) {
            // A value option at the end of argv has no value to take; only the first error of any
            // kind is kept.
            if (i + 1 < argc)
                a.values.emplace_back(o->name, argv[++i]);
            else if (!error)
                error = s + " needs a value";
        } else if (o) {
            a.values.emplace_back(o->name, "");
        } else if (s.size() > 1 && s[0] == '-') {
            if (!error) error = "unknown option " + s;
        } else {
            a.positional.push_back(s);
        }
    }
    // The error is raised only after the loop, so -h anywhere, even after a bad option, wins.
    if (error && !a.help) throw usage_error{*error};
    return a;
}

void print_usage(const command &cmd, std::FILE *to) {
    std::string head = std::string("usage: docx-tools ") + cmd.name + " ";
    std::fputs(head.c_str(), to);
    // Later synopsis lines are indented by the length of "usage: docx-tools NAME ", so they line
    // up under the first.
    print_indented(cmd.synopsis, static_cast<int>(head.size()), to);
}

void print_command_help(const command &cmd, std::FILE *to) {
    print_usage(cmd, to);
    std::fputc('\n', to);
    print_indented(cmd.summary, 0, to);
    const std::string help_label = "-h, --help";
    // The width starts at the help label's length, so -h, --help, printed last, shares the column.
    size_t width = help_label.size();
    for (const option &o : cmd.options) width = std::max(width, option_label(o).size());
    std::fputs("\noptions:\n", to);
    for (const option &o : cmd.options)
        print_option(option_label(o), o.help, static_cast<int>(width), to);
    print_option(help_label, "show this help", static_cast<int>(width), to);
}

void print_overview(std::span<const command> commands, std::FILE *to) {
    std::fputs(
        "usage: docx-tools <command> [arguments]\n"
        "       docx-tools help [COMMAND]\n"
        "       docx-tools --version\n"
        "\n"
        "commands:\n",
        to);
    for (const command &cmd : commands) {
        std::fprintf(to, "  %s ", cmd.name);
        // strlen(name) + 3 matches the two leading spaces, the name and the space after it.
        print_indented(cmd.synopsis, static_cast<int>(std::strlen(cmd.name)) + 3, to);
        std::fputs("      ", to);
        // Six spaces before the summary's first line match the indent of its later lines.
        print_indented(cmd.summary, 6, to);
    }
    std::fputs(
        "\n"
        "Run 'docx-tools help COMMAND' (or COMMAND --help) for a command's options.\n",
        to);
}

}  // namespace docx_tools
