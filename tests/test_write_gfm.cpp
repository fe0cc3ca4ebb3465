// SPDX-License-Identifier: MIT
// test_write_gfm.cpp -- docx_write format 2: the parts written from GitHub-flavoured Markdown,
// pictures from the resource folder, other readers (pandoc, python-docx) and the round trip
// through docx_content.
#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "tavrimel_docx.h"
#include "testkit.h"

namespace {

using testkit::TempDir;

// The parts of one written package that the checks look at.
struct Written {
    std::string path, doc, rels, types, styles, numbering, footnotes, footnote_rels;
};

std::string entry_or_empty(const std::string &path, std::string_view name) {
    for (const auto &[entry, bytes] : testkit::read_zip(path))
        if (entry == name) return bytes;
    return "";
}

Written write_gfm(const TempDir &dir, const std::string &md, const char *resources = nullptr,
                  const std::string &name = "out.docx") {
    Written w;
    w.path = dir.file(name);
    EXPECT_EQ(docx_write_opt(md.c_str(), DOCX_FORMAT_GFM, w.path.c_str(), resources), 1)
        << docx_last_error();
    w.doc = entry_or_empty(w.path, "word/document.xml");
    w.rels = entry_or_empty(w.path, "word/_rels/document.xml.rels");
    w.types = entry_or_empty(w.path, "[Content_Types].xml");
    w.styles = entry_or_empty(w.path, "word/styles.xml");
    w.numbering = entry_or_empty(w.path, "word/numbering.xml");
    w.footnotes = entry_or_empty(w.path, "word/footnotes.xml");
    w.footnote_rels = entry_or_empty(w.path, "word/_rels/footnotes.xml.rels");
    return w;
}

size_t count(const std::string &hay, const std::string &needle) {
    size_t n = 0;
    for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
    return n;
}

std::set<std::string> matches(const std::string &text, const std::string &pattern) {
    std::set<std::string> found;
    std::regex re(pattern);
    for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator();
         ++it)
        found.insert((*it)[1]);
    return found;
}

// MARK: - The parts written

struct PartCase {
    const char *what;
    const char *md;
    std::vector<const char *> in_doc;  // fragments of word/document.xml, in this order
    std::vector<const char *> not_in_doc;
};

const PartCase PART_CASES[] = {
    {"ATX and setext headings",
     "# One\n\nTwo\n---\n###### Six\n",
     {"Heading1\"/></w:pPr><w:r><w:t xml:space=\"preserve\">One<", "Heading2", "Heading6"},
     {}},
    {"#NoSpace is text",
     "#NoSpace\n",
     {"<w:p><w:r><w:t xml:space=\"preserve\">#NoSpace"},
     {"Heading"}},
    {"soft break is a space, hard break a w:br",
     "a\nb  \nc\n",
     {">a<", "<w:t xml:space=\"preserve\"> </w:t>", ">b<", "<w:r><w:br/></w:r>", ">c<"},
     {}},
    {"emphasis, strong, strike, inline code",
     "*i* **b** ~~s~~ `c  d`\n",
     {"<w:rPr><w:i/><w:iCs/></w:rPr><w:t xml:space=\"preserve\">i<",
      "<w:rPr><w:b/><w:bCs/></w:rPr><w:t xml:space=\"preserve\">b<",
      "<w:rPr><w:strike/></w:rPr><w:t xml:space=\"preserve\">s<",
      "<w:rStyle w:val=\"VerbatimChar\"/></w:rPr><w:t xml:space=\"preserve\">c  d<"},
     {}},
    {"emphasis inside a link keeps both",
     "[*x*](http://e.org)\n",
     {"<w:hyperlink r:id=\"rIdMd1\" w:history=\"1\"><w:r><w:rPr><w:rStyle "
      "w:val=\"Hyperlink\"/><w:i/><w:iCs/></w:rPr>"},
     {}},
    {"code block keeps spaces, tabs and blank lines",
     "```python\n  a\tb\n\nc\n```\n",
     {"<w:pStyle w:val=\"SourceCode\"/></w:pPr><w:r><w:t xml:space=\"preserve\">  a</w:t><w:tab/>"
      "<w:t xml:space=\"preserve\">b</w:t><w:br/><w:br/><w:t xml:space=\"preserve\">c</w:t></w:r>"},
     {}},
    {"indented code block", "    x <y>\n", {"SourceCode", ">x &lt;y&gt;<"}, {}},
    {"an empty paragraph parts adjacent code blocks",
     "```\na\n```\n    b\n",
     {">a</w:t></w:r></w:p><w:p/><w:p><w:pPr><w:pStyle w:val=\"SourceCode\"/>", ">b<"},
     {}},
    {"nested quotes indent further",
     "> a\n>\n> > b\n",
     {"<w:pStyle w:val=\"Quote\"/><w:ind w:left=\"720\"/>", ">a<",
      "<w:pStyle w:val=\"Quote\"/><w:ind w:left=\"1440\"/>", ">b<"},
     {}},
    {"raw HTML stays text",
     "<div>\n*x*\n</div>\n\na <b>c</b>\n",
     {"&lt;div&gt;</w:t><w:br/><w:t xml:space=\"preserve\">*x*", "&lt;b&gt;", "&lt;/b&gt;"},
     {"<w:i/>"}},
    {"thematic break is a page break",
     "a\n\n***\n\nb\n",
     {">a<", "<w:br w:type=\"page\"/>", ">b<"},
     {}},
    {"table: header row, alignment, formatting in cells",
     "| a | b | c |\n|:-|:-:|--:|\n| *x* | `y` | z |\n",
     {"<w:tblHeader/>", "<w:jc w:val=\"left\"/>", "<w:jc w:val=\"center\"/>",
      "<w:jc w:val=\"right\"/>", "<w:i/><w:iCs/></w:rPr><w:t xml:space=\"preserve\">x<",
      "VerbatimChar"},
     {}},
    {"a picture without a resource folder is a link with its alt text",
     "![the alt](pic.png)\n",
     {"<w:hyperlink", ">the alt<"},
     {"<w:drawing>"}},
    {"footnote reference",
     "a[^n]\n\n[^n]: the note\n",
     {"<w:rStyle w:val=\"FootnoteReference\"/></w:rPr><w:footnoteReference w:id=\"1\"/>"},
     {}},
    {"later blocks of an item stand under its text, paragraphs in List Continue styles",
     "- a\n  - b\n\n    more\n\n        code\n\n    > q\n",
     {"<w:numId w:val=\"2\"/>", "<w:pStyle w:val=\"ListContinue2\"/><w:ind w:left=\"1440\"/>",
      ">more<", "<w:pStyle w:val=\"SourceCode\"/><w:ind w:left=\"1440\"/>",
      "<w:pStyle w:val=\"Quote\"/><w:ind w:left=\"2160\"/>"},
     {}},
    {"an item opening with code numbers an empty paragraph before it",
     "- ```\n  x\n  ```\n",
     {"<w:numId w:val=\"1\"/></w:numPr></w:pPr></w:p><w:p><w:pPr><w:pStyle "
      "w:val=\"SourceCode\"/><w:ind w:left=\"720\"/></w:pPr><w:r><w:t xml:space=\"preserve\">x<"},
     {}},
    {"markup characters are escaped", "a & b < c \"d\"\n", {"a &amp; b &lt; c &quot;d&quot;"}, {}},
};

TEST(WriteGfm, PartsHoldWhatTheMarkdownSays) {
    TempDir dir;
    for (const PartCase &c : PART_CASES) {
        SCOPED_TRACE(c.what);
        Written w = write_gfm(dir, c.md);
        size_t at = 0;
        for (const char *fragment : c.in_doc) {
            size_t found = w.doc.find(fragment, at);
            EXPECT_NE(found, std::string::npos) << fragment << "\n" << w.doc;
            if (found != std::string::npos) at = found;
        }
        for (const char *fragment : c.not_in_doc)
            EXPECT_EQ(w.doc.find(fragment), std::string::npos) << fragment << "\n" << w.doc;
    }
}

// Every paragraph and character style used is defined in the package, every
// list instance in its numbering part, every relationship ID in its part's
// relationships.
TEST(WriteGfm, EveryReferenceIsDefined) {
    TempDir dir;
    const std::string md =
        "# T\n\n> q\n\n- a\n  1. b\n\n```\nc\n```\n\n`v` [l](http://x.org) a[^1]\n\n"
        "| a |\n|---|\n| [c](http://y.org) |\n\n[^1]: note with [link](http://z.org)\n";
    Written w = write_gfm(dir, md);
    std::set<std::string> styles = matches(w.styles, "w:styleId=\"([^\"]+)\"");
    for (const std::string *part : {&w.doc, &w.footnotes})
        for (const std::string &used : matches(*part, "w:(?:pStyle|rStyle) w:val=\"([^\"]+)\""))
            EXPECT_TRUE(styles.count(used)) << "style " << used << " is not defined";
    std::set<std::string> nums = matches(w.numbering, "<w:num w:numId=\"([0-9]+)\"");
    std::set<std::string> used_nums = matches(w.doc, "<w:numId w:val=\"([0-9]+)\"");
    EXPECT_EQ(used_nums, nums);
    EXPECT_EQ(matches(w.doc, "r:id=\"([^\"]+)\""), matches(w.rels, "Id=\"(rIdMd[0-9]+)\""));
    EXPECT_EQ(matches(w.footnotes, "r:id=\"([^\"]+)\""),
              matches(w.footnote_rels, "Id=\"(rIdMd[0-9]+)\""));
    EXPECT_NE(w.footnote_rels.find("Target=\"http://z.org\""), std::string::npos);
    EXPECT_NE(w.types.find("numbering+xml"), std::string::npos);
    EXPECT_NE(w.types.find("footnotes+xml"), std::string::npos);
}

TEST(WriteGfm, HyperlinkTargetsAreEscapedAndExternal) {
    TempDir dir;
    Written w = write_gfm(dir, "[q](http://e.org/?a=1&b=\"2\" \"T & t\") and <https://f.org/x>\n");
    // A quote is no URI character: percent-encoded, as browsers send it.
    EXPECT_NE(w.rels.find("Target=\"http://e.org/?a=1&amp;b=%222%22\" TargetMode=\"External\""),
              std::string::npos)
        << w.rels;
    EXPECT_NE(w.rels.find("Target=\"https://f.org/x\" TargetMode=\"External\""), std::string::npos);
    EXPECT_NE(w.doc.find("w:tooltip=\"T &amp; t\""), std::string::npos) << w.doc;
}

// Each list its own numbering instance, so that a list after a paragraph
// starts again; ordered lists from their own start, nested ones a level down.
TEST(WriteGfm, ListsRestartAndNest) {
    TempDir dir;
    Written w = write_gfm(dir, "3. a\n4. b\n   - c\n\ntext\n\n1. d\n\n-\n");
    EXPECT_EQ(count(w.doc, "<w:numId w:val=\"1\"/>"), 2u);
    EXPECT_NE(w.doc.find("<w:ilvl w:val=\"1\"/><w:numId w:val=\"2\"/>"), std::string::npos);
    EXPECT_NE(w.doc.find("<w:ilvl w:val=\"0\"/><w:numId w:val=\"3\"/>"), std::string::npos);
    // The empty item still has its paragraph and number.
    EXPECT_NE(w.doc.find("<w:numId w:val=\"4\"/>"), std::string::npos);
    // An item opening with a list has its number before the inner one's.
    Written inner = write_gfm(dir, "1. - 2. x\n");
    size_t outer = inner.doc.find("<w:numId w:val=\"1\"/>");
    size_t middle = inner.doc.find("<w:numId w:val=\"2\"/>");
    size_t last = inner.doc.find("<w:numId w:val=\"3\"/></w:numPr></w:pPr><w:r>");
    EXPECT_TRUE(outer < middle && middle < last && last != std::string::npos) << inner.doc;
    for (const char *num : {
             "<w:num w:numId=\"1\"><w:abstractNumId w:val=\"1\"/><w:lvlOverride w:ilvl=\"0\">"
             "<w:startOverride w:val=\"3\"/>",
             "<w:num w:numId=\"2\"><w:abstractNumId w:val=\"0\"/></w:num>",
             "<w:num w:numId=\"3\"><w:abstractNumId w:val=\"1\"/><w:lvlOverride w:ilvl=\"0\">"
             "<w:startOverride w:val=\"1\"/>",
         })
        EXPECT_NE(w.numbering.find(num), std::string::npos) << num << "\n" << w.numbering;
    // A second paragraph of an item is indented with it but not numbered.
    Written loose = write_gfm(dir, "- a\n\n  more\n");
    EXPECT_EQ(count(loose.doc, "<w:numPr>"), 1u);
    EXPECT_NE(loose.doc.find("<w:pStyle w:val=\"ListContinue\"/><w:ind w:left=\"720\"/>"),
              std::string::npos);
}

TEST(WriteGfm, FootnotesPartHoldsSeparatorsAndNotesInOrder) {
    TempDir dir;
    Written w = write_gfm(dir,
                          "x[^b] y[^a] z[^b]\n\n[^a]: second\n\n[^b]: first *one*\n\n"
                          "[^unused]: never\n");
    EXPECT_EQ(count(w.doc, "<w:footnoteReference w:id=\"1\"/>"), 2u);
    EXPECT_EQ(count(w.doc, "<w:footnoteReference w:id=\"2\"/>"), 1u);
    size_t sep = w.footnotes.find("w:type=\"separator\" w:id=\"-1\"");
    size_t cont = w.footnotes.find("w:type=\"continuationSeparator\" w:id=\"0\"");
    size_t first = w.footnotes.find("<w:footnote w:id=\"1\">");
    size_t one = w.footnotes.find(">first <");
    size_t second = w.footnotes.find("<w:footnote w:id=\"2\">");
    EXPECT_TRUE(sep < cont && cont < first && first < one && one < second &&
                second != std::string::npos)
        << w.footnotes;
    EXPECT_NE(w.footnotes.find("<w:pStyle w:val=\"FootnoteText\"/></w:pPr><w:r><w:rPr><w:rStyle "
                               "w:val=\"FootnoteReference\"/></w:rPr><w:footnoteRef/>"),
              std::string::npos);
    EXPECT_EQ(w.footnotes.find("never"), std::string::npos);
    // No notes, no part.
    EXPECT_EQ(write_gfm(dir, "a[^x]\n").footnotes, "");
}

TEST(WriteGfm, FormatsAndArguments) {
    TempDir dir;
    std::string out = dir.file("x.docx");
    EXPECT_EQ(docx_write("a", DOCX_FORMAT_TEXT, out.c_str()), 0);
    EXPECT_EQ(docx_write_opt(nullptr, DOCX_FORMAT_GFM, out.c_str(), nullptr), 0);
    EXPECT_STREQ(docx_last_error(), "NULL argument to docx_write");
    EXPECT_FALSE(testkit::fs::exists(out));
    EXPECT_EQ(docx_write("", DOCX_FORMAT_GFM, out.c_str()), 1) << docx_last_error();
}

// MARK: - Pictures from the resource folder

// A PNG, GIF or JPEG header as far as sizing reads it.
std::string png(unsigned w, unsigned h) {
    std::string b = "\x89PNG\r\n\x1a\n";
    b += std::string("\0\0\0\x0dIHDR", 8);
    for (unsigned v : {w, h})
        for (int shift : {24, 16, 8, 0}) b += static_cast<char>((v >> shift) & 0xFF);
    return b + std::string("\x08\x02\0\0\0", 5);
}

std::string gif(unsigned w, unsigned h) {
    return std::string("GIF89a") + char(w & 0xFF) + char(w >> 8) + char(h & 0xFF) + char(h >> 8) +
           std::string(4, '\0');
}

// An APP0 segment, then the frame header.
std::string jpeg(unsigned w, unsigned h) {
    std::string b("\xFF\xD8\xFF\xE0\x00\x04\x00\x00\xFF\xC0\x00\x11\x08", 13);
    for (unsigned v : {h, w}) b += {char(v >> 8), char(v & 0xFF)};
    return b + std::string(10, '\0');
}

struct ImageCase {
    const char *url;
    bool embedded;
    bool link = false;  // goes through a symbolic link
};

TEST(WriteGfm, PicturesOnlyFromInsideTheResourceFolder) {
    TempDir dir;
    testkit::fs::create_directories(dir.path() / "res" / "sub");
    testkit::write_file(dir.file("res/in.png"), png(10, 20));
    testkit::write_file(dir.file("res/in side.png"), png(10, 20));
    testkit::write_file(dir.file("res/sub/p.gif"), gif(3, 4));
    testkit::write_file(dir.file("res/not-a-picture.png"), "plain text");
    testkit::write_file(dir.file("outside.png"), png(10, 20));
    // Where the system makes no symbolic links (Wine), their cases are left out.
    std::error_code no_links;
    testkit::fs::create_symlink(dir.file("outside.png"), dir.file("res/out-link.png"), no_links);
    if (!no_links) testkit::fs::create_symlink(dir.path(), dir.file("res/up"), no_links);
    if (!no_links)
        testkit::fs::create_symlink(dir.file("res/in.png"), dir.file("res/in-link.png"), no_links);
    std::string res = dir.file("res");
    const std::string absolute_inside = dir.file("res/in.png");
    const ImageCase cases[] = {
        {"in.png", true},
        {"./sub/p.gif", true},
        {"sub/../in.png", true},
        {"in%20side.png", true},
        {"in-link.png", true, true},
        {"../outside.png", false},
        {"sub/../../outside.png", false},
        {"%2e%2e/outside.png", false},
        {"out-link.png", false, true},
        {"up/outside.png", false, true},
        {absolute_inside.c_str(), false},
        {"file:in.png", false},
        {"http://example.org/in.png", false},
        {"missing.png", false},
        {"not-a-picture.png", false},
        {"sub", false},
        {"", false},
    };
    for (const ImageCase &c : cases) {
        if (c.link && no_links) continue;
        SCOPED_TRACE(c.url);
        Written w = write_gfm(dir, std::string("![alt](<") + c.url + ">)\n", res.c_str());
        EXPECT_EQ(w.doc.find("<w:drawing>") != std::string::npos, c.embedded) << w.doc;
        EXPECT_EQ(w.types.find("/word/media/") != std::string::npos, c.embedded);
        if (!c.embedded) {
            EXPECT_NE(w.doc.find(">alt<"), std::string::npos) << w.doc;
        }
    }
    // No folder, no pictures.
    EXPECT_EQ(write_gfm(dir, "![a](in.png)\n").doc.find("<w:drawing>"), std::string::npos);
}

TEST(WriteGfm, PictureSizeAndParts) {
    TempDir dir;
    testkit::write_file(dir.file("wide.png"), png(1152, 100));
    testkit::write_file(dir.file("small.gif"), gif(96, 48));
    testkit::write_file(dir.file("photo.jpg"), jpeg(200, 100));
    Written w =
        write_gfm(dir, "![w](wide.png) ![s](small.gif) ![p](photo.jpg) ![again](wide.png)\n",
                  dir.path().string().c_str());
    // 1152 px at 96 dpi is 12 inches, shown at the text's 6 inches.
    EXPECT_NE(w.doc.find("<wp:extent cx=\"5486400\" cy=\"476250\"/>"), std::string::npos) << w.doc;
    EXPECT_NE(w.doc.find("<wp:extent cx=\"914400\" cy=\"457200\"/>"), std::string::npos);
    EXPECT_NE(w.doc.find("<wp:extent cx=\"1905000\" cy=\"952500\"/>"), std::string::npos);
    EXPECT_NE(w.doc.find("descr=\"again\""), std::string::npos);
    // The same file is one part.
    EXPECT_EQ(entry_or_empty(w.path, "word/media/image1.png"), png(1152, 100));
    EXPECT_EQ(entry_or_empty(w.path, "word/media/image2.gif"), gif(96, 48));
    EXPECT_EQ(entry_or_empty(w.path, "word/media/image3.jpeg"), jpeg(200, 100));
    EXPECT_EQ(entry_or_empty(w.path, "word/media/image4.png"), "");
    EXPECT_NE(w.types.find("PartName=\"/word/media/image3.jpeg\" ContentType=\"image/jpeg\""),
              std::string::npos);
    EXPECT_EQ(count(w.rels, "Target=\"media/image1.png\""), 2u);
}

// MARK: - Other readers

bool installed(const char *tool) {
    return testkit::run_command(std::string("command -v ") + tool + " >/dev/null").status == 0;
}

// A document with a bit of everything that pandoc reads back from DOCX (all
// but the column alignment, which its DOCX reader drops, and whether a list
// is tight, which it decides itself).
constexpr const char *EVERYTHING =
    "# Title\n\n## Section\n\nSome *emphasis*, **strong** and `code` with a "
    "[link](https://example.org/?a=1&b=2).\n\n"
    "3. three\n4. four\n   - nested\n   - bullets\n5. five\n\nBetween.\n\n1. again\n\n"
    "> A quote.\n\n```\nint main() {\n    return 0;\n}\n```\n\n"
    "| Left | Right |\n|:-----|------:|\n| a | **b** |\n\nNoted.[^1]\n\n[^1]: The note.\n";

TEST(WriteGfm, PandocReadsWhatWasWritten) {
    if (!installed("pandoc")) GTEST_SKIP() << "pandoc is not installed";
    TempDir dir;
    Written w = write_gfm(dir, EVERYTHING);
    testkit::Command c = testkit::run_command("pandoc -f docx -t gfm '" + w.path + "'");
    ASSERT_EQ(c.status, 0) << c.output;
    const char *expected[] = {
        "# Title\n",
        "## Section\n",
        "Some *emphasis*, **strong** and `code` with a\n[link](https://example.org/?a=1&b=2).",
        "3.  three\n",
        "4.  four\n",
        "    -   nested\n",
        "    -   bullets\n",
        "5.  five\n",
        "Between.\n\n1.  again\n",
        "> A quote.\n",
        "    int main() {\n        return 0;\n    }\n",
        "| Left | Right |\n",
        "| a    | **b** |\n",
        "Noted.[^1]\n",
        "[^1]: The note.\n",
    };
    for (const char *e : expected)
        EXPECT_NE(c.output.find(e), std::string::npos) << e << "\n---\n" << c.output;
}

TEST(WriteGfm, PythonDocxOpensWhatWasWritten) {
    if (access("/usr/bin/python3", X_OK) != 0 ||
        testkit::run_command("/usr/bin/python3 -c 'import docx'").status != 0)
        GTEST_SKIP() << "python-docx is not installed";
    TempDir dir;
    testkit::write_file(dir.file("p.png"), png(4, 4));
    std::string paths;
    int i = 0;
    for (const PartCase &c : PART_CASES)
        paths +=
            " '" + write_gfm(dir, c.md, nullptr, "case" + std::to_string(++i) + ".docx").path + "'";
    paths += " '" +
             write_gfm(dir, std::string(EVERYTHING) + "![p](p.png)\n", dir.path().string().c_str(),
                       "all.docx")
                 .path +
             "'";
    testkit::Command c = testkit::run_command(
        "/usr/bin/python3 -c 'import sys, docx\nfor p in sys.argv[1:]: "
        "docx.Document(p).paragraphs' " +
        paths);
    EXPECT_EQ(c.status, 0) << c.output;
}

// MARK: - The round trip through docx_content

struct node_deleter {
    void operator()(cmark_node *n) const noexcept { cmark_node_free(n); }
};
using node_owner = std::unique_ptr<cmark_node, node_deleter>;

node_owner parse(const std::string &md) {
    cmark_gfm_core_extensions_ensure_registered();
    cmark_parser *p = cmark_parser_new(CMARK_OPT_FOOTNOTES);
    for (const char *name : {"table", "strikethrough", "autolink"})
        cmark_parser_attach_syntax_extension(p, cmark_find_syntax_extension(name));
    cmark_parser_feed(p, md.data(), md.size());
    node_owner root(cmark_parser_finish(p));
    cmark_parser_free(p);
    return root;
}

// The HTML with each footnote label, in the ids "fn-L", "fnref-L" and
// "fnref-L-2" and the links to them, replaced by its number of first use.
std::string numbered_notes(const std::string &html) {
    std::map<std::string, std::string> numbers;
    const std::regex first_use(R"re(href="#fn-([^"]+)")re");
    for (auto it = std::sregex_iterator(html.begin(), html.end(), first_use);
         it != std::sregex_iterator(); ++it)
        numbers.try_emplace((*it)[1].str(), std::to_string(numbers.size() + 1));
    const std::regex id(R"re((fn(?:ref)?-)([^"]+)")re");
    std::string out;
    auto last = html.cbegin();
    for (auto it = std::sregex_iterator(html.begin(), html.end(), id); it != std::sregex_iterator();
         ++it) {
        std::string label = (*it)[2].str(), suffix;
        // A label's second reference is "fnref-L-2".
        if (!numbers.count(label) && label.rfind('-') != std::string::npos) {
            suffix = label.substr(label.rfind('-'));
            label.erase(label.rfind('-'));
        }
        auto found = numbers.find(label);
        out.append(last, (*it)[0].first);
        out += (*it)[1].str() + (found == numbers.end() ? (*it)[2].str() : found->second + suffix) +
               '"';
        last = (*it)[0].second;
    }
    return out.append(last, html.cend());
}

// Emphasis inside emphasis of the same kind, and strong inside strong, by its
// children: a run is italic or bold once, however deep the Markdown nests it.
void flatten_repeated_emphasis(cmark_node *root) {
    std::vector<cmark_node *> repeated;
    cmark_iter *it = cmark_iter_new(root);
    for (cmark_event_type ev; (ev = cmark_iter_next(it)) != CMARK_EVENT_DONE;) {
        cmark_node *n = cmark_iter_get_node(it);
        if (ev != CMARK_EVENT_ENTER) continue;
        cmark_node_type type = cmark_node_get_type(n);
        if (type != CMARK_NODE_EMPH && type != CMARK_NODE_STRONG) continue;
        for (cmark_node *up = cmark_node_parent(n); up; up = cmark_node_parent(up))
            if (cmark_node_get_type(up) == type) {
                repeated.push_back(n);
                break;
            }
    }
    cmark_iter_free(it);
    for (cmark_node *n : repeated) {
        while (cmark_node *child = cmark_node_first_child(n)) cmark_node_insert_before(n, child);
        cmark_node_free(n);
    }
}

// What DOCX cannot keep, taken out of both sides: soft breaks and line ends
// (a paragraph is one line), whether a list is tight or loose (no blank lines
// between paragraphs), link titles (a tooltip readers drop), the info
// string of a code block (no place for a language) and footnote labels (DOCX
// numbers its notes: both sides are renumbered in order of first use),
// emphasis repeated inside itself, where one block quote ends and the next
// begins (quotes are a paragraph style, so quote paragraphs that follow each
// other are one quote). HTML is rendered as written, since
// reading writes <em> and <strong> where a marker could not open or close.
std::string normalised_html(const std::string &md) {
    node_owner root = parse(md);
    flatten_repeated_emphasis(root.get());
    char *raw = cmark_render_html(root.get(), CMARK_OPT_FOOTNOTES | CMARK_OPT_UNSAFE, nullptr);
    std::string html = numbered_notes(raw);
    free(raw);
    html = std::regex_replace(html, std::regex(R"( title="[^"]*")"), "");
    html = std::regex_replace(html, std::regex(R"(<code class="language-[^"]*">)"), "<code>");
    html = std::regex_replace(html, std::regex(R"(</?p>)"), " ");
    html = std::regex_replace(html, std::regex(R"(\s+)"), " ");
    // White space beside block tags shows nowhere.
    html = std::regex_replace(
        html,
        std::regex(R"( ?(</?(?:li|ul|ol|blockquote|h[1-6]|pre|table|thead|tbody|tr|td|th|hr|)"
                   R"(section|div)\b[^>]*>) ?)"),
        "$1");
    return std::regex_replace(html, std::regex("</blockquote><blockquote>"), " ");
}

// Inside what DOCX holds: no raw HTML (kept as text, it reads back escaped),
// no pictures (no resource folder here), nothing empty that leaves no text
// (empty items, headings, quotes and code blocks, links without text), no
// link to nothing (a DOCX hyperlink names its target), and no block inside a
// list item or quote beyond paragraphs, lists, quotes and code (DOCX
// paragraphs do not nest, so a heading, table or break in there comes back
// outside).
bool docx_holds(cmark_node *root) {
    cmark_iter *it = cmark_iter_new(root);
    bool holds = true;
    for (cmark_event_type ev; holds && (ev = cmark_iter_next(it)) != CMARK_EVENT_DONE;) {
        cmark_node *n = cmark_iter_get_node(it);
        if (ev != CMARK_EVENT_ENTER) continue;
        cmark_node_type type = cmark_node_get_type(n);
        cmark_node *parent = cmark_node_parent(n);
        bool nested = parent && cmark_node_get_type(parent) != CMARK_NODE_DOCUMENT;
        switch (type) {
            case CMARK_NODE_HTML_BLOCK:
            case CMARK_NODE_HTML_INLINE:
            case CMARK_NODE_IMAGE:
                holds = false;
                break;
            case CMARK_NODE_ITEM:
            case CMARK_NODE_BLOCK_QUOTE:
            case CMARK_NODE_LINK:
            case CMARK_NODE_CODE_BLOCK:
                holds = type == CMARK_NODE_CODE_BLOCK ? cmark_node_get_literal(n)[0] != '\0'
                                                      : cmark_node_first_child(n) != nullptr;
                if (type == CMARK_NODE_LINK) holds = holds && cmark_node_get_url(n)[0] != '\0';
                break;
            case CMARK_NODE_HEADING:
                holds = !nested && cmark_node_first_child(n) != nullptr;
                break;
            case CMARK_NODE_THEMATIC_BREAK:
                holds = !nested;
                break;
            default:
                holds = !(nested && std::string(cmark_node_get_type_string(n)) == "table");
        }
    }
    cmark_iter_free(it);
    return holds;
}

// The ```example blocks of the CommonMark document, with its → for tabs.
std::vector<std::string> commonmark_examples(const std::string &path) {
    std::ifstream in(path);
    const std::string FENCE(32, '`');
    std::vector<std::string> examples;
    std::string line, current;
    bool inside = false, markdown = false;
    while (std::getline(in, line)) {
        if (line == FENCE + " example") {
            inside = markdown = true;
            current.clear();
        } else if (inside && line == FENCE) {
            inside = false;
            examples.push_back(std::regex_replace(current, std::regex("\xE2\x86\x92"), "\t"));
        } else if (inside && line == ".") {
            markdown = false;
        } else if (inside && markdown) {
            current += line + "\n";
        }
    }
    return examples;
}

// A suite of ordinary documents beside the CommonMark examples.
const char *const OWN_DOCUMENTS[] = {
    EVERYTHING,
    "# Notes\n\nMeet **Ada** on *Monday*.\n\n- one\n- two\n  - three\n",
    "1. a\n2. b\n\npara\n\n7. c\n8. d\n",
    "> quote with `code` and [a link](http://x.org)\n>\n> > nested\n",
    "| a | b |\n|:-:|--:|\n| *x* | ~~y~~ |\n| `z` | [w](http://w.org) |\n",
    "Text with a note[^n] and ***both***.\n\n[^n]: The *note*.\n",
    "```\n  indented\n\ttabbed\n```\n\n    four spaces\n",
    "line one  \nline two\\\nline three\n",
    "a&#10;b, [x](<a(b)>), \\![y](z) and `` `c` ``\n",
    "- one\n\n  two\n\n      code\n\n  > quote\n  > > deeper\n\n- three\n  1. four\n\n     five\n\n"
    "  six\n",
    "1. ```\n   first\n   ```\n\n   after\n2. > quoted\n3. - - deep\n",
    "- a\n- b\n+ c\n\n1. x\n2) y\n",
    "> 1. one\n>\n>    two\n>\n>    > inner\n> 2. three\n>    - nested\n>\n>      > deeper\n>\n> "
    "after\n"
    "\n- out\n",
};

// Writes `md` as a DOCX at `path` and reads it back as GFM.
std::string write_and_read_back(const std::string &md, const std::string &path) {
    EXPECT_EQ(docx_write(md.c_str(), DOCX_FORMAT_GFM, path.c_str()), 1) << md << docx_last_error();
    int h = docx_open(path.c_str());
    EXPECT_GE(h, 0) << md << docx_last_error();
    const char *back = docx_content(h, DOCX_FORMAT_GFM);
    EXPECT_NE(back, nullptr) << md << docx_last_error();
    std::string read = back ? back : "";
    docx_close(h);
    return read;
}

// The own documents read back as the same HTML.
TEST(WriteGfm, RoundTripThroughDocxContent) {
    TempDir dir;
    const std::string path = dir.file("trip.docx");
    for (const char *md : OWN_DOCUMENTS) {
        const std::string read = write_and_read_back(md, path);
        EXPECT_EQ(normalised_html(md), normalised_html(read)) << md << "\n--- read back ---\n"
                                                              << read;
    }
}

// Every CommonMark example is written and opens; how many of those inside
// what DOCX holds read back as the same HTML is reported.
TEST(WriteGfm, RoundTripOfCommonMarkExamples) {
    // The CommonMark text with its examples is the .txt file of the
    // commonmark folder beside the corpus's (shared/corpus/real).
    const testkit::fs::path commonmark =
        testkit::fs::path(testkit::corpus_dir()).parent_path().parent_path() / "commonmark";
    std::string examples_file = commonmark.string();
    std::error_code ec;
    for (const auto &e : testkit::fs::directory_iterator(commonmark, ec))
        if (e.path().extension() == ".txt") examples_file = e.path().string();
    const std::vector<std::string> examples = commonmark_examples(examples_file);
    if (examples.empty())
        GTEST_SKIP() << "SKIPPED: no CommonMark examples at " << examples_file
                     << "; this test writes and reads back the examples of CommonMark's text "
                        "(README.md: Tests and the real-world corpus)";
    TempDir dir;
    const std::string path = dir.file("trip.docx");
    size_t subset = 0, same = 0;
    for (const std::string &md : examples) {
        const std::string read = write_and_read_back(md, path);
        if (!docx_holds(parse(md).get())) continue;
        ++subset;
        same += normalised_html(md) == normalised_html(read);
    }
    std::printf("round trip: %zu of %zu CommonMark examples in the subset of %zu (%.1f%%)\n", same,
                subset, examples.size(), subset ? 100.0 * double(same) / double(subset) : 0.0);
}

}  // namespace
