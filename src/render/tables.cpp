// SPDX-License-Identifier: MIT
// tables.cpp -- every table of the body as JSON arrays of cell strings.
#include "api.h"
#include "render/render.h"
#include "render/walk.h"
#include "xml/scan.h"
#include "xml/text.h"

using namespace docx_render;

namespace {

// The scratch buffer is cleared and reused for each cell, so the cell text is gathered plainly
// before it is JSON-escaped into out. A failure in scratch is passed on to out.
void cell_json(element cell, ahead &rare, docx_buf *scratch, docx_buf *out) {
    docx_buf_clear(scratch);
    cell_plain_text(cell.begin, cell.end, rare, scratch);
    if (scratch->failed) out->failed = true;
    append(out, "\"");
    docx_json_escape(scratch->view(), out, true);
    append(out, "\"");
}

// Each w:tr becomes one array holding one string per w:tc. A comma goes before every row and every
// cell except the first, which is told apart by the cursor still standing at the start. For
// example, two rows of two cells give [["a","b"],["c","d"]].
void table_json(element table, ahead &rare, docx_buf *scratch, docx_buf *out) {
    append(out, "[");
    element row;
    for (const char *cur = table.begin; next_element(cur, table.end, "w:tr", &row); cur = row.end) {
        append(out, cur == table.begin ? "[" : ",[");
        element cell;
        for (const char *c = row.begin; next_element(c, row.end, "w:tc", &cell); c = cell.end) {
            if (c != row.begin) append(out, ",");
            cell_json(cell, rare, scratch, out);
        }
        append(out, "]");
    }
    append(out, "]");
}

}  // namespace

// Always returns 0 and always writes at least "[]". A missing body range gives an empty array, and
// an element cut short ends the list with the tables found so far.
int docx_extract_tables_json(const char *xml, size_t xml_len, docx_buf *out) {
    append(out, "[");
    docx_buf scratch;
    const char *start = nullptr, *end = nullptr;
    if (docx_body_range(xml, xml_len, &start, &end) == 1) {
        bool first = true;
        // A table in a hidden copy is listed from the copy that shows.
        for (const char *cur = start;
             (cur = next_marked(cur, end, TABLE_OR_COPY_MARKS, is_table_or_copy));) {
            if (const char *hidden = hidden_copy(cur, end)) {
                if (!(cur = docx_element_end(cur, end, hidden))) break;
                continue;
            }
            const char *table_end = docx_find_close(cur + 1, end, "w:tbl");
            if (!table_end) break;
            if (!first) append(out, ",");
            first = false;
            // The look-ahead for rare markers is bounded by this table's end, so it never scans
            // past the table.
            ahead rare{next_rare, table_end};
            table_json({cur, table_end}, rare, &scratch, out);
            cur = table_end;
        }
    }
    append(out, "]");
    return 0;
}
