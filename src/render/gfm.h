// SPDX-License-Identifier: MIT
// gfm.h -- the body as GitHub-flavoured Markdown or as complete plain text.
#ifndef TAVRIMEL_DOCX_RENDER_GFM_H
#define TAVRIMEL_DOCX_RENDER_GFM_H

#include <string>
#include <vector>

#include "api.h"
#include "buf.h"
#include "package.h"
#include "tavrimel_docx.h"
#include "xml/find.h"
#include "xml/scan.h"
#include "xml/text.h"
#include "zip/zip.h"

// Renders the body of `doc`, then its notes, as `format` (2 or 3). `media`,
// when given, receives the part names of the pictures the rendering shows,
// in order of first use. -1 with the message set on failure.
int docx_render_gfm(docx_doc *doc, int format, docx_buf *out,
                    std::vector<std::string> *media = nullptr);

// Appends the decoded text of the m:t elements of [begin, end).
void docx_omml_text(const char *begin, const char *end, docx_buf *out);

// The safe file name a picture part is written under below media/: its base
// name with anything but letters, digits, '.', '-' and '_' replaced; "" when
// nothing usable is left.
std::string docx_media_name(std::string_view part);

#endif
