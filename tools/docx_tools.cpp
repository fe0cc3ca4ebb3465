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
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "convert.h"
#include "tavrimel_docx.h"

namespace {

constexpr const char *kVersion = DOCX_TOOLS_VERSION;  // the project version, from CMake

constexpr const char *kUsage =
    "usage: docx-tools <command> [arguments]\n"
    "\n"
    "commands:\n"
    "  content FILE [--to FORMAT] [--extract-media DIR]\n"
    "                                   print the body as FORMAT: gfm (the default),\n"
    "                                   markdown, plain or text (--plain: --to plain);\n"
    "                                   DIR/media/ receives the pictures it shows\n"
    "  tables FILE [--pretty]           print the tables as JSON\n"
    "  info FILE [--pretty]             print a JSON summary of the document\n"
    "  write INPUT -o OUT [--to gfm|markdown|plain] [--resource-path DIR]\n"
    "                                   write a DOCX from GitHub-flavoured Markdown\n"
    "                                   (default), line-based Markdown or plain text\n"
    "                                   (--plain: --to plain); pictures are taken from\n"
    "                                   DIR, by default INPUT's folder; INPUT - reads\n"
    "                                   standard input, which takes no pictures\n"
    "  merge -o OUT FILE...             join the bodies of several DOCX files\n"
    "  replace FILE FIND REPLACEMENT -o OUT [--ignore-case] [--whole-word] [--all-parts]\n"
    "          [--regex]                replace text, also across runs; prints the count\n"
    "  fill TEMPLATE VALUES.json -o OUT [--ignore-case] [--whole-word] [--all-parts]\n"
    "                                   replace each placeholder of a JSON object by its\n"
    "                                   value; prints the count\n"
    "  convert INPUT... (--out-dir DIR | --jsonl FILE) [-r] [--to FORMAT] [--jobs N]\n"
    "          [--timeout SECONDS] [--max-memory MB] [--resume]\n"
    "                                   convert many files (or folders) on worker processes;\n"
    "                                   FORMAT: gfm (default), markdown, plain, text, tables, "
    "info\n"
    "\n"
    "  --all-parts also edits headers, footers, footnotes, endnotes and comments;\n"
    "  --regex takes FIND as an RE2 pattern, with $1..$9 in REPLACEMENT\n"
    "\n"
    "options:\n"
    "  -h, --help     show this help\n"
    "  --version      show the version\n";

using docx_tools::usage_error;

int fail(const char *message) {
    std::fprintf(stderr, "docx-tools: %s\n", message);
    return 1;
}

int fail_last() {
    return fail(docx_last_error());
}

// The arguments of one command: positionals, flags, the value of -o and
// those of options that take one.
struct args {
    std::vector<std::string> positional;
    std::vector<std::string> flags;
    std::optional<std::string> output;
    std::vector<std::pair<std::string, std::string>> values;

    std::optional<std::string> value(const char *option) const {
        std::optional<std::string> v;
        for (const auto &[name, given] : values)
            if (name == option) v = given;
        return v;
    }

    bool has(const char *flag) const {
        for (const auto &f : flags)
            if (f == flag) return true;
        return false;
    }
};

bool listed(const std::string &s, std::initializer_list<const char *> names) {
    for (const char *n : names)
        if (s == n) return true;
    return false;
}

args parse(int argc, char **argv, std::initializer_list<const char *> known,
           std::initializer_list<const char *> valued = {}) {
    args a;
    // "--" ends the options: what follows is positional ("-5" too), but for
    // -o, so that "replace f.docx -- -5 +5 -o out.docx" still names its output.
    bool options = true;
    for (int i = 0; i < argc; ++i) {
        std::string s = argv[i];
        const bool takes_value = options && listed(s, valued);
        if (s == "-o" || s == "--output") {
            if (i + 1 >= argc) throw usage_error{"-o needs a file name"};
            a.output = argv[++i];
        } else if (!options) {
            a.positional.push_back(s);
        } else if (s == "--") {
            options = false;
        } else if (takes_value) {
            if (i + 1 >= argc) throw usage_error{s + " needs a value"};
            a.values.emplace_back(s, argv[++i]);
        } else if (s.size() > 1 && s[0] == '-' && s != "-") {
            if (!listed(s, known)) throw usage_error{"unknown option " + s};
            a.flags.push_back(s);
        } else {
            a.positional.push_back(s);
        }
    }
    return a;
}

void expect_count(const args &a, size_t n, const char *what) {
    if (a.positional.size() != n) throw usage_error{what};
}

const std::string &require_output(const args &a) {
    if (!a.output) throw usage_error{"missing -o OUT"};
    return *a.output;
}

// Opens FILE, runs `use` on the handle and closes it again.
template <typename F>
int with_document(const std::string &path, F use) {
    int h = docx_open(path.c_str());
    if (h < 0) return fail_last();
    int rc = use(h);
    docx_close(h);
    return rc;
}

int print_text(const char *text) {
    if (!text) return fail_last();
    std::fputs(text, stdout);
    return 0;
}

int print_json(const char *json, bool pretty) {
    if (!json) return fail_last();
    if (!pretty) {
        std::printf("%s\n", json);
        return 0;
    }
    // ordered_json keeps the library's key order.
    auto doc = nlohmann::ordered_json::parse(json, nullptr, false);
    if (doc.is_discarded()) return fail("cannot pretty-print: the JSON is not valid UTF-8");
    std::printf("%s\n",
                doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace).c_str());
    return 0;
}

int content_format(const args &a) {
    std::string to = a.has("--plain") ? "plain" : a.value("--to").value_or("gfm");
    static const std::pair<const char *, int> formats[] = {{"markdown", DOCX_FORMAT_MARKDOWN},
                                                           {"plain", DOCX_FORMAT_PLAIN},
                                                           {"gfm", DOCX_FORMAT_GFM},
                                                           {"text", DOCX_FORMAT_TEXT}};
    for (auto [name, format] : formats)
        if (to == name) return format;
    throw usage_error{"--to takes gfm, markdown, plain or text"};
}

int cmd_content(int argc, char **argv) {
    args a = parse(argc, argv, {"--plain"}, {"--to", "--extract-media"});
    expect_count(a, 1, "content takes one FILE");
    int format = content_format(a);
    std::optional<std::string> media = a.value("--extract-media");
    return with_document(a.positional[0], [&](int h) {
        if (media && docx_extract_media(h, media->c_str()) < 0) return fail_last();
        return print_text(docx_content(h, format));
    });
}

int cmd_tables(int argc, char **argv) {
    args a = parse(argc, argv, {"--pretty"});
    expect_count(a, 1, "tables takes one FILE");
    return with_document(a.positional[0],
                         [&](int h) { return print_json(docx_tables(h), a.has("--pretty")); });
}

int cmd_info(int argc, char **argv) {
    args a = parse(argc, argv, {"--pretty"});
    expect_count(a, 1, "info takes one FILE");
    return with_document(a.positional[0],
                         [&](int h) { return print_json(docx_info(h), a.has("--pretty")); });
}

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
    char chunk[65536];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) text.append(chunk, n);
    bool ok = !std::ferror(f);
    if (f != stdin) std::fclose(f);
    if (!ok) return std::nullopt;
    return text;
}

// "cannot read WHAT: PATH (reason)" for a read_input that failed.
int fail_reading(const char *what, const std::string &path) {
    std::string msg =
        std::string("cannot read ") + what + ": " + path + " (" + std::strerror(errno) + ")";
    return fail(msg.c_str());
}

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
    if (a.positional[0] == "-") return std::nullopt;
    std::string folder = std::filesystem::path(a.positional[0]).parent_path().string();
    return folder.empty() ? "." : folder;
}

int cmd_write(int argc, char **argv) {
    args a = parse(argc, argv, {"--plain"}, {"--to", "--resource-path"});
    expect_count(a, 1, "write takes one INPUT");
    int format = write_format(a);
    std::optional<std::string> resources = resource_folder(a);
    const std::string &out = require_output(a);
    auto text = read_input(a.positional[0]);
    if (!text) return fail_reading("input", a.positional[0]);
    if (text->find('\0') != std::string::npos) return fail("input holds a NUL byte");
    if (!docx_write_opt(text->c_str(), format, out.c_str(),
                        resources ? resources->c_str() : nullptr))
        return fail_last();
    return 0;
}

int cmd_merge(int argc, char **argv) {
    args a = parse(argc, argv, {});
    const std::string &out = require_output(a);
    if (a.positional.empty()) throw usage_error{"merge needs at least one FILE"};
    // The list is JSON, whose strings are UTF-8: a path in another encoding
    // cannot be named in it (dropping its odd bytes would name another file).
    for (const auto &path : a.positional) {
        try {
            (void)nlohmann::json(path).dump();
        } catch (const nlohmann::json::type_error &) {
            return fail(("path is not valid UTF-8: " + path).c_str());
        }
    }
    std::string list = nlohmann::json(a.positional).dump();
    if (!docx_merge(list.c_str(), out.c_str())) return fail_last();
    return 0;
}

// The library's flags for the options of replace and fill.
unsigned match_flags(const args &a) {
    return (a.has("--ignore-case") ? 0u : DOCX_MATCH_CASE) |
           (a.has("--whole-word") ? DOCX_WHOLE_WORD : 0u) |
           (a.has("--all-parts") ? DOCX_ALL_PARTS : 0u) | (a.has("--regex") ? DOCX_REGEX : 0u);
}

int print_count(int n) {
    if (n < 0) return fail_last();
    std::printf("%d\n", n);
    return 0;
}

int cmd_replace(int argc, char **argv) {
    args a = parse(argc, argv, {"--ignore-case", "--whole-word", "--all-parts", "--regex"});
    expect_count(a, 3, "replace takes FILE FIND REPLACEMENT");
    const std::string &out = require_output(a);
    return with_document(a.positional[0], [&](int h) {
        return print_count(docx_text_replace_ex(h, a.positional[1].c_str(), a.positional[2].c_str(),
                                                out.c_str(), match_flags(a)));
    });
}

int cmd_fill(int argc, char **argv) {
    args a = parse(argc, argv, {"--ignore-case", "--whole-word", "--all-parts"});
    expect_count(a, 2, "fill takes TEMPLATE VALUES.json");
    const std::string &out = require_output(a);
    auto values = read_input(a.positional[1]);
    if (!values) return fail_reading("values", a.positional[1]);
    return with_document(a.positional[0], [&](int h) {
        return print_count(docx_fill(h, values->c_str(), out.c_str(), match_flags(a)));
    });
}

int run(int argc, char **argv) {
    if (argc < 2) throw usage_error{"missing command"};
    std::string cmd = argv[1];
    if (cmd == "-h" || cmd == "--help" || cmd == "help") {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (cmd == "--version") {
        std::printf("docx-tools %s\n", kVersion);
        return 0;
    }
    for (int i = 2; i < argc; ++i) {
        if (!std::strcmp(argv[i], "-h") || !std::strcmp(argv[i], "--help")) {
            std::fputs(kUsage, stdout);
            return 0;
        }
    }
    struct entry {
        const char *name;
        int (*fn)(int, char **);
    };
    static const entry commands[] = {{"content", cmd_content}, {"tables", cmd_tables},
                                     {"info", cmd_info},       {"write", cmd_write},
                                     {"merge", cmd_merge},     {"replace", cmd_replace},
                                     {"fill", cmd_fill},       {"convert", docx_tools::convert}};
    for (const auto &c : commands)
        if (cmd == c.name) return c.fn(argc - 2, argv + 2);
    throw usage_error{"unknown command " + cmd};
}

}  // namespace

int main(int argc, char **argv) {
#ifdef _WIN32
    // Text and documents pass through as bytes, as on Linux: no "\r" added or dropped.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stdin), _O_BINARY);
#endif
    try {
        int status = run(argc, argv);
        // What was printed must have arrived: a full disk is a failure too.
        if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
            std::fprintf(stderr, "docx-tools: write error: %s\n", std::strerror(errno));
            return 1;
        }
        return status;
    } catch (const usage_error &e) {
        std::fprintf(stderr,
                     "docx-tools: %s\nusage: docx-tools <command> [arguments]\n"
                     "Run 'docx-tools --help' for the commands.\n",
                     e.what.c_str());
        return 2;
    } catch (const std::exception &e) {
        return fail(e.what());
    }
}
