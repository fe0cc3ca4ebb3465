// SPDX-License-Identifier: MIT
// bench_docx.cpp -- throughput of the exports on generated documents, each
// beside its floor: inflating (and deflating) the same main part alone.
//
// MB/s counts the bytes of document XML (for write, of Markdown input). The
// floors use libdeflate at level 6, the codec the library reads and writes
// with, and, for deflating, also zlib at level 6, libzip's own codec.
#include <benchmark/benchmark.h>
#include <libdeflate.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "tavrimel_docx.h"

namespace {

namespace fs = std::filesystem;

// Each document is generated once by doc() and reused by every benchmark that names it; kLevel is
// the compression level for the libdeflate floors, the zlib floors and every entry write_package
// adds.
constexpr size_t kParagraphs = 100'000;
constexpr size_t kRuns = 100'000;
constexpr size_t kMarkdownLines = 5'000;
// 20u << 20 is 20 × 1,048,576 bytes; write_package cuts it into 1 MiB pictures, so the "pictures"
// package gets 20 of them.
constexpr size_t kPictureBytes = 20u << 20;
constexpr int kLevel = 6;

// MARK: - Generated XML

// Words drawn at random, so that the main part compresses like real prose
// (about 1:4) rather than like a repeated line.
std::string words(uint64_t *seed, int n) {
    static const char *const vocabulary[] = {
        "the",      "quick",   "brown",   "fox",     "jumps",     "over",     "lazy",
        "dog",      "report",  "quarter", "revenue", "growth",    "market",   "customer",
        "policy",   "section", "annual",  "summary", "analysis",  "results",  "project",
        "schedule", "budget",  "review",  "meeting", "agreement", "contract", "service",
        "delivery", "quality", "team",    "member",  "and",       "of",       "to",
        "in",       "for",     "with",    "on",      "by",        "Zürich",   "naïve",
        "café",     "über",    "€",       "&amp;",   "&lt;x&gt;", "2024"};
    // Vocabulary entries are already valid XML character data (entities escaped, UTF-8 literals),
    // so the result can go straight into a w:t element.
    std::string out;
    for (int i = 0; i < n; ++i) {
        *seed = *seed * 6364136223846793005u + 1442695040888963407u;
        if (i) out += ' ';
        // Each word advances the caller's seed by one 64-bit linear congruential step and takes
        // its index from the high bits (>> 33), whose period is far longer than that of the low
        // bits; n = 3 gives three words joined by single spaces, with none trailing.
        out += vocabulary[(*seed >> 33) % std::size(vocabulary)];
    }
    return out;
}

std::string paragraph(size_t i) {
    // The seed is shared by every call, so the words of a document depend on how many paragraphs
    // were generated before it: "tables" built after "paragraphs" gets different text.
    static uint64_t seed = 1;
    // Paragraphs 0, 100, 200, … are Heading1 paragraphs with their index; every other one is a
    // bold run of 3 words and a space-preserving run of 12 words ending in " fox.", so replace
    // always has matches.
    if (i % 100 == 0)
        return "<w:p><w:pPr><w:pStyle w:val=\"Heading1\"/></w:pPr><w:r><w:t>Section " +
               std::to_string(i) + "</w:t></w:r></w:p>";
    return "<w:p><w:r><w:rPr><w:b/></w:rPr><w:t>" + words(&seed, 3) +
           "</w:t></w:r><w:r><w:t xml:space=\"preserve\"> " + words(&seed, 12) +
           " fox.</w:t></w:r></w:p>";
}

std::string table(size_t i) {
    std::string t = "<w:tbl><w:tblGrid><w:gridCol/><w:gridCol/><w:gridCol/></w:tblGrid>";
    for (int r = 0; r < 3; ++r) {
        t += "<w:tr>";
        // Cell text carries the table, row and column index: table(49) holds "cell 49.0.0 fox"
        // through "cell 49.2.2 fox".
        for (int c = 0; c < 3; ++c)
            t += "<w:tc><w:p><w:r><w:t>cell " + std::to_string(i) + "." + std::to_string(r) + "." +
                 std::to_string(c) + " fox</w:t></w:r></w:p></w:tc>";
        t += "</w:tr>";
    }
    return t + "</w:tbl>";
}

std::string document(const std::string &body) {
    // The body must be a sequence of block elements; the closing w:sectPr is appended after it,
    // inside w:body.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n"
           "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\" "
           "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\">"
           "<w:body>" +
           body +
           "<w:sectPr><w:pgSz w:w=\"12240\" w:h=\"15840\"/></w:sectPr></w:body></w:document>";
}

std::string paragraphs_body(bool with_tables) {
    std::string body;
    for (size_t i = 0; i < kParagraphs; ++i) {
        body += paragraph(i);
        // Tables follow paragraphs 49, 99, 149, …, so with kParagraphs = 100,000 the body carries
        // 2,000 tables.
        if (with_tables && i % 50 == 49) body += table(i);
    }
    return body;
}

std::string runs_body() {
    std::string body = "<w:p>";
    for (size_t i = 0; i < kRuns; ++i)
        body += i % 2 ? "<w:r><w:rPr><w:i/></w:rPr><w:t>fox </w:t></w:r>"
                      : "<w:r><w:t xml:space=\"preserve\">word </w:t></w:r>";
    return body + "</w:p>";
}

// Bodies that grow in one direction only, to show that rendering stays
// linear in each: `n` nested tables or content controls, one paragraph of `n`
// runs whose formatting changes at every run, of `n` links, of `n` note
// references, or of `n` characters that all need escaping.
std::string pathological_body(const std::string &kind, int n) {
    std::string body;
    // With n <= 0 the lambda returns an empty string.
    auto repeat = [n](const std::string &piece) {
        std::string out;
        for (int i = 0; i < n; ++i) out += piece;
        return out;
    };
    // Each opening piece opens w:tbl, w:tr and w:tc and closes its own paragraph; the n closing
    // pieces then balance them, giving tables nested n deep.
    if (kind == "nested_tables")
        return repeat("<w:tbl><w:tr><w:tc><w:p><w:r><w:t>x</w:t></w:r></w:p>") +
               repeat("</w:tc></w:tr></w:tbl>");
    if (kind == "nested_controls")
        return repeat("<w:sdt><w:sdtContent>") + "<w:p><w:r><w:t>x</w:t></w:r></w:p>" +
               repeat("</w:sdtContent></w:sdt>");
    if (kind == "flips") {
        // The seven property sets repeat in a fixed cycle, so run i and run i + 1 never carry the
        // same properties.
        static const char *const props[] = {"<w:b/>",
                                            "<w:i/>",
                                            "<w:b/><w:i/>",
                                            "<w:strike/>",
                                            "<w:rStyle w:val=\"VerbatimChar\"/><w:b/>",
                                            "<w:vertAlign w:val=\"superscript\"/>",
                                            ""};
        for (int i = 0; i < n; ++i)
            body += std::string("<w:r><w:rPr>") + props[i % std::size(props)] +
                    "</w:rPr><w:t>a</w:t></w:r>";
        return "<w:p>" + body + "</w:p>";
    }
    if (kind == "links")
        return "<w:p>" +
               repeat("<w:hyperlink w:anchor=\"a\"><w:r><w:t>x</w:t></w:r></w:hyperlink>") +
               "</w:p>";
    if (kind == "notes")
        return "<w:p>" + repeat("<w:r><w:footnoteReference w:id=\"2\"/></w:r>") + "</w:p>";
    // Any kind not matched above, "escapes" in register_all, falls through to here: n = 4 gives
    // one text of 24 characters.
    return "<w:p><w:r><w:t>" + repeat("*_[|`#") + "</w:t></w:r></w:p>";
}

std::string markdown() {
    // A local seed makes every call return the same text, so write_markdown and
    // floor_deflate_written measure identical input.
    uint64_t seed = 7;
    std::string md;
    for (size_t i = 0; i < kMarkdownLines; ++i) {
        std::string n = std::to_string(i);
        if (i % 100 == 0)
            md += "## Section " + n + "\n";
        else if (i % 50 < 4)
            md += i % 50 == 1 ? "|---|---|---|\n" : "| a " + n + " | **b** | *c* |\n";
        else
            md += "Line " + n + " " + words(&seed, 4) + " *" + words(&seed, 2) + "* and **" +
                  words(&seed, 2) + "** " + words(&seed, 6) + " fox.\n";
    }
    return md;
}

// Bytes that do not compress, like the JPEG and PNG pictures of real documents.
std::string picture_bytes(size_t n, uint64_t seed) {
    // One xorshift step per 8 bytes, copied in host byte order; the last n % 8 bytes stay zero,
    // none for 1 MiB, and a seed of zero would leave everything zero, which is why callers pass i
    // + 1.
    std::string s(n, '\0');
    for (size_t i = 0; i + 8 <= n; i += 8) {
        seed ^= seed << 13;
        seed ^= seed >> 7;
        seed ^= seed << 17;
        std::memcpy(&s[i], &seed, 8);
    }
    return s;
}

// MARK: - Codecs

struct deflate_codec {
    // The compressor works at kLevel and produces raw deflate streams, the form ZIP entries store,
    // with no zlib or gzip wrapper.
    std::unique_ptr<libdeflate_compressor, decltype(&libdeflate_free_compressor)> c{
        libdeflate_alloc_compressor(kLevel), libdeflate_free_compressor};
    std::unique_ptr<libdeflate_decompressor, decltype(&libdeflate_free_decompressor)> d{
        libdeflate_alloc_decompressor(), libdeflate_free_decompressor};

    std::string deflate(const std::string &in) const {
        std::string out(libdeflate_deflate_compress_bound(c.get(), in.size()), '\0');
        // The string is first sized to the worst-case bound, then shrunk to the bytes actually
        // produced.
        out.resize(
            libdeflate_deflate_compress(c.get(), in.data(), in.size(), out.data(), out.size()));
        return out;
    }
    void inflate(const std::string &in, std::string *out) const {
        // Passing nullptr for the actual size makes libdeflate require the output to fill the
        // buffer exactly, so callers size *out to the uncompressed length beforehand.
        if (libdeflate_deflate_decompress(d.get(), in.data(), in.size(), out->data(), out->size(),
                                          nullptr) != LIBDEFLATE_SUCCESS)
            throw std::runtime_error("inflate failed");
    }
};

size_t zlib_deflate(const std::string &in, std::string *out) {
    z_stream z{};
    // Negative window bits select raw deflate with a 32 KiB window, matching libdeflate's output
    // and libzip's entries.
    deflateInit2(&z, kLevel, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    // With the output sized to deflateBound, a single Z_FINISH call completes the stream; out is
    // not shrunk, so only its first n bytes are valid.
    out->resize(deflateBound(&z, in.size()));
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = reinterpret_cast<Bytef *>(out->data());
    z.avail_out = static_cast<uInt>(out->size());
    deflate(&z, Z_FINISH);
    size_t n = z.total_out;
    deflateEnd(&z);
    return n;
}

// MARK: - Documents on disk

void write_package(const std::string &path, const std::string &xml, size_t pictures) {
    int err = 0;
    zip_t *za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (!za) throw std::runtime_error("cannot create " + path);
    std::vector<std::pair<std::string, std::string>> parts = {
        {"[Content_Types].xml",
         "<?xml version=\"1.0\"?><Types "
         "xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\"><Default "
         "Extension=\"png\" ContentType=\"image/png\"/><Override PartName=\"/word/document.xml\" "
         "ContentType=\"application/"
         "vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/></Types>"},
        {"word/document.xml", xml}};
    // One 1 MiB picture is added for each started MiB: pictures = 20 MiB yields image0 to image19,
    // and 0 yields none.
    for (size_t i = 0; i * (1u << 20) < pictures; ++i)
        parts.emplace_back("word/media/image" + std::to_string(i) + ".png",
                           picture_bytes(1u << 20, i + 1));
    for (const auto &[name, bytes] : parts) {
        // libzip reads these buffers when zip_close writes the archive, so parts has to stay alive
        // until that call, as it does here.
        zip_source_t *src = zip_source_buffer(za, bytes.data(), bytes.size(), 0);
        zip_int64_t idx = zip_file_add(za, name.c_str(), src, 0);
        // Pictures are deflated too, even though their bytes do not compress.
        zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, kLevel);
    }
    if (zip_close(za) != 0) throw std::runtime_error("cannot write " + path);
}

class Workspace {
  public:
    Workspace() {
        std::string tmpl = (fs::temp_directory_path() / "docx-bench-XXXXXX").string();
        // mkdtemp replaces the XXXXXX in place, which is why the buffer of tmpl is passed and then
        // kept as the folder.
        if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        dir_ = tmpl;
    }
    ~Workspace() {
        std::error_code ec;
        // The folder and everything written into it go at exit, and errors are ignored so that
        // destruction never throws.
        fs::remove_all(dir_, ec);
    }
    std::string file(const std::string &name) const { return (dir_ / name).string(); }

  private:
    fs::path dir_;
};

Workspace &workspace() {
    // Created on first use and destroyed after main returns, so every package written during the
    // run lives until then.
    static Workspace w;
    return w;
}

struct Doc {
    // deflated is the raw deflate of xml at kLevel, the input of the inflate floors.
    std::string path, xml, deflated;
};

// Generated once, on first use.
const Doc &doc(const std::string &name, int n = 0) {
    static std::map<std::string, Doc> docs;
    // Pathological documents are keyed by size too: doc("flips", 4096) is cached as "flips-4096"
    // and written to flips-4096.docx.
    const std::string key = n ? name + "-" + std::to_string(n) : name;
    auto it = docs.find(key);
    if (it != docs.end()) return it->second;
    Doc d;
    d.path = workspace().file(key + ".docx");
    if (n)
        d.xml = document(pathological_body(name, n));
    else if (name == "runs")
        d.xml = document(runs_body());
    else
        d.xml = document(paragraphs_body(name != "paragraphs"));
    write_package(d.path, d.xml, name == "pictures" ? kPictureBytes : 0);
    d.deflated = deflate_codec().deflate(d.xml);
    // std::map never moves its elements on insert, so references returned earlier stay valid.
    return docs.emplace(key, std::move(d)).first->second;
}

// MARK: - Benchmarks

void set_xml_bytes(benchmark::State &state, size_t per_iteration) {
    // The total over all iterations, e.g. 10 iterations of a 30 MB part count 300 MB, which the
    // library divides by elapsed time for the reported rate.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * per_iteration));
}

void floor_inflate(benchmark::State &state, const std::string &name) {
    const Doc &d = doc(name);
    deflate_codec codec;
    // The buffer is allocated once, outside the timed loop, at exactly the size inflate demands.
    std::string out(d.xml.size(), '\0');
    for (auto _ : state) codec.inflate(d.deflated, &out);
    set_xml_bytes(state, d.xml.size());
}

void floor_inflate_deflate(benchmark::State &state, const std::string &name, bool zlib) {
    const Doc &d = doc(name);
    deflate_codec codec;
    std::string xml(d.xml.size(), '\0'), packed;
    for (auto _ : state) {
        codec.inflate(d.deflated, &xml);
        if (zlib)
            benchmark::DoNotOptimize(zlib_deflate(xml, &packed));
        else
            benchmark::DoNotOptimize(codec.deflate(xml));
    }
    set_xml_bytes(state, d.xml.size());
}

template <typename Read>
void open_and(benchmark::State &state, const std::string &name, Read read) {
    const Doc &d = doc(name);
    for (auto _ : state) {
        // Opening sits inside the loop, so each timing covers unzipping and parsing as well as the
        // read; a negative handle skips read and ends the run through the null-text branch.
        int h = docx_open(d.path.c_str());
        const char *text = h >= 0 ? read(h) : nullptr;
        docx_close(h);
        if (!text) {
            state.SkipWithError(docx_last_error());
            return;
        }
    }
    set_xml_bytes(state, d.xml.size());
}

// Formats 2 and 3 of a pathological body of state.range(0) pieces, for the
// fit of time against size.
void pathological(benchmark::State &state, const std::string &kind, int format) {
    const int n = static_cast<int>(state.range(0));
    const Doc &d = doc(kind, n);
    // Opened once outside the loop, so only rendering in the given format is timed; SetComplexityN
    // lets the library fit time against n.
    int h = docx_open(d.path.c_str());
    for (auto _ : state) {
        if (!docx_content(h, format)) {
            state.SkipWithError(docx_last_error());
            break;
        }
    }
    docx_close(h);
    state.SetComplexityN(n);
}

void replace(benchmark::State &state, const std::string &name) {
    const Doc &d = doc(name);
    int h = docx_open(d.path.c_str());
    std::string out = workspace().file("replaced.docx");
    for (auto _ : state) {
        // Every iteration rewrites the same output file; a negative return is the failure signal,
        // anything else the count of replacements.
        if (docx_text_replace(h, "fox", "cat", out.c_str()) < 0) {
            state.SkipWithError(docx_last_error());
            break;
        }
    }
    docx_close(h);
    set_xml_bytes(state, d.xml.size());
}

void write_markdown(benchmark::State &state) {
    static const std::string md = markdown();
    std::string out = workspace().file("written.docx");
    for (auto _ : state) {
        // Format 0 is the one c_example passes with Markdown input; the bytes counted are those of
        // the Markdown, not of the XML produced.
        if (!docx_write(md.c_str(), 0, out.c_str())) {
            state.SkipWithError(docx_last_error());
            return;
        }
    }
    set_xml_bytes(state, md.size());
}

// The floor of writing: deflating the main part the writer made.
void floor_deflate_written(benchmark::State &state, bool zlib) {
    static const std::string md = markdown();
    std::string out = workspace().file("written-floor.docx");
    // Writing and reading back word/document.xml happen before the loop, so only deflating is
    // timed, while the bytes counted stay the Markdown's to match write_markdown.
    if (!docx_write(md.c_str(), 0, out.c_str())) {
        state.SkipWithError(docx_last_error());
        return;
    }
    int err = 0;
    zip_t *za = zip_open(out.c_str(), ZIP_RDONLY, &err);
    zip_stat_t st;
    zip_stat(za, "word/document.xml", 0, &st);
    std::string xml(st.size, '\0'), packed;
    zip_file_t *f = zip_fopen(za, "word/document.xml", 0);
    zip_fread(f, xml.data(), xml.size());
    zip_fclose(f);
    zip_close(za);
    deflate_codec codec;
    for (auto _ : state) {
        if (zlib)
            benchmark::DoNotOptimize(zlib_deflate(xml, &packed));
        else
            benchmark::DoNotOptimize(codec.deflate(xml));
    }
    set_xml_bytes(state, md.size());
}

std::string merge_list() {
    const Doc &d = doc("tables");
    std::string list = "[";
    for (int i = 0; i < 3; ++i) {
        std::string copy = workspace().file("merge" + std::to_string(i) + ".docx");
        fs::copy_file(d.path, copy, fs::copy_options::overwrite_existing);
        // Paths are quoted without escaping, giving
        // ["DIR/merge0.docx","DIR/merge1.docx","DIR/merge2.docx"].
        list += (i ? ",\"" : "\"") + copy + "\"";
    }
    return list + "]";
}

void merge(benchmark::State &state) {
    static const std::string list = merge_list();
    std::string out = workspace().file("merged.docx");
    for (auto _ : state) {
        if (!docx_merge(list.c_str(), out.c_str())) {
            state.SkipWithError(docx_last_error());
            return;
        }
    }
    // Three copies of the tables part are read, so three times its size is counted.
    set_xml_bytes(state, 3 * doc("tables").xml.size());
}

// Three inflations and one deflation of the three parts joined.
void floor_merge(benchmark::State &state, bool zlib) {
    const Doc &d = doc("tables");
    deflate_codec codec;
    std::string part(d.xml.size(), '\0'), joined, packed;
    for (auto _ : state) {
        // The joined string is three copies of the part end to end, the same amount of data the
        // merge must deflate.
        joined.clear();
        for (int i = 0; i < 3; ++i) {
            codec.inflate(d.deflated, &part);
            joined += part;
        }
        if (zlib)
            benchmark::DoNotOptimize(zlib_deflate(joined, &packed));
        else
            benchmark::DoNotOptimize(codec.deflate(joined));
    }
    set_xml_bytes(state, 3 * d.xml.size());
}

void register_all() {
    // Every benchmark added here reports in milliseconds of wall-clock time.
    auto add = [](const std::string &name, auto fn) {
        benchmark::RegisterBenchmark(name.c_str(), fn)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    };
    // paragraphs: 100,000 paragraphs; tables: the same with a 3x3 table after
    // every 50th; runs: one paragraph of 100,000 runs.
    for (std::string name : {"paragraphs", "tables", "runs"}) {
        // Each lambda captures name by value, since the loop's string ends with its iteration.
        add("floor_inflate/" + name, [name](auto &s) { floor_inflate(s, name); });
        add("open_markdown/" + name,
            [name](auto &s) { open_and(s, name, [](int h) { return docx_content(h, 0); }); });
        add("open_plain/" + name,
            [name](auto &s) { open_and(s, name, [](int h) { return docx_content(h, 1); }); });
        add("open_gfm/" + name, [name](auto &s) {
            open_and(s, name, [](int h) { return docx_content(h, DOCX_FORMAT_GFM); });
        });
        add("open_text/" + name, [name](auto &s) {
            open_and(s, name, [](int h) { return docx_content(h, DOCX_FORMAT_TEXT); });
        });
        // docx_tables and docx_info already take a handle and return text, so they are passed to
        // open_and directly.
        add("open_tables/" + name, [name](auto &s) { open_and(s, name, docx_tables); });
        add("open_info/" + name, [name](auto &s) { open_and(s, name, docx_info); });
    }
    // pictures: the tables document carrying 20 MB of pictures.
    for (std::string name : {"tables", "pictures", "runs"}) {
        add("floor_inflate_deflate/" + name,
            [name](auto &s) { floor_inflate_deflate(s, name, false); });
        add("floor_inflate_zlib_deflate/" + name,
            [name](auto &s) { floor_inflate_deflate(s, name, true); });
        add("replace/" + name, [name](auto &s) { replace(s, name); });
    }
    // Six kinds times two formats give twelve families, each run at n = 1024, 4096, 16384 and
    // 65536, and each size writes its own package on first use.
    for (std::string kind :
         {"nested_tables", "nested_controls", "flips", "links", "notes", "escapes"})
        for (int format : {DOCX_FORMAT_GFM, DOCX_FORMAT_TEXT})
            benchmark::RegisterBenchmark(
                ("pathological_" + std::string(format == DOCX_FORMAT_GFM ? "gfm/" : "text/") + kind)
                    .c_str(),
                [kind, format](auto &s) { pathological(s, kind, format); })
                ->RangeMultiplier(4)
                ->Range(1 << 10, 1 << 16)
                ->Unit(benchmark::kMillisecond)
                ->Complexity(benchmark::oN);
    // md5000 names the kMarkdownLines lines of the generated Markdown.
    add("floor_deflate_written/md5000", [](auto &s) { floor_deflate_written(s, false); });
    add("floor_zlib_deflate_written/md5000", [](auto &s) { floor_deflate_written(s, true); });
    add("write_markdown/md5000", write_markdown);
    add("floor_merge/3xtables", [](auto &s) { floor_merge(s, false); });
    add("floor_merge_zlib/3xtables", [](auto &s) { floor_merge(s, true); });
    add("merge/3xtables", merge);
}

}  // namespace

int main(int argc, char **argv) {
    // Benchmarks are registered before Initialize so that command-line filters apply to them;
    // leftover arguments make the program exit with 1.
    register_all();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
