// The docx-tools command: output, exit status and messages as a user sees them.
#include <gtest/gtest.h>

#include <string>

#include "testkit.h"

namespace {

using testkit::TempDir;

testkit::Command tool(const std::string &args) {
    return testkit::run_command(std::string("'") + DOCX_TOOLS + "' " + args);
}

const std::string SAMPLE = std::string("'") + DOCX_SAMPLE + "'";

struct Case {
    const char *args;
    int status;
    const char *output;  // a line or fragment the output must hold
};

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
        {"--help", 0, "usage: docx-tools"},
        {"content @ --help", 0, "usage: docx-tools"},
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
        if (auto at = args.find('@'); at != std::string::npos) args.replace(at, 1, SAMPLE);
        testkit::Command r = tool(args);
        EXPECT_EQ(r.status, c.status) << args << "\n" << r.output;
        EXPECT_NE(r.output.find(c.output), std::string::npos) << args << "\n" << r.output;
    }
}

// What cannot be printed is a failure, with its cause on standard error.
TEST(Cli, OutputThatCannotBeWrittenFails) {
    testkit::Command r = tool("content " + SAMPLE + " 2>&1 >/dev/full; echo \"status $?\"");
    EXPECT_NE(r.output.find("docx-tools: write error: No space left on device\nstatus 1\n"),
              std::string::npos)
        << r.output;
}

TEST(Cli, WriteReplaceAndMergeRoundTrip) {
    TempDir dir;
    std::string md = dir.file("in.md"), a = dir.file("a.docx"), b = dir.file("b.docx");
    std::string both = dir.file("both docx's.docx");  // a quote and a space need escaping
    testkit::write_file(md, "# Notes\nMeet **Ada** on Monday.\n");
    ASSERT_EQ(tool("write '" + md + "' -o '" + a + "'").status, 0);
    EXPECT_EQ(tool("content --to markdown '" + a + "'").output,
              "# Notes\nMeet **Ada** on Monday.\n");
    EXPECT_EQ(tool("content '" + a + "'").output, "# Notes\n\nMeet **Ada** on Monday.\n");

    testkit::Command r = tool("replace '" + a + "' monday Friday -o '" + b + "' --ignore-case");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "1\n");
    EXPECT_EQ(tool("content --plain '" + b + "'").output, "Notes\nMeet Ada on Friday.\n");

    std::string filled = dir.file("filled.docx");
    r = testkit::run_command("printf '{\"FRIDAY\":\"Satur\\\\nday\",\"Ada\":\"Ed\"}' | '" +
                             std::string(DOCX_TOOLS) + "' fill '" + b + "' - -o '" + filled +
                             "' --ignore-case --whole-word --all-parts");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "2\n");
    EXPECT_EQ(tool("content --plain '" + filled + "'").output, "Notes\nMeet Ed on Satur\nday.\n");
    r = tool("replace '" + b + "' '(M|F)\\w+' '<$1>' -o '" + filled + "' --regex");
    EXPECT_EQ(r.output, "2\n");
    EXPECT_EQ(tool("content --plain '" + filled + "'").output, "Notes\n<M> Ada on <F>.\n");

    r = testkit::run_command("printf 'plain *text*\\r\\n' | '" + std::string(DOCX_TOOLS) +
                             "' write - --plain -o '" + a + "'");
    EXPECT_EQ(r.status, 0) << r.output;
    std::string quoted = "\"" + both + "\"";
    r = tool("merge -o " + quoted + " '" + a + "' '" + b + "'");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(tool("content --to markdown " + quoted).output,
              "plain *text*\n# Notes\nMeet **Ada** on Friday.\n");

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
    for (const char *id : {"rA", "rB"})
        body += std::string(
                    "<w:p><w:r><w:drawing><wp:docPr id=\"1\" descr=\"pic\"/><a:blip "
                    "r:embed=\"") +
                id + "\"/></w:drawing></w:r></w:p>";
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
    EXPECT_EQ(r.output, "![pic](media/image1.png)\n\n![pic](media/evil_name.png)\n");
    EXPECT_EQ(testkit::read_file(out + "/media/image1.png"), "PNG1");
    EXPECT_EQ(testkit::read_file(out + "/media/evil_name.png"), "PNG2");
    EXPECT_FALSE(testkit::fs::exists(dir.file("evil name.png")));

    // A link planted in place of a picture, or of the media folder, is refused.
    std::string victim = dir.file("victim");
    testkit::write_file(victim, "keep");
    testkit::fs::remove(out + "/media/image1.png");
    testkit::fs::create_symlink(victim, out + "/media/image1.png");
    r = tool("content '" + docx + "' --extract-media '" + out + "'");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find("docx-tools: cannot create output:"), std::string::npos) << r.output;
    std::string linked = dir.file("linked");
    testkit::fs::create_directory(linked);
    testkit::fs::create_symlink(dir.file("elsewhere"), linked + "/media");
    r = tool("content '" + docx + "' --extract-media '" + linked + "'");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find("not a folder"), std::string::npos) << r.output;
    EXPECT_EQ(testkit::read_file(victim), "keep");
}

// Pictures come from the input's folder, or the one named; standard input has
// none unless one is named. --to markdown keeps the line-based reading.
TEST(Cli, WriteFindsPicturesBesideItsInput) {
    TempDir dir;
    testkit::fs::create_directory(dir.path() / "notes");
    std::string md = dir.file("notes/in.md");
    testkit::write_file(md, "- item\n\n![p](p.png)\n");
    testkit::write_file(dir.file("notes/p.png"), std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR"
                                                             "\0\0\0\x04\0\0\0\x04\x08\x02\0\0\0",
                                                             29));
    struct WriteCase {
        std::string args;
        bool picture, list;
    };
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
        for (const auto &[name, bytes] : testkit::read_zip(out)) {
            picture = picture || name == "word/media/image1.png";
            list = list || name == "word/numbering.xml";
        }
        EXPECT_EQ(picture, c.picture) << c.args;
        EXPECT_EQ(list, c.list) << c.args;
    }
}

// Libraries planted in the working folder are never loaded in place of the
// real ones.
TEST(Cli, IgnoresLibrariesInTheWorkingFolder) {
    TempDir dir;
    for (const char *lib :
         {"libc.so.6", "libzip.so.4", "libstdc++.so.6", "libdeflate.so.0", "libre2.so.9",
          "libcmark-gfm.so.0.29.0.gfm.6", "libcmark-gfm-extensions.so.0.29.0.gfm.6"})
        testkit::write_file(dir.file(lib), "not a library");
    testkit::Command r = testkit::run_command("cd '" + dir.file("") + "' && '" +
                                              std::string(DOCX_TOOLS) + "' --version");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "docx-tools 0.1.0\n");
}

}  // namespace
