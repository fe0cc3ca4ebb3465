// SPDX-License-Identifier: MIT
// gfm_tables.cpp -- tables written as pipe tables, HTML tables or
// tab-separated rows.
#include "render/gfm_tables.h"

#include <algorithm>

using std::string;
using std::string_view;

namespace {

// The paragraphs of a cell that show something.
std::vector<const docx_inline *> shown(const docx_cell &c) {
    // Collects pointers into `c.paras`, so the result is valid only while the cell is unchanged;
    // blank() decides what counts as shown.
    std::vector<const docx_inline *> v;
    for (const docx_inline &p : c.paras)
        if (!p.blank()) v.push_back(&p);
    return v;
}

// The delimiter cell of column `col`: aligned only where all its cells agree.
const char *delimiter(const docx_table &t, size_t col) {
    // Row 0 sets the reference alignment; the caller must have checked that every row has column
    // `col`. For example, cells aligned 'c', 'c', 'l' give "---", and cells all aligned 'r' give
    // "--:".
    const char a = t.rows[0][col].align;
    for (const auto &row : t.rows)
        if (row[col].align != a) return "---";
    return a == 'l' ? ":--" : a == 'c' ? ":-:" : a == 'r' ? "--:" : "---";
}

}  // namespace

bool docx_pipe_table_fits(const docx_table &t) {
    // Also guarantees that rows[0][col] exists for delimiter().
    if (t.rows.empty() || t.rows[0].empty()) return false;
    for (const auto &row : t.rows) {
        // Every row as wide as the first, so the delimiter row lines up with each row.
        if (row.size() != t.rows[0].size()) return false;
        for (const docx_cell &c : row)
            if (c.span != 1 || c.vmerge != docx_cell::none || c.nested || shown(c).size() > 1)
                return false;
    }
    return true;
}

void docx_pipe_table(const docx_table &t, docx_inline_writer &w, string &out) {
    for (size_t r = 0; r < t.rows.size(); ++r) {
        out += "|";
        for (const docx_cell &c : t.rows[r]) {
            out += " ";
            auto paras = shown(c);
            // docx_pipe_table_fits allows at most one shown paragraph; an empty cell is written as
            // "|  |".
            if (!paras.empty()) w.write(*paras[0], docx_inline_mode::cell, out);
            out += " |";
        }
        out += "\n";
        // The delimiter row follows the first row, so the first row becomes the header.
        if (r == 0) {
            out += "|";
            for (size_t i = 0; i < t.rows[0].size(); ++i)
                out += std::string(" ") + delimiter(t, i) + " |";
            out += "\n";
        }
    }
}

void docx_html_table(const docx_table &t, docx_inline_writer &w, string &out) {
    // rowspan of each cell, counted on the cell that starts a vertical merge
    std::vector<std::vector<int>> rowspan(t.rows.size());
    // For each grid column, the (row, cell index) of the cell that started the vertical merge
    // running there, or NONE.
    std::vector<std::pair<size_t, size_t>> owner;  // per grid column: the cell above
    constexpr std::pair<size_t, size_t> NONE{SIZE_MAX, SIZE_MAX};
    for (size_t r = 0; r < t.rows.size(); ++r) {
        rowspan[r].assign(t.rows[r].size(), 1);
        size_t col = 0;
        for (size_t c = 0; c < t.rows[r].size(); ++c) {
            const docx_cell &cell = t.rows[r][c];
            const auto span = static_cast<size_t>(cell.span);
            // Later rows may reach past every earlier row, so the table grows as columns are met.
            if (owner.size() < col + span) owner.resize(col + span, NONE);
            // Only the merge owner of the cell's first grid column is looked at. Example: restart,
            // merged, merged down column 0 gives rowspan 3 on row 0 and 0 on the two rows below.
            if (cell.vmerge == docx_cell::merged && owner[col] != NONE) {
                ++rowspan[owner[col].first][owner[col].second];
                rowspan[r][c] = 0;
            } else {
                // A restart claims its columns, and any other cell clears them, so a merged cell
                // below with no restart above it is written as an ordinary cell.
                std::fill(owner.begin() + static_cast<ptrdiff_t>(col),
                          owner.begin() + static_cast<ptrdiff_t>(col + span),
                          cell.vmerge == docx_cell::restart ? std::pair{r, c} : NONE);
            }
            // Advancing by span keeps `col` a grid column, not a cell index, so merges line up
            // between rows of different widths.
            col += span;
        }
    }
    out += "<table>\n";
    for (size_t r = 0; r < t.rows.size(); ++r) {
        out += "<tr>\n";
        for (size_t c = 0; c < t.rows[r].size(); ++c) {
            // Cells swallowed by a merge above emit no <td>.
            if (rowspan[r][c] == 0) continue;
            const docx_cell &cell = t.rows[r][c];
            out += "<td";
            if (cell.span > 1) out += " colspan=\"" + std::to_string(cell.span) + "\"";
            if (rowspan[r][c] > 1) out += " rowspan=\"" + std::to_string(rowspan[r][c]) + "\"";
            out += ">";
            auto paras = shown(cell);
            for (const docx_inline *p : paras) {
                // <p> wraps paragraphs only when a cell has several, so a single paragraph stays
                // bare.
                if (paras.size() > 1) out += "<p>";
                w.write(*p, docx_inline_mode::html, out);
                if (paras.size() > 1) out += "</p>";
            }
            out += "</td>\n";
        }
        out += "</tr>\n";
    }
    out += "</table>\n";
}

void docx_text_table(const docx_table &t, string_view row_end, docx_inline_writer &w, string &out) {
    for (const auto &row : t.rows) {
        for (size_t c = 0; c < row.size(); ++c) {
            if (c > 0) out += "\t";
            auto paras = shown(row[c]);
            for (size_t i = 0; i < paras.size(); ++i) {
                // A cell's paragraphs are joined by one space inside its field.
                if (i > 0) out += " ";
                w.write(*paras[i], docx_inline_mode::text, out);
            }
        }
        // The row ending is the caller's choice.
        out += row_end;
    }
}
