// SPDX-License-Identifier: MIT
// tags.h -- a forward scanner over the tags of an XML range, for walks that
// look at every tag once.
#ifndef TAVRIMEL_DOCX_RENDER_TAGS_H
#define TAVRIMEL_DOCX_RENDER_TAGS_H

#include <string_view>

#include "api.h"
#include "buf.h"
#include "package.h"
#include "xml/find.h"
#include "xml/scan.h"
#include "xml/text.h"
#include "zip/zip.h"

struct docx_tag {
    const char *lt = nullptr;  // its '<'
    const char *gt = nullptr;  // its '>'
    std::string_view name;
    bool closing = false;  // </name>
    bool empty = false;    // <name/>
};

// The next start or end tag from `cur` on, skipping comments and processing
// instructions; `cur` moves past it. False at the end or at a tag cut short.
inline bool docx_next_tag(const char *&cur, const char *end, docx_tag &t) {
    while (const char *lt = docx_find_near(cur, end, '<')) {
        if (lt + 1 >= end) return false;
        if (lt[1] == '!' || lt[1] == '?') {
            const char *close = docx_find_bytes(lt + 2, end, lt[1] == '!' ? "-->" : "?>");
            if (!close) return false;
            cur = close + 2;
            continue;
        }
        const char *gt = docx_find_near(lt + 1, end, '>');
        if (!gt) return false;
        t.lt = lt;
        t.gt = gt;
        t.closing = lt[1] == '/';
        t.empty = gt[-1] == '/';
        const char *n = lt + 1 + t.closing;
        const char *e = n;
        while (e < gt && *e != ' ' && *e != '/' && *e != '\t' && *e != '\n' && *e != '\r') ++e;
        t.name = std::string_view(n, static_cast<size_t>(e - n));
        cur = gt + 1;
        return true;
    }
    return false;
}

#endif
