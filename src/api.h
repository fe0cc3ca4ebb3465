// SPDX-License-Identifier: MIT
// api.h -- what the exports share with every room: limits, the last-error
// message and the open documents.
//
// Nothing here is exported: the shared library is built with hidden visibility
// and only the functions of tavrimel_docx.h are visible to hosts. Internal
// functions that can fail return 0 or -1 and set the last-error message where
// the failure is detected; callers only pass -1 on.
#ifndef TAVRIMEL_DOCX_API_H
#define TAVRIMEL_DOCX_API_H

#include <cstddef>
#include <memory>

#include "buf.h"

constexpr int DOCX_MAX_HANDLES = 64;
constexpr size_t DOCX_MAX_FILE_SIZE = 200u * 1024u * 1024u;
// No part is inflated beyond this, whatever size the ZIP declares: a 200 MiB
// file could otherwise demand hundreds of GiB.
constexpr size_t DOCX_MAX_PART_SIZE = 512u * 1024u * 1024u;
constexpr size_t DOCX_ERR_SIZE = 512;

// What rendering reads from the parts beside the main one (render/doc_parts.h).
struct docx_doc_parts;
struct docx_doc_parts_deleter {
    void operator()(docx_doc_parts *p) const noexcept;
};

// One open document. The slot owns its blocks; a free slot is all zero.
struct docx_doc {
    int in_use = 0;
    docx_heap doc_xml;  // main document part, NUL-terminated
    size_t doc_len = 0;
    docx_heap core_xml;  // docProps/core.xml or null
    size_t core_len = 0;
    docx_heap file_data;  // the whole file, NUL-terminated
    size_t file_len = 0;
    docx_heap doc_part;  // entry name doc_xml was extracted from, as stored
    std::unique_ptr<docx_doc_parts, docx_doc_parts_deleter> parts;  // read on first use
};

void docx_set_error(const char *fmt, ...) DOCX_PRINTF_FORMAT(1, 2);
void docx_clear_error();
size_t docx_result_capacity();
docx_doc *docx_doc_get(int handle);

#endif  // TAVRIMEL_DOCX_API_H
