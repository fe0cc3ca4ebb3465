// SPDX-License-Identifier: MIT
// paragraph_pass.h -- the one pass over a plainly nested paragraph.
#ifndef TAVRIMEL_DOCX_RENDER_PARAGRAPH_PASS_H
#define TAVRIMEL_DOCX_RENDER_PARAGRAPH_PASS_H

#include "render/walk.h"

namespace docx_render {

// Renders the paragraph at p when what Word writes is plainly nested there,
// as the general walk would; returns its end, or null with nothing appended.
const char *render_plainly_nested(const render_ctx &ctx, const char *p);

}  // namespace docx_render

#endif  // TAVRIMEL_DOCX_RENDER_PARAGRAPH_PASS_H
