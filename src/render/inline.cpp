// SPDX-License-Identifier: MIT
// inline.cpp -- writing a paragraph's inline content as Markdown, HTML or
// plain text, with emphasis that Markdown readers read as intended.
#include "render/inline.h"

#include <algorithm>

#include "render/doc_parts.h"
#include "render/md_escape.h"

// Empty text adds no piece.
void docx_inline::text(std::string_view s, uint8_t flags) {
    if (s.empty()) return;
    const size_t at = arena.size();
    arena.append(s);
    // Only the bytes just appended are rewritten; line breaks in the output come only from brk
    // pieces.
    std::replace_if(
        arena.begin() + static_cast<ptrdiff_t>(at), arena.end(),
        [](char c) { return c == '\n' || c == '\r'; }, ' ');
    if (!pieces.empty()) {
        docx_piece &last = pieces.back();
        // Merging needs the same flags and adjacent arena bytes, so a() still covers one range.
        // Example: text("ab", B) then text("cd", B) gives one piece of length 4.
        if (last.kind == docx_piece_kind::text && last.flags == flags &&
            last.off + last.len == at) {
            last.len += static_cast<uint32_t>(s.size());
            return;
        }
    }
    pieces.push_back({docx_piece_kind::text, flags, static_cast<uint32_t>(at),
                      static_cast<uint32_t>(s.size()), 0, 0, 0});
}

// a and b are stored back to back, so off2 is always off + a.size().
void docx_inline::add(docx_piece_kind kind, uint8_t flags, std::string_view a, std::string_view b,
                      int number) {
    const auto off = static_cast<uint32_t>(arena.size());
    arena.append(a);
    arena.append(b);
    pieces.push_back({kind, flags, off, static_cast<uint32_t>(a.size()),
                      off + static_cast<uint32_t>(a.size()), static_cast<uint32_t>(b.size()),
                      number});
}

namespace {

bool is_trim_space(std::string_view s, size_t i) {
    // Only space and tab are checked here; callers match a no-break space as its two UTF-8 bytes.
    if (s[i] == ' ' || s[i] == '\t') return true;
    return false;
}

// Lengths of the white space that leads and trails `s` (spaces, tabs and
// no-break spaces).
size_t lead_space(std::string_view s) {
    // Counts bytes, not characters: " \xC2\xA0x" gives 3.
    size_t i = 0;
    while (i < s.size()) {
        if (is_trim_space(s, i))
            ++i;
        else if (s.substr(i).starts_with("\xC2\xA0"))
            i += 2;
        else
            break;
    }
    return i;
}

size_t trail_space(std::string_view s) {
    // Walks back from the end; "ab \xC2\xA0" gives 3.
    size_t n = s.size();
    while (n > 0) {
        if (is_trim_space(s, n - 1))
            --n;
        else if (n >= 2 && s.substr(n - 2, 2) == "\xC2\xA0")
            n -= 2;
        else
            break;
    }
    return s.size() - n;
}

bool is_text(const docx_piece &p) {
    return p.kind == docx_piece_kind::text;
}

}  // namespace

// Breaks, link marks and white-space-only text show nothing; any image, note, math or raw piece
// makes the paragraph non-blank. A paragraph with no pieces is blank.
bool docx_inline::blank() const {
    return std::all_of(pieces.begin(), pieces.end(), [&](const docx_piece &p) {
        return p.kind == docx_piece_kind::brk || p.kind == docx_piece_kind::link_start ||
               p.kind == docx_piece_kind::link_end || (is_text(p) && lead_space(a(p)) == p.len);
    });
}

// Compacts in place. A link_end whose kept predecessor is its link_start removes both, so an empty
// link vanishes. A break is dropped while nothing is kept, which also catches breaks that followed
// an empty link at the start.
void docx_inline::tidy() {
    size_t kept = 0;  // pieces [0, kept) stay
    for (const docx_piece &p : pieces) {
        if (p.kind == docx_piece_kind::link_end && kept > 0 &&
            pieces[kept - 1].kind == docx_piece_kind::link_start) {
            --kept;
            continue;
        }
        if (p.kind == docx_piece_kind::brk && kept == 0) continue;
        pieces[kept++] = p;
    }
    while (kept > 0 && pieces[kept - 1].kind == docx_piece_kind::brk) --kept;
    pieces.resize(kept);
}

namespace {

// The order in which spans open, outermost first; code comes last so it can be the innermost span.
constexpr uint8_t FLAG_ORDER[] = {DOCX_STRIKE, DOCX_BOLD, DOCX_ITALIC,
                                  DOCX_SUPER,  DOCX_SUB,  DOCX_CODE};

// A chars token is a slice of strs_; an open or close token names its span by index into spans_.
struct token {
    enum type_t : uint8_t { open, close, chars } type;
    int span;  // open and close
    uint32_t off, len;
};

// `open` and `close` are token indexes, and `close` stays SIZE_MAX until the span closes. `html`
// picks tags over Markdown markers.
struct span_info {
    uint8_t flag;
    size_t open, close;
    bool html;
};

// The HTML element of a flag: "strong" for DOCX_BOLD.
std::string_view html_name(uint8_t flag) {
    switch (flag) {
        case DOCX_STRIKE:
            return "del";
        case DOCX_BOLD:
            return "strong";
        case DOCX_ITALIC:
            return "em";
        case DOCX_SUPER:
            return "sup";
        case DOCX_SUB:
            return "sub";
        default:
            return "code";
    }
}

std::string_view md_marker(uint8_t flag) {
    // Only strike and bold have markers of their own; every other flag gets "*".
    return flag == DOCX_STRIKE ? "~~" : flag == DOCX_BOLD ? "**" : "*";
}

}  // namespace

// What a writer keeps between paragraphs, so that each reuses the room of
// the ones before.
struct docx_inline_scratch {
    // Per-paragraph buffers kept by the writer so their capacity carries over.
    std::vector<uint8_t> eff;
    std::vector<token> toks;
    std::string strs;
    std::vector<span_info> spans;
    std::vector<int> stack;
};

namespace {

class inline_writer {
  public:
    inline_writer(const docx_inline &in, docx_inline_mode mode, docx_inline_scratch &scratch)
        : in_(in),
          mode_(mode),
          eff_(scratch.eff),
          toks_(scratch.toks),
          strs_(scratch.strs),
          spans_(scratch.spans),
          stack_(scratch.stack) {
        // eff_ is not cleared here, because effective_flags assigns it in full.
        toks_.clear();
        strs_.clear();
        spans_.clear();
        stack_.clear();
    }

    void write(std::string &out) {
        // Most paragraphs are text without emphasis: written as they come.
        if (std::all_of(in_.pieces.begin(), in_.pieces.end(), [&](const docx_piece &p) {
                return is_text(p) && (p.flags == 0 || mode_ == docx_inline_mode::text);
            })) {
            for (const docx_piece &p : in_.pieces) write_core(in_.a(p), 0, out);
            return;
        }
        // The order matters: plan reads eff_, and decide reads the tokens and spans that plan
        // made. Text mode skips decide because append_token writes no markers there.
        effective_flags();
        plan();
        if (mode_ != docx_inline_mode::text) decide();
        for (size_t i = 0; i < toks_.size(); ++i) append_token(i, out);
    }

  private:
    bool markdown() const {
        // Headings and pipe table cells are Markdown too.
        return mode_ == docx_inline_mode::markdown || mode_ == docx_inline_mode::heading ||
               mode_ == docx_inline_mode::cell;
    }

    // The flags each piece is written with: white space and pieces without
    // text take what both neighbours share, so no span opens around them; a
    // link takes what all its text shares. Nothing is code but text.
    void effective_flags() {
        const auto &ps = in_.pieces;
        eff_.assign(ps.size(), 0);
        if (mode_ == docx_inline_mode::text) return;
        // next[i] holds the flags of the nearest piece after i that has core text.
        std::vector<uint8_t> next(ps.size(), 0);
        uint8_t after = 0;
        for (size_t i = ps.size(); i-- > 0;) {
            next[i] = after;
            if (has_core(ps[i])) after = ps[i].flags;
        }
        uint8_t prev = 0;
        size_t link = SIZE_MAX;
        // `shared` is the AND of the flags of the text inside the current link; `any` records
        // whether there was any.
        uint8_t shared = 0xFF;
        bool any = false;
        for (size_t i = 0; i < ps.size(); ++i) {
            const docx_piece &p = ps[i];
            if (has_core(p)) {
                eff_[i] = p.flags;
                shared &= p.flags;
                any = true;
            } else {
                // Example: bold "a", plain " ", bold "b" gives the space BOLD, so one span covers
                // "a b". A non-text piece never carries code.
                eff_[i] = prev & next[i] & (is_text(p) ? 0xFF : ~DOCX_CODE);
            }
            // At link_start the link's own tally starts over.
            if (p.kind == docx_piece_kind::link_start) {
                link = i;
                shared = 0xFF;
                any = false;
            } else if (p.kind == docx_piece_kind::link_end && link != SIZE_MAX) {
                // Both ends of a link get the same flags, so the link sits wholly inside or
                // outside each span; a link with no core text gets none.
                eff_[link] = eff_[i] = any ? shared & ~DOCX_CODE : 0;
                link = SIZE_MAX;
            }
            prev = eff_[i];
        }
    }

    // White space in code is part of it; elsewhere it moves out of the spans.
    static bool all_core(const docx_piece &p) { return (p.flags & DOCX_CODE) && p.len > 0; }

    bool has_core(const docx_piece &p) const {
        // Code text counts even when it is only white space; other text needs a character that is
        // not white space.
        return is_text(p) && (all_core(p) || lead_space(in_.a(p)) < p.len);
    }

    void chars(std::string_view s) {
        const size_t at = strs_.size();
        strs_.append(s);
        mark(at);
    }

    // The characters written to strs_ from `at` on become a token.
    void mark(size_t at) {
        // An empty range still becomes a token; the flanking code skips such tokens.
        toks_.push_back({token::chars, -1, static_cast<uint32_t>(at),
                         static_cast<uint32_t>(strs_.size() - at)});
    }

    // Closes everything above the first span below the top whose flag is not kept, even kept spans
    // above it, and open_to reopens those. Example: stack [bold, italic] with keep = italic closes
    // both. Spans below floor_ are never closed here.
    void close_to(uint8_t keep) {
        keep |= floor_flags_;
        size_t k = floor_;
        while (k < stack_.size() && (keep & spans_[static_cast<size_t>(stack_[k])].flag)) ++k;
        while (stack_.size() > k) {
            // Records where the span ends, for fence() and decide().
            spans_[static_cast<size_t>(stack_.back())].close = toks_.size();
            toks_.push_back({token::close, stack_.back(), 0, 0});
            stack_.pop_back();
        }
    }

    uint8_t open_flags() const {
        uint8_t have = 0;
        for (int s : stack_) have |= spans_[static_cast<size_t>(s)].flag;
        return have;
    }

    // Markers inside code are literal, so code stays the innermost span: an
    // open one closes and opens again inside the spans about to begin.
    void open_to(uint8_t want) {
        // Example: code is open and bold is wanted; code closes, bold opens, then code reopens
        // inside it.
        uint8_t open = open_flags();
        if ((open & DOCX_CODE) && (want & ~open & ~DOCX_CODE)) close_to(want & ~DOCX_CODE);
        uint8_t have = open_flags();
        for (uint8_t f : FLAG_ORDER) {
            if (!(want & f) || (have & f)) continue;
            stack_.push_back(static_cast<int>(spans_.size()));
            spans_.push_back(
                {f, toks_.size(), SIZE_MAX, !markdown() || f == DOCX_SUPER || f == DOCX_SUB});
            toks_.push_back({token::open, stack_.back(), 0, 0});
        }
    }

    // Tokens in writing order: at each change of flags the spans that end
    // close, the white space around the change, then the spans that begin.
    void plan() {
        // Trailing white space is held back until the next piece's spans have closed, so it lands
        // outside them.
        std::string_view trail;
        for (size_t i = 0; i < in_.pieces.size(); ++i) {
            const docx_piece &p = in_.pieces[i];
            close_to(eff_[i]);
            chars(trail);
            trail = {};
            if (is_text(p)) {
                std::string_view s = in_.a(p);
                // Code keeps its edge white space inside the span.
                size_t lead = all_core(p) ? 0 : lead_space(s);
                // White-space-only text is written raw after opening the shared spans.
                if (lead == s.size() && !all_core(p)) {
                    open_to(eff_[i]);
                    chars(s);
                    continue;
                }
                size_t tail = all_core(p) ? 0 : trail_space(s);
                // Example: bold " hi " then plain "x" gives " ", open, "hi", close, " ", "x", that
                // is " **hi** x".
                chars(s.substr(0, lead));
                open_to(eff_[i]);
                core(s.substr(lead, s.size() - lead - tail), eff_[i]);
                trail = s.substr(s.size() - tail);
                continue;
            }
            open_to(eff_[i]);
            atom(p);
            if (p.kind == docx_piece_kind::link_start) {
                // The spans open at the link's start cannot close before its end, and the link's
                // flags count as kept for spans inside it.
                floor_ = stack_.size();
                floor_flags_ = eff_[i];
            } else if (p.kind == docx_piece_kind::link_end) {
                floor_ = 0;
                floor_flags_ = 0;
            }
        }
        // Every span closes before the last held-back white space.
        close_to(0);
        chars(trail);
    }

    void core(std::string_view s, uint8_t flags) {
        const size_t at = strs_.size();
        write_core(s, flags, strs_);
        mark(at);
    }

    // Text mode writes raw; HTML escapes; Markdown modes escape as code or as prose.
    void write_core(std::string_view s, uint8_t flags, std::string &w) const {
        const bool code = flags & DOCX_CODE;
        switch (mode_) {
            case docx_inline_mode::text:
                w += s;
                break;
            case docx_inline_mode::html:
                docx_html_escape(s, w);
                break;
            case docx_inline_mode::heading:
                // A heading's closing '#'s would be dropped.
                for (size_t at = 0; at <= s.size();) {
                    size_t hash = std::min(s.find('#', at), s.size());
                    if (code)
                        docx_md_escape_code(s.substr(at, hash - at), false, w);
                    else
                        docx_md_escape(s.substr(at, hash - at), w);
                    if (hash < s.size()) w += code ? "#" : "\\#";
                    at = hash + 1;
                }
                break;
            default:
                // The code escaper is told whether it is writing a pipe table cell.
                if (code)
                    docx_md_escape_code(s, mode_ == docx_inline_mode::cell, w);
                else
                    docx_md_escape(s, w);
        }
    }

    // URLs are escaped for Markdown with docx_md_url, and for HTML as attribute text.
    void url(std::string_view u, std::string &w) {
        if (markdown())
            docx_md_url(u, w);
        else
            docx_html_escape(u, w);
    }

    // A '!' written right before a link would make it a picture.
    void bang_before_link() {
        // Example: "Look!" before a link becomes "Look\![". Only a chars token ending exactly at
        // the end of strs_ is changed, so a marker between the '!' and the link leaves it as it
        // is.
        size_t i = toks_.size();
        while (i > 0 && empty_chars(i - 1)) --i;
        if (i == 0 || toks_[i - 1].type != token::chars) return;
        token &last = toks_[i - 1];
        if (last.off + last.len != strs_.size() || strs_.back() != '!') return;
        strs_.insert(strs_.size() - 1, 1, '\\');
        ++last.len;
    }

    void atom(const docx_piece &p) {
        if (p.kind == docx_piece_kind::link_start && markdown()) bang_before_link();
        std::string &w = strs_;
        const size_t at = w.size();
        const bool md = markdown();
        const bool html = mode_ == docx_inline_mode::html;
        switch (p.kind) {
            case docx_piece_kind::brk:
                // Breaks follow each mode: a backslash line break in paragraphs, a space in
                // headings, <br> in cells.
                w += mode_ == docx_inline_mode::markdown  ? "\\\n"
                     : mode_ == docx_inline_mode::heading ? " "
                     : mode_ == docx_inline_mode::cell    ? "<br>"
                     : html                               ? "<br />"
                                                          : "\n";
                break;
            case docx_piece_kind::link_start:
                // Markdown writes the URL at link_end; HTML writes it in the start tag.
                if (md) w += "[";
                if (html) {
                    w += "<a href=\"";
                    url(in_.a(p), w);
                    w += "\">";
                }
                break;
            case docx_piece_kind::link_end:
                if (md) {
                    w += "](";
                    url(in_.a(p), w);
                    w += ")";
                }
                if (html) w += "</a>";
                break;
            case docx_piece_kind::image:
                if (md) {
                    w += "![";
                    docx_md_escape(in_.a(p), w);
                    w += "](";
                    url(in_.b(p), w);
                    w += ")";
                } else if (html) {
                    w += "<img src=\"";
                    url(in_.b(p), w);
                    w += "\" alt=\"";
                    docx_html_escape(in_.a(p), w);
                    w += "\" />";
                }
                break;
            case docx_piece_kind::note:
                // Markdown gets the footnote reference "[^n]", HTML a superscript, and plain text
                // "[n]".
                w += md ? "[^" : html ? "<sup>" : "[";
                w += std::to_string(p.number);
                w += md ? "]" : html ? "</sup>" : "]";
                break;
            case docx_piece_kind::math:
            case docx_piece_kind::display_math: {
                std::string_view delim = p.kind == docx_piece_kind::math ? "$" : "$$";
                // Plain text gets no dollar delimiters.
                if (mode_ != docx_inline_mode::text) w += delim;
                std::string_view m = in_.a(p);
                if (html)
                    docx_html_escape(m, w);
                else
                    docx_md_escape_code(m, mode_ == docx_inline_mode::cell, w);
                if (mode_ != docx_inline_mode::text) w += delim;
                // Newlines become spaces everywhere except in display math in a Markdown
                // paragraph.
                if (mode_ != docx_inline_mode::markdown || p.kind == docx_piece_kind::math)
                    std::replace(w.begin() + static_cast<ptrdiff_t>(at), w.end(), '\n', ' ');
                break;
            }
            default:
                // Raw pieces are appended as they are.
                w += in_.a(p);
        }
        // Whatever the atom wrote becomes one chars token.
        mark(at);
    }

    // MARK: flanking

    bool empty_chars(size_t i) const { return toks_[i].type == token::chars && toks_[i].len == 0; }

    std::string_view str(size_t i) const { return {strs_.data() + toks_[i].off, toks_[i].len}; }

    // The number of `type` tokens in the run of them (empty text aside)
    // that holds t: markers written one after another form one run.
    int group(size_t t, token::type_t type) const {
        int n = 0;
        for (size_t i = t; i < toks_.size() && (toks_[i].type == type || empty_chars(i)); ++i)
            n += toks_[i].type == type;
        for (size_t i = t; i-- > 0 && (toks_[i].type == type || empty_chars(i));)
            n += toks_[i].type == type;
        return n;
    }

    // The class of what stands beside that run, to the left or right: a
    // marker counts as punctuation, the paragraph's edge as white space.
    docx_char_class beside(size_t t, token::type_t type, bool left) const {
        // Markers of the other type count as punctuation, and running off either end counts as
        // white space.
        for (size_t i = t;;) {
            if (left ? i == 0 : i + 1 >= toks_.size()) return docx_char_class::space;
            i = left ? i - 1 : i + 1;
            if (toks_[i].type == type || empty_chars(i)) continue;
            if (toks_[i].type != token::chars) return docx_char_class::punct;
            return left ? docx_md_last_class(str(i)) : docx_md_first_class(str(i));
        }
    }

    // An opener must be followed by something other than white space. After an "other" character
    // it opens only when followed by something other than punctuation and alone in its run.
    // Example: "x" then open then "(" cannot open, so the span turns HTML.
    bool can_open(size_t t) const {
        docx_char_class p = beside(t, token::open, true);
        docx_char_class n = beside(t, token::open, false);
        return n != docx_char_class::space &&
               (p != docx_char_class::other ||
                (n != docx_char_class::punct && group(t, token::open) == 1));
    }

    // This mirrors can_open, for the character before the closer and the one after it.
    bool can_close(size_t t) const {
        docx_char_class p = beside(t, token::close, true);
        docx_char_class n = beside(t, token::close, false);
        return p != docx_char_class::space &&
               (n != docx_char_class::other ||
                (p != docx_char_class::punct && group(t, token::close) == 1));
    }

    void decide() {
        // Code spans are never switched; backticks do not follow these rules.
        for (span_info &s : spans_)
            if (!s.html && s.flag != DOCX_CODE) s.html = !can_open(s.open) || !can_close(s.close);
        // A closing marker right before an opening one of the same character
        // would make one run of both.
        for (size_t i = 0; i < toks_.size(); ++i) {
            if (toks_[i].type != token::close) continue;
            const span_info &c = spans_[static_cast<size_t>(toks_[i].span)];
            if (c.html || c.flag == DOCX_CODE) continue;
            size_t j = i + 1;
            while (j < toks_.size() && empty_chars(j)) ++j;
            if (j == toks_.size() || toks_[j].type != token::open) continue;
            span_info &o = spans_[static_cast<size_t>(toks_[j].span)];
            // Only the opening span turns HTML, which splits the run; the closer keeps its marker.
            if (!o.html && o.flag != DOCX_CODE && md_marker(o.flag)[0] == md_marker(c.flag)[0])
                o.html = true;
        }
    }

    // The backticks of a code span, with the space inside them that keeps
    // its content's own edge spaces and backticks.
    std::string fence(const span_info &s, bool open) const {
        // The content is the tokens strictly between the span's open and close, as written.
        std::string content;
        for (size_t i = s.open + 1; i < s.close && i < toks_.size(); ++i) content.append(str(i));
        std::string ticks = docx_md_code_fence(content);
        if (!docx_md_code_needs_pad(content)) return ticks;
        return open ? ticks + ' ' : ' ' + ticks;
    }

    void append_token(size_t i, std::string &out) const {
        const token &t = toks_[i];
        if (t.type == token::chars) {
            out.append(str(i));
            return;
        }
        // Plain text writes no span markup at all.
        if (mode_ == docx_inline_mode::text) return;
        const span_info &s = spans_[static_cast<size_t>(t.span)];
        // A span marked HTML is written as tags even in Markdown output.
        if (s.html)
            out.append(t.type == token::open ? "<" : "</").append(html_name(s.flag)).append(">");
        else if (s.flag == DOCX_CODE)
            out.append(fence(s, t.type == token::open));
        else
            out.append(md_marker(s.flag));
    }

    const docx_inline &in_;
    const docx_inline_mode mode_;
    std::vector<uint8_t> &eff_;
    std::vector<token> &toks_;
    std::string &strs_;
    std::vector<span_info> &spans_;
    std::vector<int> &stack_;
    // floor_ is the stack depth below which spans stay open inside a link; floor_flags_ holds the
    // link's flags.
    size_t floor_ = 0;
    uint8_t floor_flags_ = 0;
};

}  // namespace

// One scratch per writer, allocated once.
docx_inline_writer::docx_inline_writer() : scratch_(std::make_unique<docx_inline_scratch>()) {}

docx_inline_writer::~docx_inline_writer() = default;

void docx_inline_writer::write(const docx_inline &in, docx_inline_mode mode, std::string &out) {
    // A fresh inline_writer for each paragraph, sharing the scratch buffers so they need not grow
    // again.
    inline_writer(in, mode, *scratch_).write(out);
}
