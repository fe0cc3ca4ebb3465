// replace.h -- find and replace across runs, saved as a changed copy.
#ifndef TAVRIMEL_DOCX_REPLACE_H
#define TAVRIMEL_DOCX_REPLACE_H

#include "api.h"

int docx_replace_impl(const docx_doc *doc, const char *find, const char *replace,
                      const char *out_path, int *count, int match_case, int whole_word);

#endif  // TAVRIMEL_DOCX_REPLACE_H
