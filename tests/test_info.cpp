// SPDX-License-Identifier: MIT
// test_info.cpp -- the document summary: counts, styles, core properties,
// memory failures, handles, and strict JSON over the real-world corpus.
#include <gtest/gtest.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "api.h"
#include "buf.h"
#include "info.h"
#include "tavrimel_docx.h"
#include "testkit.h"

namespace {

using nlohmann::json;

// Allocates one byte more than the text and ends the block with a NUL, so the parser gets both a
// counted length and a terminated string. An empty input still allocates one byte, which holds
// only the terminator. The returned docx_heap takes ownership of the block.
docx_heap heap_copy(std::string_view s) {
    docx_heap block(static_cast<char *>(std::malloc(s.size() + 1)));
    std::memcpy(block.get(), s.data(), s.size());
    block.get()[s.size()] = 0;
    return block;
}

// The summary built straight from the two parts, as a slot would hold them.
std::string summary(const std::string &doc_xml, const std::optional<std::string> &core = {}) {
    // The docx_doc is filled by hand instead of through docx_open, so these tests need no zip
    // package. in_use is set as an open slot would have it.
    docx_doc doc;
    doc.in_use = 1;
    doc.doc_xml = heap_copy(doc_xml);
    doc.doc_len = doc_xml.size();
    // Without a core part, core_xml and core_len stay as constructed. The summary then reports an
    // empty title, author and created, as the "no core part" case expects.
    if (core) {
        doc.core_xml = heap_copy(*core);
        doc.core_len = core->size();
    }
    docx_buf out;
    // A failure is turned into a marker string that carries the library's last error. The
    // out-of-memory test compares against this exact text. A caller that parses the result as JSON
    // fails loudly instead.
    if (docx_build_info_json(&doc, &out) != 0)
        return "<error: " + std::string(docx_last_error()) + ">";
    // The view is copied into a std::string before out goes out of scope.
    return std::string(out.view());
}

// Wraps a body fragment in a full document part and parses the summary. json::parse throws on the
// error marker, so a failed build fails the test instead of comparing garbage.
json body_summary(const std::string &body) {
    return json::parse(summary(testkit::document_xml(body)));
}

// Declares only the cp, dc and dcterms prefixes. The inner markup is placed unchanged inside
// coreProperties, so tests can supply broken or unterminated elements.
std::string core_xml(const std::string &inner) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><cp:coreProperties "
           "xmlns:cp=\"http://schemas.openxmlformats.org/package/2006/metadata/core-properties\" "
           "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
           "xmlns:dcterms=\"http://purl.org/dc/terms/\">" +
           inner + "</cp:coreProperties>";
}

// The style name is inserted raw, with no escaping. Entities, quotes and backslashes therefore
// reach the parser exactly as written.
std::string para(const std::string &style, const std::string &text = "x") {
    return "<w:p><w:pPr><w:pStyle w:val=\"" + style + "\"/></w:pPr><w:r><w:t>" + text +
           "</w:t></w:r></w:p>";
}

// The rsidR attribute checks that attributes on w:p do not stop it from being counted as a
// paragraph.
const std::string text_para = "<w:p w:rsidR=\"1\"><w:r><w:t>text</w:t></w:r></w:p>";
const std::string cell = "<w:tc><w:p><w:r><w:t>c</w:t></w:r></w:p></w:tc>";
// One row of two cells, each holding its own paragraph. The expected counts attribute these
// paragraphs to the table, not to the paragraph total.
const std::string table = "<w:tbl><w:tr>" + cell + cell + "</w:tr></w:tbl>";
// A DrawingML inline picture, found through its a:blip reference.
const std::string drawing =
    "<w:drawing><wp:inline><a:graphic><a:graphicData><pic:pic><pic:blipFill><a:blip "
    "r:embed=\"rId5\"/></pic:blipFill></pic:pic></a:graphicData></a:graphic></wp:inline>"
    "</w:drawing>";
// A VML picture: a v:imagedata element inside w:pict makes it an image.
const std::string vml_image =
    "<w:pict><v:shape style=\"width:10pt\"><v:imagedata r:id=\"rId6\" o:title=\"\"/>"
    "</v:shape></w:pict>";
// A VML shape with no v:imagedata, which must count as zero images.
const std::string vml_shape = "<w:pict><v:rect style=\"width:10pt\"/></w:pict>";

std::string run_para(const std::string &run_content) {
    return "<w:p><w:r>" + run_content + "</w:r></w:p>";
}

// Places content inside a VML text box, so that pictures nested in a text box inside a paragraph
// can be counted.
std::string vml_text_box(const std::string &inner) {
    return "<w:pict><v:shape><v:textbox><w:txbxContent>" + inner +
           "</w:txbxContent></v:textbox></v:shape></w:pict>";
}

struct CountCase {
    const char *what;
    std::string body;
    int paragraphs, tables, images;
    // A null value means the styles are not checked. An empty array means they are checked and
    // must be empty.
    json styles = nullptr;  // checked when given
};

// Taking the array by reference lets the size come from the braced case list. SCOPED_TRACE names
// the failing case in gtest's output.
template <size_t N>
void expect_counts(const CountCase (&cases)[N]) {
    for (const CountCase &c : cases) {
        SCOPED_TRACE(c.what);
        json j = body_summary(c.body);
        EXPECT_EQ(j["paragraphs"], c.paragraphs);
        EXPECT_EQ(j["tables"], c.tables);
        EXPECT_EQ(j["images"], c.images);
        if (!c.styles.is_null()) {
            EXPECT_EQ(j["styles"], c.styles);
        }
    }
}

TEST(Info, CountsTopLevelParagraphsAndTablesAndEveryPicture) {
    // Cases to note: a nested table counts once, as the outer table. Paragraphs inside a content
    // control count as top-level. A picture in both mc:Choice and mc:Fallback counts once. An
    // unclosed paragraph or table stops the walk, so the table after it is never seen.
    const CountCase cases[] = {
        {"empty paragraphs", text_para + "<w:p/><w:p w:rsidR=\"00A1\"/>" + table, 3, 1, 0},
        {"paragraphs in cells are the table's",
         "<w:tbl><w:tr>" + cell + cell + cell + cell + cell + "</w:tr></w:tbl>" + text_para, 1, 1,
         0},
        {"nested table", "<w:tbl><w:tr><w:tc>" + table + "</w:tc></w:tr></w:tbl>", 0, 1, 0},
        {"content control",
         "<w:sdt><w:sdtContent>" + text_para + text_para + "</w:sdtContent></w:sdt>", 2, 0, 0},
        {"self-closing table", "<w:tbl/>" + text_para + table, 1, 2, 0},
        {"unclosed paragraph ends the walk", text_para + "<w:p><w:r>" + table, 2, 0, 0},
        {"unclosed table ends the walk", "<w:tbl><w:tr>" + text_para, 0, 1, 0},
        {"no content", "", 0, 0, 0},
        {"drawing in a paragraph", run_para(drawing), 1, 0, 1},
        {"two drawings in one paragraph", run_para(drawing + drawing), 1, 0, 2},
        {"drawing in a table cell",
         "<w:tbl><w:tr><w:tc>" + run_para(drawing) + "</w:tc></w:tr></w:tbl>", 0, 1, 1},
        {"VML image", run_para(vml_image), 1, 0, 1},
        {"VML shape without image", run_para(vml_shape), 1, 0, 0},
        {"VML text box holding two images",
         run_para(vml_text_box(run_para(vml_image) + run_para(vml_image))), 1, 0, 2},
        {"VML text box holding a drawing", run_para(vml_text_box(run_para(drawing))), 1, 0, 1},
        {"drawing text box holding a drawing",
         run_para("<w:drawing><wps:txbx><w:txbxContent>" + run_para(drawing) +
                  "</w:txbxContent></wps:txbx></w:drawing>"),
         1, 0, 2},
        {"fallback repeats the choice",
         run_para("<mc:AlternateContent><mc:Choice Requires=\"wps\">" + drawing +
                  "</mc:Choice><mc:Fallback>" + vml_image + "</mc:Fallback></mc:AlternateContent>"),
         1, 0, 1},
        {"image after a text box", run_para(vml_text_box(text_para) + vml_image), 1, 0, 1},
        {"picture outside any paragraph", drawing + vml_image, 0, 0, 2},
        {"self-closing pict", run_para("<w:pict/>") + run_para(vml_image), 2, 0, 1},
        {"image after an unclosed pict",
         "<w:p><w:r><w:pict><v:shape></w:r></w:p>" + run_para(vml_image), 2, 0, 1},
    };
    expect_counts(cases);
}

TEST(Info, PicturesAfterTheBodyAreNotCounted) {
    // The drawing follows the closing of the body, so only the picture inside the body gives the
    // count of 1.
    std::string xml = testkit::document_xml(run_para(drawing)) + drawing;
    EXPECT_EQ(json::parse(summary(xml))["images"], 1);
}

TEST(Info, ASecondBodyIsNotCounted) {
    // Only the first w:body is walked. Its one paragraph, one table and the style "Title" are
    // reported, while "Quote" and the two later tables are not.
    const std::string xml = "<w:document><w:body>" + para("Title") + table + "</w:body><w:body>" +
                            para("Quote") + table + table + "</w:body></w:document>";
    json s = json::parse(summary(xml));
    EXPECT_EQ(s["paragraphs"], 1);
    EXPECT_EQ(s["tables"], 1);
    EXPECT_EQ(s["styles"], json::array({"Title"}));
}

// Builds n nested w:pict elements with one v:imagedata innermost and another after each closing
// tag. For n = 18 that is 19 imagedata elements, of which the test expects 16 to be counted.
std::string nested_picts(int n) {
    std::string open, close;
    for (int i = 0; i < n; ++i) {
        open += "<w:pict>";
        close += "</w:pict><v:imagedata/>";
    }
    return open + "<v:imagedata/>" + close;
}

// Markup no word processor writes is read by the element rules all the same:
// the walk takes each tag of the body once and must agree with them.
TEST(Info, ReadsMalformedMarkupByTheElementRules) {
    // An empty array, so these cases check that no style is reported at all.
    const json none = json::array();
    const CountCase cases[] = {
        {"w:pPr inside a paragraph's end tag",
         "<w:p></w:p <w:pPr <w:pStyle w:val=\"InEndTag\"/><w:p/>", 2, 0, 0,
         json::array({"InEndTag"})},
        {"w:pPr inside a self-closing paragraph tag",
         "<w:p a=\"x\" <w:pPr <w:pStyle w:val=\"InTag\" /><w:p></w:p>", 2, 0, 0,
         json::array({"InTag"})},
        {"end tag inside a nested self-closing paragraph",
         "<w:p><w:p x=\"</w:p \"/><w:r/></w:p><w:p></w:p>", 2, 0, 0, none},
        {"vertical tab after a nested paragraph's name",
         "<w:p><w:p\v></w:p><w:pPr><w:pStyle w:val=\"Outer\"/></w:pPr></w:p><w:tbl></w:tbl >", 1, 1,
         0, json::array({"Outer"})},
        {"picts after an unclosed pict", "<w:pict><w:pict></w:pict><v:imagedata/>" + vml_image, 0,
         0, 2, none},
        {"image after a closed inner pict",
         "<w:pict><w:pict><v:imagedata/></w:pict><v:imagedata/></w:pict>", 0, 0, 2, none},
        {"pict start inside a fallback",
         "<w:pict><mc:Fallback><w:pict></mc:Fallback></w:pict><v:imagedata/>" + drawing, 0, 0, 2,
         none},
        {"unclosed fallback ends the count",
         "<mc:Fallback>" + drawing + "</mc:Fallback>" + drawing + "<mc:Fallback>" + drawing, 0, 0,
         1, none},
        {"picts nested deeper than tracked", nested_picts(18), 0, 0, 16, none},
    };
    expect_counts(cases);
}

struct StyleCase {
    const char *what;
    std::string body;
    json styles;
};

// Builds distinct names such as "S7" for 7.
std::string style_name(int i) {
    std::string name = std::to_string(i);
    name.insert(name.begin(), 'S');
    return name;
}

// One paragraph per style, each name used once, so n paragraphs give n distinct styles.
std::string many_styles(int n) {
    std::string body;
    for (int i = 0; i < n; ++i) body += para(style_name(i));
    return body;
}

json style_names(int n) {
    json a = json::array();
    for (int i = 0; i < n; ++i) a.push_back(style_name(i));
    return a;
}

TEST(Info, ListsParagraphStylesInOrderOfFirstUse) {
    // A two-byte UTF-8 sequence, used to test the byte cap on style names at a character boundary.
    const std::string e_acute = "\xc3\xa9";
    const StyleCase cases[] = {
        {"distinct in order",
         para("Heading1") + para("Normal") + para("Heading1"),
         {"Heading1", "Normal"}},
        {"no pPr, empty value, self-closing pPr",
         text_para + para("") + "<w:p><w:pPr/><w:r><w:pStyle w:val=\"Run\"/></w:r></w:p>",
         json::array()},
        {"entities verbatim", para("A&amp;B"), {"A&amp;B"}},
        {"quote and backslash escaped", para("a\\b"), {"a\\b"}},
        {"styles of table paragraphs are not read",
         "<w:tbl><w:tr><w:tc>" + para("InCell") + "</w:tc></w:tr></w:tbl>" + para("Body"),
         {"Body"}},
        {"first 64 of 70", many_styles(70), style_names(64)},
        {"exactly 64", many_styles(64), style_names(64)},
        {"127 bytes kept", para(std::string(127, 's')), {std::string(127, 's')}},
        {"cut to 127 bytes", para(std::string(200, 's')), {std::string(127, 's')}},
        {"cut before a character that would straddle byte 127",
         para(std::string(126, 's') + e_acute),
         {std::string(126, 's')}},
        {"character ending at byte 127 kept",
         para(std::string(125, 's') + e_acute + "t"),
         {std::string(125, 's') + e_acute}},
    };
    for (const StyleCase &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(body_summary(c.body)["styles"], c.styles);
    }
}

struct CoreCase {
    const char *what;
    // std::nullopt stands for a document that has no core-properties part.
    std::optional<std::string> core;
    std::string title, author, created;
};

TEST(Info, ReadsDecodedCorePropertiesCutAtCharacterBoundaries) {
    const std::string euro = "\xe2\x82\xac", emoji = "\xf0\x9f\x98\x80";
    // Core text has its entities decoded before the byte cap is applied, and the cut never splits
    // a character. The caps are 511 bytes for title and author and 127 for created. Worked
    // example: 509 'a' plus a 3-byte character makes 512 bytes, so the author keeps 509. With 507
    // 'a' plus a 4-byte character the title ends exactly at byte 511, and the 'z' after it is
    // dropped. Only the dc:title, dc:creator and dcterms:created names are read.
    const CoreCase cases[] = {
        {"all three",
         core_xml("<dc:title>Quarterly report</dc:title><dc:creator>Editor</dc:creator>"
                  "<dcterms:created xsi:type=\"dcterms:W3CDTF\">2024-05-01T10:00:00Z"
                  "</dcterms:created>"),
         "Quarterly report", "Editor", "2024-05-01T10:00:00Z"},
        {"entities decoded", core_xml("<dc:title>A&amp;B &lt;&#xE9;&gt;</dc:title>"),
         "A&B <\xc3\xa9>", "", ""},
        {"control characters", core_xml("<dc:title>a\tb\nc\rd\"e\\f</dc:title>"),
         "a\tb\nc\rd\"e\\f", "", ""},
        {"no core part", std::nullopt, "", "", ""},
        {"empty-element and missing", core_xml("<dc:title/><dc:creator></dc:creator>"), "", "", ""},
        {"other prefixes are not read",
         core_xml("<title>T</title><dcterms:creator>A"
                  "</dcterms:creator>"),
         "", "", ""},
        {"no end tag", core_xml("") + "<dc:title>open", "", "", ""},
        {"title cut to 511 bytes", core_xml("<dc:title>" + std::string(600, 't') + "</dc:title>"),
         std::string(511, 't'), "", ""},
        {"created cut to 127 bytes",
         core_xml("<dcterms:created>" + std::string(200, '1') + "</dcterms:created>"), "", "",
         std::string(127, '1')},
        {"cut before a 3-byte character",
         core_xml("<dc:creator>" + std::string(509, 'a') + euro + "</dc:creator>"), "",
         std::string(509, 'a'), ""},
        {"cut before a 4-byte character",
         core_xml("<dc:title>" + std::string(508, 'a') + emoji + "z</dc:title>"),
         std::string(508, 'a'), "", ""},
        {"4-byte character ending at byte 511 kept",
         core_xml("<dc:title>" + std::string(507, 'a') + emoji + "z</dc:title>"),
         std::string(507, 'a') + emoji, "", ""},
        {"entity decoded before the cut",
         core_xml("<dcterms:created>" + std::string(126, 'c') + "&#xE9;</dcterms:created>"), "", "",
         std::string(126, 'c')},
    };
    for (const CoreCase &c : cases) {
        SCOPED_TRACE(c.what);
        // Every case uses the same one-paragraph body, so only the core part changes from case to
        // case.
        json j = json::parse(summary(testkit::document_xml(text_para), c.core));
        EXPECT_EQ(j["title"], c.title);
        EXPECT_EQ(j["author"], c.author);
        EXPECT_EQ(j["created"], c.created);
    }
}

TEST(Info, WritesCompactJsonInItsKeyOrder) {
    std::string core = core_xml(
        "<dc:title>Quarterly\treport \"Q2\"\n</dc:title><dc:creator>Editor</dc:creator>"
        "<dcterms:created>2024-05-01T10:00:00Z</dcterms:created>");
    std::string body = para("Title") + para("Heading1") + table + run_para(drawing);
    EXPECT_EQ(summary(testkit::document_xml(body), core),
              "{\"paragraphs\":3,\"tables\":1,\"images\":1,\"styles\":[\"Title\",\"Heading1\"],"
              "\"title\":\"Quarterly\\u0009report \\\"Q2\\\"\\n\",\"author\":\"Editor\","
              "\"created\":\"2024-05-01T10:00:00Z\",\"encrypted\":false}");
}

TEST(Info, WithoutABodyCountsNothingButReadsTheCore) {
    std::string core = core_xml("<dc:title>T</dc:title>");
    // One document has a paragraph but no w:body. The other has an unterminated w:body start tag.
    // Both give zero counts while the core is still read.
    for (const std::string &xml :
         {std::string("<w:document><w:p/></w:document>"), std::string("<w:document><w:body ")}) {
        SCOPED_TRACE(xml);
        EXPECT_EQ(summary(xml, core),
                  "{\"paragraphs\":0,\"tables\":0,\"images\":0,\"styles\":[],\"title\":\"T\","
                  "\"author\":\"\",\"created\":\"\",\"encrypted\":false}");
    }
}

// Every growth of the summary's buffers fails in turn: each failure must fail
// the call with "out of memory", never give a shortened summary.
TEST(Info, OutOfMemoryFailsTheCallAtEveryGrowth) {
    // The input is sized to make the summary's buffers grow several times: 64 styles, a 400-byte
    // title with an entity, and a 300-byte author.
    std::string core = core_xml("<dc:title>" + std::string(400, 't') + "&amp;</dc:title>" +
                                "<dc:creator>" + std::string(300, 'a') + "</dc:creator>");
    std::string xml = testkit::document_xml(many_styles(64) + table);
    // This run, with no allocation failure injected, is the reference that each later run must
    // either match exactly or fail against.
    std::string whole = summary(xml, core);
    ASSERT_EQ(whole.front(), '{');
    bool succeeded = false;
    // n is raised from 0 until the summary first comes out whole. Every run before that must give
    // exactly the out-of-memory error and never a partial summary. The bound of 64 turns a summary
    // that never completes into a test failure instead of an endless loop.
    for (long n = 0; n < 64 && !succeeded; ++n) {
        SCOPED_TRACE(n);
        // Clears any earlier error, so that the message read on failure comes from this call.
        docx_clear_error();
        docx_fail_allocation_after(n);
        std::string got = summary(xml, core);
        // Normal allocation is restored before any assertion runs, so a failure here cannot leave
        // later tests with failing allocations.
        docx_fail_allocation_after(-1);
        succeeded = got == whole;
        if (!succeeded) {
            EXPECT_EQ(got, "<error: out of memory>");
        }
    }
    EXPECT_TRUE(succeeded) << "the summary needs more than 64 growths";
}

TEST(Info, RejectsInvalidHandles) {
    testkit::TempDir dir;
    std::string path = testkit::write_docx(dir.file("a.docx"), testkit::document_xml(text_para));
    int h = docx_open(path.c_str());
    ASSERT_GE(h, 0) << docx_last_error();
    const char *info = docx_info(h);
    ASSERT_NE(info, nullptr) << docx_last_error();
    EXPECT_EQ(json::parse(info)["paragraphs"], 1);
    docx_close(h);
    // -1, 64 and the handle just closed must each give null and set "invalid handle".
    for (int bad : {-1, 64, h}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(docx_info(bad), nullptr);
        EXPECT_STREQ(docx_last_error(), "invalid handle");
    }
}

TEST(Info, OutOfMemoryThroughTheExportGivesNull) {
    testkit::TempDir dir;
    std::string path =
        testkit::write_docx(dir.file("a.docx"), testkit::document_xml(many_styles(40)));
    int h = docx_open(path.c_str());
    ASSERT_GE(h, 0) << docx_last_error();
    // The failure is injected only around docx_info, after the open has succeeded. The export must
    // then report the failure as a null result together with the message.
    docx_fail_allocation_after(0);
    const char *info = docx_info(h);
    docx_fail_allocation_after(-1);
    EXPECT_EQ(info, nullptr);
    EXPECT_STREQ(docx_last_error(), "out of memory");
    docx_close(h);
}

// Classifies each lead byte: below 0x80 it is one byte, and the top bits 110, 1110 and 11110 mean
// sequences of 2, 3 and 4 bytes. Any other lead byte is rejected. Each following byte must match
// 10xxxxxx. Example: 0xC3 >> 5 is 6, so the sequence is 2 bytes long, and 0xA9 & 0xC0 is 0x80, so
// it is accepted.
bool valid_utf8(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        // A sequence cut short by the end of the string is rejected.
        if (n == 0 || i + n > s.size()) return false;
        for (size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        i += n;
    }
    return true;
}

// The library never validates text: a document whose styles or core
// properties are not valid UTF-8 gives a summary that is not either. That is
// the one case where a strict parser may refuse the summary, and then its
// structure must still be sound once the stray bytes are masked.
TEST(Info, EverySummaryOfTheCorpusIsStrictJson) {
    auto files = testkit::corpus_files();
    if (files.empty()) GTEST_SKIP() << testkit::no_corpus();
    int opened = 0;
    for (const std::string &file : files) {
        SCOPED_TRACE(file + " " + testkit::corpus_note(file));
        int h = docx_open(file.c_str());
        // Files that do not open are skipped and not counted in opened.
        if (h < 0) continue;
        ++opened;
        const char *info = docx_info(h);
        ASSERT_NE(info, nullptr) << docx_last_error();
        std::string text = info;
        docx_close(h);
        // Each high byte becomes one ASCII '?', so the length and every structural character stay
        // where they were.
        std::string masked = text;
        for (char &c : masked)
            if (static_cast<unsigned char>(c) >= 0x80) c = '?';
        json j = json::parse(valid_utf8(text) ? text : masked);
        ASSERT_TRUE(j.is_object());
        // The eight keys shown in the key-order test, none of them missing and none extra.
        EXPECT_EQ(j.size(), 8u);
        for (const char *key : {"paragraphs", "tables", "images"})
            EXPECT_TRUE(j[key].is_number_integer() && j[key] >= 0) << key;
        EXPECT_TRUE(j["styles"].is_array() && j["styles"].size() <= 64);
        EXPECT_EQ(j["encrypted"], false);
        // Strings escape their newlines and the output is compact, so a raw newline would mean
        // broken escaping.
        EXPECT_EQ(text.find('\n'), std::string::npos);
    }
    // Fails when the corpus exists but no file in it could be opened.
    EXPECT_GT(opened, 0);
}

}  // namespace
