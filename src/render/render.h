// SPDX-License-Identifier: MIT
// render.h -- the body as Markdown or plain text, and the tables as JSON.
#ifndef TAVRIMEL_DOCX_RENDER_H
#define TAVRIMEL_DOCX_RENDER_H

#include <cstddef>

#include "buf.h"

int docx_extract_content(const char *xml, size_t xml_len, int format, docx_buf *out);
int docx_extract_tables_json(const char *xml, size_t xml_len, docx_buf *out);

// Test hook: render every paragraph with the general walk, leaving out the one
// pass over plainly nested paragraphs, to check that both agree.
void docx_render_general_walk_only(bool on);

#endif  // TAVRIMEL_DOCX_RENDER_H
