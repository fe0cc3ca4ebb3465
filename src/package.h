// SPDX-License-Identifier: MIT
// package.h -- DOCX packages: reading a file whole, the main document part's
// head and tail, and the two package writers (a new package, or a copy of an
// opened one with new parts).
#ifndef TAVRIMEL_DOCX_PACKAGE_H
#define TAVRIMEL_DOCX_PACKAGE_H

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "buf.h"
#include "zip/zip.h"

// The whole file (at most DOCX_MAX_FILE_SIZE bytes) with a NUL behind it;
// -1 with a message naming the path and the cause.
int docx_read_file(const char *path, docx_heap *data, size_t *size);

// Completes the message of a failure within input file `path` with its name,
// for a merge of many: "not a valid ZIP/DOCX archive: PATH", "missing part in
// DOCX: word/document.xml in PATH".
void docx_name_input(const char *path);

// The relationships part of `part`: "word/_rels/document.xml.rels" for
// "word/document.xml".
std::string docx_relationships_of(std::string_view part);

// The part that relationship target `target` of part `part` names; "" when it
// climbs out of the package.
std::string docx_resolve_target(std::string_view part, std::string_view target);

// A main document part written from scratch: the head up to "<w:body>", with
// `root_attrs` (each with a leading space) after the w and r declarations,
// and the tail: `section`, the body's final w:sectPr, or when it is empty one
// US Letter section. Writing and merging share both.
void docx_append_document_head(docx_buf *out, std::string_view root_attrs);
void docx_append_document_tail(docx_buf *out, std::string_view section = {});
// The XML declaration and the start tag of root element `name`, declaring w
// and r, then `root_attrs`.
void docx_append_root(docx_buf *out, std::string_view name, std::string_view root_attrs);

// Entries of one input file that a merged package carries along, copied
// with their compressed bytes from the file's bytes kept here.
struct docx_carried_parts {
    std::string path;  // the input file, named where copying fails
    docx_heap data;
    size_t size = 0;
    std::vector<docx_part_copy> parts;
};

// A part made for a merged package, related from the main part.
struct docx_generated_part {
    std::string name;  // "word/footnotes.xml"
    std::string xml;
    const char *content_type;
    const char *relationship;   // the type's last segment: "footnotes"; null: none
    std::string relationships;  // its own Relationship elements, if any
};

// What a merged package holds beyond the parts every written package has:
// relationships of its main part, content-type overrides, copied entries and
// parts made for it.
struct docx_package_extras {
    std::string_view relationships;  // Relationship elements
    std::string_view overrides;      // Override elements
    std::span<const docx_carried_parts> carried;
    std::span<const docx_generated_part> generated;
    std::string_view styles;  // in place of the written styles part, when given
};

// The styles part of every written package.
std::string_view docx_default_styles();

// The writers build the package as docx_zip_output does (zip/zip.h): beside
// the file at `out_path`, renamed into place only when complete.
int docx_zip_write_simple(const char *out_path, const char *doc_xml, size_t doc_len,
                          const char *core_xml, size_t core_len,
                          const docx_package_extras *extras = nullptr);
int docx_zip_rewrite_document(const void *src, size_t src_len, const char *main_part,
                              const char *doc_xml, size_t doc_len, const char *out_path);
// A copy of the package [src, +src_len) with `parts` written anew under their
// stored names and every other entry copied as it is.
int docx_zip_rewrite_parts(const void *src, size_t src_len, std::span<const docx_plain_part> parts,
                           const char *out_path);

#endif  // TAVRIMEL_DOCX_PACKAGE_H
