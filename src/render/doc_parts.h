// SPDX-License-Identifier: MIT
// doc_parts.h -- what rendering needs from a document's styles, numbering,
// relationships and notes, read once per handle.
#ifndef TAVRIMEL_DOCX_RENDER_DOC_PARTS_H
#define TAVRIMEL_DOCX_RENDER_DOC_PARTS_H

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "api.h"
#include "buf.h"
#include "package.h"
#include "xml/find.h"
#include "xml/scan.h"
#include "xml/text.h"
#include "zip/zip.h"

// Run formatting that rendering shows, as bits.
enum docx_run_flag : uint8_t {
    DOCX_STRIKE = 1,
    DOCX_BOLD = 2,
    DOCX_ITALIC = 4,
    DOCX_SUPER = 8,
    DOCX_SUB = 16,
    DOCX_CODE = 32,
};

// Run properties that switch flags on or off: `set` names the flags the
// properties decide, `on` their values.
struct docx_run_props {
    uint8_t set = 0;
    uint8_t on = 0;
    // Applies `over` on top of these.
    void apply(docx_run_props over) {
        on = static_cast<uint8_t>((on & ~over.set) | over.on);
        set |= over.set;
    }
};

struct docx_num_ref {
    std::string num_id;  // "" none; "0" ends a list
    int ilvl = -1;       // -1: not given
};

struct docx_style {
    std::string name;
    std::string based_on;
    bool character = false;
    int outline = -1;  // 0 to 8, -1 none
    docx_run_props run;
    docx_num_ref num;
    int left = -1;  // w:ind's left (or start) indent in twips; -1 none
};

struct docx_level {
    std::string num_fmt = "decimal";
    std::string lvl_text;
    int start = 1;
    int left = -1;  // where its paragraphs' text starts (w:ind left), in twips; -1 none
};

struct docx_list_def {
    std::array<docx_level, 9> levels;
};

struct docx_relationship {
    std::string target;  // as written
    bool external = false;
};

// A note's XML, [begin, end) of the part it came from.
struct docx_note {
    const char *begin;
    const char *end;
};

struct docx_doc_parts {
    std::unordered_map<std::string, docx_style> styles;
    std::unordered_map<std::string, docx_list_def> abstract_nums;
    std::unordered_map<std::string, docx_list_def> nums;  // levels with overrides applied
    std::unordered_map<std::string, docx_relationship> rels;
    std::string main_dir;  // "word/": where the main part's targets start
    docx_heap footnotes_xml, endnotes_xml;
    std::unordered_map<std::string, docx_note> footnotes, endnotes;

    // The style by ID, following no chain; null when unknown.
    const docx_style *style(std::string_view id) const;
    // The list level of num_id, null when there is none.
    const docx_level *level(const std::string &num_id, int ilvl) const;
    // Walks the style and its basedOn chain, nearest first, until `visit`
    // returns true; cycles end the walk.
    template <class Visit>
    void chain(std::string_view id, Visit &&visit) const {
        for (int depth = 0; depth < 32 && !id.empty(); ++depth) {
            const docx_style *s = style(id);
            if (!s || visit(*s)) return;
            id = s->based_on;
        }
    }
};

// The flags that the run properties [begin, end) (a w:rPr) decide.
docx_run_props docx_read_run_props(const char *begin, const char *end);
// The numbering reference of a w:numPr [begin, end).
docx_num_ref docx_read_num_pr(const char *begin, const char *end);
// The left (or start) indent in twips of a w:ind tag [tag, gt); -1 when it
// gives none, 0 for a negative one.
int docx_read_left_indent(const char *tag, const char *gt);

// The parts of `doc`, loaded on first use; missing or damaged parts leave
// their maps empty.
const docx_doc_parts &docx_parts_of(docx_doc *doc);

// The value of attribute `name` of the start tag [tag, gt), as written
// (entities not decoded); empty when absent.
std::string_view docx_attr_view(const char *tag, const char *gt, std::string_view name);

#endif
