// SPDX-License-Identifier: MIT
// test_alloc.cpp -- every export under out-of-memory: the n-th allocation
// fails, for every n up to the first call that needs no more, both where the
// library allocates (buffers, blocks) and where C++ does (operator new). Each
// failure must come back as the export's failure result with an "out of
// memory" message, leave no file behind, and leak nothing (the sanitizer
// build checks that); an abort or an exception reaching the caller fails.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <new>
#include <nlohmann/json.hpp>
#include <string>

#include "buf.h"
#include "tavrimel_docx.h"
#include "testkit.h"

namespace {

long g_new_fails_after = -1;
bool g_new_failed = false;

}  // namespace

void *operator new(size_t n) {
    if (g_new_fails_after >= 0 && g_new_fails_after-- == 0) {
        g_new_failed = true;
        throw std::bad_alloc();
    }
    if (void *p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}

// Blocks from the operator new above go back to free; the compiler cannot
// see that the two are a pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void *operator new[](size_t n) {
    return operator new(n);
}

// The nothrow forms go through the same counter, and every form hands its
// block to the one operator delete below (the sanitizers check the pairs).
void *operator new(size_t n, const std::nothrow_t &) noexcept {
    try {
        return operator new(n);
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

void *operator new[](size_t n, const std::nothrow_t &tag) noexcept {
    return operator new(n, tag);
}

void operator delete(void *p) noexcept {
    std::free(p);
}

void operator delete(void *p, size_t) noexcept {
    std::free(p);
}

void operator delete[](void *p) noexcept {
    std::free(p);
}

void operator delete[](void *p, size_t) noexcept {
    std::free(p);
}

void operator delete(void *p, const std::nothrow_t &) noexcept {
    std::free(p);
}

void operator delete[](void *p, const std::nothrow_t &) noexcept {
    std::free(p);
}

namespace {

using testkit::TempDir;

enum class failing { library, operator_new };

// One export's call: true when it succeeded.
using call = std::function<bool()>;

struct ExportCase {
    const char *name;
    call run;
    // RE2 is not built to survive operator new throwing (it ends the process):
    // calls that compile a pattern are run with the library's blocks failing only.
    bool compiles_a_pattern = false;
};

bool out_of_memory_message() {
    std::string m = docx_last_error();
    return m.find("out of memory") != std::string::npos || m == "oom";
}

// Runs `run` with the n-th allocation failing, n = 0, 1, ... until a run goes
// through without reaching a failure; every failed run must say why.
void fail_every_allocation(const ExportCase &c, failing how, const TempDir &dir) {
    for (long n = 0;; ++n) {
        SCOPED_TRACE(std::string(c.name) + ", allocation " + std::to_string(n));
        std::error_code ec;
        testkit::fs::remove(dir.file("out.docx"), ec);
        g_new_failed = false;
        if (how == failing::library)
            docx_fail_allocation_after(n);
        else
            g_new_fails_after = n;
        bool ok = c.run();
        bool library_failed = docx_fail_allocation_after(-1) == -1 && how == failing::library;
        g_new_fails_after = -1;
        bool injected = how == failing::library ? library_failed : g_new_failed;
        if (!injected) {
            EXPECT_TRUE(ok) << docx_last_error();
            return;
        }
        if (!ok) {
            EXPECT_TRUE(out_of_memory_message()) << docx_last_error();
            EXPECT_FALSE(testkit::fs::exists(dir.file("out.docx")));
        }
        for (const auto &e : testkit::fs::directory_iterator(dir.path(), ec))
            EXPECT_EQ(e.path().extension(), ".docx") << "left behind: " << e.path();
        ASSERT_LT(n, 100000) << "never completes";
    }
}

class OutOfMemory : public testing::TestWithParam<failing> {
  protected:
    TempDir dir;
    std::string a = testkit::write_docx(
        dir.file("a.docx"),
        testkit::document_xml("<w:p><w:pPr><w:pStyle w:val=\"Heading1\"/></w:pPr><w:r><w:t>Title"
                              "</w:t></w:r></w:p><w:tbl><w:tr><w:tc><w:p><w:r><w:t>cell</w:t>"
                              "</w:r></w:p></w:tc></w:tr></w:tbl><w:p><w:r><w:rPr><w:b/></w:rPr>"
                              "<w:t>bold name</w:t></w:r></w:p>"),
        "<cp:coreProperties><dc:title>T</dc:title></cp:coreProperties>");
    std::string b = testkit::write_docx(
        dir.file("b.docx"), testkit::document_xml("<w:p><w:r><w:t>second</w:t></w:r></w:p>"));
    std::string out = dir.file("out.docx");
};

TEST_P(OutOfMemory, EveryExportFailsCleanly) {
    int h = docx_open(a.c_str());
    ASSERT_GE(h, 0) << docx_last_error();
    const std::string bytes = testkit::read_file(a);
    const std::string merge_list = nlohmann::json::array({a, b}).dump();
    const ExportCase cases[] = {
        {"docx_open",
         [&] {
             int opened = docx_open(a.c_str());
             docx_close(opened);
             return opened >= 0;
         }},
        {"docx_open_memory",
         [&] {
             int opened = docx_open_memory(bytes.data(), bytes.size());
             docx_close(opened);
             return opened >= 0;
         }},
        {"docx_content markdown", [&] { return docx_content(h, 0) != nullptr; }},
        {"docx_content plain", [&] { return docx_content(h, 1) != nullptr; }},
        {"docx_tables", [&] { return docx_tables(h) != nullptr; }},
        {"docx_info", [&] { return docx_info(h) != nullptr; }},
        {"docx_write markdown",
         [&] { return docx_write("# T\n| a | b |\n*x* **y**\n", 0, out.c_str()) == 1; }},
        {"docx_write plain", [&] { return docx_write("one\ntwo\n", 1, out.c_str()) == 1; }},
        {"docx_merge", [&] { return docx_merge(merge_list.c_str(), out.c_str()) == 1; }},
        {"docx_text_replace", [&] { return docx_text_replace(h, "name", "N", out.c_str()) >= 0; }},
        {"docx_text_replace_opt",
         [&] { return docx_text_replace_opt(h, "NAME", "N", out.c_str(), 0, 1) >= 0; }},
        {"docx_text_replace_ex all parts, pattern",
         [&] {
             return docx_text_replace_ex(h, "b(o)ld", "$1", out.c_str(),
                                         DOCX_ALL_PARTS | DOCX_REGEX) >= 0;
         },
         true},
        {"docx_fill",
         [&] {
             return docx_fill(h, R"({"bold": "B", "cell": "C\nD"})", out.c_str(), DOCX_ALL_PARTS) >=
                    0;
         }},
    };
    for (const ExportCase &c : cases)
        if (!c.compiles_a_pattern || GetParam() == failing::library)
            fail_every_allocation(c, GetParam(), dir);
    docx_close(h);
}

INSTANTIATE_TEST_SUITE_P(Alloc, OutOfMemory,
                         testing::Values(failing::library, failing::operator_new),
                         [](const auto &info) {
                             return info.param == failing::library ? "LibraryBlocks"
                                                                   : "OperatorNew";
                         });

}  // namespace
