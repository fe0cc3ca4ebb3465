// SPDX-License-Identifier: MIT
// package.cpp -- DOCX packages: reading a file whole, the parts every written
// package has, and the two package writers.
#include "package.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "api.h"
#include "tavrimel_docx.h"
#include "zip/zip.h"

namespace {

using std::string_view;

using file_owner = std::unique_ptr<FILE, decltype(&std::fclose)>;

// MARK: - Templates

#define XML_DECL "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n"
// These are macros only so that the literals below can be joined at compile time. They are
// undefined once the templates are built.
#define PKG_RELS_NS "http://schemas.openxmlformats.org/package/2006/relationships"
#define OFFICE_RELS "http://schemas.openxmlformats.org/officeDocument/2006/relationships"

// Content types for a package holding only the fixed parts: .rels and .xml by extension, and four
// parts by name. Further overrides are spliced in before the end tag.
constexpr std::string_view CONTENT_TYPES_XML = XML_DECL
    "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
    "<Default Extension=\"rels\" "
    "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
    "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
    "<Override PartName=\"/word/document.xml\" "
    "ContentType=\"application/"
    "vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/>"
    "<Override PartName=\"/word/styles.xml\" "
    "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.styles+xml\"/>"
    "<Override PartName=\"/docProps/core.xml\" "
    "ContentType=\"application/vnd.openxmlformats-package.core-properties+xml\"/>"
    "<Override PartName=\"/docProps/app.xml\" "
    "ContentType=\"application/vnd.openxmlformats-officedocument.extended-properties+xml\"/>"
    "</Types>";

// The package's relationships to the main part and to the two property parts.
constexpr std::string_view PACKAGE_RELS_XML =
    XML_DECL "<Relationships xmlns=\"" PKG_RELS_NS
             "\">"
             "<Relationship Id=\"rId1\" Type=\"" OFFICE_RELS
             "/officeDocument\" "
             "Target=\"word/document.xml\"/>"
             "<Relationship Id=\"rId2\" Type=\"" PKG_RELS_NS
             "/metadata/core-properties\" "
             "Target=\"docProps/core.xml\"/>"
             "<Relationship Id=\"rId3\" Type=\"" OFFICE_RELS
             "/extended-properties\" "
             "Target=\"docProps/app.xml\"/>"
             "</Relationships>";

// Relates styles.xml as rId1. Merged relationships are spliced in before the end tag with IDs
// starting "merged", so none equals rId1.
constexpr std::string_view DOCUMENT_RELS_XML =
    XML_DECL "<Relationships xmlns=\"" PKG_RELS_NS
             "\">"
             "<Relationship Id=\"rId1\" Type=\"" OFFICE_RELS
             "/styles\" Target=\"styles.xml\"/>"
             "</Relationships>";

// Word, pandoc and LibreOffice take a paragraph for a heading only when its
// style is defined with a heading's name ("heading 1") or outline level; a
// style ID alone makes a plain paragraph. The headings written from Markdown
// and those of merged documents refer to these.
// clang-format off
#define HEADING(n, level, props)                                                                \
    "<w:style w:type=\"paragraph\" w:styleId=\"Heading" #n "\">"                                \
    "<w:name w:val=\"heading " #n "\"/><w:basedOn w:val=\"Normal\"/><w:next w:val=\"Normal\"/>" \
    "<w:qFormat/><w:pPr><w:keepNext/><w:spacing w:before=\"240\" w:after=\"60\"/>"              \
    "<w:outlineLvl w:val=\"" #level "\"/></w:pPr><w:rPr>" props "</w:rPr></w:style>"

// The notes that merged documents carry refer to these, as Word names them:
// the mark in the text raised, the note's text smaller.
#define NOTE_STYLES(id, name)                                                                   \
    "<w:style w:type=\"character\" w:styleId=\"" id "Reference\"><w:name w:val=\"" name         \
    " reference\"/><w:rPr><w:vertAlign w:val=\"superscript\"/></w:rPr></w:style>"               \
    "<w:style w:type=\"paragraph\" w:styleId=\"" id "Text\"><w:name w:val=\"" name " text\"/>"  \
    "<w:basedOn w:val=\"Normal\"/><w:rPr><w:sz w:val=\"20\"/></w:rPr></w:style>"

// The styles written when none are given, which also fill in any style IDs that a merge lacks.
// w:sz counts half-points, so Heading1's 32 is 16 pt.
constexpr std::string_view STYLES_XML = XML_DECL
    "<w:styles xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">"
    "<w:style w:type=\"paragraph\" w:default=\"1\" w:styleId=\"Normal\">"
    "<w:name w:val=\"Normal\"/><w:qFormat/></w:style>"
    "<w:style w:type=\"paragraph\" w:styleId=\"Title\">"
    "<w:name w:val=\"Title\"/><w:basedOn w:val=\"Normal\"/><w:next w:val=\"Normal\"/><w:qFormat/>"
    "<w:pPr><w:spacing w:after=\"120\"/></w:pPr><w:rPr><w:sz w:val=\"56\"/></w:rPr></w:style>"
    HEADING(1, 0, "<w:b/><w:sz w:val=\"32\"/>")
    HEADING(2, 1, "<w:b/><w:sz w:val=\"28\"/>")
    HEADING(3, 2, "<w:b/><w:sz w:val=\"26\"/>")
    HEADING(4, 3, "<w:b/><w:i/><w:sz w:val=\"24\"/>")
    HEADING(5, 4, "<w:b/><w:sz w:val=\"22\"/>")
    HEADING(6, 5, "<w:b/><w:i/><w:sz w:val=\"22\"/>")
    NOTE_STYLES("Footnote", "footnote")
    NOTE_STYLES("Endnote", "endnote")
    "</w:styles>";
// clang-format on

#undef HEADING
#undef NOTE_STYLES

// The core properties used when the caller passes none. They carry fixed creation and modification
// times rather than the clock.
constexpr std::string_view CORE_XML = XML_DECL
    "<cp:coreProperties "
    "xmlns:cp=\"http://schemas.openxmlformats.org/package/2006/metadata/core-properties\" "
    "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" xmlns:dcterms=\"http://purl.org/dc/terms/\" "
    "xmlns:dcmitype=\"http://purl.org/dc/dcmitype/\" "
    "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">"
    "<dc:title></dc:title>"
    "<dc:creator>tavrimel-docx-tools</dc:creator>"
    "<cp:lastModifiedBy>tavrimel-docx-tools</cp:lastModifiedBy>"
    "<dcterms:created xsi:type=\"dcterms:W3CDTF\">2026-09-12T00:00:00Z</dcterms:created>"
    "<dcterms:modified xsi:type=\"dcterms:W3CDTF\">2026-09-12T00:00:00Z</dcterms:modified>"
    "</cp:coreProperties>";

constexpr std::string_view APP_XML = XML_DECL
    "<Properties "
    "xmlns=\"http://schemas.openxmlformats.org/officeDocument/2006/extended-properties\" "
    "xmlns:vt=\"http://schemas.openxmlformats.org/officeDocument/2006/docPropsVTypes\">"
    "<Application>tavrimel-docx-tools</Application>"
    "</Properties>";

// The start of each generated relationships part, closed in `add` with </Relationships>.
constexpr std::string_view RELS_HEAD = XML_DECL "<Relationships xmlns=\"" PKG_RELS_NS "\">";
constexpr std::string_view OFFICE_RELS_URI = OFFICE_RELS;

#undef XML_DECL
#undef PKG_RELS_NS
#undef OFFICE_RELS

constexpr string_view XML_DECLARATION =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n";
// Every root that docx_append_root writes declares the w and r prefixes; further declarations come
// from its root_attrs.
constexpr string_view W_AND_R_DECLARATIONS =
    " xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\" "
    "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"";
// The section used when a document gives none: a Letter page of 12240 × 15840 twips (8.5 × 11
// inches at 1440 twips per inch), with one-inch margins.
constexpr string_view LETTER_SECTION =
    "<w:sectPr><w:pgSz w:w=\"12240\" w:h=\"15840\"/><w:pgMar w:top=\"1440\" w:right=\"1440\" "
    "w:bottom=\"1440\" w:left=\"1440\"/></w:sectPr>";
// MARK: - Written packages

// The parts made for a merged package, with their own relationship parts.
struct generated_parts {
    // Parallel lists, filled only for parts that carry relationships: the name of each
    // relationships part and its XML.
    std::vector<std::string> rels_names, rels_xml;
    // Each entry points at a name in `rels_names` or in the parts given to `add`, so both must
    // outlive it.
    std::vector<docx_plain_part> plain;

    // Takes `parts`, relating each from the main part.
    void add(std::span<const docx_generated_part> parts, std::string *types, std::string *rels) {
        // Reserved, so that the names that `plain` points to stay in place.
        rels_names.reserve(parts.size());
        // With room for one entry per part, push_back never reallocates. This keeps valid the
        // c_str pointers already stored in `plain`, even for short names held inside the string
        // object.
        rels_xml.reserve(parts.size());
        for (size_t i = 0; i < parts.size(); ++i) {
            const docx_generated_part &g = parts[i];
            // A part with a relationship type gets the ID "merged" plus its position counted from
            // one, so the third part gets "merged3", with an absolute target. Every part gets a
            // content-type override.
            if (g.relationship) {
                *rels += "<Relationship Id=\"merged";
                *rels += std::to_string(i + 1);
                *rels += "\" Type=\"";
                *rels += OFFICE_RELS_URI;
                *rels += '/';
                *rels += g.relationship;
                *rels += "\" Target=\"/";
                *rels += g.name;
                *rels += "\"/>";
            }
            *types += "<Override PartName=\"/";
            *types += g.name;
            *types += "\" ContentType=\"";
            *types += g.content_type;
            *types += "\"/>";
            // The name is held by pointer, so `parts` must live until the package is written.
            plain.push_back({g.name.c_str(), g.xml});
            if (g.relationships.empty()) continue;
            // For example, "word/footnotes.xml" gets "word/_rels/footnotes.xml.rels".
            rels_names.push_back(docx_relationships_of(g.name));
            rels_xml.push_back(std::string(RELS_HEAD));
            rels_xml.back() += g.relationships;
            rels_xml.back() += "</Relationships>";
            plain.push_back({rels_names.back().c_str(), rels_xml.back()});
        }
    }
};

// `xml` with `extra` put in front of its last `close` bytes (its end tag).
std::string spliced(std::string_view xml, size_t close, std::string_view extra) {
    // `close` must not exceed the size of `xml`. Example: for "</Types>", close is 8 and `extra`
    // lands just before that end tag.
    std::string out(xml.substr(0, xml.size() - close));
    out += extra;
    out += xml.substr(xml.size() - close);
    return out;
}

}  // namespace

// MARK: - Loading

// A folder is refused as "Is a directory" on every system.
int docx_read_file(const char *path, docx_heap *data, size_t *size) {
    // The outputs are cleared first, so any failure leaves an empty block and size 0.
    data->reset();
    *size = 0;
    file_owner file(std::fopen(path, "rb"), &std::fclose);
    struct stat st;
    // Linux opens a folder (and fails reading it); Windows refuses with EACCES.
    if (file ? fstat(fileno(file.get()), &st) == 0 && S_ISDIR(st.st_mode)
             : stat(path, &st) == 0 && S_ISDIR(st.st_mode)) {
        // Dropping the handle and setting EISDIR makes both systems report a folder the same way.
        file.reset();
        errno = EISDIR;
    }
    if (!file) {
        docx_set_error("cannot open file: %s (%s)", path, std::strerror(errno));
        return -1;
    }
    // The size is found by seeking to the end. The whole file is then read in one call after
    // rewinding.
    if (std::fseek(file.get(), 0, SEEK_END) != 0) {
        docx_set_error("cannot seek: %s", path);
        return -1;
    }
    long pos = std::ftell(file.get());
    if (pos < 0) {
        docx_set_error("cannot stat: %s", path);
        return -1;
    }
    const size_t n = static_cast<size_t>(pos);
    // The limit is checked before any memory is asked for.
    if (n > DOCX_MAX_FILE_SIZE) {
        docx_set_error("file exceeds 200MB limit: %s", path);
        return -1;
    }
    // One byte more is allocated for a terminating zero. `block` frees itself on every early
    // return.
    docx_heap block(static_cast<char *>(docx_malloc(n + 1)));
    if (!block) {
        docx_set_error("out of memory reading %s", path);
        return -1;
    }
    std::rewind(file.get());
    if (std::fread(block.get(), 1, n, file.get()) != n) {
        docx_set_error("short read: %s", path);
        return -1;
    }
    block.get()[n] = 0;
    *data = std::move(block);
    *size = n;
    return 0;
}

// The last message is copied out first, because it is an argument of the new one. A not-a-ZIP
// message becomes "message: path"; any other becomes "message in path".
void docx_name_input(const char *path) {
    char message[DOCX_ERR_SIZE];
    std::snprintf(message, sizeof message, "%s", docx_last_error());
    docx_set_error(std::strcmp(message, DOCX_NOT_A_ZIP) == 0 ? "%s: %s" : "%s in %s", message,
                   path);
}

std::string docx_relationships_of(std::string_view part) {
    // With no '/', rfind gives npos and adding one wraps to 0, so "document.xml" becomes
    // "_rels/document.xml.rels".
    size_t slash = part.rfind('/') + 1;
    std::string name(part.substr(0, slash));
    name += "_rels/";
    name += part.substr(slash);
    name += ".rels";
    return name;
}

namespace {

string_view folder_of(string_view part) {
    // The same wrap of npos gives "" for a part at the package root.
    return part.substr(0, part.rfind('/') + 1);
}

// The part a target names from `folder`, "" when it climbs out of the
// package.
std::string resolve(string_view folder, string_view target) {
    // Works segment by segment. A leading '/' starts from the package root, and empty and "."
    // segments are skipped. Example: folder "word/" with "../media/a.png" gives "", then "media/",
    // then "media/a.png".
    if (target.empty()) return "";
    if (target[0] == '/') {
        folder = {};
        target.remove_prefix(1);
    }
    std::string path(folder);
    while (!target.empty()) {
        size_t slash = target.find('/');
        string_view seg = target.substr(0, slash);
        target.remove_prefix(slash == string_view::npos ? target.size() : slash + 1);
        if (seg == "..") {
            // Climbing above the root gives "", as an empty target does.
            if (path.empty()) return "";
            // size() - 2 steps over the trailing '/'. When no earlier '/' exists, npos + 1 is 0
            // and the whole path is erased.
            path.erase(path.rfind('/', path.size() - 2) + 1);
        } else if (!seg.empty() && seg != ".") {
            path += seg;
            // Only a segment followed by '/' becomes a folder; the last segment is added without
            // one.
            if (slash != string_view::npos) path += '/';
        }
    }
    return path;
}

}  // namespace

std::string docx_resolve_target(std::string_view part, std::string_view target) {
    return resolve(folder_of(part), target);
}

// MARK: - Writing

void docx_append_root(docx_buf *out, std::string_view name, std::string_view root_attrs) {
    // root_attrs follows straight after the r declaration's closing quote, so each of its
    // attributes needs its own leading space.
    docx_buf_append_sv(out, XML_DECLARATION);
    docx_buf_append_sv(out, "<");
    docx_buf_append_sv(out, name);
    docx_buf_append_sv(out, W_AND_R_DECLARATIONS);
    docx_buf_append_sv(out, root_attrs);
    docx_buf_append_sv(out, ">");
}

void docx_append_document_head(docx_buf *out, std::string_view root_attrs) {
    docx_append_root(out, "w:document", root_attrs);
    docx_buf_append_sv(out, "<w:body>");
}

void docx_append_document_tail(docx_buf *out, string_view section) {
    // An empty section gives the Letter layout; a section that is given is written as it stands,
    // as the body's last element.
    docx_buf_append_sv(out, section.empty() ? LETTER_SECTION : section);
    docx_buf_append_sv(out, "</w:body></w:document>");
}

std::string_view docx_default_styles() {
    return STYLES_XML;
}

// Writes the fixed parts, then the generated parts, then the parts carried from each input.
// Without extras, only the seven fixed parts are written. With extras, their overrides and
// relationships are spliced in, and non-empty extras->styles replaces the built-in styles.
int docx_zip_write_simple(const char *out_path, const char *doc_xml, size_t doc_len,
                          const char *core_xml, size_t core_len,
                          const docx_package_extras *extras) {
    if (!core_xml) {
        core_xml = CORE_XML.data();
        core_len = CORE_XML.size();
    }
    std::string types, rels;
    generated_parts generated;
    if (extras) {
        // These are copies, because `add` appends each generated part's override and relationship
        // to them.
        std::string more_types(extras->overrides), more_rels(extras->relationships);
        generated.add(extras->generated, &more_types, &more_rels);
        types = spliced(CONTENT_TYPES_XML, std::strlen("</Types>"), more_types);
        rels = spliced(DOCUMENT_RELS_XML, std::strlen("</Relationships>"), more_rels);
    }
    // The views into `types` and `rels` stay valid because both strings live until `finish`.
    const docx_plain_part parts[] = {
        {"[Content_Types].xml", extras ? types : CONTENT_TYPES_XML},
        {"_rels/.rels", PACKAGE_RELS_XML},
        {"word/document.xml", {doc_xml, doc_len}},
        {"word/_rels/document.xml.rels", extras ? rels : DOCUMENT_RELS_XML},
        {"word/styles.xml", extras && !extras->styles.empty() ? extras->styles : STYLES_XML},
        {"docProps/core.xml", {core_xml, core_len}},
        {"docProps/app.xml", APP_XML},
    };
    docx_zip_output out;
    if (out.create(out_path) != 0 || out.add(parts) != 0 || out.add(generated.plain) != 0)
        return -1;
    if (extras)
        for (const docx_carried_parts &input : extras->carried)
            if (out.copy_parts(input.data.get(), input.size, input.parts) != 0) {
                // Adds the path of the input whose parts could not be copied to the error.
                docx_name_input(input.path.c_str());
                return -1;
            }
    return out.finish();
}

int docx_zip_rewrite_parts(const void *src, size_t src_len, std::span<const docx_plain_part> parts,
                           const char *out_path) {
    docx_zip_output out;
    if (out.create(out_path) != 0 || out.copy_package(src, src_len, parts) != 0) return -1;
    return out.finish();
}

int docx_zip_rewrite_document(const void *src, size_t src_len, const char *main_part,
                              const char *doc_xml, size_t doc_len, const char *out_path) {
    // A null main_part means word/document.xml.
    const docx_plain_part main = {main_part ? main_part : "word/document.xml", {doc_xml, doc_len}};
    return docx_zip_rewrite_parts(src, src_len, {&main, 1}, out_path);
}
