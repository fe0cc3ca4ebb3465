// SPDX-License-Identifier: MIT
// harness.cpp -- what one fuzz input does to the library, shared by the
// libFuzzer targets and by the test that replays the inputs kept as
// regressions.
//
// A package the library writes must be a valid ZIP (every entry readable, CRC
// intact) whose XML parts are well-formed.
#include "harness.h"

#include <zip.h>
#ifdef _WIN32
#include "../tests/mkdtemp_win32.h"
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "../tests/xml_check.h"
#include "api.h"
#include "buf.h"
#include "package.h"
#include "render/render.h"
#include "tavrimel_docx.h"
#include "zip/zip.h"

namespace fuzzkit {

namespace fs = std::filesystem;
using Parts = std::map<std::string, std::string>;

bool is_xml_part(std::string_view name) {
    auto ends = [&](std::string_view s) {
        return name.size() >= s.size() && name.substr(name.size() - s.size()) == s;
    };
    return ends(".xml") || ends(".rels");
}

// MARK: - ZIP packages

struct zip_closer {
    void operator()(zip_t *z) const { zip_discard(z); }
};
using zip_handle = std::unique_ptr<zip_t, zip_closer>;

// Every entry of a ZIP archive but folders (the writers leave those out);
// false, with the reason in `problem`, when one cannot be read whole with its
// CRC intact.
bool read_parts(zip_t *za, Parts *parts, std::string *problem) {
    zip_int64_t n = zip_get_num_entries(za, 0);
    for (zip_int64_t i = 0; i < n; ++i) {
        auto idx = static_cast<zip_uint64_t>(i);
        zip_stat_t st;
        zip_file_t *f =
            zip_stat_index(za, idx, 0, &st) == 0 ? zip_fopen_index(za, idx, 0) : nullptr;
        if (!f) {
            *problem = std::string("entry ") + std::to_string(i) +
                       " cannot be opened: " + zip_strerror(za);
            return false;
        }
        std::string_view name = st.name;
        if (!name.empty() && name.back() == '/') {
            zip_fclose(f);
            continue;
        }
        std::string bytes;
        char chunk[65536];
        zip_int64_t got;
        while ((got = zip_fread(f, chunk, sizeof chunk)) > 0)
            bytes.append(chunk, static_cast<size_t>(got));
        bool ok = got == 0 && bytes.size() == st.size;
        if (!ok)
            *problem = std::string("entry ") + st.name + " is damaged: " + zip_file_strerror(f);
        zip_fclose(f);
        if (!ok) return false;
        (*parts)[st.name] = std::move(bytes);
    }
    return true;
}

std::string package_problem(const std::string &path, Parts *parts) {
    int err = 0;
    zip_handle za(zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err));
    if (!za)
        return std::string("output is no valid ZIP (libzip error ") + std::to_string(err) + ")";
    std::string problem;
    read_parts(za.get(), parts, &problem);
    return problem;
}

// The entries of a package held in memory; false when it is no valid ZIP.
bool parts_in_memory(std::string_view bytes, Parts *parts) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t *src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
    zip_handle za(src ? zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &error) : nullptr);
    if (src && !za) zip_source_free(src);
    zip_error_fini(&error);
    std::string ignored;
    return za && read_parts(za.get(), parts, &ignored);
}

std::string malformed_parts(const Parts &parts, std::string_view except = {}) {
    for (const auto &[name, bytes] : parts)
        if (name != except && is_xml_part(name) && !xml_check::xml_well_formed(bytes))
            return "part " + name + " is not well-formed XML";
    return "";
}

// MARK: - Scratch files

bool write_bytes(const std::string &path, std::string_view bytes) {
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && ok;
}

// A package of the given entries, stored uncompressed so that mutations of
// the XML reach the library instead of failing the CRC.
bool write_stored(const std::string &path,
                  const std::vector<std::pair<std::string, std::string_view>> &entries) {
    int err = 0;
    zip_t *za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (!za) return false;
    for (const auto &[name, bytes] : entries) {
        zip_source_t *src = zip_source_buffer(za, bytes.data(), bytes.size(), 0);
        zip_int64_t idx = src ? zip_file_add(za, name.c_str(), src, 0) : -1;
        if (idx < 0 ||
            zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), ZIP_CM_STORE, 0)) {
            if (src && idx < 0) zip_source_free(src);
            zip_discard(za);
            return false;
        }
    }
    return zip_close(za) == 0;
}

constexpr std::string_view MAIN_CONTENT_TYPES =
    "<?xml version=\"1.0\"?><Types "
    "xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\"><Override "
    "PartName=\"/word/document.xml\" ContentType=\"application/"
    "vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/></Types>";

// A package around `doc_xml`.
bool write_package(const std::string &path, std::string_view doc_xml) {
    static constexpr std::string_view core =
        "<?xml version=\"1.0\"?><cp:coreProperties "
        "xmlns:cp=\"http://schemas.openxmlformats.org/package/2006/metadata/core-properties\" "
        "xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><dc:title>T &amp; t</dc:title>"
        "<dc:creator>fuzz</dc:creator></cp:coreProperties>";
    return write_stored(path, {{"[Content_Types].xml", MAIN_CONTENT_TYPES},
                               {"word/document.xml", doc_xml},
                               {"docProps/core.xml", core}});
}

// One folder per process, removed at exit, holding the files of the runs and
// the documents the merge target may name (bare names, no folders).
class Scratch {
  public:
    Scratch() {
        std::string tmpl = (fs::temp_directory_path() / "docx-fuzz-XXXXXX").string();
        if (mkdtemp(tmpl.data())) dir_ = tmpl;
        make_merge_inputs();
    }
    ~Scratch() {
        std::error_code ec;
        if (!dir_.empty()) fs::remove_all(dir_, ec);
    }
    Scratch(const Scratch &) = delete;
    Scratch &operator=(const Scratch &) = delete;

    std::string file(std::string_view name) const { return (dir_ / name).string(); }
    const fs::path &dir() const { return dir_; }

  private:
    // a.docx and b.docx are written by the library itself; m0.docx .. m7.docx
    // are copies of real documents from $DOCX_FUZZ_MERGE_INPUTS when set.
    void make_merge_inputs() {
        docx_write(
            "# Title\n\nSome *italic* and **bold** text.\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\n"
            "---\n\n## Next\n\nEnd & <done>\n",
            0, file("a.docx").c_str());
        docx_write("one line\ntwo & three\n", 1, file("b.docx").c_str());
        const char *from = std::getenv("DOCX_FUZZ_MERGE_INPUTS");
        if (!from || !*from) return;
        std::vector<fs::path> docs;
        std::error_code ec;
        for (const auto &e : fs::directory_iterator(from, ec))
            if (e.path().extension() == ".docx" && e.file_size(ec) < (1u << 20))
                docs.push_back(e.path());
        std::sort(docs.begin(), docs.end());
        // Spread over the sorted names, which group documents by their source.
        const size_t n = std::min<size_t>(docs.size(), 8);
        for (size_t i = 0; i < n; ++i)
            fs::copy_file(docs[i * docs.size() / n],
                          dir_ / (std::string("m") + std::to_string(i) + ".docx"),
                          fs::copy_options::overwrite_existing, ec);
    }

    fs::path dir_;
};

Scratch &scratch() {
    static Scratch s;
    return s;
}

// Runs the merge with the scratch folder as the working folder.
class InScratch {
  public:
    InScratch() : back_(fs::current_path()) { fs::current_path(scratch().dir()); }
    ~InScratch() {
        std::error_code ec;
        fs::current_path(back_, ec);
    }
    InScratch(const InScratch &) = delete;
    InScratch &operator=(const InScratch &) = delete;

  private:
    fs::path back_;
};

// MARK: - Checks on open documents

struct OpenDoc {
    explicit OpenDoc(const std::string &path) : handle(docx_open(path.c_str())) {}
    ~OpenDoc() { docx_close(handle); }
    OpenDoc(const OpenDoc &) = delete;
    OpenDoc &operator=(const OpenDoc &) = delete;
    const docx_doc *doc() const { return docx_doc_get(handle); }
    int handle;
};

// Every reading export on an open document. They may fail on odd input, but
// must not crash, leak or read out of bounds.
void read_all(int handle) {
    for (int format : {0, 1, 2, 3}) docx_content(handle, format);
    docx_tables(handle);
    docx_info(handle);
}

// The one pass over plainly nested paragraphs must render what the general
// walk renders.
std::string one_pass_problem(int handle) {
    for (int format : {0, 1}) {
        const char *text = docx_content(handle, format);
        const std::optional<std::string> fast =
            text ? std::optional<std::string>(text) : std::nullopt;
        docx_render_general_walk_only(true);
        text = docx_content(handle, format);
        docx_render_general_walk_only(false);
        const std::optional<std::string> general =
            text ? std::optional<std::string>(text) : std::nullopt;
        if (fast != general) return "the one-pass paragraph walk differs from the general walk";
    }
    return "";
}

// A package the library has just written must open, and render when what it
// was made from rendered.
std::string reread_problem(const std::string &path, bool must_render = true) {
    OpenDoc d(path);
    if (d.handle < 0) return std::string("written package does not open: ") + docx_last_error();
    for (int format : {0, 1})
        if (!docx_content(d.handle, format) && must_render)
            return std::string("written package does not render: ") + docx_last_error();
    read_all(d.handle);
    return "";
}

// `in` as the DOCX file: a ZIP package as it is, anything else as the main
// document part of a package made around it.
std::string docx_from_input(std::string_view in, std::string_view name) {
    std::string path = scratch().file(name);
    bool ok = in.substr(0, 2) == "PK" ? write_bytes(path, in) : write_package(path, in);
    return ok ? path : "";
}

// MARK: - Entry points

std::string run_open_content(std::string_view in) {
    std::string path = docx_from_input(in, "in.docx");
    if (path.empty()) return "";
    {
        OpenDoc d(path);
        read_all(d.handle);
        if (std::string p = one_pass_problem(d.handle); !p.empty()) return p;
    }
    return "";
}

// The JSON object of docx_fill that a fuzz input names: `keys` and `values`
// split at '|' and paired in order, or `keys` itself when `verbatim`, so that
// the parser meets broken JSON too.
std::string fill_values(const std::string &keys, const std::string &values, bool verbatim) {
    if (verbatim) return keys;
    auto split = [](const std::string &s) {
        std::vector<std::string> out(1);
        for (char c : s) {
            if (c == '|')
                out.emplace_back();
            else
                out.back().push_back(c);
        }
        return out;
    };
    std::vector<std::string> k = split(keys), v = split(values);
    nlohmann::json object = nlohmann::json::object();
    for (size_t i = 0; i < k.size(); ++i) object[k[i]] = i < v.size() ? v[i] : "";
    return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Whether `name` is a part that a replace with DOCX_ALL_PARTS may edit: the
// main part, or a part whose name the main part's relationships hold.
bool may_edit(const Parts &before, const std::string &main_part, const std::string &name,
              unsigned flags) {
    if (name == main_part) return true;
    if (!(flags & DOCX_ALL_PARTS)) return false;
    auto rels = before.find(docx_relationships_of(main_part));
    std::string base = name.substr(name.rfind('/') + 1);
    return rels != before.end() && rels->second.find(base) != std::string::npos;
}

// Input: one byte of options (bits 0 to 3 the flags DOCX_MATCH_CASE,
// DOCX_WHOLE_WORD, DOCX_ALL_PARTS and DOCX_REGEX, bit 4 docx_fill, bit 5 its
// JSON given verbatim), one byte n, n bytes of find text (or pattern, or
// keys), one byte m, m bytes of replacement (or values), then the document.
std::string run_replace(std::string_view in) {
    auto take = [&in](size_t n) {
        std::string_view s = in.substr(0, n);
        in.remove_prefix(s.size());
        return std::string(s);
    };
    auto take_counted = [&]() {
        size_t n = in.empty() ? 0 : static_cast<unsigned char>(take(1)[0]);
        return take(n);
    };
    std::string options = take(1), find = take_counted(), replacement = take_counted();
    if (options.empty()) return "";
    std::string source = docx_from_input(in, "in.docx");
    if (source.empty()) return "";
    OpenDoc d(source);
    if (d.handle < 0) return "";
    std::string out = scratch().file("replaced.docx");
    std::remove(out.c_str());
    const auto option_bits = static_cast<unsigned char>(options[0]);
    const unsigned flags = option_bits & 15u;
    int n =
        option_bits & 16u
            ? docx_fill(d.handle, fill_values(find, replacement, option_bits & 32u).c_str(),
                        out.c_str(), flags)
            : docx_text_replace_ex(d.handle, find.c_str(), replacement.c_str(), out.c_str(), flags);
    if (n < 0) return "";
    // The judgement needs a source that is itself sound: the parts not edited
    // are copied unchanged, and an edited part is well-formed when it was.
    Parts before, after;
    if (!parts_in_memory({d.doc()->file_data.get(), d.doc()->file_len}, &before)) return "";
    if (std::string p = package_problem(out, &after); !p.empty()) return p;
    std::string main_part = d.doc()->doc_part.get();
    for (const auto &[name, bytes] : before) {
        auto it = after.find(name);
        if (it == after.end()) return "part " + name + " is lost";
        if (it->second == bytes) continue;
        if (!may_edit(before, main_part, name, flags)) return "part " + name + " is changed";
        if (xml_check::xml_well_formed(bytes) && !xml_check::xml_well_formed(it->second))
            return "part " + name + " is no longer well-formed";
    }
    if (after.size() != before.size()) return "parts were added";
    return reread_problem(out, docx_content(d.handle, 0) != nullptr);
}

std::string run_write(std::string_view in) {
    std::string text(in.substr(0, in.find('\0')));
    std::string out = scratch().file("written.docx");
    for (int format : {DOCX_FORMAT_MARKDOWN, DOCX_FORMAT_PLAIN, DOCX_FORMAT_GFM}) {
        std::remove(out.c_str());
        if (!docx_write(text.c_str(), format, out.c_str()))
            return std::string("docx_write failed: ") + docx_last_error();
        Parts parts;
        std::string p = package_problem(out, &parts);
        if (p.empty()) p = malformed_parts(parts);
        if (p.empty()) p = reread_problem(out);
        const char *names[] = {"markdown: ", "plain: ", "gfm: "};
        if (!p.empty()) return names[format] + p;
    }
    return "";
}

// Whether every document that the list names opens with a well-formed main part.
bool inputs_well_formed(const std::string &list) {
    auto json = nlohmann::json::parse(list, nullptr, false);
    if (!json.is_array()) return false;
    for (const auto &name : json) {
        if (!name.is_string()) return false;
        OpenDoc d(name.get<std::string>());
        if (d.handle < 0 || !xml_check::xml_well_formed({d.doc()->doc_xml.get(), d.doc()->doc_len}))
            return false;
    }
    return true;
}

// A merged package carries parts of its inputs as "merged/N/NAME": each must
// hold the bytes of entry NAME of the N-th input. They are taken out of
// `parts`, since whether they are well-formed is their input's affair.
std::string copied_parts_problem(const std::string &list, Parts *parts) {
    const std::string_view prefix = "merged/";
    auto paths = nlohmann::json::parse(list, nullptr, false);
    std::map<size_t, Parts> inputs;
    for (auto it = parts->begin(); it != parts->end();) {
        const std::string &copy = it->first;
        if (!copy.starts_with(prefix)) {
            ++it;
            continue;
        }
        size_t slash = copy.find('/', prefix.size());
        size_t n = std::strtoul(copy.c_str() + prefix.size(), nullptr, 10);
        if (slash == std::string::npos || n == 0 || n > paths.size())
            return "part " + copy + " names no input";
        if (!inputs.count(n)) {
            int err = 0;
            zip_handle za(zip_open(paths[n - 1].get<std::string>().c_str(), ZIP_RDONLY, &err));
            std::string ignored;
            if (za) read_parts(za.get(), &inputs[n], &ignored);
        }
        auto from = inputs[n].find(copy.substr(slash + 1));
        if (from == inputs[n].end() || from->second != it->second)
            return "part " + copy + " is no copy of its input's part";
        it = parts->erase(it);
    }
    return "";
}

// Merges the list (run in the scratch folder) and checks the package; its
// XML parts must be well-formed when the inputs' were.
std::string merged_problem(const std::string &list, bool inputs_well_formed) {
    const char *out = "merged.docx";
    if (!docx_merge(list.c_str(), out)) return "";
    Parts parts;
    std::string p = package_problem(out, &parts);
    if (p.empty()) p = copied_parts_problem(list, &parts);
    if (p.empty() && inputs_well_formed) p = malformed_parts(parts);
    if (p.empty()) p = reread_problem(out);
    std::remove(out);
    return p;
}

// The parts a merge reads besides the main part, in the order the pieces of
// a "parts" input give them.
constexpr const char *MERGED_PART_NAMES[] = {
    "word/document.xml",     "word/_rels/document.xml.rels",
    "[Content_Types].xml",   "word/footnotes.xml",
    "word/comments.xml",     "word/numbering.xml",
    "word/media/image1.png", "word/styles.xml",
    "word/settings.xml"};

// Input: either the JSON list of paths, or (when it starts with '<') the
// pieces, between NUL bytes, of one package that is merged with itself: its
// main part, relationships, content types, footnotes, comments, numbering,
// a picture, styles, settings.
// Only bare names are tried, so that a list reaches nothing outside the
// scratch folder (no devices, no pipes).
std::string run_merge(std::string_view in) {
    InScratch here;
    if (in.empty() || in[0] != '<') {
        std::string list(in.substr(0, in.find('\0')));
        if (list.find_first_of("/\\") != std::string::npos) return "";
        return merged_problem(list, inputs_well_formed(list));
    }
    std::vector<std::pair<std::string, std::string_view>> entries;
    bool pieces_well_formed = true;
    for (const char *name : MERGED_PART_NAMES) {
        size_t nul = in.find('\0');
        entries.emplace_back(name, in.substr(0, nul));
        if (is_xml_part(name) && !xml_check::xml_well_formed(entries.back().second))
            pieces_well_formed = false;
        if (nul == std::string_view::npos) break;
        in.remove_prefix(nul + 1);
    }
    if (entries.size() < 3) entries.emplace_back("[Content_Types].xml", MAIN_CONTENT_TYPES);
    if (!write_stored(scratch().file("parts.docx"), entries)) return "";
    return merged_problem("[\"parts.docx\",\"parts.docx\"]", pieces_well_formed);
}

}  // namespace fuzzkit
