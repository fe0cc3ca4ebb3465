// SPDX-License-Identifier: MIT
// math.h -- Office Math (OMML) as LaTeX, for the Markdown and text renderings.
#ifndef TAVRIMEL_DOCX_RENDER_MATH_H
#define TAVRIMEL_DOCX_RENDER_MATH_H

#include "buf.h"

// Appends the LaTeX of the OMML element [begin, end): an m:oMath or m:oMathPara from its
// start tag to past its end tag, without $ delimiters. Never fails; unknown constructs give
// their text, so nothing is dropped.
void docx_omml_latex(const char *begin, const char *end, docx_buf *out);

#endif  // TAVRIMEL_DOCX_RENDER_MATH_H
