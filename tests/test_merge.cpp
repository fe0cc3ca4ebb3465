// SPDX-License-Identifier: MIT
// test_merge.cpp -- docx_merge: the merged body, the namespaces of the merged
// root, the failures of the path list and of its inputs, and well-formed
// output from real documents.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "buf.h"
#include "package.h"
#include "tavrimel_docx.h"
#include "testkit.h"
#include "zip/zip.h"

namespace {

using testkit::TempDir;

// The w and r namespace URIs that every root built below declares first, so that expected outputs
// can repeat the exact declaration text the merge has to produce.
constexpr std::string_view W_NS = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
constexpr std::string_view R_NS =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
// The final section of the inputs, unless a test gives its own.
constexpr std::string_view SECTION = "<w:sectPr><w:pgSz w:w=\"1\"/></w:sectPr>";
// Expected as the merged final section when the first input's body ends without a body-level
// sectPr, as in the "section break in a paragraph" case whose first input is built with an empty
// body_tail.
constexpr std::string_view LETTER_SECTION =
    "<w:sectPr><w:pgSz w:w=\"12240\" w:h=\"15840\"/><w:pgMar w:top=\"1440\" w:right=\"1440\" "
    "w:bottom=\"1440\" w:left=\"1440\"/></w:sectPr>";

// Builds the opening w:document tag with w and r declared, then appends `extra` verbatim, so
// `extra` must begin with a space or newline; for example root_tag(" xmlns:a=\"urn:a\"") ends in
// ...relationships" xmlns:a="urn:a">.
std::string root_tag(std::string_view extra) {
    return "<w:document xmlns:w=\"" + std::string(W_NS) + "\" xmlns:r=\"" + std::string(R_NS) +
           "\"" + std::string(extra) + ">";
}

// A main part whose root carries `extra` after the w and r declarations.
std::string document(std::string_view body, std::string_view extra = "",
                     std::string_view body_tail = SECTION) {
    // The XML declaration ends in CRLF, as the merged part's does. body_tail goes after the
    // content inside w:body, so the default SECTION is the body's final section; passing "" leaves
    // the body without one.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n" + root_tag(extra) +
           "<w:body>" + std::string(body) + std::string(body_tail) + "</w:body></w:document>";
}

// The text is not escaped, so callers can pass entity references such as "&e;" through unchanged.
std::string para(std::string_view text) {
    return "<w:p><w:r><w:t>" + std::string(text) + "</w:t></w:r></w:p>";
}

// nlohmann::json escapes whatever JSON requires in each path, so a path holding backslashes or
// quotes reaches docx_merge intact.
std::string json_list(const std::vector<std::string> &paths) {
    return nlohmann::json(paths).dump();
}

// dir is declared before out because out's initializer calls dir.file. out is only a path at
// first, so a test can check with fs::exists that a failed merge created nothing.
class Merge : public ::testing::Test {
  protected:
    TempDir dir;
    std::string out = dir.file("out.docx");

    // Writes `xml` as the main part of a new package in dir and returns what write_docx returns,
    // which the tests use as the input's path.
    std::string input(const std::string &name, const std::string &xml) {
        return testkit::write_docx(dir.file(name), xml);
    }
    // The merged main part, or the failure message.
    std::string merged(const std::vector<std::string> &paths) {
        // docx_merge reports success as 1. Any other result becomes a string holding the library's
        // message, so an EXPECT_EQ against expected() shows the message in its diff instead of
        // failing on a missing file.
        if (docx_merge(json_list(paths).c_str(), out.c_str()) != 1)
            return std::string("<error: ") + docx_last_error() + ">";
        return testkit::read_entry(out, "word/document.xml");
    }
    // How many growths of memory the merge of `list` takes: every earlier one
    // that fails must leave no output.
    long growths_until_written(const std::string &list) {
        // Tries n = 0, 1, 2, ... in turn and returns the first n at which the merge succeeds. The
        // loop ends only on success.
        long n = 0;
        for (;; ++n) {
            // Tags every failed expectation inside the loop with the n that was armed.
            SCOPED_TRACE(n);
            docx_fail_allocation_after(n);
            int ok = docx_merge(list.c_str(), out.c_str());
            // Disarms the failure point right after the call, so that the fs::exists check and the
            // test's later allocations run normally.
            docx_fail_allocation_after(-1);
            if (ok) return n;
            // Each failed attempt must leave no file at out. A caller that has already merged into
            // out must therefore remove that file before calling.
            EXPECT_FALSE(testkit::fs::exists(out));
        }
    }
    // The merged main part: the first input's final section ends it.
    std::string expected(std::string_view body, std::string_view extra = "",
                         std::string_view section = SECTION) {
        // Mirrors document(), with `section` in the place of body_tail: the merged body keeps the
        // first input's final section only, and between inputs' bodies the merge puts a "\n".
        return "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n" +
               root_tag(extra) + "<w:body>" + std::string(body) + std::string(section) +
               "</w:body></w:document>";
    }
};

TEST_F(Merge, JoinsBodiesInListOrder) {
    std::string a = input("a.docx", document(para("a")));
    std::string b = input("b.docx", document(para("b1") + para("b2")));
    // An input with an empty body adds nothing but its separator; see the "empty body" case, whose
    // merged body is para("a") followed by "\n".
    std::string empty = input("empty.docx", document(""));
    // A section break inside the last paragraph's properties is content.
    std::string inner =
        input("inner.docx",
              document("<w:p><w:pPr><w:sectPr/></w:pPr><w:r><w:t>s</w:t></w:r></w:p>", "", ""));
    // Gives a first input a final section that differs from SECTION, to show which input's section
    // ends the merged body.
    const std::string a4_section = "<w:sectPr><w:pgSz w:w=\"11906\" w:h=\"16838\"/></w:sectPr>";
    std::string a4 = input("a4.docx", document(para("4"), "", a4_section));
    // Each case names its inputs, the merged body it expects, and the final section, which is
    // SECTION unless the case gives its own.
    struct Case {
        const char *name;
        std::vector<std::string> paths;
        std::string body;
        std::string_view section = SECTION;
    } cases[] = {
        {"one input", {a}, para("a")},
        {"two inputs", {a, b}, para("a") + "\n" + para("b1") + para("b2")},
        {"same input twice", {b, b}, para("b1") + para("b2") + "\n" + para("b1") + para("b2")},
        {"empty body", {a, empty}, para("a") + "\n"},
        {"section break in a paragraph",
         {inner, a},
         "<w:p><w:pPr><w:sectPr/></w:pPr><w:r><w:t>s</w:t></w:r></w:p>\n" + para("a"),
         LETTER_SECTION},
        {"the first input's section ends the body",
         {a4, a},
         para("4") + "\n" + para("a"),
         a4_section},
        {"a later input's section stays behind", {a, a4}, para("a") + "\n" + para("4")},
    };
    // Every case merges into the same out, so each run replaces the package that the previous case
    // wrote.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(merged(c.paths), expected(c.body, "", c.section));
        // With inputs that refer to no other parts, the output keeps the same seven entries; with
        // carried parts, those follow these seven (see BodiesKeepTheirPartsUnderNewIds).
        EXPECT_EQ(testkit::read_zip(out).size(), 7u);
    }
}

TEST_F(Merge, RootDeclaresTheInputsNamespacesFirstDeclarationWinning) {
    std::string mc = " xmlns:mc=\"http://schemas.openxmlformats.org/markup-compatibility/2006\"";
    // The first input binds w14 to urn:w14, declares mc, and marks w14 as ignorable.
    std::string first = input(
        "first.docx", document(para("1"), " xmlns:w14=\"urn:w14\"" + mc + " mc:Ignorable=\"w14\""));
    // The second input rebinds w14 to urn:other, puts single quotes and spaces around '=' in its
    // wp declaration, and lists w14, w15 and an undeclared prefix in Ignorable, separated by a
    // double space.
    std::string second = input(
        "second.docx", document(para("2"),
                                " mc:Ignorable=\"w14  w15 undeclared\" xmlns:w14=\"urn:other\"\n"
                                "  xmlns:wp = 'urn:wp' xmlns:w15=\"urn:w15\"" +
                                    mc));
    std::string no_mc =
        input("nomc.docx", document(para("3"), " xmlns:a=\"urn:a\" mc:Ignorable=\"a\""));
    // The first binding of w14 wins. wp and w15 follow in order, wp written without the spaces but
    // keeping its single quotes. mc:Ignorable comes last, holding each declared prefix once ("w14
    // w15"), without "undeclared".
    EXPECT_EQ(merged({first, second}),
              expected(para("1") + "\n" + para("2"),
                       " xmlns:w14=\"urn:w14\"" + mc +
                           " xmlns:wp='urn:wp' xmlns:w15=\"urn:w15\" mc:Ignorable=\"w14 w15\""));
    // Without a declared mc prefix an Ignorable list would be unbound.
    EXPECT_EQ(merged({no_mc}), expected(para("3"), " xmlns:a=\"urn:a\""));
}

// Word takes drawings that share a wp:docPr ID for damage, and every document
// numbers its own from 1; bookmark IDs pair starts with ends and must be
// unique too: the merged body numbers both anew.
TEST_F(Merge, DrawingsAndBookmarksAreNumberedOnAcrossInputs) {
    // The drawings below use the wp prefix, so the roots of the input and of the expected output
    // declare it.
    const std::string wp = " xmlns:wp=\"urn:wp\"";
    // The second docPr puts a name whose text is id=1 before its id, so the ID has to be found as
    // an attribute, not by text search. wp:docPrx is a different element, and its id stays 7 in
    // the expected output too.
    auto drawings = [](const char *first, const char *second) {
        return std::string("<w:p><w:r><w:drawing><wp:docPr id=\"") + first +
               "\" name=\"A\"/></w:drawing></w:r><w:r><w:drawing><wp:docPr name=\"id=1\" id=\"" +
               second + "\"/><wp:docPrx id=\"7\"/></w:drawing></w:r></w:p>";
    };
    // A start and end of one ID, another bookmark around it, and an ID used
    // again after its bookmark ended.
    auto bookmarks = [](int n) {
        auto id = [](int i) { return std::to_string(i); };
        return "<w:p><w:bookmarkStart w:id=\"" + id(n) +
               "\" w:name=\"a\"/><w:bookmarkStart w:name=\"b\" w:id=\"" + id(n + 1) +
               "\"/><w:bookmarkEnd w:id=\"" + id(n) + "\"/><w:bookmarkEnd w:id=\"" + id(n + 1) +
               "\"/><w:bookmarkStart w:id=\"" + id(n) + "\" w:name=\"c\"/><w:bookmarkEnd w:id=\"" +
               id(n) + "\"/><w:bookmarks w:id=\"9\"/></w:p>";
    };
    // The drawings' second ID is "x", which is not a number, and the bookmarks start at 7, so
    // every number in the expected output below comes from the merge.
    std::string a = input("a.docx", document(drawings("1", "x") + bookmarks(7), wp));
    // Drawings are numbered per occurrence from 1 across both copies (1, 2, then 3, 4). Bookmark
    // IDs map per input from 0: the first copy's 7 and 8 become 0 and 1, and the reused 7 becomes
    // 0 again; the second copy's become 2 and 3.
    EXPECT_EQ(
        merged({a, a}),
        expected(drawings("1", "2") + bookmarks(0) + "\n" + drawings("3", "4") + bookmarks(2), wp));
}

TEST_F(Merge, RefusesBadListsAndCreatesNothing) {
    std::string good = input("good.docx", document(para("x")));
    // Never written, so opening it fails with the system's "No such file or directory" text.
    std::string missing = dir.file("missing.docx");
    std::string not_zip = dir.file("text.docx");
    testkit::write_file(not_zip, "plain text, no archive");
    // A valid ZIP with an EncryptionInfo entry beside a main part; the merge refuses it and names
    // it "encrypted:true".
    std::string encrypted = dir.file("encrypted.docx");
    testkit::write_zip(encrypted, {{"EncryptionInfo", "x"}, {"word/document.xml", document("")}});
    // The DOCTYPE defines an internal entity that the paragraph uses through "&e;".
    std::string dtd =
        input("dtd.docx", "<?xml version=\"1.0\"?><!DOCTYPE w:document [<!ENTITY e \"x\">]>" +
                              root_tag("") + "<w:body>" + para("&e;") + "</w:body></w:document>");
    // The body's start tag is never closed, which yields "unclosed w:body" and not "no w:body".
    std::string cut = input("cut.docx", root_tag("") + "<w:body ");
    std::string bodiless = input("bodiless.docx", root_tag("") + "</w:document>");
    // A single JSON string, not an array. Alone it is valid JSON of the wrong shape; inside
    // brackets it serves as one element.
    std::string good_json = nlohmann::json(good).dump();
    // JSON that does not parse (empty, cut short, a trailing comma, a comment, trailing text)
    // shares one message. Parsed values that are not a non-empty array share a second, and
    // non-string elements a third.
    struct Case {
        std::string json;
        std::string message;
    } cases[] = {
        {"", "invalid paths_json (expected JSON array of paths)"},
        {"[", "invalid paths_json (expected JSON array of paths)"},
        {"[" + good_json + ",]", "invalid paths_json (expected JSON array of paths)"},
        {"[/* c */" + good_json + "]", "invalid paths_json (expected JSON array of paths)"},
        {"[" + good_json + "] x", "invalid paths_json (expected JSON array of paths)"},
        {"[]", "paths_json must be a non-empty JSON array"},
        {"{}", "paths_json must be a non-empty JSON array"},
        {"null", "paths_json must be a non-empty JSON array"},
        {good_json, "paths_json must be a non-empty JSON array"},
        {"[1]", "paths_json elements must be strings"},
        {"[" + good_json + ", 2]", "paths_json elements must be strings"},
        {"[" + good_json + ", null]", "paths_json elements must be strings"},
        // good_json without its closing quote: the path escaped, as on Windows.
        {"[" + good_json.substr(0, good_json.size() - 1) + "\\u0000.txt\"]",
         "path in paths_json holds a NUL character: " + good},
        {json_list({good, missing}),
         "cannot open file: " + missing + " (No such file or directory)"},
        {json_list({good, good, encrypted}),
         "encrypted document in merge list: " + encrypted + " (encrypted:true)"},
        {json_list({not_zip}), "not a valid ZIP/DOCX archive: " + not_zip},
        {json_list({good, dtd}), "document type declaration in merge input not supported: " + dtd},
        {json_list({good, cut}), "unclosed w:body in " + cut},
        {json_list({bodiless, good}), "no w:body in document in " + bodiless},
    };
    // Every case must return 0, leave exactly its message, and create no output, even when earlier
    // paths in its list were valid.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(docx_merge(c.json.c_str(), out.c_str()), 0);
        EXPECT_EQ(docx_last_error(), c.message);
        EXPECT_FALSE(testkit::fs::exists(out));
    }
    // A null pointer in either argument gives the same message. With "[]" and a null output, this
    // message and not the empty-list one comes back, so the null check runs first.
    EXPECT_EQ(docx_merge(nullptr, out.c_str()), 0);
    EXPECT_STREQ(docx_last_error(), "NULL argument to docx_merge");
    EXPECT_EQ(docx_merge("[]", nullptr), 0);
    EXPECT_STREQ(docx_last_error(), "NULL argument to docx_merge");
}

// A package whose body refers to other parts: a hyperlink, a picture, the
// header of a section, and references that cannot travel.
class MergeRelationships : public Merge {
  protected:
    // The Type URIs of package relationships share this prefix; relationship() appends the short
    // type name.
    static constexpr std::string_view REL =
        "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";

    // Attributes are written in the order Id, Type, Target, then `extra`. The expectations below
    // build text with this helper as well, so the merge must write its relationships in this same
    // order.
    static std::string relationship(std::string_view id, std::string_view type,
                                    std::string_view target, std::string_view extra = "") {
        return "<Relationship Id=\"" + std::string(id) + "\" Type=\"" + std::string(REL) +
               std::string(type) + "\" Target=\"" + std::string(target) + "\"" +
               std::string(extra) + "/>";
    }
    // Wraps relationship elements in a Relationships root, the shape that both the input's and the
    // merged .rels parts use here.
    static std::string relationships(const std::string &elements) {
        return "<?xml version=\"1.0\"?><Relationships "
               "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">" +
               elements + "</Relationships>";
    }
    // The body, with `id` in place of each relationship ID the source uses.
    static std::string body(const std::string &id) {
        // With "" this is the input's body; with "m1_" or "m2_" it is the merged one. The r:id
        // text inside w:t is content and keeps rId3. The w:object's rId5, rId6 and rId9 stay
        // unprefixed in both forms, because their targets cannot travel or, for rId9, no
        // relationship exists.
        return "<w:p><w:hyperlink r:id=\"" + id +
               "rId2\"><w:r><w:t>link</w:t></w:r></w:hyperlink>"
               "<w:r><w:drawing><a:blip xmlns:a=\"urn:a\" r:embed=\"" +
               id +
               "rId3\"/></w:drawing>"
               "</w:r><w:r><w:t xml:space=\"preserve\"> r:id=\"rId3\"</w:t></w:r></w:p>"
               "<w:p><w:pPr><w:sectPr><w:headerReference w:type=\"default\" r:id=\"" +
               id +
               "rId4\"/></w:sectPr></w:pPr></w:p>"
               "<w:p><w:r><w:object r:id=\"rId5\" r:pict=\"rId6\" r:x=\"rId9\"/></w:r></w:p>";
    }

    // The tests below replace entries by index: [1] is word/document.xml, [2] its .rels and [3]
    // word/styles.xml. Reordering these would change what those tests build. word/media/image1.png
    // comes last, which the CRC tests rely on.
    testkit::Entries package() const {
        // Targets take several forms: absolute (/word/...), "./", an external URL with &amp; kept
        // as written, a part whose extension no content type covers, and a path leaving the
        // package root.
        std::string doc_rels =
            relationships(relationship("rId1", "styles", "styles.xml") +
                          relationship("rId2", "hyperlink", "http://example.com/?a=1&amp;b=2",
                                       " TargetMode=\"External\"") +
                          relationship("rId3", "image", "/word/media/image1.png") +
                          relationship("rId4", "header", "./header1.xml") +
                          relationship("rId5", "oleObject", "embeddings/x.unknown") +
                          relationship("rId6", "image", "../../outside.png"));
        // media/image1.png resolves to the same part as the body's rId3, so that part is copied
        // once per input. ../word/media/logo.png adds a part that only the header reaches, and the
        // officeDocument back-reference does not copy the main part again.
        std::string header_rels =
            relationships(relationship("rId1", "image", "media/image1.png") +
                          relationship("rId2", "image", "../word/media/logo.png") +
                          relationship("rId3", "officeDocument", "document.xml"));
        // The PNG default and the /WORD/ override differ in case from the part names; the expected
        // overrides below still give image/png and text/header, so these are matched regardless of
        // case.
        return {
            {"[Content_Types].xml",
             "<?xml version=\"1.0\"?><Types "
             "xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
             "<Default Extension=\"rels\" "
             "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
             "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
             "<Default Extension=\"PNG\" ContentType=\"image/png\"/>"
             // Attributes may stand in any order.
             "<Override ContentType=\"text/header\" PartName=\"/WORD/header1.xml\"/></Types>"},
            {"word/document.xml", document(body(""))},
            {"word/_rels/document.xml.rels", doc_rels},
            {"word/styles.xml", "<w:styles/>"},
            {"word/header1.xml", "<w:hdr/>"},
            {"word/_rels/header1.xml.rels", header_rels},
            {"word/embeddings/x.unknown", "no content type"},
            {"outside.png", "not in word/"},
            {"word/media/logo.png", "logo"},
            {"word/media/image1.png", "picture"},
        };
    }
};

// The relationships a body uses come along under IDs of their input, with the
// parts they reach (once each), copied below merged/N/ with their content
// types; what is not used, or cannot travel, stays behind.
TEST_F(MergeRelationships, BodiesKeepTheirPartsUnderNewIds) {
    std::string a = dir.file("a.docx");
    testkit::write_zip(a, package());
    // Relationship IDs of each input get the prefix m<N>_, N being the input's place in the list,
    // from 1.
    ASSERT_EQ(merged({a, a}), expected(body("m1_") + "\n" + body("m2_"))) << docx_last_error();

    std::vector<std::string> names;
    // Collects entry names in the order the output archive lists them, which the positional checks
    // below depend on.
    for (const auto &[name, bytes] : testkit::read_zip(out)) names.push_back(name);
    // The order in which an input's carried parts are written: the body's picture, the header, the
    // header's .rels, then the logo that only the header reaches.
    const std::vector<std::string> copied = {"word/media/image1.png", "word/header1.xml",
                                             "word/_rels/header1.xml.rels", "word/media/logo.png"};
    // Seven base entries plus four carried parts for each of the two inputs.
    ASSERT_EQ(names.size(), 7 + 2 * copied.size());
    std::string types = testkit::read_entry(out, "[Content_Types].xml");
    std::string rels = testkit::read_entry(out, "word/_rels/document.xml.rels");
    for (int n : {1, 2}) {
        const std::string number = std::to_string(n);
        const std::string prefix = "merged/" + number + "/";
        for (size_t i = 0; i < copied.size(); ++i) {
            // Carried parts follow the seven base entries, all of input 1's before input 2's, each
            // group in the order of `copied`; for example input 2's header is names[7 + 4 + 1].
            EXPECT_EQ(names[7 + (n - 1) * copied.size() + i], prefix + copied[i]);
            // A carried part is copied byte for byte from its source entry.
            EXPECT_EQ(testkit::read_entry(out, prefix + copied[i]),
                      testkit::read_entry(a, copied[i]));
        }
        const std::string id = "m" + number + "_";
        // The merged relationships keep the external hyperlink as it was and point the others at
        // absolute targets under merged/N/. Each carried part gets an Override whose PartName
        // comes first, with the content type taken from the input's Default or Override.
        for (const std::string &e :
             {relationship(id + "rId2", "hyperlink", "http://example.com/?a=1&amp;b=2",
                           " TargetMode=\"External\""),
              relationship(id + "rId3", "image", "/" + prefix + "word/media/image1.png"),
              relationship(id + "rId4", "header", "/" + prefix + "word/header1.xml"),
              "<Override PartName=\"/" + prefix +
                  "word/media/image1.png\" ContentType=\"image/png\"/>",
              "<Override PartName=\"/" + prefix +
                  "word/header1.xml\" ContentType=\"text/header\"/>",
              "<Override PartName=\"/" + prefix +
                  "word/media/logo.png\" ContentType=\"image/png\"/>"}) {
            // Override texts are searched in the content types part, relationships in the
            // document's .rels.
            EXPECT_NE((e.starts_with("<Override") ? types : rels).find(e), std::string::npos) << e;
        }
    }
    // The styles relationship rId1 is not carried under a prefixed ID.
    EXPECT_EQ(rels.find("_rId1"), std::string::npos);
    // Neither copy's oleObject relationship appears, under any ID.
    EXPECT_EQ(rels.find("rId5"), std::string::npos);
    // The relationship whose target leaves the package root is not carried.
    EXPECT_EQ(rels.find("outside"), std::string::npos);
}

// An input large enough to be read on two threads has its main part taken
// out while its pictures are still read; they come along whole.
TEST_F(MergeRelationships, LargeInputsCarryTheirPicturesWhole) {
    testkit::Entries entries = package();
    // 8 << 20 bytes, 8 MiB of noise, enough for the input to be read on two threads.
    const std::string picture = testkit::noise(size_t{8} << 20);
    for (auto &[name, bytes] : entries)
        if (name == "word/media/image1.png") bytes = picture;
    // The main part last, so that it is read after the picture.
    auto main = std::find_if(entries.begin(), entries.end(),
                             [](const auto &e) { return e.first == "word/document.xml"; });
    // std::rotate moves the main part from its place to the end of the entry list, shifting the
    // entries after it forward by one.
    std::rotate(main, main + 1, entries.end());
    std::string a = dir.file("a.docx");
    testkit::write_zip(a, entries);
    ASSERT_EQ(merged({a, a}), expected(body("m1_") + "\n" + body("m2_"))) << docx_last_error();
    // Comparing with == inside EXPECT_TRUE keeps a failure from printing two 8 MiB strings.
    for (const char *n : {"1", "2"})
        EXPECT_TRUE(testkit::read_entry(
                        out, std::string("merged/") + n + "/word/media/image1.png") == picture);
}

// The first input's final section ends the merged body with the headers it
// names, carried like the body's own (one relationship where both name one).
TEST_F(MergeRelationships, FirstSectionKeepsItsHeaders) {
    // A final section naming the header rId4 for the first page, with titlePg. body("") names the
    // same rId4 from a paragraph's section.
    auto section = [](const std::string &id) {
        return "<w:sectPr><w:headerReference w:type=\"first\" r:id=\"" + id +
               "rId4\"/><w:pgSz w:w=\"11906\"/><w:titlePg/></w:sectPr>";
    };
    std::string a = dir.file("a.docx"), plain = dir.file("plain.docx");
    testkit::Entries entries = package();
    // Input a names the header both in its body and in its final section.
    entries[1].second = document(body(""), "", section(""));
    testkit::write_zip(a, entries);
    // Input plain names the header only in its final section.
    entries[1].second = document(para("p"), "", section(""));
    testkit::write_zip(plain, entries);

    // Only the first input's final section remains, its rId4 prefixed with m1_, as the body's own
    // references are.
    ASSERT_EQ(merged({a, a}), expected(body("m1_") + "\n" + body("m2_"), "", section("m1_")))
        << docx_last_error();
    std::string rels = testkit::read_entry(out, "word/_rels/document.xml.rels");
    // find and rfind agree only when "m1_rId4" appears at most once, so both references share one
    // relationship.
    EXPECT_EQ(rels.find("\"m1_rId4\""), rels.rfind("\"m1_rId4\""));

    // Only the section names the header.
    ASSERT_EQ(merged({plain}), expected(para("p"), "", section("m1_"))) << docx_last_error();
    // The header named only by the final section is still carried under merged/1.
    EXPECT_EQ(testkit::read_entry(out, "merged/1/word/header1.xml"), "<w:hdr/>");
}

// Notes and comments that a body refers to come along, numbered on across the inputs,
// with what they refer to; the notes part declares the inputs' namespaces.
TEST_F(MergeRelationships, NotesAreNumberedOnAcrossInputs) {
    // The declaration the merge writes on the parts it builds, CRLF included.
    const std::string xml_decl =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n";
    const std::string roots =
        " xmlns:w=\"" + std::string(W_NS) + "\" xmlns:r=\"" + std::string(R_NS) + "\"";
    // Footnote 9 has no note in footnotes.xml and stays 9 in the expected bodies. The endnote's
    // w:id comes after another attribute. The comment's range start, range end and reference all
    // share one ID.
    auto body = [](const std::string &first, const std::string &other) {
        std::string b = "<w:p><w:r><w:footnoteReference w:id=\"";
        b += first;
        b += "\"/></w:r><w:r><w:footnoteReference w:id=\"9\"/></w:r><w:r>"
             "<w:endnoteReference w:customMarkFollows=\"1\" w:id=\"";
        b += other;
        b += "\"/></w:r></w:p><w:commentRangeStart w:id=\"";
        b += other;
        b += "\"/><w:p/><w:commentRangeEnd w:id=\"";
        b += other;
        b += "\"/><w:p><w:r><w:commentReference w:id=\"";
        b += other;
        b += "\"/></w:r></w:p>";
        return b;
    };
    // A footnote whose hyperlink refers to footnotes.xml's own .rels, so the note's relationships
    // come along too.
    const std::string note =
        "<w:p><w:hyperlink r:id=\"rId1\"><w:r><w:t>five</w:t></w:r></w:hyperlink></w:p>";
    testkit::Entries entries = package();
    entries[1].second = document(body("5", "2"));
    entries[2].second = relationships(relationship("rId7", "footnotes", "footnotes.xml") +
                                      relationship("rId8", "endnotes", "endnotes.xml"));
    // Besides the separator, note 6 is defined but not referenced, and note 5 is the one the body
    // uses. The root also declares an x namespace, which the merged part keeps.
    entries.push_back({"word/footnotes.xml",
                       xml_decl + "<w:footnotes" + roots +
                           " xmlns:x=\"urn:x\">"
                           "<w:footnote w:type=\"separator\" w:id=\"-1\"><w:p/></w:footnote>"
                           "<w:footnote w:id=\"6\"><w:p/></w:footnote>"
                           "<w:footnote w:id=\"5\">" +
                           note + "</w:footnote></w:footnotes>"});
    entries.push_back({"word/_rels/footnotes.xml.rels",
                       relationships(relationship("rId1", "hyperlink", "https://example.com/",
                                                  " TargetMode=\"External\""))});
    // The endnote carries an x-prefixed attribute, which comes out as written on both copies
    // below.
    entries.push_back({"word/endnotes.xml", xml_decl + "<w:endnotes" + roots +
                                                "><w:endnote x:a=\"1\" w:id=\"2\"/></w:endnotes>"});
    entries.push_back(
        {"word/comments.xml",
         xml_decl + "<w:comments" + roots +
             "><w:comment w:id=\"2\" w:author=\"A\"><w:p/></w:comment></w:comments>"});
    // The document's relationships now also reach the comments part.
    entries[2].second = relationships(relationship("rId7", "footnotes", "footnotes.xml") +
                                      relationship("rId8", "endnotes", "endnotes.xml") +
                                      relationship("rId9", "comments", "comments.xml"));
    std::string a = dir.file("a.docx");
    testkit::write_zip(a, entries);

    // Footnote 5 becomes 1 and then 2, and endnote and comment 2 do the same, one new number per
    // input in list order.
    ASSERT_EQ(merged({a, a}), expected(body("1", "1") + "\n" + body("2", "2")))
        << docx_last_error();
    // Builds one expected footnote: replaces the 4-character "rId1" in the note with the prefixed
    // ID and wraps it with the new number.
    auto numbered = [&](const char *id, const char *rel) {
        std::string n = note;
        n.replace(n.find("rId1"), 4, rel);
        return std::string("<w:footnote w:id=\"") + id + "\">" + n + "</w:footnote>";
    };
    // The note 6 that no body references is gone. For this input, whose separator held only an
    // empty paragraph, the output has a separator -1 with a separator run and an added
    // continuation separator 0 before the numbered notes.
    EXPECT_EQ(
        testkit::read_entry(out, "word/footnotes.xml"),
        xml_decl + "<w:footnotes" + roots +
            " xmlns:x=\"urn:x\">"
            "<w:footnote w:type=\"separator\" w:id=\"-1\"><w:p><w:r><w:separator/></w:r></w:p>"
            "</w:footnote><w:footnote w:type=\"continuationSeparator\" w:id=\"0\"><w:p><w:r>"
            "<w:continuationSeparator/></w:r></w:p></w:footnote>" +
            numbered("1", "m1_rId1") + numbered("2", "m2_rId1") + "</w:footnotes>");
    // Only the tail of the endnotes part is checked: endnote 2 of each input, renumbered 1 and 2,
    // with its x:a attribute kept.
    std::string endnotes = testkit::read_entry(out, "word/endnotes.xml");
    EXPECT_NE(
        endnotes.find(
            "<w:endnote x:a=\"1\" w:id=\"1\"/><w:endnote x:a=\"1\" w:id=\"2\"/></w:endnotes>"),
        std::string::npos)
        << endnotes;
    // Each note's hyperlink keeps its relationship in the footnotes' own .rels, under the prefix
    // of the input it came from.
    std::string note_rels = testkit::read_entry(out, "word/_rels/footnotes.xml.rels");
    for (const char *id : {"m1_rId1", "m2_rId1"})
        EXPECT_NE(note_rels.find(relationship(id, "hyperlink", "https://example.com/",
                                              " TargetMode=\"External\"")),
                  std::string::npos)
            << note_rels;
    std::string rels = testkit::read_entry(out, "word/_rels/document.xml.rels");
    std::string types = testkit::read_entry(out, "[Content_Types].xml");
    EXPECT_NE(testkit::read_entry(out, "word/comments.xml")
                  .find("<w:comment w:id=\"1\" w:author=\"A\"><w:p/></w:comment><w:comment "
                        "w:id=\"2\" w:author=\"A\"><w:p/></w:comment></w:comments>"),
              std::string::npos);
    // For each notes or comments part, the document's .rels must reach /word/<kind>.xml, and the
    // content types must give it the standard wordprocessingml type. The relationship's Id is not
    // checked.
    for (const char *kind : {"footnotes", "endnotes", "comments"}) {
        EXPECT_NE(rels.find(std::string(REL) + kind + "\" Target=\"/word/" + kind + ".xml\"/>"),
                  std::string::npos)
            << rels;
        EXPECT_NE(
            types.find(
                std::string("<Override PartName=\"/word/") + kind +
                ".xml\" "
                "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml." +
                kind + "+xml\"/>"),
            std::string::npos)
            << types;
    }
    // The successful merge above left out behind, and growths_until_written expects every failed
    // attempt to find no file there.
    std::remove(out.c_str());
    // Merging notes needs more than 20 growths, and every run that fails at one of them must leave
    // nothing.
    EXPECT_GT(growths_until_written(json_list({a, a})), 20);
}

// The lists a body uses come along, numbered on across the inputs: the
// abstract definitions first, each once, then the instances.
TEST_F(MergeRelationships, ListsAreNumberedOnAcrossInputs) {
    // numId 0 in the body stays 0 in the merged output, while every other numId is renumbered.
    auto para_in_list = [](const char *num_id) {
        return std::string("<w:p><w:pPr><w:numPr><w:ilvl w:val=\"0\"/><w:numId w:val=\"") + num_id +
               "\"/></w:numPr></w:pPr></w:p>";
    };
    const std::string abstract =
        "<w:abstractNum w:abstractNumId=\"7\"><w:lvl w:ilvl=\"0\">"
        "<w:numFmt w:val=\"bullet\"/></w:lvl></w:abstractNum>";
    testkit::Entries entries = package();
    entries[1].second = document(para_in_list("3") + para_in_list("0"));
    entries[2].second = relationships(relationship("rId7", "numbering", "numbering.xml"));
    // Abstract 8 and num 4 are defined but not used by the body. Num 3, which the body uses,
    // points to abstract 7.
    entries.push_back(
        {"word/numbering.xml",
         "<?xml version=\"1.0\"?><w:numbering xmlns:w=\"" + std::string(W_NS) + "\">" +
             "<w:abstractNum w:abstractNumId=\"8\"/>" + abstract +
             "<w:num w:numId=\"4\"><w:abstractNumId w:val=\"8\"/></w:num>"
             "<w:num w:numId=\"3\"><w:abstractNumId w:val=\"7\"/></w:num></w:numbering>"});
    std::string a = dir.file("a.docx");
    testkit::write_zip(a, entries);

    // numId 3 becomes 1 for the first input and 2 for the second; the 0 is left alone.
    ASSERT_EQ(merged({a, a}), expected(para_in_list("1") + para_in_list("0") + "\n" +
                                       para_in_list("2") + para_in_list("0")))
        << docx_last_error();
    // Replaces the quoted abstract ID "7" (three characters with its quotes) with the new one.
    auto renumbered = [&](const char *n) {
        std::string def = abstract;
        def.replace(def.find("\"7\""), 3, std::string("\"") + n + "\"");
        return def;
    };
    std::string numbering = testkit::read_entry(out, "word/numbering.xml");
    // Each input's used abstract definition comes first, renumbered 1 and 2, then the instances
    // that point to them. The unused num 4 and abstract 8 are not in this tail.
    EXPECT_TRUE(numbering.ends_with(renumbered("1") + renumbered("2") +
                                    "<w:num w:numId=\"1\"><w:abstractNumId w:val=\"1\"/></w:num>"
                                    "<w:num w:numId=\"2\"><w:abstractNumId w:val=\"2\"/></w:num>"
                                    "</w:numbering>"))
        << numbering;
    // The numbering part is reached from the document's .rels at /word/numbering.xml.
    EXPECT_NE(testkit::read_entry(out, "word/_rels/document.xml.rels")
                  .find(std::string(REL) + "numbering\" Target=\"/word/numbering.xml\"/>"),
              std::string::npos);
}

// Every input's styles come along, the first definition of an ID winning, then
// the package's own for IDs that no input defines; each type keeps one
// default style, a style's list is numbered on as the bodies' are, and the
// theme of the first styles comes along.
TEST_F(MergeRelationships, StylesOfEveryInputComeAlong) {
    // Each input's styles root declares mc and w14 and marks w14 as ignorable; the merged root
    // keeps these after adding r.
    auto styles_part = [](const std::string &inner) {
        return "<?xml version=\"1.0\"?><w:styles xmlns:w=\"" + std::string(W_NS) +
               "\" xmlns:mc=\"urn:mc\" xmlns:w14=\"urn:w14\" mc:Ignorable=\"w14\">" + inner +
               "</w:styles>";
    };
    const std::string a_defaults =
        "<w:docDefaults><w:rPrDefault><w:rPr><w:sz w:val=\"30\"/></w:rPr></w:rPrDefault>"
        "</w:docDefaults><w:latentStyles w:count=\"1\"><w:lsdException w:name=\"Normal\"/>"
        "</w:latentStyles>";
    const std::string a_normal =
        "<w:style w:type=\"paragraph\" w:default=\"1\" w:styleId=\"Normal\"><w:name "
        "w:val=\"Normal\"/></w:style>";
    const std::string a_grid = "<w:style w:type=\"table\" w:styleId=\"TableGrid\"/>";
    auto a_bullet = [](const char *num_id) {
        return std::string(
                   "<w:style w:type=\"paragraph\" w:styleId=\"ListBullet\"><w:pPr><w:numPr>"
                   "<w:numId w:val=\"") +
               num_id + "\"/></w:numPr></w:pPr></w:style>";
    };
    testkit::Entries a_entries = package();
    a_entries[1].second = document(para("a"));
    // Input a reaches styles, numbering and a theme. Its ListBullet style refers to list 3, which
    // no body paragraph uses.
    a_entries[2].second = relationships(relationship("rId1", "styles", "styles.xml") +
                                        relationship("rId7", "numbering", "numbering.xml") +
                                        relationship("rId8", "theme", "theme/theme1.xml"));
    a_entries.push_back({"word/theme/theme1.xml", "<a:theme name=\"A\"/>"});
    // Entry [3] is word/styles.xml, replaced here with a's defaults, its default Normal, a table
    // style and ListBullet.
    a_entries[3].second = styles_part(a_defaults + a_normal + a_grid + a_bullet("3"));
    a_entries.push_back({"word/numbering.xml",
                         "<?xml version=\"1.0\"?><w:numbering xmlns:w=\"" + std::string(W_NS) +
                             "\"><w:abstractNum w:abstractNumId=\"0\"/><w:num w:numId=\"3\">"
                             "<w:abstractNumId w:val=\"0\"/></w:num>"
                             "</w:numbering>"});
    // Defaults of types that have one already: the paragraph style "a", and
    // "Quote", a paragraph style since it gives no type.
    const std::string b_default =
        "<w:style w:type=\"paragraph\" w:styleId=\"a\"><w:name w:val=\"Normal\"/></w:style>";
    // A character default, which a lacks, so the merge keeps its w:default.
    const std::string b_character =
        "<w:style w:type=\"character\" w:default=\"1\" w:styleId=\"a0\"/>";
    testkit::Entries b_entries = package();
    b_entries[1].second = document(para("b"));
    b_entries[2].second = relationships(relationship("rId1", "styles", "styles.xml") +
                                        relationship("rId8", "theme", "theme/theme1.xml"));
    b_entries.push_back({"word/theme/theme1.xml", "<a:theme name=\"B\"/>"});
    // b's docDefaults, its own Normal, and its "on" and "true" defaults lose to a's: only the
    // character default a0 keeps w:default.
    b_entries[3].second = styles_part(
        "<w:docDefaults/><w:style w:type=\"paragraph\" w:default=\"on\" w:styleId=\"a\"><w:name "
        "w:val=\"Normal\"/></w:style><w:style w:type=\"paragraph\" w:styleId=\"Normal\"/>"
        "<w:style w:styleId=\"Quote\" w:default=\"true\"/>" +
        b_character);
    std::string a = dir.file("a.docx"), b = dir.file("b.docx");
    testkit::write_zip(a, a_entries);
    testkit::write_zip(b, b_entries);
    ASSERT_EQ(merged({a, b}), expected(para("a") + "\n" + para("b"))) << docx_last_error();

    std::string styles = testkit::read_entry(out, "word/styles.xml");
    // a's defaults and styles come first, ListBullet's list 3 renumbered to 1. b's "a" and "Quote"
    // follow without w:default, then a0 as written. Title is the first of the package's own
    // styles, added for IDs that no input defines.
    const std::string expected_start =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n<w:styles xmlns:w=\"" +
        std::string(W_NS) + "\" xmlns:r=\"" + std::string(R_NS) +
        "\" xmlns:mc=\"urn:mc\" xmlns:w14=\"urn:w14\" mc:Ignorable=\"w14\">" + a_defaults +
        a_normal + a_grid + a_bullet("1") + b_default + "<w:style w:styleId=\"Quote\"/>" +
        b_character + "<w:style w:type=\"paragraph\" w:styleId=\"Title\">";
    EXPECT_TRUE(styles.starts_with(expected_start)) << styles;
    for (const char *id : {"Heading1", "Heading6", "FootnoteReference", "EndnoteText"})
        EXPECT_NE(styles.find(std::string("w:styleId=\"") + id + "\""), std::string::npos) << id;
    // b's Normal does not appear after a's, because the first definition of an ID wins.
    EXPECT_EQ(styles.find("w:styleId=\"Normal\"", styles.find(a_normal) + a_normal.size()),
              std::string::npos);
    // The list that only a style refers to comes along: a's abstract 0 and num 3 become 1.
    EXPECT_NE(testkit::read_entry(out, "word/numbering.xml")
                  .find("<w:abstractNum w:abstractNumId=\"1\"/><w:num w:numId=\"1\">"
                        "<w:abstractNumId w:val=\"1\"/></w:num>"),
              std::string::npos);
    // The theme that the first styles take their fonts from comes along.
    EXPECT_NE(testkit::read_entry(out, "word/_rels/document.xml.rels")
                  .find(relationship("m1_rId8", "theme", "/merged/1/word/theme/theme1.xml")),
              std::string::npos);
    EXPECT_EQ(testkit::read_entry(out, "merged/1/word/theme/theme1.xml"), "<a:theme name=\"A\"/>");
    // b's theme is not carried, and nothing else of b's is written under merged/2/.
    for (const auto &[name, bytes] : testkit::read_zip(out))
        EXPECT_FALSE(name.starts_with("merged/2/")) << name;
}

// A carried part that is damaged fails the merge, as a damaged main part does.
TEST_F(MergeRelationships, DamagedCarriedPartFailsTheMerge) {
    std::string a = dir.file("a.docx");
    testkit::write_zip(a, package());
    std::string bytes = testkit::read_file(a);
    // rfind finds the last central directory header, which belongs to word/media/image1.png, the
    // last entry package() lists. Offset 16 in that header is its CRC-32 field, so one flipped bit
    // makes extraction of that part fail its check.
    bytes[bytes.rfind(std::string("PK\x01\x02", 4)) + 16] ^= 1;  // CRC of the last entry
    testkit::write_file(a, bytes);
    EXPECT_EQ(docx_merge(json_list({a}).c_str(), out.c_str()), 0);
    // The message names both the damaged part and the input that holds it.
    EXPECT_EQ(docx_last_error(), "failed extracting word/media/image1.png in " + a);
    EXPECT_FALSE(testkit::fs::exists(out));
}

// The theme, the settings and the font table are carried for the look only:
// damaged ones stay behind.
TEST_F(MergeRelationships, DamagedThemeSettingsOrFontsStayBehind) {
    for (const char *type : {"theme", "settings", "fontTable"}) {
        SCOPED_TRACE(type);
        testkit::Entries entries = package();
        // The damaged part is reached under each kind in turn, besides the styles.
        entries[2].second = relationships(relationship("rId1", "styles", "styles.xml") +
                                          relationship("rId8", type, "part.xml"));
        // Pushed last, so the rfind below corrupts this part's CRC and no other's.
        entries.push_back({"word/part.xml", "<w:settings><w:gutterAtTop/></w:settings>"});
        std::string a = dir.file("a.docx");
        testkit::write_zip(a, entries);
        std::string bytes = testkit::read_file(a);
        bytes[bytes.rfind(std::string("PK\x01\x02", 4)) + 16] ^= 1;  // CRC of the part
        testkit::write_file(a, bytes);
        // The merge still succeeds and leaves no message.
        ASSERT_EQ(docx_merge(json_list({a}).c_str(), out.c_str()), 1) << docx_last_error();
        EXPECT_STREQ(docx_last_error(), "");
        // The relationship's type name does not appear in the merged .rels at all.
        EXPECT_EQ(testkit::read_entry(out, "word/_rels/document.xml.rels").find(type),
                  std::string::npos);
    }
}

// The first input's settings that shape its pages come along, and its font
// table; settings that refer to other parts or notes, protect the document or
// track changes do not.
TEST_F(MergeRelationships, FirstInputsLayoutSettingsAndFontsComeAlong) {
    // Exactly these settings remain in the merged settings part, in this order.
    const std::string kept =
        "<w:defaultTabStop w:val=\"709\"/><w:evenAndOddHeaders/><w:compat><w:compatSetting "
        "w:name=\"compatibilityMode\" w:val=\"15\"/></w:compat><m:mathPr><m:mathFont "
        "m:val=\"Cambria Math\"/></m:mathPr>";
    auto with_settings = [&](const std::string &name, const std::string &settings) {
        testkit::Entries entries = package();
        entries[2].second = relationships(relationship("rId1", "styles", "styles.xml") +
                                          relationship("rId9", "settings", "settings.xml") +
                                          relationship("rId7", "fontTable", "fontTable.xml"));
        entries.push_back({"word/settings.xml", settings});
        entries.push_back({"word/fontTable.xml", "<w:fonts/>"});
        std::string path = dir.file(name);
        testkit::write_zip(path, entries);
        return path;
    };
    // a's settings interleave kept with settings that are dropped: zoom, document protection, an
    // attached template referring to a relationship, revision tracking, footnote properties and
    // rsids.
    std::string a = with_settings(
        "a.docx",
        "<w:settings xmlns:w=\"" + std::string(W_NS) +
            "\" xmlns:m=\"urn:m\"><w:zoom w:percent=\"90\"/><w:documentProtection "
            "w:edit=\"readOnly\"/><w:attachedTemplate r:id=\"rId1\"/><w:trackRevisions/>" +
            kept.substr(0, kept.find("<w:compat>")) +
            "<w:footnotePr><w:footnote w:id=\"-1\"/></w:footnotePr>" +
            kept.substr(kept.find("<w:compat>")) + "<w:rsids/></w:settings>");
    // b's settings differ from a's, and none of them reach the output.
    std::string b = with_settings("b.docx", "<w:settings><w:mirrorMargins/></w:settings>");
    std::string plain = dir.file("plain.docx");
    testkit::write_zip(plain, package());

    ASSERT_EQ(docx_merge(json_list({a, b}).c_str(), out.c_str()), 1) << docx_last_error();
    std::string settings = testkit::read_entry(out, "word/settings.xml");
    // The end of the settings root's start tag, so that the content and the root's declarations
    // can be checked apart.
    const size_t root_end = settings.find('>', settings.find("<w:settings"));
    EXPECT_EQ(settings.substr(root_end + 1), kept + "</w:settings>");
    // The m prefix that kept settings use stays declared on the merged root.
    EXPECT_NE(settings.substr(0, root_end).find("xmlns:m=\"urn:m\""), std::string::npos);
    const std::string rels = testkit::read_entry(out, "word/_rels/document.xml.rels");
    EXPECT_NE(rels.find("/settings\""), std::string::npos);
    // The font table is carried under merged/1 with its m1_ ID, like any other carried part.
    EXPECT_NE(rels.find(relationship("m1_rId7", "fontTable", "/merged/1/word/fontTable.xml")),
              std::string::npos);
    EXPECT_EQ(testkit::read_entry(out, "merged/1/word/fontTable.xml"), "<w:fonts/>");

    // Only the first input's settings and fonts count.
    ASSERT_EQ(docx_merge(json_list({plain, a}).c_str(), out.c_str()), 1) << docx_last_error();
    for (const auto &[name, bytes] : testkit::read_zip(out))
        EXPECT_TRUE(name != "word/settings.xml" && !name.ends_with("fontTable.xml")) << name;
}

// Every input is read before the output is written, so the output may be one
// of them.
TEST_F(Merge, OutputMayNameAnInput) {
    std::string a = input("a.docx", document(para("a")));
    // The output path is the same as both inputs, and the merge still succeeds.
    ASSERT_EQ(docx_merge(json_list({a, a}).c_str(), a.c_str()), 1) << docx_last_error();
    EXPECT_EQ(testkit::read_entry(a, "word/document.xml"), expected(para("a") + "\n" + para("a")));
}

// Whatever allocation fails, a merge that could not build its part whole
// writes nothing.
TEST_F(Merge, OutOfMemoryWritesNothing) {
    // Three copies of a paragraph holding 5000 characters, so the merge has to grow its buffers
    // more than twice.
    std::string a = input("a.docx", document(para(std::string(5000, 'a'))));
    EXPECT_GT(growths_until_written(json_list({a, a, a})), 2);
}

// Runs `script` under python3 with `args`; returns what it printed.
std::string run_python(const std::string &script, const std::vector<std::string> &args) {
    // Each argument is wrapped in single quotes so the shell passes it as one word, spaces
    // included; the result is the command's printed output.
    std::string cmd = "python3 " + script;
    for (const auto &a : args) cmd += " '" + a + "'";
    return testkit::run_command(cmd).output;
}

// Parses each file with namespace processing and checks that every prefix in
// the root's mc:Ignorable is declared there; prints one line per fault.
constexpr std::string_view WELL_FORMED_PY = R"(import sys
import xml.etree.ElementTree as ET
MC = '{http://schemas.openxmlformats.org/markup-compatibility/2006}Ignorable'
for path in sys.argv[1:]:
    try:
        declared, root = set(), None
        for event, item in ET.iterparse(path, events=('start-ns', 'start')):
            if event == 'start-ns':
                declared.add(item[0])
            elif root is None:
                root = item
                break
        ET.parse(path)
        undeclared = [p for p in root.get(MC, '').split() if p not in declared]
        if undeclared:
            print(path, 'undeclared in mc:Ignorable:', undeclared)
    except ET.ParseError as e:
        print(path, e)
)";

// Inputs with a document type declaration are refused (RefusesBadLists...).
bool declares_doctype(const std::string &docx) {
    // Reads the package and extracts its main part; if either step fails, the function returns
    // false, so the file is still tried in the merge.
    docx_heap data, xml, part;
    size_t size = 0, len = 0;
    if (docx_read_file(docx.c_str(), &data, &size) != 0 ||
        docx_zip_extract_main(data.get(), size, &xml, &len, &part) != 0)
        return false;
    // A plain substring search of the main part's XML.
    return std::string_view(xml.get(), len).find("<!DOCTYPE") != std::string_view::npos;
}

TEST(MergeCorpus, MergedRealDocumentsAreNamespaceWellFormed) {
    // If no corpus files are available, the test is skipped.
    auto files = testkit::corpus_files();
    if (files.empty()) GTEST_SKIP() << testkit::no_corpus();
    TempDir dir;
    std::string script = dir.file("check.py");
    testkit::write_file(script, WELL_FORMED_PY);
    std::vector<std::string> parts, mergeable;
    // The parts the merge makes (the carried ones are copied as they are).
    const std::set<std::string> made = {
        "word/document.xml", "word/styles.xml",   "word/numbering.xml", "word/footnotes.xml",
        "word/endnotes.xml", "word/comments.xml", "word/settings.xml"};
    // Merges `inputs` and writes each rebuilt part to dir as "<name>-<part name after its first
    // slash>", for example "pair3-styles.xml". It returns false when the merge fails, leaving
    // `parts` unchanged.
    auto merge_into = [&](const std::vector<std::string> &inputs, const std::string &name) {
        std::string out = dir.file(name + ".docx");
        if (docx_merge(json_list(inputs).c_str(), out.c_str()) != 1) return false;
        for (const auto &[entry, bytes] : testkit::read_zip(out)) {
            if (!made.contains(entry)) continue;
            parts.push_back(dir.file(name + "-" + entry.substr(entry.find('/') + 1)));
            testkit::write_file(parts.back(), bytes);
        }
        return true;
    };
    // Each file is first merged with itself; files with a DOCTYPE are passed over, since the merge
    // refuses them.
    for (size_t i = 0; i < files.size(); ++i)
        if (!declares_doctype(files[i]) &&
            merge_into({files[i], files[i]}, "pair" + std::to_string(i)))
            mergeable.push_back(files[i]);
    // At least half of the corpus must merge pairwise before the combined merge is tried.
    ASSERT_GE(mergeable.size(), files.size() / 2) << "most corpus files should merge";
    // Merges every file that merged pairwise, in corpus order, into one package.
    ASSERT_TRUE(merge_into(mergeable, "all")) << docx_last_error();
    // The script prints nothing only when every rebuilt part parses and every prefix in its root's
    // mc:Ignorable is declared on that root.
    EXPECT_EQ(run_python(script, parts), "");
}

}  // namespace
