// SPDX-License-Identifier: MIT
// walk.h -- what the renderers share: elements as byte ranges, the look-ahead
// for rare elements and hidden copies, cell text, and emphasis markers.
#ifndef TAVRIMEL_DOCX_RENDER_WALK_H
#define TAVRIMEL_DOCX_RENDER_WALK_H

#include <cstddef>
#include <string_view>

#include "buf.h"
#include "xml/find.h"

namespace docx_render {

constexpr std::string_view PAGE_BREAK = "\n\n---\n\n";
constexpr std::string_view TEXT_END = "</w:t>";
constexpr std::string_view RULE_CELL = " --- |";  // a cell of a table's separator line

enum class render_mode { markdown, plain };

// An element as [its '<', one past its end).
struct element {
    const char *begin;
    const char *end;
};

void append(docx_buf *out, std::string_view s);

bool self_closing(const char *gt);

// The next `name` element in [from, end); false when there is none or its end
// tag is missing.
bool next_element(const char *from, const char *end, const char *name, element *el);

// Copies of text that readers do not show: the fallback of an
// mc:AlternateContent repeats its choice for older readers (Word writes each
// text box twice), and w:moveFrom keeps text that a tracked move put
// elsewhere.
constexpr std::string_view MC_FALLBACK = "mc:Fallback";
constexpr std::string_view MOVE_FROM = "w:moveFrom";

// The name of the hidden copy whose start tag is at p, else null.
const char *hidden_copy(const char *p, const char *end);

constexpr std::string_view NO_BREAK_HYPHEN = "w:noBreakHyphen";

// The first '<' from p on that one of `marks` marks and `is_one` confirms.
template <size_t N>
const char *next_marked(const char *p, const char *end, const docx_mark (&marks)[N],
                        bool (*is_one)(const char *, const char *)) {
    for (; (p = docx_find_marked(p, end, marks)); ++p)
        if (is_one(p, end)) return p;
    return nullptr;
}

// Few bodies hold hidden copies or non-breaking hyphens, but a table cell
// must heed them. A walk over many cells finds them ahead in one pass, by the
// capital letter of each name ("<mc:F", "<w:moveF", "<w:noB"), instead of
// reading every tag of every cell; w:rFonts, which Word writes in most runs,
// is marked too and told apart by the exact test. The next start tag of one
// of them, else null.
constexpr docx_mark RARE_MARKS[] = {{4, 'F'}, {7, 'F'}, {5, 'B'}};

bool is_rare(const char *p, const char *end);

const char *next_rare(const char *p, const char *end);

// The tables walk looks for tables and hidden copies in one pass.
constexpr docx_mark TABLE_OR_COPY_MARKS[] = {{5, 'l'}, {4, 'F'}, {7, 'F'}};

bool is_table_or_copy(const char *p, const char *end);

// The next match of `find` in [cursor, end) for a cursor that only moves
// forward: a match found earlier answers while the cursor has not passed it,
// and "none" answers for good, so the walk scans its range once.
struct ahead {
    const char *(*find)(const char *from, const char *end);
    const char *end;
    const char *found = nullptr;
    bool exhausted = false;

    const char *from(const char *cursor) {
        if (!exhausted && (!found || found < cursor)) {
            found = find(cursor, end);
            exhausted = !found;
        }
        return found;
    }
};

// The character data of the w:t element whose start tag opens at t; a
// self-closing one has none. False when the element is cut short: the caller
// stops gathering there. `after` receives where scanning goes on.
bool text_element(const char *t, const char *end, std::string_view *text, const char **after);

void append_decoded(docx_buf *out, std::string_view text);

bool is_page_break(const char *br, const char *gt);

// Appends the decoded text of every w:t in the cell, at any depth, and a
// hyphen for each non-breaking one, leaving out hidden copies: one space
// where a paragraph, tab or break parts two texts (also before an empty one),
// none between the runs of a paragraph, since Word splits words over runs.
// `rare` looks ahead for the rare elements over the whole walk.
void cell_plain_text(const char *cell, const char *cell_end, ahead &rare, docx_buf *out);

// The value of a toggle property such as w:b, the tag from lt to gt: on
// unless its w:val is one of the "off" values of the on/off type.
bool toggle_on(const char *lt, const char *gt);

// atoi's reading, saturated instead of overflowing.
int leading_int(const char *s);

// 1 to 6 for a heading style ("Heading2", "heading 3", "Title"), else 0.
int heading_level(const char *style);

struct render_ctx {
    render_mode mode;
    const char *body_end;
    docx_buf *out;
};

bool is_blank(char c);

// The text of a nested paragraph (a text box) and the text around it are
// parted by one space: `parted` tells that a nested paragraph started or ended
// since the last text, and the space goes before the `next` text unless white
// space is there already.
void part_nested(docx_buf *out, bool &parted, std::string_view next);

std::string_view emphasis_marker(bool bold, bool italic);

// Drops the bytes from `len` on.
void truncate(docx_buf *out, size_t len);

// Puts `s` in front of the bytes from `at` on; false when memory is short.
bool insert(docx_buf *out, size_t at, std::string_view s);

// Markdown readers take a marker next to white space for text, and read the
// inner markers of "**a****b**" as text too. So white space at either end of
// a run stays outside its markers, a run of nothing but white space gets none,
// and a run with the emphasis of the last marked run, with only white space
// between them, goes on inside that run's markers.
struct emphasis_span {
    size_t close_at = 0;      // where the last closing marker starts
    std::string_view marker;  // that marker; empty: nothing to go on from
    size_t blank_to = 0;      // the bytes after it up to here are white space
};

// Drops `n` bytes at `at`.
void erase(docx_buf *out, size_t at, size_t n);

// Marks the run text from `from` on with `marker`, `opened` as above. A
// thematic break cannot lie inside emphasis, so the text on each side of a
// page break is marked apart; the pieces go back one after another, which
// keeps the cost linear in them.
void emphasize(docx_buf *out, size_t from, std::string_view marker, bool opened,
               emphasis_span &last);

// The first '<' in [p, end). Between tags there is mostly nothing at all.
const char *next_lt(const char *p, const char *end);

}  // namespace docx_render

#endif  // TAVRIMEL_DOCX_RENDER_WALK_H
