// math.cpp -- Office Math as LaTeX: for now the formula's text.
#include "render/math.h"

#include "render/gfm.h"

void docx_omml_latex(const char *begin, const char *end, docx_buf *out) {
    docx_omml_text(begin, end, out);
}
