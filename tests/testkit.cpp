// SPDX-License-Identifier: MIT
// testkit.cpp -- helpers shared by the tests.
#include "testkit.h"

#include <gtest/gtest.h>
#include <zip.h>
#ifdef _WIN32
#include "mkdtemp_win32.h"
#else
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "tavrimel_docx.h"

namespace testkit {

// mkdtemp replaces the trailing XXXXXX in place and creates the folder under that name. The buffer
// of tmpl itself is passed, and its data() is writable since C++17, so path_ is read from it
// afterwards. A failure throws, and no TempDir exists.
TempDir::TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "docx-test-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor; a folder
    // that cannot be removed stays behind without notice.
    fs::remove_all(path_, ec);
}

std::string document_xml(std::string_view body, std::string_view body_tail) {
    std::string x =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n"
        "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\" "
        "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"><w:body>";
    // body_tail goes after body inside w:body, so by default every document ends with a section
    // property block giving a page width. An empty tail leaves that block out.
    x += body;
    x += body_tail;
    x += "</w:body></w:document>";
    return x;
}

void write_zip(const std::string &path, const Entries &entries) {
    int err = 0;
    zip_t *za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    ASSERT_NE(za, nullptr) << "zip_open " << path;
    for (const auto &[name, bytes] : entries) {
        // With freep 0 the source only points at the bytes, which are read at zip_close below.
        // Each string in entries must therefore stay alive until then, which holds because entries
        // is borrowed for the whole call.
        zip_source_t *src = zip_source_buffer(za, bytes.data(), bytes.size(), 0);
        ASSERT_NE(src, nullptr);
        zip_int64_t idx = zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8);
        // When zip_file_add fails the archive has not taken the source, so it is freed here before
        // the assertion returns from the function.
        if (idx < 0) zip_source_free(src);
        ASSERT_GE(idx, 0) << name;
        // Every entry is stored deflated at level 6, whatever its size.
        zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, 6);
    }
    // ASSERT_* in a void function returns from it on failure. zip_close is where entries are
    // compressed and written, so most write errors surface here.
    ASSERT_EQ(zip_close(za), 0) << zip_strerror(za);
}

std::string write_docx(const std::string &path, const std::string &doc_xml,
                       const std::string &core_xml, const Entries &extra) {
    // Each package written here starts with these three entries in this order: content types, the
    // package relationship pointing at word/document.xml, then the main part.
    Entries e = {
        {"[Content_Types].xml",
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Types "
         "xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
         "<Default Extension=\"rels\" "
         "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
         "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
         "<Override PartName=\"/word/document.xml\" "
         "ContentType=\"application/"
         "vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/></Types>"},
        {"_rels/.rels",
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Relationships "
         "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
         "<Relationship Id=\"rId1\" "
         "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
         "officeDocument\" Target=\"word/document.xml\"/></Relationships>"},
        {"word/document.xml", doc_xml},
    };
    // An empty core_xml leaves docProps/core.xml out entirely; the extra entries always come last,
    // in their own order.
    if (!core_xml.empty()) e.emplace_back("docProps/core.xml", core_xml);
    e.insert(e.end(), extra.begin(), extra.end());
    write_zip(path, e);
    return path;
}

std::string write_moved_main_docx(const std::string &path) {
    // The main part is named only by the Override and by the relationship's absolute Target, and
    // no XML here declares a namespace, so a reader must follow the relationship to find
    // word/document2.xml.
    write_zip(path,
              {{"[Content_Types].xml",
                "<Types><Override PartName=\"/word/document2.xml\" "
                "ContentType=\"application/"
                "vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/></Types>"},
               {"_rels/.rels",
                "<Relationships><Relationship Type=\"http://purl.oclc.org/ooxml/"
                "officeDocument/relationships/officeDocument\" "
                "Target=\"/word/document2.xml\"/></Relationships>"},
               {"word/document2.xml", "<w:document/>"}});
    return path;
}

Entries read_zip(const std::string &path) {
    Entries out;
    int err = 0;
    zip_t *za = zip_open(path.c_str(), ZIP_RDONLY, &err);
    if (!za) {
        ADD_FAILURE() << "cannot open zip " << path;
        return out;
    }
    zip_int64_t n = zip_get_num_entries(za, 0);
    for (zip_int64_t i = 0; i < n; ++i) {
        zip_stat_t st;
        zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st);
        // st.size is the uncompressed size, so the buffer is sized up front and one zip_fread
        // fills it. For example, an entry of 1000 bytes deflated to 300 still reads into a
        // 1000-byte string.
        std::string bytes(st.size, '\0');
        zip_file_t *f = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
        if (!f) {
            // ADD_FAILURE and EXPECT are used because an ASSERT cannot return from a function with
            // a value. An entry that cannot be opened is reported and left out, and the rest are
            // still read.
            ADD_FAILURE() << "cannot open entry " << st.name;
            continue;
        }
        zip_int64_t got = zip_fread(f, bytes.data(), bytes.size());
        zip_fclose(f);
        // A short read keeps the entry, with its tail left as NUL bytes, and records the mismatch.
        EXPECT_EQ(got, static_cast<zip_int64_t>(st.size)) << st.name;
        out.emplace_back(st.name, std::move(bytes));
    }
    zip_close(za);
    return out;
}

std::string read_entry(const std::string &path, std::string_view name) {
    // Each call decompresses every entry again, and the first entry with a matching name wins.
    for (auto &[n, bytes] : read_zip(path))
        if (n == name) return bytes;
    // The test goes on with an empty string, so later comparisons fail rather than crash.
    ADD_FAILURE() << "no entry " << name << " in " << path;
    return {};
}

std::string read_file(const std::string &path) {
    // Binary mode keeps the bytes unchanged on Windows, where text mode would translate line ends.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string noise(size_t n) {
    std::string bytes(n, '\0');
    uint32_t x = static_cast<uint32_t>(n);
    // This is a linear congruential generator seeded with n, with unsigned arithmetic wrapping mod
    // 2^32, and it keeps only the top 8 bits of each step. For n = 1: 1 * 1664525 + 1013904223 =
    // 1015568748, and 1015568748 >> 24 = 60, the first byte.
    for (char &c : bytes) c = static_cast<char>((x = x * 1664525u + 1013904223u) >> 24);
    return bytes;
}

void write_file(const std::string &path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string corpus_dir() {
    const char *env = std::getenv("DOCX_CORPUS_DIR");
    // A DOCX_CORPUS_DIR that is set but empty counts as unset and falls back to the configured
    // DOCX_TEST_CORPUS.
    return env && *env ? env : DOCX_TEST_CORPUS;
}

std::string no_corpus() {
    return "SKIPPED: no corpus at " + corpus_dir() +
           "; this test needs its real-world DOCX files (README.md: Tests and the real-world "
           "corpus)";
}

std::vector<std::string> corpus_files() {
    std::vector<std::string> files;
    std::error_code ec;
    // The error_code form gives an empty list for an absent folder instead of throwing. The sort
    // below fixes an order that directory iteration leaves unspecified.
    for (const auto &e : fs::directory_iterator(corpus_dir(), ec))
        if (e.path().extension() == ".docx") files.push_back(e.path().string());
    std::sort(files.begin(), files.end());
    return files;
}

std::string corpus_note(const std::string &file) {
    std::ifstream in(corpus_dir() + "/MANIFEST.tsv");
    std::string name = fs::path(file).filename().string(), line;
    while (std::getline(in, line)) {
        // A line matches only when it begins with the file name followed by a tab, so a.docx never
        // matches a line for a.docx2. The note is everything after the last tab:
        // "a.docx\tsrc\tscanned" gives "scanned".
        if (line.compare(0, name.size() + 1, name + "\t") != 0) continue;
        return line.substr(line.rfind('\t') + 1);
    }
    return {};
}

Command run_command(const std::string &cmd) {
    // status stays -1 when the shell cannot be started.
    Command r{-1, {}};
#ifdef _WIN32
    // "rb" keeps the pipe from translating CRLF line ends.
    FILE *p = _popen((cmd + " 2>&1").c_str(), "rb");
#else
    FILE *p = popen((cmd + " 2>&1").c_str(), "r");
#endif
    if (!p) return r;
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, p)) > 0) r.output.append(chunk, n);
#ifdef _WIN32
    r.status = _pclose(p);  // the exit code itself
#else
    int st = pclose(p);
    // pclose yields a wait status. A command ended by a signal, or a failed pclose, gives -1
    // rather than an exit code.
    r.status = st >= 0 && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
#endif
    return r;
}

std::string content_of(const std::string &path, int format) {
    int h = docx_open(path.c_str());
    // A failure to open and a failure to render both come back as text. A test can then compare
    // the result directly and see the library's message when it differs.
    if (h < 0) return std::string("<error: ") + docx_last_error() + ">";
    const char *t = docx_content(h, format);
    // t is copied into r before docx_close, so r no longer depends on t once the handle is closed.
    std::string r = t ? t : std::string("<error: ") + docx_last_error() + ">";
    docx_close(h);
    return r;
}

}  // namespace testkit
