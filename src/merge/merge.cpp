// SPDX-License-Identifier: MIT
// merge.cpp -- joining the bodies of several documents into one package.
//
// Only body content travels, but that content uses whatever prefixes its
// document declared (w14, wp, mc, ...): the merged root declares them all, or
// the part would not be well-formed. It also refers to other parts through
// relationship IDs (pictures, hyperlinks, the headers of its sections): those
// relationships come along under new IDs, with the parts they reach.
#include "merge/merge.h"

#include <strings.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "api.h"
#include "json.h"
#include "merge/internal.h"
#include "package.h"
#include "xml/find.h"
#include "xml/scan.h"
#include "xml/text.h"
#include "zip/zip.h"

namespace docx_merge {

namespace {

bool is_declaration(string_view name) {
    return (name == "xmlns" || name.starts_with("xmlns:")) && name != "xmlns:w" &&
           name != "xmlns:r";
}

void add_ignorable(merged_root &root, string_view quoted) {
    string_view list = quoted.substr(1, quoted.size() - 2);
    while (!list.empty()) {
        size_t b = list.find_first_not_of(WHITE_SPACE);
        if (b == string_view::npos) break;
        list.remove_prefix(b);
        string_view prefix = list.substr(0, list.find_first_of(WHITE_SPACE));
        list.remove_prefix(prefix.size());
        if (!root.ignorable.has(prefix)) root.ignorable.add(prefix);
    }
}

// Entities that a document type declaration defines cannot travel without
// it, and the merged part cannot carry one (packages may not).
bool declares_document_type(const char *xml, size_t len) {
    const char *end = xml + len;
    const char *root = docx_find_tag(xml, end, "w:document");
    return docx_find_bytes(xml, root ? root : end, "<!DOCTYPE") != nullptr;
}

// MARK: - Inputs

// Everything the merged package gathers from its inputs.
struct merged_package {
    docx_buf bodies;
    docx_buf section;      // the first input's final w:sectPr
    std::string settings;  // and the settings its pages are laid out by
    merged_root root;
    merged_parts parts;
    merged_notes notes[std::size(NOTE_KINDS)] = {
        merged_notes(NOTE_KINDS[0]), merged_notes(NOTE_KINDS[1]), merged_notes(NOTE_KINDS[2])};
    merged_numbering lists;
    merged_styles styles;
    int drawings = 0, bookmarks = 0;  // the numbers given so far
};

// Carries what `body`, the body of `input`, refers to, with the input's
// styles (and the first input's layout settings and font table), and puts the
// new IDs and numbers into `edits`.
int collect_parts(input_parts &input, bool first, const std::string &main_part, string_view body,
                  merged_package &merged, std::vector<edit> *edits) {
    if (input.map_references(main_part, body, &merged.parts.relationships, edits) != 0) return -1;
    for (merged_notes &n : merged.notes)
        if (collect_notes(input, body, n, edits) != 0) return -1;
    std::string styles_name;
    size_t styles_len = 0;
    bool failed = false;
    docx_heap styles_xml = input.related_part("styles", &styles_name, &styles_len, &failed);
    if (failed) return -1;
    const string_view styles_text(styles_xml.get(), styles_xml ? styles_len : 0);
    std::vector<edit> style_edits;
    if (collect_numbering(input, {{body, edits}, {styles_text, &style_edits}}, merged.lists) != 0)
        return -1;
    if (styles_xml) {
        // The theme gives the fonts and colours that the first styles refer to.
        if (!merged.styles.defaults_taken)
            input.carry_related("theme", &merged.parts.relationships);
        collect_styles(styles_text, std::move(style_edits), merged.styles);
    }
    if (first) {
        merged.settings = layout_settings(input);
        // What its fonts fall back to, and the fonts it embeds.
        input.carry_related("fontTable", &merged.parts.relationships);
    }
    return input.finish(merged.parts);
}

// Calls `visit(p, end)` at each '<' in `body` that `lead` begins; the search
// passes over the body 16 bytes at a time.
template <class Visit>
void each_lead(string_view body, string_view lead, Visit visit) {
    const char *end = body.data() + body.size();
    for (const char *p = docx_find_bytes(body.data(), end, lead); p;
         p = docx_find_bytes(p + lead.size(), end, lead))
        visit(p, end);
}

// Word takes a document whose drawings share a wp:docPr ID for damaged, and
// every document numbers its own from 1: each drawing gets the next number of
// the merged body.
void renumber_drawings(string_view body, int *drawings, std::vector<edit> *edits) {
    each_lead(body, "<wp:docPr", [&](const char *p, const char *end) {
        string_view id = docx_tag_opens(p, end, "wp:docPr") ? attr_of(p, end, "id") : "";
        if (!id.empty())
            edits->push_back({offset_in(body, id), id.size(), std::to_string(++*drawings)});
    });
}

// A bookmark's ID pairs its start with its end and must be unique in the
// document: each ID an input uses gets the next number of the merged body,
// in its starts and ends alike.
void renumber_bookmarks(string_view body, int *bookmarks, std::vector<edit> *edits) {
    std::unordered_map<string_view, std::string> numbers;
    each_lead(body, "<w:bookmark", [&](const char *p, const char *end) {
        if (!docx_tag_opens(p, end, "w:bookmarkStart") && !docx_tag_opens(p, end, "w:bookmarkEnd"))
            return;
        string_view id = attr_of(p, end, "w:id");
        if (id.empty()) return;
        auto [it, added] = numbers.try_emplace(id);
        if (added) it->second = std::to_string((*bookmarks)++);
        edits->push_back({offset_in(body, id), id.size(), it->second});
    });
}

// The body's final w:sectPr, which starts at `p` where there is one.
string_view final_section(const char *p, const char *end) {
    if (!docx_tag_opens(p, end, "w:sectPr")) return {};
    const char *section_end = docx_element_end(p, end, "w:sectPr");
    return section_end ? string_view(p, static_cast<size_t>(section_end - p)) : string_view();
}

// An input's bytes and main part; -1 with a message naming the input.
int load_input(const char *path, docx_heap *data, size_t *size, docx_heap *xml, size_t *xml_len,
               docx_heap *part_name) {
    if (docx_read_file(path, data, size) != 0) return -1;
    switch (docx_detect_encrypted(data->get(), *size)) {
        case DOCX_ENCRYPTED:
            docx_set_error("encrypted document in merge list: %s (encrypted:true)", path);
            return -1;
        case DOCX_LEGACY_BINARY:
            docx_set_error("legacy binary Word document (.doc) in merge list: %s", path);
            return -1;
        default:
            if (docx_zip_extract_main(data->get(), *size, xml, xml_len, part_name) == 0) return 0;
            docx_name_input(path);
            return -1;
    }
}

// Adds one input's body to the merged bodies (after a line feed unless it is
// the first), with what it refers to. The first input's final section (page
// setup, headers and footers) ends the merged body, as a document keeps its
// own when a file is inserted into it.
int collect_input(const char *path, int number, merged_package &merged) {
    docx_heap data, xml, part_name;
    size_t size = 0, xml_len = 0;
    if (load_input(path, &data, &size, &xml, &xml_len, &part_name) != 0) return -1;
    if (declares_document_type(xml.get(), xml_len)) {
        docx_set_error("document type declaration in merge input not supported: %s", path);
        return -1;
    }
    const char *body_start = nullptr;
    size_t body_len = 0;
    if (docx_body_inner_range(xml.get(), xml_len, &body_start, &body_len) != 0) {
        docx_name_input(path);
        return -1;
    }
    const string_view body(body_start, body_len);
    const string_view section =
        number == 1 ? final_section(body.data() + body.size(), xml.get() + xml_len) : string_view();
    // The section follows the body: both are one text to carry references from.
    const string_view text(body_start, body_len + section.size());
    collect_root(merged.root, xml.get(), xml_len, "w:document");
    input_parts input(path, number, &data, size, part_name.get());
    std::vector<edit> edits;
    if (collect_parts(input, number == 1, part_name.get(), text, merged, &edits) != 0) {
        docx_name_input(path);
        return -1;
    }
    renumber_drawings(body, &merged.drawings, &edits);
    renumber_bookmarks(body, &merged.bookmarks, &edits);
    sort_edits(&edits);
    if (number > 1) docx_buf_append(&merged.bodies, "\n", 1);
    append_edited(&merged.bodies, text, 0, body.size(), edits);
    append_edited(&merged.section, text, body.size(), text.size(), edits);
    return 0;
}

// The path an element names; null (with the message set) when it names none.
const std::string *element_path(const std::optional<std::string> &element) {
    if (!element) {
        docx_set_error("paths_json elements must be strings");
        return nullptr;
    }
    if (element->find('\0') != std::string::npos) {
        docx_set_error("path in paths_json holds a NUL character: %s", element->c_str());
        return nullptr;
    }
    return &*element;
}

}  // namespace

bool next_attr(const char *&p, const char *end, xml_attr &a) {
    string_view rest(p, static_cast<size_t>(end - p));
    size_t name_at = rest.find_first_not_of(WHITE_SPACE);
    if (name_at == string_view::npos || rest[name_at] == '>' || rest[name_at] == '/') return false;
    size_t eq = rest.find('=', name_at);
    if (eq == string_view::npos) return false;
    a.name = rest.substr(name_at, eq - name_at);
    a.name = a.name.substr(0, a.name.find_first_of(WHITE_SPACE));
    size_t open = rest.find_first_not_of(WHITE_SPACE, eq + 1);
    if (open == string_view::npos || (rest[open] != '"' && rest[open] != '\'')) return false;
    size_t close = rest.find(rest[open], open + 1);
    if (close == string_view::npos) return false;
    a.quoted = rest.substr(open, close - open + 1);
    p += close + 1;
    return true;
}

void collect_root(merged_root &root, const char *xml, size_t len, const char *name) {
    const char *end = xml + len;
    const char *tag = docx_find_tag(xml, end, name);
    if (!tag) return;
    const char *p = tag + 1 + std::strlen(name);
    xml_attr a;
    while (next_attr(p, end, a)) {
        if (a.name == "mc:Ignorable") {
            add_ignorable(root, a.quoted);
        } else if (is_declaration(a.name) && !root.prefixes.has(a.name)) {
            root.prefixes.add(a.name);
            docx_buf_append(&root.declarations, " ", 1);
            docx_buf_append_sv(&root.declarations, a.name);
            docx_buf_append(&root.declarations, "=", 1);
            docx_buf_append_sv(&root.declarations, a.quoted);
        }
    }
}

void append_root_attrs(docx_buf *out, const merged_root &root) {
    docx_buf_append_buf(out, &root.declarations);
    if (!root.prefixes.has("xmlns:mc")) return;
    bool any = false;
    for (string_view list = root.ignorable.words.view(); list.size() > 1;) {
        list.remove_prefix(1);
        string_view prefix = list.substr(0, list.find(' '));
        list.remove_prefix(prefix.size());
        if (!root.prefixes.has("xmlns:", prefix)) continue;
        docx_buf_append_cstr(out, any ? " " : " mc:Ignorable=\"");
        docx_buf_append_sv(out, prefix);
        any = true;
    }
    if (any) docx_buf_append(out, "\"", 1);
}

}  // namespace docx_merge

using namespace docx_merge;

int docx_merge_impl(const char *paths_json, const char *out_path) {
    const docx_json_members list = docx_json_read_members(paths_json);
    if (list.top == docx_json_members::kind::invalid) {
        docx_set_error("invalid paths_json (expected JSON array of paths)");
        return -1;
    }
    if (list.top != docx_json_members::kind::array || list.members.empty()) {
        docx_set_error("paths_json must be a non-empty JSON array");
        return -1;
    }
    merged_package merged;
    int number = 0;
    for (const auto &[unused, element] : list.members) {
        const std::string *path = element_path(element);
        if (!path || collect_input(path->c_str(), ++number, merged) != 0) return -1;
    }
    std::vector<docx_generated_part> generated;
    for (const merged_notes &n : merged.notes) add_notes_part(n, &generated);
    add_numbering_part(merged.lists, &generated);
    if (!merged.settings.empty())
        generated.push_back({"word/settings.xml", std::move(merged.settings),
                             "application/vnd.openxmlformats-officedocument.wordprocessingml."
                             "settings+xml",
                             "settings", ""});
    const std::string styles_xml = styles_part(merged.styles);
    // The bodies are nearly all of the part: the head goes in front of them
    // in place, so that they are never held twice.
    docx_buf attrs, head;
    docx_buf &bodies = merged.bodies;
    const merged_parts &parts = merged.parts;
    append_root_attrs(&attrs, merged.root);
    docx_append_document_head(&head, attrs.view());
    docx_buf_prepend(&bodies, head.view());
    docx_append_document_tail(&bodies, merged.section.view());
    if (bodies.failed || merged.section.failed || head.failed || attrs.failed ||
        merged.root.failed() || parts.relationships.failed || parts.overrides.failed) {
        docx_set_error("oom");
        return -1;
    }
    const docx_package_extras extras = {parts.relationships.view(), parts.overrides.view(),
                                        parts.carried, generated, styles_xml};
    return docx_zip_write_simple(out_path, bodies.data, bodies.len, nullptr, 0, &extras);
}
