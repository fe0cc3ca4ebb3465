// SPDX-License-Identifier: MIT
// gfm_tables.h -- a table's cells as the walk gathers them, and the table
// written as a pipe table, an HTML table or tab-separated rows.
#ifndef TAVRIMEL_DOCX_RENDER_GFM_TABLES_H
#define TAVRIMEL_DOCX_RENDER_GFM_TABLES_H

#include <string>
#include <string_view>
#include <vector>

#include "render/inline.h"

// A cell as the walk gathers it: its paragraphs, the grid columns it spans,
// its part in a vertical merge, and whether a table stands inside it.
struct docx_cell {
    std::vector<docx_inline> paras;
    int span = 1;
    enum { none, restart, merged } vmerge = none;
    bool nested = false;
    char align = 0;  // of its first paragraph: 'l', 'c', 'r' or 0
};

struct docx_table {
    // The current cell; one is made where a malformed table has none yet.
    std::vector<std::vector<docx_cell>> rows;
    docx_cell &cell() {
        if (rows.empty()) rows.emplace_back();
        if (rows.back().empty()) rows.back().emplace_back();
        return rows.back().back();
    }
};

// Whether Markdown's pipe table holds it: every row the same cells, none
// merged, at most one paragraph each, no table inside.
bool docx_pipe_table_fits(const docx_table &t);
void docx_pipe_table(const docx_table &t, docx_inline_writer &w, std::string &out);
void docx_html_table(const docx_table &t, docx_inline_writer &w, std::string &out);
// Rows of tab-separated cells, each row ended by `row_end`.
void docx_text_table(const docx_table &t, std::string_view row_end, docx_inline_writer &w,
                     std::string &out);

#endif
