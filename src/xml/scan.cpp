// SPDX-License-Identifier: MIT
// scan.cpp -- finding tags, element ends, attribute values and the body in
// raw XML bytes.
//
// Nothing is parsed into a tree: every function works on a byte range
// [start, end) and never reads outside it.
#include "xml/scan.h"

#include <cstring>

#include "api.h"
#include "xml/find.h"

namespace {

// Matched as exact bytes by docx_find_bytes and docx_starts_with, so an end tag with white space
// before its '>' does not match it.
constexpr std::string_view BODY_END = "</w:body>";

// Counts depth from 1 for the element whose content begins at start. Each candidate '<' from
// docx_find_tag_candidate gets the exact test; with ends set, end tags are candidates too. A start
// tag of the name that is not self-closing adds one, and a matching end tag takes one away. The
// end tag that brings depth to 0 gives the result, just past its '>'. For content "<w:p/></w:p>",
// the inner tag is self-closing, so depth stays 1, and "</w:p>" returns past its '>'.
const char *find_close(const char *start, const char *end, std::string_view name) {
    if (!start || start >= end) return nullptr;
    size_t n = name.size();
    int depth = 1;
    const char *cur = start;
    while (cur < end) {
        const char *p = docx_find_tag_candidate(cur, end, name, true);
        if (!p) return nullptr;
        size_t r = static_cast<size_t>(end - p);
        // r > n + 2 keeps p[2 + n], the byte after the name, inside the range.
        if (r > n + 2 && p[1] == '/') {
            if (docx_same_bytes(p + 2, name) && (p[2 + n] == '>' || docx_is_space(p[2 + n]))) {
                if (--depth == 0) {
                    const char *gt = docx_find_byte(p, end, '>');
                    return gt ? gt + 1 : nullptr;
                }
                // An end tag of a deeper level: the search resumes after its "</".
                cur = p + 2;
            } else {
                cur = p + 1;
            }
            continue;
        }
        // Setting this first means every '<' that is not a matching start tag still moves the
        // search on by one byte.
        cur = p + 1;
        if (r > n + 1 && p[1] != '/' && p[1] != '!' && docx_same_bytes(p + 1, name) &&
            (p[1 + n] == '/' || p[1 + n] == '>' || docx_is_space(p[1 + n]))) {
            // Only the byte before the first '>' decides self-closing. "<w:p/>" leaves depth as it
            // is, and the search resumes past it; any other start tag of the name nests one level
            // deeper.
            const char *gt = docx_find_byte(p, end, '>');
            if (gt && gt[-1] == '/')
                cur = gt + 1;
            else
                ++depth;
        }
    }
    // The range ran out before depth reached 0: unbalanced.
    return nullptr;
}

// gt lies past the '<' at tag, so gt[-1] is always readable. For an element that is not
// self-closing, the nesting count starts just after its '<'.
const char *element_end(const char *tag, const char *end, std::string_view name) {
    const char *gt = docx_find_byte(tag, end, '>');
    if (!gt) return nullptr;
    if (gt[-1] == '/') return gt + 1;
    return find_close(tag + 1, end, name);
}

// Skips "<!--...-->", "<![CDATA[...]]>", "<?...?>" and other "<!...>"
// declarations; null when unterminated.
const char *skip_markup(const char *p, const char *end) {
    struct markup {
        std::string_view open, close;
    };
    // A later match replaces an earlier one, but the three openers cannot match at the same place,
    // and any other "<!" falls back to the plain '>' close. The close is searched for only after
    // the opener, so in "<!-->" the dashes of "<!--" do not end the comment.
    static constexpr markup kinds[] = {{"<!--", "-->"}, {"<![CDATA[", "]]>"}, {"<?", "?>"}};
    markup m{"<!", ">"};
    for (const markup &k : kinds)
        if (docx_starts_with(p, end, k.open)) m = k;
    const char *c = docx_find_bytes(p + m.open.size(), end, m.close);
    return c ? c + m.close.size() : nullptr;
}

// The '>' of the first w:body start tag; *found as docx_body_range returns.
const char *body_tag(const char *xml, const char *xml_end, int *found) {
    // found is 1 with a '>', -1 when the tag has none before xml_end, and 0 without the tag; gt is
    // returned only in the first case.
    const char *b = docx_find_tag(xml, xml_end, "w:body");
    const char *gt = b ? docx_find_byte(b, xml_end, '>') : nullptr;
    *found = gt ? 1 : b ? -1 : 0;
    return gt;
}

// The end of the content after the body tag's '>' at gt.
const char *body_end(const char *gt, const char *xml_end) {
    // gt is past the tag's '<', so gt[-1] is readable; "<w:body/>" gives start == end, an empty
    // range.
    if (gt[-1] == '/') return gt + 1;  // <w:body/> has no content
    const char *close = docx_find_bytes(gt + 1, xml_end, BODY_END);
    // Without an end tag, the content runs to the end of the XML.
    return close ? close : xml_end;
}

}  // namespace

// MARK: - Tag scanning

const char *docx_find_tag(const char *start, const char *end, const char *name) {
    // Null or an empty range finds nothing; name must be NUL-terminated, since its length comes
    // from strlen.
    if (!start || start >= end) return nullptr;
    size_t n = std::strlen(name);
    std::string_view nm(name, n);
    // Each candidate '<' is checked exactly, and the next search begins one byte after it.
    for (const char *p = docx_find_tag_candidate(start, end, nm, false); p;
         p = docx_find_tag_candidate(p + 1, end, nm, false)) {
        // Fewer than n + 2 bytes after this '<' cannot hold the name and a byte after it, and
        // every later '<' has fewer still, so the search ends here.
        if (static_cast<size_t>(end - p) <= n + 1) return nullptr;
        char c = p[1];
        // End tags, comments, declarations and processing instructions never open an element.
        if (c == '!' || c == '/' || c == '?') continue;
        // The byte after the name must end it, so a search for "w:p" rejects "<w:pPr", because 'P'
        // is no name end.
        if (docx_same_bytes(p + 1, nm) && docx_is_name_end(p[1 + n])) return p;
    }
    return nullptr;
}

// Wrappers over the unnamed-namespace functions; a const char * name becomes a std::string_view
// through its strlen.
const char *docx_find_close(const char *start, const char *end, const char *name) {
    return find_close(start, end, name);
}

const char *docx_element_end(const char *tag, const char *end, const char *name) {
    return element_end(tag, end, name);
}

// One tag at its '<', judged as docx_find_tag (opens) and docx_find_close
// (nests, closes) judge it, for callers that walk every tag once themselves.
bool docx_tag_opens(const char *p, const char *end, std::string_view name) {
    // The test of docx_find_tag's loop, for one '<' that the caller found.
    size_t n = name.size();
    return static_cast<size_t>(end - p) > n + 1 && p[1] != '!' && p[1] != '/' && p[1] != '?' &&
           docx_same_bytes(p + 1, name) && docx_is_name_end(p[1 + n]);
}

// The start-tag test of find_close. The byte after the name is judged by docx_is_space, which also
// takes vertical tab and form feed, not by docx_is_name_end as in docx_tag_opens.
bool docx_tag_nests(const char *p, const char *end, std::string_view name) {
    size_t n = name.size();
    return static_cast<size_t>(end - p) > n + 1 && p[1] != '/' && p[1] != '!' &&
           docx_same_bytes(p + 1, name) &&
           (p[1 + n] == '/' || p[1 + n] == '>' || docx_is_space(p[1 + n]));
}

bool docx_tag_closes(const char *p, const char *end, std::string_view name) {
    size_t n = name.size();
    // r > n + 2 keeps the byte after "</name" inside the range.
    return static_cast<size_t>(end - p) > n + 2 && p[1] == '/' && docx_same_bytes(p + 2, name) &&
           (p[2 + n] == '>' || docx_is_space(p[2 + n]));
}

// Looks for the bytes name=" anywhere in [tag, end) and copies from after them to the next '"', or
// to end if there is none. Only double-quoted values with no space around '=' are found, and the
// first run wins. Returns 0 when found, -1 otherwise.
int docx_attr_val(const char *tag, const char *end, const char *name, char *out, size_t out_size) {
    if (!tag || !end || !name || !out || out_size == 0) return -1;
    size_t n = std::strlen(name);
    // The name plus '=' and '"' must fit in pattern; names of 124 bytes or more are refused before
    // out is touched.
    if (n + 4 > 127) return -1;
    char pattern[128];
    std::memcpy(pattern, name, n);
    pattern[n] = '=';
    pattern[n + 1] = '"';
    // From here on, a failed lookup leaves out as ""; the earlier returns leave it untouched.
    out[0] = 0;
    if (tag >= end) return -1;
    const char *at = docx_find_bytes(tag, end, std::string_view(pattern, n + 2));
    if (!at) return -1;
    const char *v = at + n + 2;
    const char *q = docx_find_byte(v, end, '"');
    size_t len = static_cast<size_t>((q ? q : end) - v);
    // Truncated to fit with its NUL: out_size 4 and value "Heading1" give "Hea".
    if (len > out_size - 1) len = out_size - 1;
    std::memcpy(out, v, len);
    out[len] = 0;
    return 0;
}

void docx_paragraph_style(const char *ppr, const char *end, char *style, size_t size) {
    style[0] = 0;
    // Each step runs only if the one before it succeeded, so style stays "" on any miss. The
    // w:pStyle search is bounded by the end of w:pPr, and the attribute search by that tag's '>',
    // so a w:val elsewhere is never taken.
    const char *ppr_end = ppr ? docx_element_end(ppr, end, "w:pPr") : nullptr;
    const char *pstyle = ppr_end ? docx_find_tag(ppr, ppr_end, "w:pStyle") : nullptr;
    const char *gt = pstyle ? docx_find_byte(pstyle, ppr_end, '>') : nullptr;
    if (gt) docx_attr_val(pstyle, gt, "w:val", style, size);
}

int docx_body_range(const char *xml, size_t xml_len, const char **start, const char **end) {
    int found = 0;
    const char *gt = body_tag(xml, xml + xml_len, &found);
    // On 0 or -1, *start and *end are left as they were.
    if (!gt) return found;
    *start = gt + 1;
    *end = body_end(gt, xml + xml_len);
    return 1;
}

// The body's children up to its own final w:sectPr: only a w:sectPr that is a
// direct child of w:body ends the text, so the cut never falls inside a
// paragraph whose properties carry a section break.
int docx_body_inner_range(const char *xml, size_t xml_len, const char **start, size_t *len) {
    // Walks the body's direct children one whole element at a time, so a w:sectPr nested in a
    // paragraph is jumped over along with its parent. cut ends as the last direct w:sectPr seen
    // or, if there is none, the '<' of "</w:body>".
    const char *end = xml + xml_len;
    const char *b = docx_find_tag(xml, end, "w:body");
    if (!b) {
        docx_set_error("no w:body in document");
        return -1;
    }
    const char *gt = docx_find_byte(b, end, '>');
    if (!gt) {
        docx_set_error("unclosed w:body");
        return -1;
    }
    const char *s = gt + 1;
    const char *cut = nullptr;
    // A self-closing w:body leaves cur null, so the loop never runs, cut stays null and the error
    // is reported.
    const char *cur = gt[-1] == '/' ? nullptr : s;
    while (cur) {
        const char *p = docx_find_byte(cur, end, '<');
        // No '<' left, or too few bytes to read p[1]: stop the walk.
        if (!p || end - p < 2) break;
        if (p[1] == '/') {
            // The body's own end tag becomes the cut only when no direct w:sectPr came before it.
            if (docx_starts_with(p, end, BODY_END))
                cut = cut ? cut : p;
            else
                break;  // a stray end tag: the body is malformed
            cur = nullptr;
            continue;
        }
        // Comments, CDATA, declarations and processing instructions are skipped whole; an
        // unterminated one makes cur null and ends the walk.
        if (p[1] == '!' || p[1] == '?') {
            cur = skip_markup(p, end);
            continue;
        }
        const char *ne = p + 1;
        while (ne < end && !docx_is_name_end(*ne)) ++ne;
        std::string_view name(p + 1, static_cast<size_t>(ne - p - 1));
        // A '<' followed at once by a name end, as in "< " or "<>", ends the walk.
        if (name.empty()) break;
        // A later direct w:sectPr replaces an earlier one. For content
        // "<w:p>x</w:p><w:sectPr/></w:body>", the cut falls at the '<' of w:sectPr, 12 bytes after
        // s.
        if (name == "w:sectPr") cut = p;
        // A null from element_end, for an unbalanced child, also ends the walk with whatever cut
        // holds.
        cur = element_end(p, end, name);
    }
    if (!cut) {
        docx_set_error("unclosed w:body");
        return -1;
    }
    *start = s;
    *len = static_cast<size_t>(cut - s);
    return 0;
}
