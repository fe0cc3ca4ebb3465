// SPDX-License-Identifier: MIT
// paragraph_pass.cpp -- one forward pass over the tags of a plainly nested
// paragraph, the common case, beside the general walk of body.cpp.
#include "render/paragraph_pass.h"

#include <cstring>

#include "xml/scan.h"

using namespace docx_render;

namespace {

// MARK: - One pass over a plainly nested paragraph

// What Word writes is plainly nested: every '<' in a paragraph opens a start
// or end tag whose name ends in white space, '/' or '>', each tag ends at a
// '>' before the next '<', and end tags match their start tags. There the
// rules of the general walk above come down to one forward pass over the tags:
// - a run is an outermost w:r that is not self-closing; its text comes from
//   its w:t, w:br and w:tab elements in order, leaving out what lies in
//   property elements (w:rPr, w:pPr); its emphasis from its first w:rPr;
// - the style is the first w:pStyle in the paragraph's first w:pPr;
// - a page break outside runs counts only when no w:r start tag follows it.
// A w:t in a run must hold text alone and end with exactly "</w:t>", the end
// the general walk looks for. Anything else ends the pass, and the general
// walk renders the paragraph again from its start.

constexpr int MAX_NESTING = 128;

enum class tag_kind : unsigned char {
    other,
    p,
    r,
    t,
    b,
    i,
    br,
    tab,
    hyphen,
    rpr,
    ppr,
    pstyle,
    hidden
};

bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && docx_same_bytes(a.data(), b);
}

tag_kind kind_of(std::string_view name) {
    if (name.size() < 3) return tag_kind::other;
    if (name[0] != 'w' || name[1] != ':')
        return same_name(name, "mc:Fallback") ? tag_kind::hidden : tag_kind::other;
    std::string_view local(name.data() + 2, name.size() - 2);
    if (local.size() == 1) {
        switch (local[0]) {
            case 'p':
                return tag_kind::p;
            case 'r':
                return tag_kind::r;
            case 't':
                return tag_kind::t;
            case 'b':
                return tag_kind::b;
            case 'i':
                return tag_kind::i;
        }
        return tag_kind::other;
    }
    // A carriage return is a line break, a positional tab a tab.
    if (same_name(local, "br") || same_name(local, "cr")) return tag_kind::br;
    if (same_name(local, "tab") || same_name(local, "ptab")) return tag_kind::tab;
    if (same_name(local, "noBreakHyphen")) return tag_kind::hyphen;
    if (same_name(local, "rPr")) return tag_kind::rpr;
    if (same_name(local, "pPr")) return tag_kind::ppr;
    if (same_name(local, "pStyle")) return tag_kind::pstyle;
    if (same_name(local, "moveFrom")) return tag_kind::hidden;
    return tag_kind::other;
}

// The '>' that ends a tag whose name ends at ne; null when a '<' comes first.
const char *tag_close(const char *ne, const char *end) {
    if (*ne == '>') return ne;
    const char *gt = docx_find_either(ne, end, '<', '>');
    return gt && *gt == '>' ? gt : nullptr;
}

struct tag {
    const char *lt = nullptr;
    const char *gt = nullptr;
    std::string_view name;
    tag_kind kind = tag_kind::other;
    bool end = false;    // "</name>"
    bool empty = false;  // "<name/>"
};

// The tag whose '<' is at lt; false unless it is a plain start or end tag.
bool read_tag(const char *lt, const char *end, tag *t) {
    const char *name = lt + 1;
    const bool is_end = name < end && *name == '/';
    if (is_end) ++name;
    const char *ne = docx_name_end(name, end);
    if (ne == name || ne == end || *name == '!' || *name == '?') return false;
    const char c = *ne;
    if (c != '\t' && c != '\n' && c != '\r' && c != ' ' && c != '>' && (is_end || c != '/'))
        return false;
    const char *gt = tag_close(ne, end);
    if (!gt) return false;
    t->lt = lt;
    t->gt = gt;
    t->name = std::string_view(name, static_cast<size_t>(ne - name));
    t->kind = kind_of(t->name);
    t->end = is_end;
    t->empty = !is_end && gt[-1] == '/';
    return true;
}

// Emphasis of the run being rendered, known once its first w:rPr has ended.
struct run_state {
    size_t text_start = 0;
    int depth = -1;       // of the w:r element; -1: outside runs
    int skip_depth = -1;  // of the property element being left out
    int rpr_depth = -1;   // of the first w:rPr while inside it
    bool rpr_seen = false;
    bool bold_seen = false;
    bool italic_seen = false;
    bool bold = false;
    bool italic = false;
    bool opened = false;  // the marker went out ahead of the text

    std::string_view marker() const { return emphasis_marker(bold, italic); }
};

class paragraph_pass {
  public:
    explicit paragraph_pass(const render_ctx &ctx) : ctx_(ctx), start_(ctx.out->len) {}

    // Renders the paragraph at p; returns its end, or null (nothing appended)
    // when it is not plainly nested.
    const char *render(const char *p) {
        const char *end = walk(p);
        if (!end) truncate(ctx_.out, start_);
        return end;
    }

  private:
    const char *walk(const char *p) {
        const char *limit = ctx_.body_end;
        tag t;
        // A self-closing w:p ends at its own tag.
        for (const char *cur = p; (cur = next_lt(cur, limit)) && read_tag(cur, limit, &t);) {
            cur = t.gt + 1;
            if (!(t.end ? close(t) : open(t, &cur))) return nullptr;
            if (depth_ == 0) {
                finish();
                return cur;
            }
        }
        return nullptr;
    }

    bool open(const tag &t, const char **cur) {
        if (hidden_depth_ >= 0) return push(t);
        if (t.kind == tag_kind::hidden && !t.empty) {
            hidden_depth_ = depth_;
            return push(t);
        }
        if (t.kind == tag_kind::p && depth_ > 0) parted_ = true;
        if (markdown()) note_style(t);
        if (run_.depth < 0)
            between_runs(t);
        else if (!in_run(t, cur))
            return false;
        if (t.kind == tag_kind::t && run_.depth >= 0 && run_.skip_depth < 0) return true;
        return push(t);
    }

    bool push(const tag &t) {
        if (t.empty) return true;
        if (depth_ == MAX_NESTING) return false;
        open_[depth_++] = {t.name.data(), t.name.size()};
        return true;
    }

    bool close(const tag &t) {
        if (depth_ == 0 || !(open_[depth_ - 1] == t.name)) return false;
        --depth_;
        if (hidden_depth_ >= 0) {
            if (depth_ == hidden_depth_) hidden_depth_ = -1;
            return true;
        }
        if (t.kind == tag_kind::p && depth_ > 0) parted_ = true;
        if (depth_ == ppr_depth_) style_done_ = true;
        if (run_.depth < 0) return true;
        if (depth_ == run_.rpr_depth) emphasis_known();
        if (depth_ == run_.skip_depth) run_.skip_depth = -1;
        if (depth_ == run_.depth) finish_run();
        return true;
    }

    bool markdown() const { return ctx_.mode == render_mode::markdown; }

    // The style of the first w:pPr. The heading prefix waits for the end of
    // the paragraph when text or an open run came first.
    void note_style(const tag &t) {
        if (style_done_) return;
        if (ppr_depth_ < 0) {
            if (t.kind != tag_kind::ppr) return;
            if (t.empty)
                style_done_ = true;
            else
                ppr_depth_ = depth_;
            return;
        }
        if (t.kind != tag_kind::pstyle) return;
        style_done_ = true;
        char style[128] = "";
        docx_attr_val(t.lt, t.gt, "w:val", style, sizeof style);
        level_ = heading_level(style);
        if (level_ && run_.depth < 0 && ctx_.out->len == start_) put_heading();
    }

    void put_heading() {
        char prefix[] = "###### ";
        insert(ctx_.out, start_,
               std::string_view(prefix + 6 - level_, static_cast<size_t>(level_) + 1));
        level_ = 0;
    }

    void between_runs(const tag &t) {
        if (t.kind == tag_kind::br) {
            if (is_page_break(t.lt, t.gt)) ++trailing_breaks_;
        } else if (t.kind == tag_kind::r) {
            trailing_breaks_ = 0;
            if (!t.empty) {
                run_ = run_state{};
                run_.depth = depth_;
                run_.text_start = ctx_.out->len;
            }
        }
    }

    bool in_run(const tag &t, const char **cur) {
        if (markdown()) note_emphasis(t);
        if (run_.skip_depth >= 0) return true;
        switch (t.kind) {
            case tag_kind::t:
                return t.empty || run_text(t, cur);
            case tag_kind::br:
                append(ctx_.out, is_page_break(t.lt, t.gt) ? PAGE_BREAK : "\n");
                return true;
            case tag_kind::tab:
                append(ctx_.out, "\t");
                return true;
            case tag_kind::hyphen:
                part_nested(ctx_.out, parted_, "-");
                append(ctx_.out, "-");
                return true;
            case tag_kind::rpr:
            case tag_kind::ppr:
                if (!t.empty) run_.skip_depth = depth_;
                return true;
            default:
                return true;
        }
    }

    // The text of the w:t at t up to its "</w:t>", which must come next. Text
    // without references is copied as it stands.
    bool run_text(const tag &t, const char **cur) {
        const char *limit = ctx_.body_end;
        const char *text = t.gt + 1;
        const char *close = docx_find_either(text, limit, '<', '&');
        const bool plain = close && *close == '<';
        if (!plain) close = next_lt(close ? close : limit, limit);
        if (!close || static_cast<size_t>(limit - close) < TEXT_END.size() ||
            !docx_same_bytes(close, TEXT_END))
            return false;
        std::string_view s(text, static_cast<size_t>(close - text));
        part_nested(ctx_.out, parted_, s);
        if (plain)
            append(ctx_.out, s);
        else
            append_decoded(ctx_.out, s);
        *cur = close + TEXT_END.size();
        return true;
    }

    void note_emphasis(const tag &t) {
        if (!run_.rpr_seen) {
            if (t.kind != tag_kind::rpr) return;
            run_.rpr_seen = true;
            if (!t.empty) run_.rpr_depth = depth_;
            return;
        }
        if (run_.rpr_depth < 0) return;
        if (t.kind == tag_kind::b && !run_.bold_seen) {
            run_.bold_seen = true;
            run_.bold = toggle_on(t.lt, t.gt);
        } else if (t.kind == tag_kind::i && !run_.italic_seen) {
            run_.italic_seen = true;
            run_.italic = toggle_on(t.lt, t.gt);
        }
    }

    // The marker goes out ahead of the text when it is known before any text.
    void emphasis_known() {
        run_.rpr_depth = -1;
        if (ctx_.out->len != run_.text_start) return;
        run_.opened = !run_.marker().empty();
        append(ctx_.out, run_.marker());
    }

    void finish_run() {
        std::string_view marker = run_.marker();
        if (!marker.empty()) emphasize(ctx_.out, run_.text_start, marker, run_.opened, emphasis_);
        run_.depth = -1;
    }

    void finish() {
        for (int i = 0; i < trailing_breaks_; ++i) append(ctx_.out, PAGE_BREAK);
        if (level_) put_heading();
        append(ctx_.out, "\n");
    }

    const render_ctx &ctx_;
    const size_t start_;
    // Names of the open elements; left uninitialised, only [0, depth_) is read.
    struct name_ref {
        const char *data;
        size_t size;
        bool operator==(std::string_view s) const { return same_name({data, size}, s); }
    } open_[MAX_NESTING];
    int depth_ = 0;
    int hidden_depth_ = -1;  // of the hidden copy being left out
    bool parted_ = false;    // a nested paragraph started or ended since the last text
    int ppr_depth_ = -1;     // of the first w:pPr
    bool style_done_ = false;
    int level_ = 0;  // a heading prefix still to put in front
    int trailing_breaks_ = 0;
    run_state run_;
    emphasis_span emphasis_;
};

}  // namespace

namespace docx_render {

const char *render_plainly_nested(const render_ctx &ctx, const char *p) {
    return paragraph_pass(ctx).render(p);
}

}  // namespace docx_render
