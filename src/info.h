// SPDX-License-Identifier: MIT
// info.h -- the one-line JSON summary of a document.
#ifndef TAVRIMEL_DOCX_INFO_H
#define TAVRIMEL_DOCX_INFO_H

#include "api.h"

int docx_build_info_json(const docx_doc *doc, docx_buf *out);

#endif  // TAVRIMEL_DOCX_INFO_H
