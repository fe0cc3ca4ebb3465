// SPDX-License-Identifier: MIT
// walk.cpp -- what the renderers share: elements, look-ahead, cell text and
// emphasis markers.
#include "render/walk.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>

#include "xml/scan.h"
#include "xml/text.h"

namespace docx_render {

namespace {

// Whether texts before and after [from, to) are parted in a cell: the start
// or end of a paragraph, a tab or a break lies in between.
bool parts_cell_text(const char *from, const char *to) {
    // Every '<' between the two texts is tried. Only an opening or closing w:p, or an opening tab,
    // ptab, br or cr, parts the texts; runs and properties do not.
    for (const char *p = from; (p = docx_find_byte(p, to, '<')); ++p)
        if (docx_tag_opens(p, to, "w:p") || docx_tag_closes(p, to, "w:p") ||
            docx_tag_opens(p, to, "w:tab") || docx_tag_opens(p, to, "w:ptab") ||
            docx_tag_opens(p, to, "w:br") || docx_tag_opens(p, to, "w:cr"))
            return true;
    return false;
}

// Whether the last marked run has `marker` and only white space follows it up
// to `to`. White space already seen is not looked at again.
bool goes_on(const docx_buf *out, emphasis_span &last, std::string_view marker, size_t to) {
    if (last.marker.size() != marker.size()) return false;  // one, two or three asterisks
    while (last.blank_to < to && is_blank(out->data[last.blank_to])) ++last.blank_to;
    // blank_to is kept in last, so repeated calls over growing output never recheck white space.
    // Reaching `to` means the new piece may join the old span.
    if (last.blank_to >= to) return true;
    // Text other than white space since the last span ends any chance of joining it. With the
    // marker cleared, later calls fail at the size test.
    last.marker = {};
    return false;
}

// The length of the white space character that s starts with, or 0: Markdown
// readers count the no-break space and the other Unicode space separators too.
size_t leading_space(std::string_view s) {
    // ASCII goes by is_blank alone: space, tab and newline.
    if (s.empty()) return 0;
    if (static_cast<unsigned char>(s[0]) < 0x80) return is_blank(s[0]) ? 1 : 0;
    // Past the end, byte() gives 0, so a multibyte sequence that is cut short never matches.
    auto byte = [s](size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0u; };
    switch (byte(0)) {
        case 0xC2:  // U+00A0
            return byte(1) == 0xA0 ? 2 : 0;
        case 0xE1:  // U+1680
            return byte(1) == 0x9A && byte(2) == 0x80 ? 3 : 0;
        case 0xE2:  // U+2000 to U+200A, U+202F, U+205F
            if (byte(1) == 0x80)
                return (byte(2) >= 0x80 && byte(2) <= 0x8A) || byte(2) == 0xAF ? 3 : 0;
            return byte(1) == 0x81 && byte(2) == 0x9F ? 3 : 0;
        case 0xE3:  // U+3000
            return byte(1) == 0x80 && byte(2) == 0x80 ? 3 : 0;
        default:
            return 0;
    }
}

// The same for the character that s ends with.
size_t trailing_space(std::string_view s) {
    if (s.empty()) return 0;
    if (static_cast<unsigned char>(s.back()) < 0x80) return is_blank(s.back()) ? 1 : 0;
    // The last two and then the last three bytes are each tried as one whole character. For
    // example, a string ending in C2 A0 gives 2.
    for (size_t n : {2, 3})
        if (s.size() >= n && leading_space(s.substr(s.size() - n)) == n) return n;
    return 0;
}

// Marks the text in [begin, end) with `marker`; returns where it ends then.
// `opened`: the opening marker went out ahead of the text, at `begin`, which
// spares moving the text in the common case.
size_t mark_piece(docx_buf *out, size_t begin, size_t end, std::string_view marker, bool opened,
                  emphasis_span &last) {
    // White space at both ends of the piece stays outside the markers. For example, with out = "a
    // bold ", begin 1 and end 7, the text is [2, 6). "**" is inserted at 2 and again at 8, giving
    // "a **bold** ", and the function returns 11.
    const size_t n = marker.size();
    const size_t at = opened ? begin + n : begin;
    std::string_view piece(out->data + at, end - at);
    while (size_t k = leading_space(piece)) piece.remove_prefix(k);
    // A piece of only white space gets no marker, and a marker already put ahead of it is taken
    // back.
    if (piece.empty()) {
        if (!opened) return end;
        erase(out, begin, n);
        return end - n;
    }
    while (size_t k = trailing_space(piece)) piece.remove_suffix(k);
    size_t text = static_cast<size_t>(piece.data() - out->data);
    size_t text_end = text + piece.size();
    // When the last span has the same marker and only white space lies between, both markers
    // between the two spans are dropped. This makes "**a** **b**" into "**a b**". The earlier
    // closing marker lies before begin, so every later position shifts back by n.
    const bool joined = goes_on(out, last, marker, begin);
    if (opened && joined) {
        erase(out, begin, n);
        text -= n;
        text_end -= n;
        end -= n;
    } else if (opened && text > at) {  // the marker goes behind the leading white space
        std::memmove(out->data + begin, out->data + at, text - at);
        std::memcpy(out->data + text - n, marker.data(), n);
    }
    if (joined) {
        erase(out, last.close_at, n);
        text_end -= n;
        end -= n;
    } else if (!opened) {
        // When the insert cannot grow the buffer, the piece is left unmarked.
        if (!insert(out, text, marker)) return end;
        text_end += n;
        end += n;
    }
    if (text_end == out->len)
        append(out, marker);
    else
        insert(out, text_end, marker);
    // Records where the closing marker now sits and that later white space checks start just past
    // it.
    last = {text_end, marker, text_end + n};
    return end + n;
}

}  // namespace

void append(docx_buf *out, std::string_view s) {
    docx_buf_append_sv(out, s);
}

bool self_closing(const char *gt) {
    return gt[-1] == '/';
}

// An element runs from its start tag to the position docx_find_close returns. A missing end gives
// false, which ends the callers' loops.
bool next_element(const char *from, const char *end, const char *name, element *el) {
    const char *tag = docx_find_tag(from, end, name);
    if (!tag) return false;
    const char *close = docx_find_close(tag + 1, end, name);
    if (!close) return false;
    *el = {tag, close};
    return true;
}

// The name is returned so that callers can skip the whole copy with docx_element_end.
const char *hidden_copy(const char *p, const char *end) {
    if (docx_tag_opens(p, end, MC_FALLBACK)) return MC_FALLBACK.data();
    if (docx_tag_opens(p, end, MOVE_FROM)) return MOVE_FROM.data();
    return nullptr;
}

bool is_rare(const char *p, const char *end) {
    return hidden_copy(p, end) || docx_tag_opens(p, end, NO_BREAK_HYPHEN);
}

const char *next_rare(const char *p, const char *end) {
    return next_marked(p, end, RARE_MARKS, is_rare);
}

bool is_table_or_copy(const char *p, const char *end) {
    return docx_tag_opens(p, end, "w:tbl") || hidden_copy(p, end);
}

// A self-closing w:t leaves a view with null data. An empty w:t gives non-null data of size 0, and
// cell_plain_text tells the two apart.
bool text_element(const char *t, const char *end, std::string_view *text, const char **after) {
    const char *gt = docx_find_byte(t, end, '>');
    if (!gt) return false;
    *text = {};
    *after = gt + 1;
    if (self_closing(gt)) return true;
    const char *close = docx_find_bytes(gt + 1, end, TEXT_END);
    if (!close) return false;
    *text = std::string_view(gt + 1, static_cast<size_t>(close - gt - 1));
    *after = close + TEXT_END.size();
    return true;
}

void append_decoded(docx_buf *out, std::string_view text) {
    docx_xml_decode_entities(text.data(), text.size(), out);
}

bool is_page_break(const char *br, const char *gt) {
    char type[32] = "";
    docx_attr_val(br, gt, "w:type", type, sizeof type);
    return std::strcmp(type, "page") == 0;
}

// Takes w:t texts and rare markers in document order, whichever comes first. Hidden copies are
// skipped whole, and a no-break hyphen adds "-". The walk stops quietly at an element cut short.
void cell_plain_text(const char *cell, const char *cell_end, ahead &rare, docx_buf *out) {
    const size_t base = out->len;
    const char *last = nullptr;  // past the last text taken
    bool parted = false;
    for (const char *cur = cell; cur < cell_end;) {
        const char *t = docx_find_tag(cur, cell_end, "w:t");
        const char *r = rare.from(cur);
        const char *p = r && r < cell_end && (!t || r < t) ? r : t;
        if (!p) return;
        // Once set, parted stays until the next text goes out.
        if (last && !parted) parted = parts_cell_text(last, p);
        std::string_view text;
        if (p == t) {
            if (!text_element(p, cell_end, &text, &cur)) return;
            if (!text.data()) continue;  // self-closing: no separator either
        } else if (const char *hidden = hidden_copy(p, cell_end)) {
            if (!(cur = docx_element_end(p, cell_end, hidden))) return;
            // The parting check restarts after the hidden copy, so paragraphs inside it never part
            // the texts around it.
            if (last) last = cur;
            continue;
        } else {
            text = "-";
            cur = p + 1;
        }
        // A separator goes only between texts of this cell, never ahead of the first.
        if (parted && out->len > base) append(out, " ");
        parted = false;
        append_decoded(out, text);
        last = cur;
    }
}

// When docx_attr_val reports no w:val, the property counts as on. Only "0", "false" and "off" turn
// it off.
bool toggle_on(const char *lt, const char *gt) {
    char val[16] = "";
    if (docx_attr_val(lt, gt, "w:val", val, sizeof val) != 0) return true;
    return std::strcmp(val, "0") != 0 && std::strcmp(val, "false") != 0 &&
           std::strcmp(val, "off") != 0;
}

int leading_int(const char *s) {
    while (docx_is_space(*s)) ++s;
    bool negative = false;
    if (*s == '+' || *s == '-') negative = *s++ == '-';
    long v = 0;
    // Clamped at INT_MAX while reading, so a long run of digits cannot overflow. The sign is
    // applied afterwards.
    for (; *s >= '0' && *s <= '9'; ++s) v = std::min(v * 10 + (*s - '0'), long{INT_MAX});
    return static_cast<int>(negative ? -v : v);
}

// After the seven-letter prefix, leading_int skips white space, so "heading 2" gives 2. "Heading7"
// gives 0 and "Title" gives 1.
int heading_level(const char *style) {
    for (const char *prefix : {"Heading", "heading"}) {
        if (std::strncmp(style, prefix, 7) != 0) continue;
        int level = leading_int(style + 7);
        if (level >= 1 && level <= 6) return level;
    }
    return std::strcmp(style, "Title") == 0 ? 1 : 0;
}

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n';
}

void part_nested(docx_buf *out, bool &parted, std::string_view next) {
    if (!parted || next.empty()) return;
    parted = false;
    // Adds one space only when neither side is already white space at the join.
    if (out->len > 0 && !is_blank(next[0]) && !is_blank(out->data[out->len - 1])) append(out, " ");
}

std::string_view emphasis_marker(bool bold, bool italic) {
    return bold && italic ? "***" : bold ? "**" : italic ? "*" : "";
}

// Keeps the buffer zero-terminated at its new length.
void truncate(docx_buf *out, size_t len) {
    out->len = len;
    if (out->data) out->data[len] = 0;
}

// The tail length is taken before appending changes len. Appending s lets the buffer grow itself;
// the tail is then shifted right and s is copied into the gap.
bool insert(docx_buf *out, size_t at, std::string_view s) {
    const size_t tail = out->len - at;
    if (s.empty()) return true;
    if (docx_buf_append_sv(out, s) != 0) return false;
    std::memmove(out->data + at + s.size(), out->data + at, tail);
    std::memcpy(out->data + at, s.data(), s.size());
    return true;
}

// Requires at + n to be no more than len.
void erase(docx_buf *out, size_t at, size_t n) {
    std::memmove(out->data + at, out->data + at + n, out->len - at - n);
    truncate(out, out->len - n);
}

// Without a page break the text is marked in place. Otherwise the text after any opening marker is
// copied aside, out is cut back to from, and each piece between breaks is marked on its own. This
// way no marker spans a break: "a", break, "b" becomes "**a**", break, "**b**".
void emphasize(docx_buf *out, size_t from, std::string_view marker, bool opened,
               emphasis_span &last) {
    if (out->failed) return;
    if (out->view().find(PAGE_BREAK, from) == std::string_view::npos) {
        mark_piece(out, from, out->len, marker, opened, last);
        return;
    }
    const size_t at = opened ? from + marker.size() : from;
    docx_buf text;
    append(&text, out->view().substr(at));
    if (text.failed) {
        out->failed = true;
        return;
    }
    truncate(out, from);
    // The loop ends as soon as out fails.
    for (size_t cur = 0; !out->failed;) {
        const size_t brk = text.view().find(PAGE_BREAK, cur);
        const size_t begin = out->len;
        append(out, text.view().substr(cur, brk - cur));
        mark_piece(out, begin, out->len, marker, false, last);
        if (brk == std::string_view::npos) return;
        append(out, PAGE_BREAK);
        cur = brk + PAGE_BREAK.size();
    }
}

// When p already stands at a '<', it is returned without a search.
const char *next_lt(const char *p, const char *end) {
    return p < end && *p == '<' ? p : docx_find_either(p, end, '<', '<');
}

}  // namespace docx_render
