// SPDX-License-Identifier: MIT
// test_tables.cpp -- the tables of the body as JSON.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "api.h"
#include "buf.h"
#include "render/render.h"
#include "tavrimel_docx.h"
#include "testkit.h"

namespace {

// Holds the output buffer's failure flag next to its text, so callers can check both after the
// extractor returns.
struct json_result {
    bool failed;
    std::string text;
};

// Every call is expected to return 0, even in the out-of-memory test, so a failure is seen only
// through out.failed.
json_result tables_of_xml(const std::string &xml) {
    docx_buf out;
    EXPECT_EQ(docx_extract_tables_json(xml.data(), xml.size(), &out), 0);
    return {out.failed, std::string(out.view())};
}

// Wraps a body fragment with testkit::document_xml and requires that the buffer did not fail; the
// parameterized cases go through here.
std::string tables_of(const std::string &body) {
    json_result r = tables_of_xml(testkit::document_xml(body));
    EXPECT_FALSE(r.failed);
    return r.text;
}

// Builders for WordprocessingML fragments insert their text as-is, so entities and control
// characters in the cases reach the parser unescaped.
std::string para(const std::string &text) {
    return "<w:p><w:r><w:t>" + text + "</w:t></w:r></w:p>";
}
// Every cell carries an empty tcPr, so the extractor must skip the property element rather than
// read it as cell content.
std::string cell(const std::string &inner) {
    return "<w:tc><w:tcPr/>" + inner + "</w:tc>";
}
std::string text_cell(const std::string &text) {
    return cell(para(text));
}
std::string row(const std::string &cells) {
    return "<w:tr>" + cells + "</w:tr>";
}
// Every table carries an empty tblPr, so it is skipped the same way as a cell's properties.
std::string table(const std::string &rows) {
    return "<w:tbl><w:tblPr/>" + rows + "</w:tbl>";
}

// Shared 2x2 table whose expected JSON is [["a","b"],["c","d"]]: a list of tables, each a list of
// rows, each a list of cell strings.
const std::string table_2x2 =
    table(row(text_cell("a") + text_cell("b")) + row(text_cell("c") + text_cell("d")));

struct tables_case {
    const char *name;
    std::string body;
    std::string json;
};

// gtest prints only the case name for a failing parameter, not the body XML and expected JSON
// bytes.
void PrintTo(const tables_case &c, std::ostream *os) {
    *os << c.name;
}

class TablesJson : public testing::TestWithParam<tables_case> {};

// Exact text is compared first, then nlohmann must accept it, so output that matches byte for byte
// but is not valid JSON still fails.
TEST_P(TablesJson, Renders) {
    std::string json = tables_of(GetParam().body);
    EXPECT_EQ(json, GetParam().json);
    EXPECT_TRUE(nlohmann::json::accept(json));
}

// Each case's name becomes the test suffix, so names must be unique and made of letters, digits
// and underscores.
std::string case_name(const testing::TestParamInfo<tables_case> &info) {
    return info.param.name;
}

// Runs in one paragraph join with nothing between, while paragraph ends, tabs, breaks, cr, ptab,
// text boxes and nested tables each join with one space, and noBreakHyphen becomes "-". A table
// with no rows gives [] and a row with no cells gives []. Entities come out decoded as UTF-8, and
// control characters below 0x20 are escaped, but "/" and 0x7F are not. An unclosed row still
// closes its brackets, and an unclosed table at the end of input is dropped from the list.
INSTANTIATE_TEST_SUITE_P(
    Shapes, TablesJson,
    testing::Values(
        tables_case{"no_tables", para("x"), "[]"},
        tables_case{"two_by_two", table_2x2, R"([[["a","b"],["c","d"]]])"},
        tables_case{"two_tables", table_2x2 + para("between") + table_2x2,
                    R"([[["a","b"],["c","d"]],[["a","b"],["c","d"]]])"},
        tables_case{"no_rows_and_no_cells", table("") + table(row("")), "[[],[[]]]"},
        tables_case{"ragged_rows",
                    table(row(text_cell("a") + text_cell("b")) + row(text_cell("c"))),
                    R"([[["a","b"],["c"]]])"},
        tables_case{"cell_runs_and_empty_cell",
                    table(row(cell("<w:p><w:r><w:t>Hel</w:t></w:r><w:r><w:t>lo</w:t></w:r></w:p>") +
                              cell(para("")) + cell(""))),
                    R"([[["Hello","",""]]])"},
        // Word splits words over runs; only paragraphs, tabs and breaks part them.
        tables_case{"cell_paragraphs_tabs_and_breaks",
                    table(row(cell("<w:p><w:r><w:t>a</w:t><w:tab/><w:t>b</w:t></w:r>"
                                   "<w:r><w:br/></w:r><w:r><w:t>c</w:t><w:cr/><w:t>d</w:t>"
                                   "</w:r></w:p><w:p><w:r><w:t xml:space=\"preserve\">e</w:t>"
                                   "</w:r><w:r><w:t>f</w:t></w:r></w:p>"))),
                    R"([[["a b c d ef"]]])"},
        tables_case{"cell_character_elements",
                    table(row(cell("<w:p><w:r><w:t>1</w:t><w:noBreakHyphen/><w:t>1</w:t><w:ptab/>"
                                   "<w:t>z</w:t></w:r></w:p>"))),
                    R"([[["1-1 z"]]])"},
        tables_case{"text_box_paragraph_in_cell",
                    table(row(cell("<w:p><w:r><w:t>a</w:t></w:r><w:r><w:pict><w:txbxContent>"
                                   "<w:p><w:r><w:t>box</w:t></w:r></w:p></w:txbxContent>"
                                   "</w:pict></w:r><w:r><w:t>c</w:t></w:r></w:p>"))),
                    R"([[["a box c"]]])"},
        tables_case{"self_closing_text_between_paragraphs",
                    table(row(cell("<w:p><w:r><w:t>A</w:t></w:r></w:p><w:p><w:r><w:t/></w:r>"
                                   "<w:r><w:t>B</w:t></w:r></w:p>"))),
                    R"([[["A B"]]])"},
        tables_case{"nested_table_is_cell_text",
                    table(row(cell(para("A") + table(row(text_cell("x") + text_cell("y")))))),
                    R"([[["A x y"]]])"},
        tables_case{"table_in_text_box_in_document_order",
                    "<w:p><w:r><w:pict><w:txbxContent>" + table(row(text_cell("box"))) +
                        "</w:txbxContent></w:pict></w:r></w:p>" + table(row(text_cell("body"))),
                    R"([[["box"]],[["body"]]])"},
        // The fallback of a text box repeats it, and moved text is elsewhere.
        tables_case{"hidden_copies_left_out",
                    "<w:p><w:r><mc:AlternateContent><mc:Choice><w:txbxContent>" +
                        table(row(cell("<w:p><w:r><w:t>box</w:t></w:r><w:moveFrom><w:r><w:t>old"
                                       "</w:t></w:r></w:moveFrom><mc:Fallback><w:r><w:t>box"
                                       "</w:t></w:r></mc:Fallback></w:p>"))) +
                        "</w:txbxContent></mc:Choice><mc:Fallback><w:txbxContent>" +
                        table(row(text_cell("box"))) +
                        "</w:txbxContent></mc:Fallback></mc:AlternateContent></w:r></w:p>" +
                        table(row(text_cell("body"))),
                    R"([[["box"]],[["body"]]])"},
        tables_case{"entities_decoded", table(row(text_cell("a &amp; &lt;b&gt; &#xE9;"))),
                    "[[[\"a & <b> \xC3\xA9\"]]]"},
        tables_case{"escaping", table(row(text_cell("q\" b\\ t\t r\r n\n u\x01 s/ d\x7F"))),
                    R"([[["q\" b\\ t\t r\r n\n u\u0001 s/ d)"
                    "\x7F"
                    R"("]]])"},
        tables_case{"unclosed_row_closes_json",
                    table(row(text_cell("a"))) + "<w:tbl><w:tr>" + text_cell("b") + "</w:tbl>",
                    R"([[["a"]],[]])"},
        tables_case{"unclosed_table_ends_list", table_2x2 + "<w:tbl>" + row(text_cell("b")),
                    R"([[["a","b"],["c","d"]]])"}),
    case_name);

// A body that never finishes its start tag ("<w:body " at end of input) or that self-closes yields
// "[]", and tables after a self-closing body are not read.
TEST(ExtractTablesJson, MissingBody) {
    EXPECT_EQ(tables_of_xml("<w:document></w:document>").text, "[]");
    EXPECT_EQ(tables_of_xml("<w:document><w:body ").text, "[]");
    EXPECT_EQ(tables_of_xml("<w:document><w:body/>" + table_2x2 + "</w:document>").text, "[]");
}

// Only the first body's tables.
TEST(ExtractTablesJson, ASecondBodyIsNotRead) {
    const std::string xml = "<w:document><w:body>" + table_2x2 + "</w:body><w:body>" +
                            table(row(text_cell("e"))) + "</w:body></w:document>";
    EXPECT_EQ(tables_of_xml(xml).text, R"([[["a","b"],["c","d"]]])");
}

// Out of memory at any growth, in the output or in the cell buffer, fails
// the call; a JSON that is returned is always complete.
TEST(ExtractTablesJson, OutOfMemoryFailsTheCall) {
    // Forty rows of quoted text plus an empty cell make escaping and both buffers grow many times,
    // giving many distinct failure points.
    std::string rows;
    for (int i = 0; i < 40; ++i)
        rows += row(text_cell("cell \"" + std::to_string(i) + "\"") + text_cell(""));
    const std::string xml = testkit::document_xml(table(rows) + table_2x2);
    const std::string full = tables_of_xml(xml).text;
    bool completed = false;
    // n is the number of allocations allowed before the injected failure; it rises until a run
    // completes, so each growth point is failed once in turn.
    for (long n = 0; !completed; ++n) {
        SCOPED_TRACE("growth " + std::to_string(n));
        // The error is cleared before each run, so the STREQ check sees only this run's message.
        docx_clear_error();
        docx_fail_allocation_after(n);
        json_result r = tables_of_xml(xml);
        // Called with -1 right after the extraction, before the test's own allocations such as the
        // trace strings of the next pass.
        docx_fail_allocation_after(-1);
        // A failed run must report "out of memory", and a completed run must equal the output of
        // the unrestricted run.
        completed = !r.failed;
        if (completed)
            EXPECT_EQ(r.text, full);
        else
            EXPECT_STREQ(docx_last_error(), "out of memory");
    }
}

// The test does not free the returned pointer and calls docx_close only after reading it.
TEST(TablesExport, ReturnsJsonAndChecksTheHandle) {
    testkit::TempDir dir;
    std::string path = testkit::write_docx(dir.file("t.docx"), testkit::document_xml(table_2x2));
    int h = docx_open(path.c_str());
    ASSERT_GE(h, 0) << docx_last_error();
    const char *json = docx_tables(h);
    ASSERT_NE(json, nullptr) << docx_last_error();
    EXPECT_STREQ(json, R"([[["a","b"],["c","d"]]])");
    docx_close(h);
    // -1 and 64 are rejected, and so is h after docx_close: each returns null with "invalid
    // handle".
    for (int bad : {-1, 64, h}) {
        EXPECT_EQ(docx_tables(bad), nullptr);
        EXPECT_STREQ(docx_last_error(), "invalid handle");
    }
}

// The library never validates UTF-8, so a document whose own text is not
// valid UTF-8 is the one case whose JSON a strict parser may refuse; then the
// refusal must be about UTF-8 and nothing else.
TEST(TablesCorpus, EveryJsonParsesStrictly) {
    // Skipped when there is no corpus; files that do not open are passed over, but every file that
    // opens must yield JSON.
    const auto files = testkit::corpus_files();
    if (files.empty()) GTEST_SKIP() << testkit::no_corpus();
    int parsed = 0;
    for (const std::string &file : files) {
        SCOPED_TRACE(file + " " + testkit::corpus_note(file));
        int h = docx_open(file.c_str());
        if (h < 0) continue;
        const char *json = docx_tables(h);
        EXPECT_NE(json, nullptr) << docx_last_error();
        if (json) {
            // A parse_error is tolerated only when its message names ill-formed UTF-8; any other
            // parse failure fails the test.
            try {
                EXPECT_TRUE(nlohmann::json::parse(json).is_array());
                ++parsed;
            } catch (const nlohmann::json::parse_error &e) {
                EXPECT_NE(std::string(e.what()).find("ill-formed UTF-8"), std::string::npos)
                    << e.what();
            }
        }
        docx_close(h);
    }
    // At least one corpus file must parse fully, so a corpus where every file is skipped or
    // refused still fails.
    EXPECT_GT(parsed, 0);
}

}  // namespace
