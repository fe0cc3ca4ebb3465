// SPDX-License-Identifier: MIT
// test_frame.cpp -- opening and closing handles, the last-error message and
// the shared result buffer.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>

#include "api.h"
#include "buf.h"
#include "tavrimel_docx.h"
#include "testkit.h"

namespace {

using testkit::TempDir;

// The last text stays whole until a later call succeeds, whether that call
// fails before building its text or while building it; a caller reading in a
// loop gets its texts in the same two blocks.
TEST(ResultText, StaysUntilACallSucceedsAndItsBlocksAreReused) {
    // Builds a 1000-paragraph document whose plain text outgrows the result buffer's first block,
    // and a one-line document for comparison.
    TempDir dir;
    std::string body, expected;
    for (int i = 0; i < 1000; ++i) {  // text that outgrows the first block
        body += "<w:p><w:r><w:t>paragraph " + std::to_string(i) + "</w:t></w:r></w:p>";
        expected += "paragraph " + std::to_string(i) + "\n";
    }
    std::string big = testkit::write_docx(dir.file("big.docx"), testkit::document_xml(body));
    std::string small = testkit::write_docx(
        dir.file("small.docx"), testkit::document_xml("<w:p><w:r><w:t>hi</w:t></w:r></w:p>"));
    int hb = docx_open(big.c_str()), hs = docx_open(small.c_str());
    ASSERT_GE(hb, 0);
    ASSERT_GE(hs, 0);
    const char *text = docx_content(hb, 1);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text, expected);
    // A capacity above the text's size shows the buffer grew to hold it.
    EXPECT_GT(docx_result_capacity(), expected.size());

    // Format 7 is not one the library renders, so the call fails before any text is built.
    EXPECT_EQ(docx_content(hb, 7), nullptr);
    // With allocations failing from the next one on, the markdown render fails while its text is
    // being built; -1 turns the failures off again.
    docx_fail_allocation_after(0);
    EXPECT_EQ(docx_content(hb, 0), nullptr);
    docx_fail_allocation_after(-1);
    EXPECT_STREQ(docx_last_error(), "out of memory");
    // text still points at the earlier plain text, untouched by both failures.
    EXPECT_EQ(text, expected);

    EXPECT_STREQ(docx_content(hs, 1), "hi\n");
    // The small text went to the other block, so building the big text again lands at its first
    // address.
    const char *again = docx_content(hb, 1);
    EXPECT_EQ(again, text);
    EXPECT_EQ(again, expected);
    docx_close(hb);
    docx_close(hs);
}

// A large body without text reads as empty even where the block its text is
// built in still holds an earlier, longer text.
TEST(ResultText, LargeBodyWithoutTextIsEmptyAfterLongerTexts) {
    TempDir dir;
    std::string text_body, bare_body;
    for (int i = 0; i < 2000; ++i) {
        text_body += "<w:p><w:r><w:t>paragraph " + std::to_string(i) + "</w:t></w:r></w:p>";
        // Bookmarks only: many bytes of body but no text, so every format must give "".
        bare_body += "<w:bookmarkStart w:id=\"1\" w:name=\"x\"/><w:bookmarkEnd w:id=\"1\"/>";
    }
    std::string with_text =
        testkit::write_docx(dir.file("text.docx"), testkit::document_xml(text_body));
    std::string bare = testkit::write_docx(dir.file("bare.docx"), testkit::document_xml(bare_body));
    int ht = docx_open(with_text.c_str()), hb = docx_open(bare.c_str());
    ASSERT_GE(ht, 0);
    ASSERT_GE(hb, 0);
    // Two rounds make each bare read follow a longer text in both formats, catching leftovers from
    // the earlier text.
    for (int round = 0; round < 2; ++round) {
        for (int format : {0, 1}) {
            ASSERT_NE(docx_content(ht, format), nullptr);
            EXPECT_STREQ(docx_content(hb, format), "") << round << format;
        }
    }
    docx_close(ht);
    docx_close(hb);
}

class Frame : public ::testing::Test {
  protected:
    TempDir dir;
    std::string docx = testkit::write_docx(dir.file("a.docx"), testkit::document_xml("<w:p/>"),
                                           "<cp:coreProperties/>");
};

// Handles are numbered 0 to DOCX_MAX_HANDLES - 1 in opening order; the next open fails with -1.
TEST_F(Frame, Opens64HandlesAndReusesTheLowestFree) {
    std::vector<int> handles;
    for (int i = 0; i < DOCX_MAX_HANDLES; ++i) handles.push_back(docx_open(docx.c_str()));
    for (int i = 0; i < DOCX_MAX_HANDLES; ++i) EXPECT_EQ(handles[i], i);
    EXPECT_EQ(docx_open(docx.c_str()), -1);
    EXPECT_STREQ(docx_last_error(), "too many open handles (max 64)");
    docx_close(5);
    // Closing handle 5 frees the lowest free slot, and the next successful open clears the last
    // error to "".
    EXPECT_EQ(docx_open(docx.c_str()), 5);
    EXPECT_STREQ(docx_last_error(), "");
    for (int h : handles) docx_close(h);
    // After all are closed, numbering starts again at 0.
    EXPECT_EQ(docx_open(docx.c_str()), 0);
    docx_close(0);
}

TEST_F(Frame, CloseOfAnInvalidHandleChangesNothing) {
    int h = docx_open(docx.c_str());
    ASSERT_GE(h, 0);
    docx_close(h);
    // The open of a null path sets "NULL path"; each close of a bad handle must leave that message
    // as it is.
    EXPECT_EQ(docx_open(nullptr), -1);
    for (int bad : {-1, DOCX_MAX_HANDLES, h, INT_MIN}) {
        docx_close(bad);
        EXPECT_STREQ(docx_last_error(), "NULL path") << bad;
    }
    for (int bad : {-1, DOCX_MAX_HANDLES, h}) {
        // INT_MIN is left out here; docx_content gives "invalid handle" for the others.
        EXPECT_EQ(docx_content(bad, 0), nullptr);
        EXPECT_STREQ(docx_last_error(), "invalid handle") << bad;
    }
}

TEST_F(Frame, KeepsThePartsItOpened) {
    std::string bare = testkit::write_docx(dir.file("bare.docx"), "<w:document/>");
    std::string moved = testkit::write_moved_main_docx(dir.file("moved.docx"));
    struct Case {
        std::string path;
        const char *core;  // null: none
        const char *part;
    } cases[] = {{docx, "<cp:coreProperties/>", "word/document.xml"},
                 {bare, nullptr, "word/document.xml"},
                 {moved, nullptr, "word/document2.xml"}};
    for (const Case &c : cases) {
        int h = docx_open(c.path.c_str());
        ASSERT_GE(h, 0) << docx_last_error();
        EXPECT_STREQ(docx_last_error(), "");
        const docx_doc *d = docx_doc_get(h);
        EXPECT_STREQ(d->doc_part.get(), c.part);
        EXPECT_STREQ(d->core_xml.get(), c.core);
        EXPECT_EQ(d->file_len, testkit::read_file(c.path).size());
        docx_close(h);
    }
}

// Wherever a large package's parts lie, the handle holds them and the whole file.
TEST_F(Frame, LargePackagesKeepTheirPartsWhereverTheyLie) {
    const std::string doc_xml = testkit::document_xml("<w:p><w:r><w:t>x</w:t></w:r></w:p>"),
                      core = "<cp:coreProperties/>", picture = testkit::noise(size_t{8} << 20);
    const std::pair<std::string, std::string> main{"word/document.xml", doc_xml},
        props{"docProps/core.xml", core}, media{"word/media/image1.png", picture};
    // Each of the three parts comes first once, so the 8 MiB picture lies before, between and
    // after the small parts.
    const testkit::Entries orders[] = {
        {main, props, media}, {media, main, props}, {props, media, main}};
    for (const testkit::Entries &entries : orders) {
        SCOPED_TRACE(entries.front().first);
        std::string path = dir.file("pictures.docx");
        testkit::write_zip(path, entries);
        int h = docx_open(path.c_str());
        ASSERT_GE(h, 0) << docx_last_error();
        const docx_doc *d = docx_doc_get(h);
        EXPECT_EQ(std::string_view(d->doc_xml.get(), d->doc_len), doc_xml);
        EXPECT_STREQ(d->core_xml.get(), core.c_str());
        // file_data holds the whole file as read, picture included, not just the parts used.
        EXPECT_TRUE(std::string_view(d->file_data.get(), d->file_len) == testkit::read_file(path));
        docx_close(h);
    }
}

TEST_F(Frame, OpenFailuresSayWhy) {
    std::string doc = dir.file("old.doc"), encrypted = dir.file("locked.docx"),
                empty = dir.file("empty.docx"), theme = dir.file("theme.docx");
    std::string compound_file("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);
    // The header bytes are padded with zeros to 1024 bytes.
    compound_file.resize(1024, '\0');
    testkit::write_file(doc, compound_file);
    testkit::write_zip(encrypted, {{"EncryptionInfo", "x"}, {"EncryptedPackage", "x"}});
    testkit::write_file(empty, "");
    testkit::write_zip(theme, {{"theme/theme1.xml", "<a:theme/>"}});
    struct Case {
        std::string path, message;
    } cases[] = {
        {doc, "not a DOCX file: " + doc +
                  " is a legacy binary Office document (such as a Word 97-2003 .doc); save it "
                  "as .docx first"},
        {encrypted,
         "encrypted document (encrypted:true); password-protected DOCX is not supported"},
        {empty, "not a valid ZIP/DOCX archive"},
        {theme, "missing part in DOCX: word/document.xml"},
        {dir.file("absent.docx"),
         "cannot open file: " + dir.file("absent.docx") + " (No such file or directory)"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(docx_open(c.path.c_str()), -1);
        EXPECT_EQ(docx_last_error(), c.message);
    }
    EXPECT_EQ(docx_open(nullptr), -1);
    EXPECT_STREQ(docx_last_error(), "NULL path");
    // Every handle has been closed by now, so slot 0 being empty shows no failed open kept one.
    EXPECT_EQ(docx_doc_get(0), nullptr) << "a failed open took a slot";
}

}  // namespace
