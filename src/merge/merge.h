// SPDX-License-Identifier: MIT
// merge.h -- one document from the bodies of several.
#ifndef TAVRIMEL_DOCX_MERGE_H
#define TAVRIMEL_DOCX_MERGE_H

int docx_merge_impl(const char *paths_json, const char *out_path);

#endif  // TAVRIMEL_DOCX_MERGE_H
