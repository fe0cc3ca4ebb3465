// SPDX-License-Identifier: MIT
// command_line.h -- the table that describes each docx-tools command, and the parser and help built
// from it.
#ifndef TAVRIMEL_DOCX_TOOLS_COMMAND_LINE_H
#define TAVRIMEL_DOCX_TOOLS_COMMAND_LINE_H

#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace docx_tools {

// A command line that cannot be understood: the usage is printed, exit 2.
struct usage_error {
    std::string what;
};

// Prints "docx-tools: MESSAGE" to standard error; returns 1, the exit status.
int fail(const std::string &message);
// "cannot read WHAT: PATH (reason)" for a read that failed, with errno's reason.
int fail_reading(const char *what, const std::string &path);

// One option of a command. `name` is how the parsed arguments know it.
struct option {
    const char *name;   // "--to"
    const char *alias;  // another spelling ("-o" for "--output"), or null
    const char *value;  // the value's name in the help ("FORMAT"), null for a flag
    const char *help;   // one or more lines ('\n' between them)
};

// What the parser made of a command's arguments: the operands, in order, and
// the options given, each by its `name`.
struct args {
    std::vector<std::string> positional;
    std::vector<std::pair<std::string, std::string>> values;  // flags have an empty value
    bool help = false;                                        // -h or --help was given

    bool has(const char *name) const;
    // The last value given for `name`.
    std::optional<std::string> value(const char *name) const;
};

struct command {
    const char *name;
    const char *synopsis;  // what follows the name ('\n' where the line wraps)
    const char *summary;   // one or more lines ('\n' between them)
    std::span<const option> options;
    int (*run)(const args &);
};

// The options of `cmd` in argv. "--" ends the options: what follows is an
// operand ("-5" too), except --output, so that "replace f.docx -- -5 +5 -o
// out.docx" still names its output. When -h or --help is among the options,
// nothing else is checked.
args parse(const command &cmd, int argc, char **argv);

// "usage: docx-tools NAME SYNOPSIS".
void print_usage(const command &cmd, std::FILE *to);
// The usage, then the summary and every option.
void print_command_help(const command &cmd, std::FILE *to);
// The usage of every command, with its summary.
void print_overview(std::span<const command> commands, std::FILE *to);

}  // namespace docx_tools

#endif
