// SPDX-License-Identifier: MIT
// body.cpp -- rendering the body as Markdown or plain text: the general walk,
// which hands plainly nested paragraphs to the one pass of paragraph_pass.cpp.
//
// The walk scans the raw XML with the tag scanner and appends straight to the
// caller's buffer, so a failed growth anywhere marks the result `failed`.
// Every scan moves forward from a cursor, and lookups that a walk repeats at
// each step remember their answer while it still lies ahead, so the cost stays
// linear in the size of the document.
#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>
#include <string_view>

#include "api.h"
#include "render/paragraph_pass.h"
#include "render/render.h"
#include "render/walk.h"
#include "xml/find.h"
#include "xml/scan.h"
#include "xml/text.h"

using namespace docx_render;

namespace {

// The next run start tag.
const char *next_run(const char *p, const char *end) {
    return docx_find_tag(p, end, "w:r");
}

// The next match of `target` from cur on that lies in no hidden copy; null
// when there is none or a hidden copy before it is unclosed. `rare` skips
// the non-breaking hyphens it finds on the way.
const char *next_shown(ahead &target, ahead &rare, const char *cur) {
    while (cur) {
        const char *t = target.from(cur);
        const char *r = rare.from(cur);
        if (!t || !r || t < r) return t;
        const char *hidden = hidden_copy(r, rare.end);
        cur = hidden ? docx_element_end(r, rare.end, hidden) : r + 1;
    }
    return nullptr;
}

// Whether the run property `name` (w:b, w:i) is switched on in `rpr`, the
// run's first w:rPr (null begin: none; null end: unclosed). Only direct
// formatting counts.
int run_has_flag(element rpr, const char *name) {
    if (!rpr.begin || !rpr.end) return 0;
    const char *flag = docx_find_tag(rpr.begin, rpr.end, name);
    if (!flag) return 0;
    const char *gt = docx_find_byte(flag, rpr.end, '>');
    return !gt || toggle_on(flag, gt);
}

element rpr_at(const char *rpr, const char *run_end) {
    return {rpr, docx_find_close(rpr + 1, run_end, "w:rPr")};
}

// Properties hold no text; stepping over them keeps tab stops (w:tabs/w:tab
// of a nested paragraph's w:pPr) out of the run text. On the way the run's
// first w:rPr at any depth is noted in `rpr`, also one inside a w:pPr.
// Null: stop gathering.
const char *after_properties(const char *tag, const char *run_end, const char *name, element *rpr) {
    const char *gt = docx_find_byte(tag, run_end, '>');
    if (!gt) return nullptr;
    const bool is_rpr = name[2] == 'r';
    if (is_rpr && !rpr->begin) *rpr = rpr_at(tag, run_end);
    if (self_closing(gt)) return gt + 1;
    const char *close = rpr->begin == tag ? rpr->end : docx_find_close(tag + 1, run_end, name);
    if (!close) return gt + 1;
    if (!rpr->begin)
        if (const char *inner = docx_find_tag(tag, close, "w:rPr")) *rpr = rpr_at(inner, run_end);
    return close;
}

// What an element that stands for a character adds to the text: a tab for
// w:tab and w:ptab, a hyphen for w:noBreakHyphen; empty for other tags.
std::string_view char_element(const char *p, const char *end) {
    if (docx_tag_opens(p, end, "w:tab") || docx_tag_opens(p, end, "w:ptab")) return "\t";
    if (docx_tag_opens(p, end, "w:noBreakHyphen")) return "-";
    return {};
}

const char *properties_name(const char *p, const char *end) {
    if (docx_tag_opens(p, end, "w:rPr")) return "w:rPr";
    if (docx_tag_opens(p, end, "w:pPr")) return "w:pPr";
    return nullptr;
}

bool is_indent(char c) {
    return c == ' ' || c == '\t';
}

// Appends the run's text, breaks and tabs in document order, in one pass that
// also finds the run's first w:rPr; `parted` carries the edges of nested
// paragraphs from run to run. Returns where the gathering stopped: the run's
// end, or the malformed element that cut it short.
const char *gather_run_text(element run, docx_buf *out, element *rpr, bool &parted) {
    const char *end = run.end;
    const char *cur = run.begin + 1;
    while (const char *p = docx_find_byte(cur, end, '<')) {
        const char *gt = nullptr;
        if (docx_tag_opens(p, end, "w:t")) {
            std::string_view text;
            if (!text_element(p, end, &text, &cur)) return p;
            part_nested(out, parted, text);
            append_decoded(out, text);
        } else if (docx_tag_opens(p, end, "w:br") || docx_tag_opens(p, end, "w:cr")) {
            if (!(gt = docx_find_byte(p, end, '>'))) return p;
            append(out, is_page_break(p, gt) ? PAGE_BREAK : "\n");
            cur = gt + 1;
        } else if (std::string_view c = char_element(p, end); !c.empty()) {
            part_nested(out, parted, c);
            append(out, c);
            if (!(gt = docx_find_byte(p, end, '>'))) return p;
            cur = gt + 1;
        } else if (docx_tag_opens(p, end, "w:p") || docx_tag_closes(p, end, "w:p")) {
            parted = true;
            cur = p + 1;
        } else if (const char *props = properties_name(p, end)) {
            if (!(cur = after_properties(p, end, props, rpr))) return p;
        } else if (const char *hidden = hidden_copy(p, end)) {
            if (!(cur = docx_element_end(p, end, hidden))) return p;
        } else {
            cur = p + 1;
        }
    }
    return end;
}

std::string_view emphasis(element rpr) {
    return emphasis_marker(run_has_flag(rpr, "w:b"), run_has_flag(rpr, "w:i"));
}

// `parted`: a nested paragraph started or ended since the paragraph's last text.
void render_run(const render_ctx &ctx, element run, bool &parted, emphasis_span &span) {
    docx_buf *out = ctx.out;
    const size_t text_start = out->len;
    element rpr{nullptr, nullptr};
    const char *stop = gather_run_text(run, out, &rpr, parted);
    if (ctx.mode != render_mode::markdown || out->len == text_start) return;
    if (!rpr.begin)
        if (const char *later = docx_find_tag(stop, run.end, "w:rPr")) rpr = rpr_at(later, run.end);
    std::string_view marker = emphasis(rpr);
    if (!marker.empty()) emphasize(out, text_start, marker, false, span);
}

// A w:br outside any run counts only as a page break. Null: the runs are done.
const char *paragraph_break(const render_ctx &ctx, const char *cur, const char *para_end) {
    const char *br = docx_find_tag(cur, para_end, "w:br");
    if (!br) return nullptr;
    const char *gt = docx_find_byte(br, para_end, '>');
    if (!gt) return nullptr;
    if (is_page_break(br, gt)) append(ctx.out, PAGE_BREAK);
    return gt + 1;
}

void render_runs(const render_ctx &ctx, element para) {
    ahead runs{next_run, para.end};
    ahead rare{next_rare, para.end};
    bool parted = false;
    emphasis_span span;
    const char *cur = para.begin;
    while (cur && cur < para.end) {
        const char *run = next_shown(runs, rare, cur);
        if (!run) {
            cur = paragraph_break(ctx, cur, para.end);
            continue;
        }
        const char *run_end = docx_find_close(run + 1, para.end, "w:r");
        if (!run_end) {
            const char *gt = docx_find_byte(run, para.end, '>');
            if (!gt || !self_closing(gt)) return;
            cur = gt + 1;
            continue;
        }
        render_run(ctx, {run, run_end}, parted, span);
        cur = run_end;
    }
}

// Where the walk goes on after the paragraph at p; null stops the rendering.
bool g_general_walk_only = false;

const char *render_paragraph_text(const render_ctx &ctx, const char *p) {
    if (!g_general_walk_only)
        if (const char *end = render_plainly_nested(ctx, p)) return end;
    docx_buf *out = ctx.out;
    const char *gt = docx_find_byte(p, ctx.body_end, '>');
    if (gt && self_closing(gt)) {
        append(out, "\n");
        return gt + 1;
    }
    const char *para_end = docx_find_close(p + 1, ctx.body_end, "w:p");
    if (!para_end) return nullptr;
    element para{p, para_end};
    if (ctx.mode == render_mode::markdown) {
        char style[128];
        docx_paragraph_style(docx_find_tag(para.begin, para.end, "w:pPr"), para.end, style,
                             sizeof style);
        if (int level = heading_level(style)) {
            append(out, std::string_view("######", static_cast<size_t>(level)));
            append(out, " ");
        }
    }
    render_runs(ctx, para);
    append(out, "\n");
    return para_end;
}

// Markdown readers take a line that starts with a tab or four spaces after a
// blank line or a heading for code, and show no indentation elsewhere: the
// spaces and tabs that start a line of the paragraph from `from` on go.
void drop_indents(docx_buf *out, size_t from) {
    for (size_t line = from; line < out->len;) {
        size_t blanks = 0;
        while (line + blanks < out->len && is_indent(out->data[line + blanks])) ++blanks;
        if (blanks) erase(out, line, blanks);
        const void *nl = std::memchr(out->data + line, '\n', out->len - line);
        if (!nl) return;
        line = static_cast<size_t>(static_cast<const char *>(nl) - out->data) + 1;
    }
}

const char *render_paragraph(const render_ctx &ctx, const char *p) {
    const size_t start = ctx.out->len;
    const char *end = render_paragraph_text(ctx, p);
    if (ctx.mode == render_mode::markdown) drop_indents(ctx.out, start);
    return end;
}

// The grid columns a cell spans: the w:gridSpan of its own w:tcPr (the
// cell's first child), 1 without one. Word allows 63 columns.
size_t grid_span(element cell) {
    const char *gt = docx_find_byte(cell.begin, cell.end, '>');
    const char *props = gt && !self_closing(gt) ? next_lt(gt + 1, cell.end) : nullptr;
    if (!props || !docx_tag_opens(props, cell.end, "w:tcPr")) return 1;
    const char *props_end = docx_find_close(props + 1, cell.end, "w:tcPr");
    const char *span = props_end ? docx_find_tag(props, props_end, "w:gridSpan") : nullptr;
    const char *span_gt = span ? docx_find_byte(span, props_end, '>') : nullptr;
    char val[16] = "";
    if (!span_gt || docx_attr_val(span, span_gt, "w:val", val, sizeof val) != 0) return 1;
    return static_cast<size_t>(std::clamp(leading_int(val), 1, 63));
}

// Renders one row and returns its number of columns. An empty cell keeps its
// column in both modes, and a cell spanning several columns is followed by
// empty ones, so that the cells after it stay in their columns. `rare` looks
// ahead over the table.
size_t render_row(const render_ctx &ctx, element row, ahead &rare) {
    docx_buf *out = ctx.out;
    const bool markdown = ctx.mode == render_mode::markdown;
    if (markdown) append(out, "|");
    size_t cells = 0;
    element cell;
    for (const char *cur = row.begin; next_element(cur, row.end, "w:tc", &cell); cur = cell.end) {
        if (markdown)
            append(out, " ");
        else if (cells > 0)
            append(out, "\t");
        cell_plain_text(cell.begin, cell.end, rare, out);
        if (markdown) append(out, " |");
        ++cells;
        for (size_t more = grid_span(cell); more > 1; --more, ++cells)
            append(out, markdown ? "  |" : "\t");
    }
    append(out, "\n");
    return cells;
}

// Markdown readers drop the cells of a row beyond the header row's count: a
// header row narrower than a later row gets empty cells up to its width, and
// its separator line with it. `header_end` is where the header row's "\n" is.
void widen_header(docx_buf *out, size_t header_end, size_t cells, size_t widest) {
    constexpr std::string_view empty_cell = "  |";
    const size_t more = widest - cells;
    docx_buf padding;
    for (size_t i = 0; i < more; ++i) append(&padding, empty_cell);
    for (size_t i = 0; i < more; ++i) append(&padding, RULE_CELL);
    if (out->failed || padding.failed) {
        out->failed = true;
        return;
    }
    const std::string_view header_cells = padding.view().substr(0, more * empty_cell.size());
    const std::string_view rule_cells = padding.view().substr(header_cells.size());
    insert(out, header_end + 2 + cells * RULE_CELL.size(), rule_cells);
    insert(out, header_end, header_cells);
}

const char *render_table(const render_ctx &ctx, const char *t) {
    const char *table_end = docx_find_close(t + 1, ctx.body_end, "w:tbl");
    if (!table_end) return nullptr;
    const bool markdown = ctx.mode == render_mode::markdown;
    size_t header_end = 0, header_cells = 0, widest = 0;
    bool first = true;
    ahead rare{next_rare, table_end};
    element row;
    for (const char *cur = t; next_element(cur, table_end, "w:tr", &row); cur = row.end) {
        size_t cells = render_row(ctx, row, rare);
        if (first && cells > 0 && markdown) {
            header_end = ctx.out->len - 1;
            header_cells = cells;
            append(ctx.out, "|");
            for (size_t i = 0; i < cells; ++i) append(ctx.out, RULE_CELL);
            append(ctx.out, "\n");
        }
        widest = std::max(widest, cells);
        first = false;
    }
    if (header_cells > 0 && widest > header_cells)
        widen_header(ctx.out, header_end, header_cells, widest);
    append(ctx.out, "\n");
    return table_end;
}

// Each outermost paragraph and table once, in document order. The next one
// is the first w:p or w:tbl start tag after the cursor: the bytes between
// blocks are scanned once, and a body without tables is not searched for one.
// The walk carries nothing from one block to the next but the cursor, so it
// stops at the first '<' at or past `stop` and returns it (null: the walk is
// done); a walk started there renders the rest exactly as this one would.
const char *render_body(const render_ctx &ctx, const char *cur, const char *stop) {
    const char *end = ctx.body_end;
    while (cur && (cur = next_lt(cur, end))) {
        if (cur >= stop) return cur;
        if (docx_tag_opens(cur, end, "w:p"))
            cur = render_paragraph(ctx, cur);
        else if (docx_tag_opens(cur, end, "w:tbl"))
            cur = render_table(ctx, cur);
        else if (const char *hidden = hidden_copy(cur, end))
            cur = docx_element_end(cur, end, hidden);
        else
            ++cur;
    }
    return nullptr;
}

}  // namespace

void docx_render_general_walk_only(bool on) {
    g_general_walk_only = on;
}

int docx_extract_content(const char *xml, size_t xml_len, int format, docx_buf *out) {
    const char *start = nullptr;
    const char *end = nullptr;
    int found = docx_body_range(xml, xml_len, &start, &end);
    if (found == 0) {
        docx_set_error("document missing w:body");
        return -1;
    }
    if (found < 0) return -1;
    render_mode mode = format == 1 ? render_mode::plain : render_mode::markdown;
    render_body({mode, end, out}, start, end);
    return 0;
}
