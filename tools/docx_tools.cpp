// SPDX-License-Identifier: MIT
// docx_tools.cpp -- the docx-tools command: every library feature from the shell.
//
// Failures print "docx-tools: <message>" to standard error and exit 1; a
// command line that cannot be understood prints the usage and exits 2.
#include <sys/stat.h>
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "command_line.h"
#include "convert.h"
#include "output.h"
#include "tavrimel_docx.h"

namespace {

constexpr const char *kVersion = DOCX_TOOLS_VERSION;  // the project version, from CMake

using docx_tools::args;
using docx_tools::command;
using docx_tools::docx_output;
using docx_tools::fail;
using docx_tools::option;
using docx_tools::usage_error;

// Passes the library's latest error message, taken from docx_last_error, to fail. The handlers
// below use it when a library call returns a negative handle, a negative count, a null string or
// false.
int fail_last() {
    return fail(docx_last_error());
}

// Throws instead of returning a status, so a wrong number of operands reaches run_command's
// handler. That handler prints the command's usage and exits 2, with `what` as the message.
void expect_count(const args &a, size_t n, const char *what) {
    if (a.positional.size() != n) throw usage_error{what};
}

// The DOCX of -o OUT.
docx_output output_of(const args &a) {
    // Every command that writes a DOCX calls this before it opens or reads any input, so a missing
    // -o is reported before any work is done.
    std::optional<std::string> out = a.value("--output");
    if (!out) throw usage_error{"missing -o OUT"};
    return docx_output(*out);
}

// Opens FILE, runs `use` on the handle and closes it again.
template <typename F>
int with_document(const std::string &path, F use) {
    // A negative handle means the open failed: `use` is not run and there is nothing to close.
    int h = docx_open(path.c_str());
    if (h < 0) return fail_last();
    // `use` returns the exit status, and the handle is closed whatever that status is.
    int rc = use(h);
    docx_close(h);
    return rc;
}

int print_text(const char *text) {
    // A null pointer is the library's sign of failure. The text is printed exactly as returned,
    // with no newline added, unlike the JSON below.
    if (!text) return fail_last();
    std::fputs(text, stdout);
    return 0;
}

int print_json(const char *json, bool pretty) {
    if (!json) return fail_last();
    // Unindented JSON goes out exactly as the library produced it, followed by a newline.
    if (!pretty) {
        std::printf("%s\n", json);
        return 0;
    }
    // ordered_json keeps the library's key order.
    auto doc = nlohmann::ordered_json::parse(json, nullptr, false);
    // With allow_exceptions set to false, parse returns a discarded value instead of throwing on
    // input it cannot parse.
    if (doc.is_discarded()) return fail("cannot pretty-print: the JSON is not valid UTF-8");
    // The replace error handler lets dump substitute U+FFFD for invalid UTF-8 in strings instead
    // of throwing.
    std::printf("%s\n",
                doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace).c_str());
    return 0;
}

int content_format(const args &a) {
    // --plain wins over --to, and with neither the format is gfm. Example: `--to text --plain`
    // gives plain.
    std::string to = a.has("--plain") ? "plain" : a.value("--to").value_or("gfm");
    // Maps each accepted name to the library's format constant; a name matching no entry falls
    // through to the usage error. Unlike write, content accepts text.
    static const std::pair<const char *, int> formats[] = {{"markdown", DOCX_FORMAT_MARKDOWN},
                                                           {"plain", DOCX_FORMAT_PLAIN},
                                                           {"gfm", DOCX_FORMAT_GFM},
                                                           {"text", DOCX_FORMAT_TEXT}};
    for (auto [name, format] : formats)
        if (to == name) return format;
    throw usage_error{"--to takes gfm, markdown, plain or text"};
}

int cmd_content(const args &a) {
    expect_count(a, 1, "content takes one FILE");
    int format = content_format(a);
    // If given, the media are extracted before the content is rendered, so a failed extraction
    // ends the command before anything is printed.
    std::optional<std::string> media = a.value("--extract-media");
    return with_document(a.positional[0], [&](int h) {
        if (media && docx_extract_media(h, media->c_str()) < 0) return fail_last();
        return print_text(docx_content(h, format));
    });
}

int cmd_tables(const args &a) {
    expect_count(a, 1, "tables takes one FILE");
    return with_document(a.positional[0],
                         [&](int h) { return print_json(docx_tables(h), a.has("--pretty")); });
}

int cmd_info(const args &a) {
    expect_count(a, 1, "info takes one FILE");
    return with_document(a.positional[0],
                         [&](int h) { return print_json(docx_info(h), a.has("--pretty")); });
}

// Reads the whole of a file, or of standard input for "-", as raw bytes. Returns nullopt when the
// file cannot be opened or a read error occurs.
std::optional<std::string> read_input(const std::string &path) {
    FILE *f = path == "-" ? stdin : std::fopen(path.c_str(), "rb");
    if (!f) return std::nullopt;
    std::string text;
    // Room for a file's whole size up front spares the copies, and the fresh
    // pages, of a string that doubles as it grows. Only a regular file has a
    // size to go by: a pipe has none, a directory a made-up one.
    struct stat st;
    if (fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
        text.reserve(static_cast<size_t>(st.st_size));
    // Reads in 64 KiB chunks until fread returns 0, which happens at end of file or on error;
    // ferror then tells the two apart.
    char chunk[65536];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) text.append(chunk, n);
    bool ok = !std::ferror(f);
    // Standard input is left open, because the process owns it.
    if (f != stdin) std::fclose(f);
    if (!ok) return std::nullopt;
    return text;
}

// Uses the same precedence as content_format. Text is not a format INPUT can be read as, so it is
// rejected here.
int write_format(const args &a) {
    std::string name = a.has("--plain") ? "plain" : a.value("--to").value_or("gfm");
    if (name == "gfm") return DOCX_FORMAT_GFM;
    if (name == "markdown") return DOCX_FORMAT_MARKDOWN;
    if (name == "plain") return DOCX_FORMAT_PLAIN;
    throw usage_error{"--to takes gfm, markdown or plain"};
}

// --resource-path, else the folder of an INPUT file; standard input has none.
std::optional<std::string> resource_folder(const args &a) {
    if (std::optional<std::string> given = a.value("--resource-path")) return given;
    // cmd_write calls expect_count first, so positional[0] exists here.
    if (a.positional[0] == "-") return std::nullopt;
    std::string folder = std::filesystem::path(a.positional[0]).parent_path().string();
    // A bare name such as notes.md has an empty parent_path, which becomes "." so pictures are
    // looked up in the working folder. For docs/notes.md the folder is docs.
    return folder.empty() ? "." : folder;
}

int cmd_write(const args &a) {
    expect_count(a, 1, "write takes one INPUT");
    // The format, the resource folder and -o are all checked before INPUT is read, so a usage
    // error never waits on standard input.
    int format = write_format(a);
    std::optional<std::string> resources = resource_folder(a);
    docx_output out = output_of(a);
    auto text = read_input(a.positional[0]);
    if (!text) return docx_tools::fail_reading("input", a.positional[0]);
    // The text is handed to the library as a C string, which would end at the first NUL and drop
    // everything after it, so such input is refused.
    if (text->find('\0') != std::string::npos) return fail("input holds a NUL byte");
    // When reading standard input without --resource-path, there is no folder, and nullptr is
    // passed on.
    if (!docx_write_opt(text->c_str(), format, out.path(),
                        resources ? resources->c_str() : nullptr))
        return fail_last();
    // The status that send returns is the command's exit status.
    return out.send();
}

int cmd_merge(const args &a) {
    docx_output out = output_of(a);
    if (a.positional.empty()) throw usage_error{"merge needs at least one FILE"};
    // The list is JSON, whose strings are UTF-8: a path in another encoding
    // cannot be named in it (dropping its odd bytes would name another file).
    for (const auto &path : a.positional) {
        // dump with the default strict error handler throws type_error on a string that is not
        // valid UTF-8, so each path is checked before the list is built.
        try {
            (void)nlohmann::json(path).dump();
        } catch (const nlohmann::json::type_error &) {
            return fail("path is not valid UTF-8: " + path);
        }
    }
    // positional keeps the command-line order, and that is the order in which the FILEs are
    // joined.
    std::string list = nlohmann::json(a.positional).dump();
    if (!docx_merge(list.c_str(), out.path())) return fail_last();
    return out.send();
}

// The library's flags for the options of replace and fill.
unsigned match_flags(const args &a) {
    // Case-sensitive matching is the default: DOCX_MATCH_CASE is set unless --ignore-case is
    // given, while the other three flags are set only by their own options. Example:
    // `--whole-word` alone gives DOCX_MATCH_CASE | DOCX_WHOLE_WORD.
    return (a.has("--ignore-case") ? 0u : DOCX_MATCH_CASE) |
           (a.has("--whole-word") ? DOCX_WHOLE_WORD : 0u) |
           (a.has("--all-parts") ? DOCX_ALL_PARTS : 0u) | (a.has("--regex") ? DOCX_REGEX : 0u);
}

// Sends the DOCX and prints the count of replacements: on standard output, or
// on standard error where the DOCX took standard output.
int finish_replacing(int n, const docx_output &out) {
    // A negative count is a failure, and then nothing is sent or printed.
    if (n < 0) return fail_last();
    // A nonzero status from send is returned before the count is printed.
    if (int status = out.send()) return status;
    // Example: with -o - the DOCX fills standard output, so a count of 3 goes to standard error
    // and stays out of the document's bytes.
    std::fprintf(out.to_stdout() ? stderr : stdout, "%d\n", n);
    return 0;
}

int cmd_replace(const args &a) {
    // positional[1] and positional[2] are FIND and REPLACEMENT, passed unchanged. The flags decide
    // whether FIND is taken literally or as a pattern.
    expect_count(a, 3, "replace takes FILE FIND REPLACEMENT");
    docx_output out = output_of(a);
    return with_document(a.positional[0], [&](int h) {
        return finish_replacing(
            docx_text_replace_ex(h, a.positional[1].c_str(), a.positional[2].c_str(), out.path(),
                                 match_flags(a)),
            out);
    });
}

int cmd_fill(const args &a) {
    expect_count(a, 2, "fill takes TEMPLATE VALUES.json");
    docx_output out = output_of(a);
    // VALUES.json is read in full before the template is opened, and "-" reads it from standard
    // input. Its text is passed to docx_fill as read.
    auto values = read_input(a.positional[1]);
    if (!values) return docx_tools::fail_reading("values", a.positional[1]);
    return with_document(a.positional[0], [&](int h) {
        return finish_replacing(docx_fill(h, values->c_str(), out.path(), match_flags(a)), out);
    });
}

// MARK: - The commands and their options

constexpr option kOutput{"--output", "-o", "OUT",
                         "the DOCX to write; - writes it to standard output"};
// These shared options are reused in the option tables of several commands below.
constexpr option kIgnoreCase{"--ignore-case", nullptr, nullptr, "match letters of either case"};
constexpr option kWholeWord{"--whole-word", nullptr, nullptr,
                            "match only where the characters on both sides part words"};
constexpr option kAllParts{"--all-parts", nullptr, nullptr,
                           "also edit the headers, footers, footnotes, endnotes and\n"
                           "comments"};
constexpr option kPlain{"--plain", nullptr, nullptr, "the same as --to plain"};
constexpr option kPretty{"--pretty", nullptr, nullptr, "indent the JSON for reading"};

constexpr option kContentOptions[] = {
    {"--to", nullptr, "FORMAT",
     "gfm (GitHub-flavoured Markdown, the default),\n"
     "markdown or plain (the simple renderings), or\n"
     "text (the complete plain text)"},
    kPlain,
    {"--extract-media", nullptr, "DIR",
     "also write the pictures that the gfm rendering\n"
     "shows to DIR/media/"},
};
constexpr option kJsonOptions[] = {kPretty};
constexpr option kWriteOptions[] = {
    kOutput,
    {"--to", nullptr, "FORMAT",
     "how INPUT reads: gfm (GitHub-flavoured Markdown,\n"
     "the default), markdown (the line-based subset)\n"
     "or plain (one paragraph per line)"},
    kPlain,
    {"--resource-path", nullptr, "DIR",
     "take pictures from DIR (by default from INPUT's\n"
     "folder; from standard input, only from DIR)"},
};
constexpr option kMergeOptions[] = {kOutput};
constexpr option kReplaceOptions[] = {
    kOutput,
    kIgnoreCase,
    kWholeWord,
    kAllParts,
    {"--regex", nullptr, nullptr,
     "FIND is an RE2 pattern; $1 to $9 in REPLACEMENT\n"
     "stand for its groups"},
};
constexpr option kFillOptions[] = {kOutput, kIgnoreCase, kWholeWord, kAllParts};
constexpr option kConvertOptions[] = {
    {"--out-dir", nullptr, "DIR",
     "write each output below DIR, mirroring the\n"
     "input folders"},
    {"--jsonl", nullptr, "FILE",
     "write one JSON record per file to FILE\n"
     "(- for standard output)"},
    {"--recursive", "-r", nullptr, "also take the .docx files of the folders' subfolders"},
    {"--to", nullptr, "FORMAT",
     "gfm (the default), markdown, plain, text,\n"
     "tables or info"},
    {"--jobs", nullptr, "N", "run N worker processes (default: one per core)"},
    {"--timeout", nullptr, "SECONDS", "give up on a file after SECONDS"},
    {"--max-memory", nullptr, "MB", "give up on a file that needs more than MB megabytes"},
    {"--resume", nullptr, nullptr, "skip the inputs whose output is newer than they are"},
};

// find_command and the help commands work from this table. Each entry gives the name, the usage
// synopsis, the summary, the option table and the handler that receives the parsed args.
constexpr command kCommands[] = {
    {"content", "FILE [--to gfm|markdown|plain|text] [--plain]\n[--extract-media DIR]",
     "Print the body of FILE as Markdown or plain text.", kContentOptions, cmd_content},
    {"tables", "FILE [--pretty]", "Print the tables of FILE as JSON.", kJsonOptions, cmd_tables},
    {"info", "FILE [--pretty]", "Print a one-line JSON summary of FILE.", kJsonOptions, cmd_info},
    {"write", "INPUT -o OUT [--to gfm|markdown|plain] [--plain]\n[--resource-path DIR]",
     "Write a DOCX from Markdown or plain text; INPUT - reads standard input.", kWriteOptions,
     cmd_write},
    {"merge", "-o OUT FILE...", "Join the bodies of the FILEs, in order, into one DOCX.",
     kMergeOptions, cmd_merge},
    {"replace",
     "FILE FIND REPLACEMENT -o OUT [--ignore-case]\n[--whole-word] [--all-parts] [--regex]",
     "Replace FIND by REPLACEMENT, also where Word split it over runs, and\n"
     "print the number of replacements.",
     kReplaceOptions, cmd_replace},
    {"fill", "TEMPLATE VALUES.json -o OUT [--ignore-case]\n[--whole-word] [--all-parts]",
     "Replace each key of the JSON object VALUES.json (- reads standard\n"
     "input) by its value and print the number of replacements.",
     kFillOptions, cmd_fill},
    {"convert",
     "INPUT... (--out-dir DIR | --jsonl FILE) [-r]\n"
     "[--to FORMAT] [--jobs N] [--timeout SECONDS]\n"
     "[--max-memory MB] [--resume]",
     "Convert many files, or the .docx files of folders, on worker processes.", kConvertOptions,
     docx_tools::convert},
};

// Searches the table in order. An unknown name is a usage error, and since neither run nor help
// catches it, main reports it with the general usage.
const command &find_command(const std::string &name) {
    for (const command &c : kCommands)
        if (name == c.name) return c;
    throw usage_error{"unknown command " + name};
}

// A usage error in a command's arguments shows that command's usage.
int run_command(const command &cmd, int argc, char **argv) {
    try {
        // Parsing happens inside the try, so its usage errors also print this command's usage and
        // exit 2.
        args a = docx_tools::parse(cmd, argc, argv);
        // --help given to a command prints that command's help and exits 0 without running it.
        if (a.help) {
            docx_tools::print_command_help(cmd, stdout);
            return 0;
        }
        return cmd.run(a);
    } catch (const usage_error &e) {
        std::fprintf(stderr, "docx-tools: %s\n", e.what.c_str());
        docx_tools::print_usage(cmd, stderr);
        std::fprintf(stderr, "Run 'docx-tools help %s' for its options.\n", cmd.name);
        return 2;
    }
}

// docx-tools help [COMMAND]
int help(int argc, char **argv) {
    // argc and argv here count only the words after "help". Example: `docx-tools help write` gives
    // argc 1 and argv[0] "write".
    if (argc > 1) throw usage_error{"help takes one COMMAND"};
    if (argc == 0)
        docx_tools::print_overview(kCommands, stdout);
    else
        docx_tools::print_command_help(find_command(argv[0]), stdout);
    return 0;
}

int run(int argc, char **argv) {
    // argv[0] is the program and argv[1] the command, so fewer than two words means no command was
    // given.
    if (argc < 2) throw usage_error{"missing command"};
    std::string cmd = argv[1];
    // -h and --help are recognized only in the command position; help(0, nullptr) prints the
    // overview of all commands.
    if (cmd == "-h" || cmd == "--help") return help(0, nullptr);
    if (cmd == "help") return help(argc - 2, argv + 2);
    if (cmd == "--version") {
        std::printf("docx-tools %s\n", kVersion);
        return 0;
    }
    // The command's handler sees only the words after the command name.
    return run_command(find_command(cmd), argc - 2, argv + 2);
}

}  // namespace

int main(int argc, char **argv) {
#ifdef _WIN32
    // Text and documents pass through as bytes, as on Linux: no "\r" added or dropped.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stdin), _O_BINARY);
#endif
    try {
        // A usage error thrown outside run_command, such as a missing or unknown command or bad
        // help arguments, lands in the first handler below together with the general usage.
        int status = run(argc, argv);
        // What was printed must have arrived: a full disk is a failure too.
        return status != 0 ? status : docx_tools::flush_stdout();
    } catch (const usage_error &e) {
        std::fprintf(stderr,
                     "docx-tools: %s\nusage: docx-tools <command> [arguments]\n"
                     "Run 'docx-tools --help' for the commands.\n",
                     e.what.c_str());
        return 2;
    } catch (const std::exception &e) {
        // Any other standard exception, for instance from the filesystem or JSON library, ends
        // through fail with its message.
        return fail(e.what());
    }
}
