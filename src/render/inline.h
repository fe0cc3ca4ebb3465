// SPDX-License-Identifier: MIT
// inline.h -- a paragraph's inline content, kept apart from how it is
// written, and its writing as Markdown, HTML or plain text.
#ifndef TAVRIMEL_DOCX_RENDER_INLINE_H
#define TAVRIMEL_DOCX_RENDER_INLINE_H

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

enum class docx_piece_kind : uint8_t {
    text,        // a: the text
    brk,         // a line break
    link_start,  // a: the URL
    link_end,    // a: the URL
    image,       // a: alt text, b: path or URL
    note,        // number: the note's number
    math,        // a: LaTeX or, in plain text, the formula's text
    display_math,
    raw,  // a: written as it is (a table inside a table)
};

struct docx_piece {
    docx_piece_kind kind;
    uint8_t flags;  // docx_run_flag bits
    uint32_t off, len, off2, len2;
    int number;
};

struct docx_inline {
    std::string arena;
    std::vector<docx_piece> pieces;

    void clear() {
        arena.clear();
        pieces.clear();
    }
    // Text with its run flags; line feeds become spaces.
    void text(std::string_view s, uint8_t flags);
    void add(docx_piece_kind kind, uint8_t flags = 0, std::string_view a = {},
             std::string_view b = {}, int number = 0);
    std::string_view a(const docx_piece &p) const { return {arena.data() + p.off, p.len}; }
    std::string_view b(const docx_piece &p) const { return {arena.data() + p.off2, p.len2}; }
    // Nothing a reader would see: no text but white space, no picture, note
    // or formula.
    bool blank() const;
    // Breaks at either end go, and links around nothing.
    void tidy();
};

enum class docx_inline_mode {
    markdown,  // a paragraph
    heading,   // one line: breaks become spaces, '#' escaped
    cell,      // a pipe table's cell: breaks become <br>
    html,      // inside an HTML table
    text,      // plain text
};

struct docx_inline_scratch;

class docx_inline_writer {
  public:
    docx_inline_writer();
    ~docx_inline_writer();
    docx_inline_writer(const docx_inline_writer &) = delete;
    docx_inline_writer &operator=(const docx_inline_writer &) = delete;
    // Appends the content as `mode` writes it. Emphasis follows CommonMark's
    // flanking rules: where a marker could not open or close, the span is
    // written as HTML instead.
    void write(const docx_inline &in, docx_inline_mode mode, std::string &out);

  private:
    std::unique_ptr<docx_inline_scratch> scratch_;
};

#endif
