// math.h -- Office Math as LaTeX.
#ifndef TAVRIMEL_DOCX_RENDER_MATH_H
#define TAVRIMEL_DOCX_RENDER_MATH_H

#include "docx_internal.h"

// Appends the LaTeX of the OMML element [begin, end) (an m:oMath or
// m:oMathPara, start tag to past its end tag), without `$` delimiters.
void docx_omml_latex(const char *begin, const char *end, docx_buf *out);

#endif
