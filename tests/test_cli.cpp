// SPDX-License-Identifier: MIT
// The docx-tools command: output, exit status and messages as a user sees them.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tavrimel_docx.h"
#include "testkit.h"

namespace {

using testkit::TempDir;

// Runs the docx-tools binary by its quoted path with args appended unquoted, so the shell parses
// args as written: quotes, redirections and command substitutions in them take effect.
testkit::Command tool(const std::string &args) {
    return testkit::run_command(std::string("'") + DOCX_TOOLS + "' " + args);
}

// The sample document's path in single quotes, ready to put into a shell command.
const std::string SAMPLE = std::string("'") + DOCX_SAMPLE + "'";

struct Case {
    const char *args;
    // The exit status expected: in the cases below 0 for success, 1 when a run fails on its input
    // or output, 2 for a usage error.
    int status;
    const char *output;  // a line or fragment the output must hold
};

// Each case runs one command line and checks its status and that its output holds the given text,
// with "@" standing for the sample.
TEST(Cli, ExitStatusAndOutputOfEachCommand) {
    const Case cases[] = {
        {"content @", 0, "# Quarterly report\n"},
        {"content @", 0, "| Region | Sales |\n| --- | --- |\n"},
        {"content @ --plain", 0, "Region\tSales\n"},
        {"content @ --to plain", 0, "Region\tSales\n"},
        {"content @ --to text", 0, "Region\tSales\n"},
        {"content @ --to markdown", 0, "| Region | Sales |\n| --- | --- |\n"},
        {"content @ --to html", 2, "docx-tools: --to takes gfm, markdown, plain or text"},
        {"content @ --to", 2, "docx-tools: --to needs a value"},
        {"tables @", 0, "[[[\"Region\",\"Sales\"],[\"North\",\"1,200\"],[\"South\",\"950\"]]]\n"},
        {"tables @ --pretty", 0, "[\n  [\n    [\n      \"Region\","},
        {"info @", 0, "{\"paragraphs\":6,\"tables\":1,\"images\":0,"},
        {"info @ --pretty", 0, "{\n  \"paragraphs\": 6,\n  \"tables\": 1,"},
        {"--version", 0, "docx-tools 0.1.0\n"},
        {"--help", 0, "usage: docx-tools <command> [arguments]"},
        {"help 2>/dev/null", 0, "\n  replace FILE FIND REPLACEMENT -o OUT"},
        {"help replace 2>/dev/null", 0, "usage: docx-tools replace FILE FIND REPLACEMENT"},
        {"replace --help 2>/dev/null", 0, "  -o, --output OUT "},
        {"convert -h 2>/dev/null", 0, "  -r, --recursive "},
        {"content @ --help", 0, "usage: docx-tools content FILE"},
        // Help wins over what else is wrong; after "--" it is an operand.
        {"content @ --bold --help", 0, "usage: docx-tools content FILE"},
        {"replace @ -- --help x -o /dev/null", 0, "0\n"},
        {"help frobnicate", 2, "docx-tools: unknown command frobnicate"},
        {"help content tables", 2, "docx-tools: help takes one COMMAND"},
        // A usage error shows the command's usage.
        {"tables", 2,
         "tables takes one FILE\nusage: docx-tools tables FILE [--pretty]\n"
         "Run 'docx-tools help tables' for its options.\n"},
        {"content nowhere.docx", 1, "docx-tools: cannot open file: nowhere.docx (No such file"},
        {"", 2, "docx-tools: missing command"},
        {"frobnicate", 2, "docx-tools: unknown command frobnicate"},
        {"content", 2, "docx-tools: content takes one FILE"},
        {"content @ --bold", 2, "docx-tools: unknown option --bold"},
        {"write @", 2, "docx-tools: missing -o OUT"},
        {"write nowhere.md -o out.docx", 1,
         "docx-tools: cannot read input: nowhere.md (No such file"},
        {"write / -o out.docx", 1, "docx-tools: cannot read input: / (Is a directory)"},
        {"write in.md -o out.docx --to html", 2, "docx-tools: --to takes gfm, markdown or plain"},
        {"write in.md -o out.docx --resource-path", 2, "docx-tools: --resource-path needs a value"},
        {"merge -o", 2, "docx-tools: -o needs a value"},
        {"replace @ a", 2, "docx-tools: replace takes FILE FIND REPLACEMENT"},
        // After "--" a find text may start with a dash; -o still names the output.
        {"replace @ -- -5 +5 -o /dev/null", 0, "0\n"},
        {"replace @ -- --whole-word x -o /dev/null", 0, "0\n"},
        {"replace @ '(' x -o out.docx --regex", 1, "docx-tools: invalid pattern: missing ): ("},
        {"fill @ -o out.docx", 2, "docx-tools: fill takes TEMPLATE VALUES.json"},
        {"fill @ - -o out.docx --regex", 2, "docx-tools: unknown option --regex"},
        {"fill @ nowhere.json -o out.docx", 1,
         "docx-tools: cannot read values: nowhere.json (No such file"},
        {"fill @ /dev/null -o out.docx", 1, "docx-tools: invalid values_json"},
        {"merge -o out.docx \"$(printf '\\377.docx')\"", 1,
         "docx-tools: path is not valid UTF-8: \xff.docx"},
    };
    for (const Case &c : cases) {
        std::string args = c.args;
        // Only the first "@" is replaced, and each case holds at most one.
        if (auto at = args.find('@'); at != std::string::npos) args.replace(at, 1, SAMPLE);
        testkit::Command r = tool(args);
        EXPECT_EQ(r.status, c.status) << args << "\n" << r.output;
        // A search rather than an equality, so the rest of the output may hold anything.
        EXPECT_NE(r.output.find(c.output), std::string::npos) << args << "\n" << r.output;
    }
}

// What cannot be printed is a failure, with its cause on standard error.
TEST(Cli, OutputThatCannotBeWrittenFails) {
    // The order of redirections matters: 2>&1 first joins standard error to the captured output,
    // then standard output goes to /dev/full, where writes fail with "No space left on device";
    // the echo then reports the exit status.
    testkit::Command r = tool("content " + SAMPLE + " 2>&1 >/dev/full; echo \"status $?\"");
    EXPECT_NE(r.output.find("docx-tools: write error: No space left on device\nstatus 1\n"),
              std::string::npos)
        << r.output;
}

TEST(Cli, WriteReplaceAndMergeRoundTrip) {
    TempDir dir;
    std::string md = dir.file("in.md"), a = dir.file("a.docx"), b = dir.file("b.docx");
    // The quote and the space in this name check that such paths survive both the shell and the
    // tool; below it is wrapped in double quotes.
    std::string both = dir.file("both docx's.docx");  // a quote and a space need escaping
    testkit::write_file(md, "# Notes\nMeet **Ada** on Monday.\n");
    ASSERT_EQ(tool("write '" + md + "' -o '" + a + "'").status, 0);
    // --to markdown keeps the input's lines as they are, while the default output below puts an
    // empty line between the heading and the paragraph.
    EXPECT_EQ(tool("content --to markdown '" + a + "'").output,
              "# Notes\nMeet **Ada** on Monday.\n");
    EXPECT_EQ(tool("content '" + a + "'").output, "# Notes\n\nMeet **Ada** on Monday.\n");

    // --ignore-case lets "monday" match "Monday"; the number of replacements, 1, is what gets
    // printed.
    testkit::Command r = tool("replace '" + a + "' monday Friday -o '" + b + "' --ignore-case");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "1\n");
    EXPECT_EQ(tool("content --plain '" + b + "'").output, "Notes\nMeet Ada on Friday.\n");

    std::string filled = dir.file("filled.docx");
    // The C++ text "\\\\n" reaches printf as two backslashes and an n inside single quotes; printf
    // prints one backslash and n, which the JSON reads as a newline, so "Satur", a line break and
    // "day" replace "Friday", matched as "FRIDAY" by --ignore-case. With "Ada" that makes 2.
    r = testkit::run_command("printf '{\"FRIDAY\":\"Satur\\\\nday\",\"Ada\":\"Ed\"}' | '" +
                             std::string(DOCX_TOOLS) + "' fill '" + b + "' - -o '" + filled +
                             "' --ignore-case --whole-word --all-parts");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "2\n");
    EXPECT_EQ(tool("content --plain '" + filled + "'").output, "Notes\nMeet Ed on Satur\nday.\n");
    // The pattern reaches the tool as (M|F)\w+ and matches "Meet" and "Friday"; $1 keeps only the
    // captured letter, so they become <M> and <F>, a count of 2.
    r = tool("replace '" + b + "' '(M|F)\\w+' '<$1>' -o '" + filled + "' --regex");
    EXPECT_EQ(r.output, "2\n");
    EXPECT_EQ(tool("content --plain '" + filled + "'").output, "Notes\n<M> Ada on <F>.\n");

    // --plain writes the asterisks as text, and the CRLF ending is read as a line end, as the
    // merged content below shows.
    r = testkit::run_command("printf 'plain *text*\\r\\n' | '" + std::string(DOCX_TOOLS) +
                             "' write - --plain -o '" + a + "'");
    EXPECT_EQ(r.status, 0) << r.output;
    std::string quoted = "\"" + both + "\"";
    // The merged document holds a's paragraphs and then b's, in the order of the arguments.
    r = tool("merge -o " + quoted + " '" + a + "' '" + b + "'");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(tool("content --to markdown " + quoted).output,
              "plain *text*\n# Notes\nMeet **Ada** on Friday.\n");

    // One missing input fails the whole merge with status 1, and no output file is left behind.
    r = tool("merge -o '" + dir.file("c.docx") + "' '" + a + "' '" + dir.file("none.docx") + "'");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find("docx-tools: cannot open file:"), std::string::npos) << r.output;
    EXPECT_FALSE(testkit::fs::exists(dir.file("c.docx")));
}

// The pictures the rendering shows land below DIR/media/ under the names it
// uses, whatever the part is called, and never through a planted link.
TEST(Cli, ExtractMediaWritesOnlyBelowTheFolder) {
    TempDir dir;
    const std::string rel_type =
        "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/image\"";
    std::string body;
    // Two drawings, one per relationship id, each naming its picture through r:embed.
    for (const char *id : {"rA", "rB"})
        body += std::string(
                    "<w:p><w:r><w:drawing><wp:docPr id=\"1\" descr=\"pic\"/><a:blip "
                    "r:embed=\"") +
                id + "\"/></w:drawing></w:r></w:p>";
    // The relationships map rA to media/image1.png and rB to a name with a space, and both picture
    // parts are in the package.
    std::string docx = testkit::write_docx(
        dir.file("p.docx"), testkit::document_xml(body), "",
        {{"word/_rels/document.xml.rels",
          "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
          "<Relationship Id=\"rA\" " +
              rel_type +
              " Target=\"media/image1.png\"/>"
              "<Relationship Id=\"rB\" " +
              rel_type +
              " Target=\"media/evil name.png\"/>"
              "</Relationships>"},
         {"word/media/image1.png", "PNG1"},
         {"word/media/evil name.png", "PNG2"}});
    std::string out = dir.file("out");
    testkit::Command r = tool("content '" + docx + "' --extract-media '" + out + "'");
    EXPECT_EQ(r.status, 0) << r.output;
    // The space in "evil name.png" becomes an underscore in the extracted file, and the rendered
    // links use the names relative to the folder.
    EXPECT_EQ(r.output, "![pic](media/image1.png)\n\n![pic](media/evil_name.png)\n");
    EXPECT_EQ(testkit::read_file(out + "/media/image1.png"), "PNG1");
    EXPECT_EQ(testkit::read_file(out + "/media/evil_name.png"), "PNG2");
    // Nothing is written beside the package under the part's own name.
    EXPECT_FALSE(testkit::fs::exists(dir.file("evil name.png")));

    // A link planted in place of a picture, or of the media folder, is refused.
    std::string victim = dir.file("victim");
    testkit::write_file(victim, "keep");
    // The extracted picture is swapped for a symbolic link to victim, so a second run that wrote
    // through links would overwrite victim.
    testkit::fs::remove(out + "/media/image1.png");
    testkit::fs::create_symlink(victim, out + "/media/image1.png");
    r = tool("content '" + docx + "' --extract-media '" + out + "'");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find("docx-tools: cannot create output:"), std::string::npos) << r.output;
    std::string linked = dir.file("linked");
    testkit::fs::create_directory(linked);
    // Here the media folder itself is a link, to a path that does not exist; the run must refuse
    // it as not a folder rather than follow it.
    testkit::fs::create_symlink(dir.file("elsewhere"), linked + "/media");
    r = tool("content '" + docx + "' --extract-media '" + linked + "'");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find("not a folder"), std::string::npos) << r.output;
    // Neither refused run changed the file the first link pointed to.
    EXPECT_EQ(testkit::read_file(victim), "keep");
}

// A shell command with TOOL and @ (the sample) filled in, run with the
// temporary folder `tmp`; its output holds what it writes to standard error.
testkit::Command run_in(const TempDir &tmp, std::string cmd) {
    // Every occurrence of TOOL and of @ is replaced, each by its path in single quotes.
    for (auto [mark, with] :
         {std::pair<std::string, std::string>{"TOOL", DOCX_TOOLS}, {"@", DOCX_SAMPLE}})
        for (size_t at; (at = cmd.find(mark)) != std::string::npos;)
            cmd.replace(at, mark.size(), "'" + with + "'");
    // In braces, so that "2>&1" takes in the standard error of every part.
    return testkit::run_command("export TMPDIR='" + tmp.path().string() + "'; { " + cmd + "; }");
}

// True when a run left nothing in the temporary folder.
bool is_empty(const TempDir &tmp) {
    return testkit::fs::is_empty(tmp.path());
}

// "-o -" sends the DOCX that "-o FILE" writes to standard output, and
// replace and fill their count to standard error.
TEST(Cli, DashOWritesTheDocxToStandardOutput) {
    // dir holds inputs and outputs; tmp becomes TMPDIR for each run, so anything a run leaves
    // there shows.
    TempDir dir, tmp;
    std::string md = dir.file("in.md");
    testkit::write_file(md, "# Notes\n\nMeet **Ada** on *Monday*.\n");
    struct StdoutCase {
        std::string command;  // ends in "-o "
        const char *count;
    };
    // The count column is what each command must print: nothing for write and merge, the number of
    // replacements for replace and fill.
    const StdoutCase cases[] = {
        {"TOOL write '" + md + "' -o ", ""},
        {"TOOL write - --plain < '" + md + "' -o ", ""},
        {"TOOL merge @ '" + md + ".docx' -o ", ""},
        {"TOOL replace @ north west -o ", "1\n"},
        {"printf '{\"north\":\"west\",\"south\":\"east\"}' | TOOL fill @ - -o ", "2\n"},
    };
    // Makes in.md.docx, the second input of the merge case.
    ASSERT_EQ(tool("write '" + md + "' -o '" + md + ".docx'").status, 0);
    for (const StdoutCase &c : cases) {
        std::string file = dir.file("file.docx"), piped = dir.file("piped.docx");
        // First with -o FILE, where the whole output must equal the expected count.
        testkit::Command r = run_in(tmp, c.command + "'" + file + "'");
        ASSERT_EQ(r.status, 0) << c.command << "\n" << r.output;
        EXPECT_EQ(r.output, c.count) << c.command;
        // Then with -o -, piping the DOCX through cat into a file, so the tool writes to a pipe
        // instead of a regular file; the count must be the same.
        r = run_in(tmp, c.command + "- | cat > '" + piped + "'");
        EXPECT_EQ(r.status, 0) << c.command << "\n" << r.output;
        EXPECT_EQ(r.output, c.count) << c.command;
        std::string expected = testkit::content_of(file, DOCX_FORMAT_GFM);
        // The file's rendering must hold no "<error" text, so the comparison below cannot pass on
        // two matching error texts.
        EXPECT_EQ(expected.find("<error"), std::string::npos) << expected;
        EXPECT_EQ(testkit::content_of(piped, DOCX_FORMAT_GFM), expected) << c.command;
        // Every run, to a file or through the pipe, must leave the temporary folder empty.
        EXPECT_TRUE(is_empty(tmp)) << c.command;
    }
}

// The temporary folder of "-o -" goes on every path, failures included.
TEST(Cli, DashOLeavesNoTemporaryFolder) {
    TempDir tmp;
    struct FailureCase {
        const char *command;
        const char *output;  // what the output holds
    };
    // Failures to open, to read values and to write, and readers that stop early; 300000 random
    // bytes become roughly 400000 base64 characters, so the tool is still writing when the reader
    // acts.
    const FailureCase cases[] = {
        {"TOOL replace nowhere.docx a b -o - >/dev/null", "docx-tools: cannot open file: nowhere"},
        {"TOOL merge @ nowhere.docx -o - >/dev/null", "docx-tools: cannot open file: nowhere"},
        {"TOOL fill @ nowhere.json -o - >/dev/null", "docx-tools: cannot read values: nowhere"},
        {"TOOL replace @ north west -o - >/dev/full",
         "docx-tools: write error: No space left on device\n"},
        {"TOOL write - -o - </dev/null >/dev/full",
         "docx-tools: write error: No space left on device\n"},
        // While a slow reader takes the copy, the folder is gone already.
        {"head -c 300000 /dev/urandom | base64 | TOOL write - --plain -o - | "
         "{ head -c 1 >/dev/null; ls -A \"$TMPDIR\" | wc -l; cat >/dev/null; }",
         "0\n"},
        // A reader that goes away early is a failed write, not a killed process.
        {"head -c 300000 /dev/urandom | base64 | TOOL write - --plain -o - | head -c 1 >/dev/null",
         ""},
    };
    for (const FailureCase &c : cases) {
        testkit::Command r = run_in(tmp, c.command);
        // The last case expects "", which find always locates, so for it only the empty folder is
        // checked.
        EXPECT_NE(r.output.find(c.output), std::string::npos) << c.command << "\n" << r.output;
        EXPECT_TRUE(is_empty(tmp)) << c.command;
    }
}

// script runs the command with a pseudo-terminal as its standard output; when it cannot run here
// the test is skipped.
TEST(Cli, DashORefusesATerminal) {
    if (testkit::run_command("script -qec true /dev/null").status != 0)
        GTEST_SKIP() << "script(1) cannot run a command on a terminal here (Debian: bsdutils)";
    TempDir tmp;
    for (const char *command : {"TOOL replace @ north west -o -", "TOOL write - -o - </dev/null"}) {
        // \\$? reaches the outer shell as \$?, which it leaves alone inside double quotes, so the
        // shell that script starts reports the tool's own status.
        testkit::Command r =
            run_in(tmp, std::string("script -qec \"") + command + "; echo status \\$?\" /dev/null");
        EXPECT_NE(r.output.find("docx-tools: refusing to write a DOCX to a terminal; redirect "
                                "standard output or use -o FILE"),
                  std::string::npos)
            << r.output;
        EXPECT_NE(r.output.find("status 1"), std::string::npos) << r.output;
        // No "PK", the signature a ZIP archive begins with, may reach the terminal.
        EXPECT_EQ(r.output.find("PK"), std::string::npos);
        EXPECT_TRUE(is_empty(tmp));
    }
}

// Pictures come from the input's folder, or the one named; standard input has
// none unless one is named. --to markdown keeps the line-based reading.
TEST(Cli, WriteFindsPicturesBesideItsInput) {
    TempDir dir;
    testkit::fs::create_directory(dir.path() / "notes");
    std::string md = dir.file("notes/in.md");
    testkit::write_file(md, "- item\n\n![p](p.png)\n");
    // The picture is given with an explicit length of 29 because it holds NUL bytes, which would
    // end a plain C string early.
    testkit::write_file(dir.file("notes/p.png"), std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR"
                                                             "\0\0\0\x04\0\0\0\x04\x08\x02\0\0\0",
                                                             29));
    struct WriteCase {
        std::string args;
        bool picture, list;
    };
    // In turn: a file input finds p.png beside it; standard input has no folder; a named resource
    // path supplies one; a resource path naming the parent folder takes the place of the input's
    // folder, which holds no p.png; --to markdown makes neither the picture part nor the numbering
    // part.
    const WriteCase cases[] = {
        {"'" + md + "'", true, true},
        {"- < '" + md + "'", false, true},
        {"- --resource-path '" + dir.file("notes") + "' < '" + md + "'", true, true},
        {"'" + md + "' --resource-path '" + dir.file("") + "'", false, true},
        {"'" + md + "' --to markdown", false, false},
    };
    for (const WriteCase &c : cases) {
        std::string out = dir.file("out.docx");
        testkit::fs::remove(out);
        testkit::Command r = tool("write " + c.args + " -o '" + out + "'");
        ASSERT_EQ(r.status, 0) << c.args << "\n" << r.output;
        bool picture = false, list = false;
        // The written package is read back, and the picture and numbering parts are looked for by
        // name.
        for (const auto &[name, bytes] : testkit::read_zip(out)) {
            picture = picture || name == "word/media/image1.png";
            list = list || name == "word/numbering.xml";
        }
        EXPECT_EQ(picture, c.picture) << c.args;
        EXPECT_EQ(list, c.list) << c.args;
    }
}

// The commands and options as `docx-tools help` lists them, which the manual
// page and the completion must know too.
struct Documented {
    // The command name as the help's commands section spells it.
    std::string command;
    std::vector<std::string> options;  // every spelling ("-o" and "--output")
    std::vector<std::string> valued;   // those that take a value
};

// The lines of `text` after the line `heading`, up to an empty line.
std::vector<std::string> section(const std::string &text, const std::string &heading) {
    std::vector<std::string> lines;
    // Starts just past "\n", the heading and its "\n", hence the heading's size plus 2: for
    // "commands:" the text taken begins at the first listed command.
    std::istringstream in(text.substr(text.find("\n" + heading + "\n") + heading.size() + 2));
    // Stops at the first empty line, or at the end of the text.
    for (std::string line; std::getline(in, line) && !line.empty();) lines.push_back(line);
    return lines;
}

std::vector<Documented> documented() {
    std::vector<Documented> all;
    // Command lines are indented by two spaces, and a third space marks a wrapped help line, which
    // is skipped; the name runs from column 2 to the next space, so "  replace FILE FIND ..."
    // gives "replace".
    for (const std::string &line : section(tool("help").output, "commands:"))
        if (line.size() > 2 && line[2] != ' ')
            all.push_back({line.substr(2, line.find(' ', 2) - 2), {}, {}});
    for (Documented &d : all) {
        for (const std::string &line : section(tool("help " + d.command).output, "options:")) {
            // Lines that do not start with a dash after their indent continue the help text above
            // and are skipped.
            size_t start = line.find_first_not_of(' ');
            if (line[start] != '-') continue;  // a help text's second line
            // The label ends where two spaces start the help text: "-o, --output OUT  ..." gives
            // the words "-o,", "--output" and "OUT".
            std::istringstream label(line.substr(start, line.find("  ", start) - start));
            std::vector<std::string> names;
            bool valued = false;
            for (std::string word; label >> word;) {
                // Drops the comma between spellings; a word without a leading dash, such as OUT,
                // marks the option as taking a value.
                if (word.back() == ',') word.pop_back();
                if (word[0] == '-')
                    names.push_back(word);
                else
                    valued = true;
            }
            d.options.insert(d.options.end(), names.begin(), names.end());
            // Every spelling of a valued option is recorded as valued.
            if (valued) d.valued.insert(d.valued.end(), names.begin(), names.end());
        }
    }
    return all;
}

bool contains(const std::vector<std::string> &v, const std::string &s) {
    return std::find(v.begin(), v.end(), s) != v.end();
}

// Every option the help lists is one the command accepts, with a value
// exactly where the help names one.
TEST(Cli, HelpListsWhatEachCommandAccepts) {
    // Exactly eight commands, so a help text that no longer parses fails here instead of checking
    // nothing.
    std::vector<Documented> all = documented();
    ASSERT_EQ(all.size(), 8u);
    for (const Documented &d : all) {
        EXPECT_TRUE(contains(d.options, "--help")) << d.command;
        for (const std::string &option : d.options) {
            // The help options are skipped: they print usage and succeed whatever else is given.
            if (option == "-h" || option == "--help") continue;
            // Each option is given last with nothing after it, so an option that takes a value
            // must say it needs one and no other option may; other usage errors, such as a missing
            // FILE, are allowed.
            std::string out = tool(d.command + " " + option).output;
            EXPECT_EQ(out.find("unknown option"), std::string::npos) << d.command << " " << out;
            EXPECT_EQ(out.find(option + " needs a value") != std::string::npos,
                      contains(d.valued, option))
                << d.command << " " << out;
        }
    }
}

// Reads a file from the source tree under DOCX_SOURCE_DIR.
std::string source_file(const char *name) {
    return testkit::read_file(std::string(DOCX_SOURCE_DIR) + "/" + name);
}

// The manual page has a section for each command and names each of its
// options, in roff's spelling ("\-\-to").
TEST(Cli, ManPageDocumentsEveryCommandAndOption) {
    std::string page = source_file("docs/docx-tools.1");
    // "docx-tools 0.1.0\n" loses everything up to its space and then the newline, leaving "0.1.0".
    std::string version = tool("--version").output;  // "docx-tools 0.1.0\n"
    version = version.substr(version.find(' ') + 1);
    version.pop_back();
    // The page's title line must name the package with that version, in double quotes.
    EXPECT_NE(page.find("\"tavrimel-docx-tools " + version + "\""), std::string::npos);
    for (const Documented &d : documented()) {
        // Each command needs its own .SS subsection heading on a line of its own.
        EXPECT_NE(page.find("\n.SS " + d.command + "\n"), std::string::npos) << d.command;
        for (const std::string &option : d.options) {
            std::string roff;
            // Each dash becomes roff's \-, so "--to" is searched for as "\-\-to".
            for (char c : option) roff += c == '-' ? std::string("\\-") : std::string(1, c);
            EXPECT_NE(page.find(roff), std::string::npos) << d.command << " " << roff;
        }
    }
}

TEST(Cli, ManPageRendersWithoutWarnings) {
    if (testkit::run_command("command -v groff").status != 0)
        GTEST_SKIP() << "groff is not installed (Debian: groff-base)";
    // -ww turns on every warning and -z discards the rendered page, so any output left is a
    // warning or an error.
    testkit::Command r = testkit::run_command("groff -man -Tutf8 -ww -z '" +
                                              std::string(DOCX_SOURCE_DIR) + "/docs/docx-tools.1'");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, "");
}

// What the completion offers for the words typed so far (the last one being
// completed), one per line, sorted, in `folder`.
std::string complete(const std::string &folder, const std::string &words) {
    const std::string script = std::string(DOCX_SOURCE_DIR) + "/tools/completion/docx-tools.bash";
    // The script is passed as $0 and the words as the positional parameters; COMP_WORDS takes all
    // of them and COMP_CWORD points at the last. The replies are sorted under LC_ALL=C, so
    // capitals come first ("B.DOCX" before "a.docx"); callers write an empty last word as ''.
    return testkit::run_command(
               "cd '" + folder + "' && bash --norc --noprofile -c '. \"$0\"; " +
               "COMP_WORDS=(\"$@\"); COMP_CWORD=$(($# - 1)); _docx_tools; " +
               "for w in \"${COMPREPLY[@]}\"; do echo \"$w\"; done | LC_ALL=C sort' '" + script +
               "' " + words)
        .output;
}

TEST(Cli, CompletionOffersEachCommandsOptions) {
    TempDir dir;
    for (const Documented &d : documented()) {
        // Completing "-" after each command in an empty folder, so only options can match.
        std::string offered = complete(dir.path(), "docx-tools " + d.command + " -");
        for (const std::string &option : d.options) {
            // -h is left out of the check, so completion need not offer it.
            if (option == "-h") continue;
            EXPECT_NE(offered.find(option + "\n"), std::string::npos)
                << d.command << " " << option << "\n"
                << offered;
        }
    }
}

TEST(Cli, CompletionOffersCommandsValuesAndFiles) {
    TempDir dir;
    for (const char *name :
         {"a.docx", "B.DOCX", "notes.md", "values.json", "x.txt", "sub dir/c.docx"}) {
        // Creates "sub dir" for the nested file; every file is empty, since only the names matter.
        testkit::fs::create_directories((dir.path() / name).parent_path());
        testkit::write_file(dir.file(name), "");
    }
    struct CompletionCase {
        const char *words;
        const char *offered;
    };
    // Folders are offered wherever files are; DOCX names match in any case; write offers its text
    // inputs, fill its .json values even after options; FIND and the --jobs value are free text
    // with nothing offered; after "--" the next word is FILE again, and after "-- -x" it is FIND;
    // a word still being typed, like --to, completes to itself.
    const CompletionCase cases[] = {
        {"docx-tools c", "content\nconvert\n"},
        {"docx-tools help re", "replace\n"},
        {"docx-tools --v", "--version\n"},
        {"docx-tools content ''", "B.DOCX\na.docx\nsub dir\n"},
        {"docx-tools content a.docx --to ''", "gfm\nmarkdown\nplain\ntext\n"},
        {"docx-tools write --to ''", "gfm\nmarkdown\nplain\n"},
        {"docx-tools write ''", "notes.md\nsub dir\nx.txt\n"},
        {"docx-tools write notes.md -o ''", "B.DOCX\na.docx\nsub dir\n"},
        {"docx-tools fill a.docx ''", "sub dir\nvalues.json\n"},
        {"docx-tools fill --all-parts a.docx -o x.docx ''", "sub dir\nvalues.json\n"},
        {"docx-tools replace a.docx ''", ""},  // FIND is text
        {"docx-tools replace -- ''", "B.DOCX\na.docx\nsub dir\n"},
        {"docx-tools replace -- -x ''", ""},
        {"docx-tools merge a.docx 'sub dir/'", "sub dir/c.docx\n"},
        {"docx-tools convert --out-dir ''", "sub dir\n"},
        {"docx-tools convert --jobs ''", ""},
        {"docx-tools content --to", "--to\n"},
    };
    for (const CompletionCase &c : cases)
        EXPECT_EQ(complete(dir.path(), c.words), c.offered) << c.words;
}

// Libraries planted in the working folder are never loaded in place of the
// real ones.
TEST(Cli, IgnoresLibrariesInTheWorkingFolder) {
    TempDir dir;
    // Files with the names of the libraries the tool and its dependencies use, holding text
    // instead of code.
    for (const char *lib :
         {"libc.so.6", "libzip.so.4", "libstdc++.so.6", "libdeflate.so.0", "libre2.so.9",
          "libcmark-gfm.so.0.29.0.gfm.6", "libcmark-gfm-extensions.so.0.29.0.gfm.6"})
        testkit::write_file(dir.file(lib), "not a library");
    // Run from inside that folder, the tool would fail instead of printing its version if it
    // loaded any of these files.
    testkit::Command r = testkit::run_command("cd '" + dir.file("") + "' && '" +
                                              std::string(DOCX_TOOLS) + "' --version");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "docx-tools 0.1.0\n");
}

}  // namespace
