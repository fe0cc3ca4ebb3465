// SPDX-License-Identifier: MIT
// test_open_memory.cpp -- docx_open_memory: the rules and messages of
// docx_open, for bytes the caller holds.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/mman.h>
#endif

#include <cstring>
#include <string>

#include "api.h"
#include "tavrimel_docx.h"
#include "testkit.h"

namespace {

using testkit::TempDir;

const std::string CORE = "<cp:coreProperties><dc:title>T</dc:title></cp:coreProperties>";
const std::string BODY = testkit::document_xml("<w:p><w:r><w:t>from bytes</w:t></w:r></w:p>");

class OpenMemory : public ::testing::Test {
  protected:
    TempDir dir;
    std::string docx = testkit::write_docx(dir.file("a.docx"), BODY, CORE);

    std::string zip(const testkit::Entries &entries) {
        std::string path = dir.file("z.docx");
        testkit::write_zip(path, entries);
        return testkit::read_file(path);
    }
};

// What a file opened from bytes holds: the main part (wherever the package
// relationships put it), the core properties when there are any, and its own
// copy of the bytes.
TEST_F(OpenMemory, KeepsThePartsAndACopyOfTheBytes) {
    std::string moved = testkit::read_file(testkit::write_moved_main_docx(dir.file("moved.docx")));
    struct Case {
        const char *what;
        std::string bytes;
        const char *core;  // null: none
        const char *part;
    } cases[] = {
        {"with core properties", testkit::read_file(docx), CORE.c_str(), "word/document.xml"},
        {"bare", testkit::read_file(testkit::write_docx(dir.file("bare.docx"), "<w:document/>")),
         nullptr, "word/document.xml"},
        {"main part named by the relationships", moved, nullptr, "word/document2.xml"},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.what);
        int h = docx_open_memory(c.bytes.data(), c.bytes.size());
        ASSERT_GE(h, 0) << docx_last_error();
        EXPECT_STREQ(docx_last_error(), "");
        // The caller may drop its bytes as soon as the call returns.
        const std::string original = c.bytes;
        std::memset(c.bytes.data(), 'x', c.bytes.size());
        const docx_doc *d = docx_doc_get(h);
        EXPECT_STREQ(d->doc_part.get(), c.part);
        EXPECT_STREQ(d->core_xml.get(), c.core);
        EXPECT_EQ(std::string_view(d->file_data.get(), d->file_len), original);
        EXPECT_EQ(d->file_data.get()[d->file_len], '\0');
        docx_close(h);
    }
}

// Every reading call gives what it gives for the same file opened by path,
// and a replace writes the same package: the copy of the bytes stands in for
// the file.
TEST_F(OpenMemory, ReadsAndReplacesAsTheFileDoes) {
    std::string bytes = testkit::read_file(docx);
    int from_file = docx_open(docx.c_str());
    int from_bytes = docx_open_memory(bytes.data(), bytes.size());
    ASSERT_GE(from_bytes, 0) << docx_last_error();
    for (int format : {0, 1}) {
        std::string expected = docx_content(from_file, format);
        EXPECT_EQ(docx_content(from_bytes, format), expected);
    }
    std::string tables = docx_tables(from_file), info = docx_info(from_file);
    EXPECT_EQ(docx_tables(from_bytes), tables);
    EXPECT_EQ(docx_info(from_bytes), info);
    std::string by_path = dir.file("by-path.docx"), by_bytes = dir.file("by-bytes.docx");
    EXPECT_EQ(docx_text_replace(from_file, "bytes", "memory", by_path.c_str()), 1);
    EXPECT_EQ(docx_text_replace(from_bytes, "bytes", "memory", by_bytes.c_str()), 1);
    EXPECT_EQ(testkit::read_zip(by_bytes), testkit::read_zip(by_path));
    docx_close(from_file);
    docx_close(from_bytes);
}

TEST_F(OpenMemory, FailuresSayWhyAndNameTheMemory) {
    std::string compound_file("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);
    compound_file.resize(1024, '\0');
    struct Case {
        const char *what;
        std::string bytes;
        std::string message;
    } cases[] = {
        {"legacy .doc", compound_file,
         "not a DOCX file: <memory> is a legacy binary Office document (such as a Word 97-2003 "
         ".doc); save it as .docx first"},
        {"encrypted", zip({{"EncryptionInfo", "x"}, {"EncryptedPackage", "x"}}),
         "encrypted document (encrypted:true); password-protected DOCX is not supported"},
        {"empty", "", "not a valid ZIP/DOCX archive"},
        {"no ZIP", "PK but not a zip archive at all", "not a valid ZIP/DOCX archive"},
        {"truncated", testkit::read_file(docx).substr(0, 200), "not a valid ZIP/DOCX archive"},
        {"no main part", zip({{"theme/theme1.xml", "<a:theme/>"}}),
         "missing part in DOCX: word/document.xml"},
        {"part over the limit",
         zip({{"word/document.xml", "<w:document/>"}}),  // size patched below
         "part exceeds 512MB uncompressed limit: word/document.xml"},
    };
    // The central directory's uncompressed size of the one entry: 0xFFFFFFFE.
    std::string &bomb = cases[6].bytes;
    std::memset(bomb.data() + bomb.rfind(std::string("PK\x01\x02", 4)) + 24, 0xFE, 1);
    std::memset(bomb.data() + bomb.rfind(std::string("PK\x01\x02", 4)) + 25, 0xFF, 3);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A non-null pointer even for no bytes: only a null one is a NULL argument.
        EXPECT_EQ(docx_open_memory(c.bytes.data(), c.bytes.size()), -1);
        EXPECT_EQ(docx_last_error(), c.message);
    }
    EXPECT_EQ(docx_open_memory(nullptr, 10), -1);
    EXPECT_STREQ(docx_last_error(), "NULL argument to docx_open_memory");
    EXPECT_EQ(docx_doc_get(0), nullptr) << "a failed open took a slot";
}

#ifndef _WIN32
// The size limit of a file holds for bytes too: the pages past it are
// reserved, never touched.
TEST_F(OpenMemory, SizeLimitOfAFile) {
    const size_t size = DOCX_MAX_FILE_SIZE + 1;
    void *block =
        mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(block, MAP_FAILED);
    EXPECT_EQ(docx_open_memory(block, size), -1);
    EXPECT_STREQ(docx_last_error(), "file exceeds 200MB limit: <memory>");
    munmap(block, size);
}
#endif

// Bytes and paths share one table of 64 handles.
TEST_F(OpenMemory, SharesTheHandleTableWithFiles) {
    std::string bytes = testkit::read_file(docx);
    std::vector<int> handles;
    for (int i = 0; i < DOCX_MAX_HANDLES; ++i)
        handles.push_back(i % 2 ? docx_open(docx.c_str())
                                : docx_open_memory(bytes.data(), bytes.size()));
    for (int i = 0; i < DOCX_MAX_HANDLES; ++i) EXPECT_EQ(handles[i], i);
    EXPECT_EQ(docx_open_memory(bytes.data(), bytes.size()), -1);
    EXPECT_STREQ(docx_last_error(), "too many open handles (max 64)");
    docx_close(7);
    EXPECT_EQ(docx_open_memory(bytes.data(), bytes.size()), 7);
    for (int h : handles) docx_close(h);
}

}  // namespace
