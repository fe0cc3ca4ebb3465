// SPDX-License-Identifier: MIT
// parts.cpp -- notes, lists, styles and page-layout settings merged across
// the inputs.

#include <algorithm>
#include <cctype>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "api.h"
#include "merge/internal.h"
#include "package.h"
#include "xml/find.h"
#include "xml/scan.h"
#include "xml/text.h"

namespace docx_merge {

namespace {

// MARK: - Notes

// The values of attribute `attr` of the start tags `name` of `xml`.
std::vector<string_view> tag_values(string_view xml, const char *name, string_view attr) {
    std::vector<string_view> values;
    const char *end = xml.data() + xml.size();
    // The search restarts one byte past each tag it finds, so that tag is not matched again. The
    // values are views into `xml`, which lets renumber find each one by its address.
    for (const char *p = docx_find_tag(xml.data(), end, name); p;
         p = docx_find_tag(p + 1, end, name))
        values.push_back(attr_of(p, end, attr));
    return values;
}

// Edits that give each of the `refs` in `body` (IDs as written) its new
// number, where it has one.
void renumber(string_view body, const std::vector<string_view> &refs,
              const std::unordered_map<string_view, std::string> &numbers,
              std::vector<edit> *body_edits) {
    // Each ref must be a view into `body`, because offset_in turns its address into a position. A
    // ref whose ID got no new number, because its note or list was not copied, gets no edit and
    // keeps what is written. Example: w:id="3" at offset 120 with numbers["3"] = "7" gives the
    // edit {120, 1, "7"}.
    for (string_view id : refs) {
        auto it = numbers.find(id);
        if (it != numbers.end())
            body_edits->push_back({offset_in(body, id), id.size(), it->second});
    }
}

// A part made from scratch: its root `name` declaring the namespaces of the
// inputs' roots, holding `contents`.
std::string made_part(const char *name, const merged_root &root,
                      std::initializer_list<string_view> contents) {
    // The namespace declarations are gathered into `attrs` first, because docx_append_root writes
    // them inside the start tag. A failed append only sets its buffer's flag, so every flag is
    // checked once at the end.
    docx_buf xml, attrs;
    append_root_attrs(&attrs, root);
    docx_append_root(&xml, name, attrs.view());
    for (string_view c : contents) docx_buf_append_sv(&xml, c);
    docx_buf_append_cstr(&xml, "</");
    docx_buf_append_cstr(&xml, name);
    docx_buf_append_cstr(&xml, ">");
    if (xml.failed || attrs.failed || root.failed()) throw std::bad_alloc();
    return std::string(xml.view());
}

// MARK: - Numbering

// The w:val of the first `name` element inside [from, to), as written.
string_view child_value(const char *from, const char *to, const char *name) {
    // The search stops at `to`, so a child of a later element is never taken. An empty view comes
    // back when there is no such child.
    const char *tag = docx_find_tag(from, to, name);
    return tag ? attr_of(tag, to, "w:val") : string_view();
}

// MARK: - Styles

bool on(string_view quoted) {
    // Any other value, such as "0", "false" or "off", counts as off.
    string_view v = unquoted(quoted);
    return v == "1" || v == "true" || v == "on";
}

// Two default styles of one type would leave the choice to each reader: a
// style that is not the first of its type to claim it stops claiming it.
void keep_first_default(string_view xml, const identified &style, merged_styles &merged,
                        std::vector<edit> *edits) {
    // `style.start` points at the tag's '<', so skipping the name leaves `p` on the first
    // attribute.
    const char *p = style.start + std::strlen("<w:style");
    string_view type = "paragraph";  // when w:type is not given
    std::optional<xml_attr> flag;
    xml_attr a;
    while (next_attr(p, style.end, a)) {
        if (a.name == "w:type") type = unquoted(a.quoted);
        if (a.name == "w:default" && on(a.quoted)) flag = a;
    }
    // emplace fails only when an earlier style already claimed this type, so the first default of
    // each type keeps its flag. Example: once Normal has claimed "paragraph", a later default
    // paragraph style with another ID loses its w:default.
    if (!flag || merged.default_types.emplace(type).second) return;
    // The removed span runs back over the white space before the attribute name and on to its
    // closing quote. That way ` w:default="1"` goes whole and the tag stays well formed.
    const char *from = flag->name.data();
    while (from > style.start && WHITE_SPACE.find(from[-1]) != string_view::npos) --from;
    const char *to = flag->quoted.data() + flag->quoted.size();
    edits->push_back({static_cast<size_t>(from - xml.data()), static_cast<size_t>(to - from), ""});
}

// Appends the first whole `name` element of `xml` to `out`. Nothing is appended when there is no
// such element or its end is not found.
void take_element(string_view xml, const char *name, docx_buf *out) {
    const char *end = xml.data() + xml.size();
    const char *tag = docx_find_tag(xml.data(), end, name);
    const char *stop = tag ? docx_element_end(tag, end, name) : nullptr;
    if (stop) docx_buf_append(out, tag, static_cast<size_t>(stop - tag));
}

// MARK: - Settings

// The settings that shape the pages of the first input, whose final section
// ends the merged body (even-page headers, mirrored margins, the Word version
// it is laid out for, tabs, hyphenation, theme fonts and colours), in the
// schema's order. Settings that refer to other parts or notes, protect the
// document or track changes stay behind.
constexpr const char *LAYOUT_SETTINGS[] = {
    "w:mirrorMargins",
    "w:alignBordersAndEdges",
    "w:bordersDoNotSurroundHeader",
    "w:bordersDoNotSurroundFooter",
    "w:gutterAtTop",
    "w:defaultTabStop",
    "w:autoHyphenation",
    "w:consecutiveHyphenLimit",
    "w:hyphenationZone",
    "w:doNotHyphenateCaps",
    "w:evenAndOddHeaders",
    "w:bookFoldRevPrinting",
    "w:bookFoldPrinting",
    "w:bookFoldPrintingSheets",
    "w:drawingGridHorizontalSpacing",
    "w:drawingGridVerticalSpacing",
    "w:displayHorizontalDrawingGridEvery",
    "w:displayVerticalDrawingGridEvery",
    "w:doNotUseMarginsForDrawingGridOrigin",
    "w:drawingGridHorizontalOrigin",
    "w:drawingGridVerticalOrigin",
    "w:noPunctuationKerning",
    "w:characterSpacingControl",
    "w:strictFirstAndLastChars",
    "w:noLineBreaksAfter",
    "w:noLineBreaksBefore",
    "w:compat",
    "m:mathPr",
    "w:themeFontLang",
    "w:clrSchemeMapping",
    "w:decimalSymbol",
    "w:listSeparator",
};

}  // namespace

// Copies the notes of this kind that the body refers to. They are numbered on from merged.count,
// so numbers keep running across inputs, and body edits give each reference its note's new number.
// Returns -1 when the part cannot be read or its relationships cannot be mapped, 0 otherwise.
// Example: after four notes from earlier inputs, this input's note w:id="2" and the references to
// it become "5".
int collect_notes(input_parts &input, string_view body, merged_notes &merged,
                  std::vector<edit> *body_edits) {
    const note_kind &kind = merged.kind;
    // The body is searched only when there are notes of this kind: most
    // documents have none.
    std::string name;
    size_t len = 0;
    bool failed = false;
    docx_heap xml = input.related_part(kind.type, &name, &len, &failed);
    // Only `failed` tells a failed read (-1) apart from an input that has no such part (0).
    if (!xml) return failed ? -1 : 0;
    std::vector<string_view> refs;
    for (const char *ref : kind.references) {
        // kind.references ends at its first null entry.
        if (!ref) break;
        std::vector<string_view> more = tag_values(body, ref, "w:id");
        refs.insert(refs.end(), more.begin(), more.end());
    }
    // Returning before collect_root means a notes part that no reference uses adds no namespaces
    // to the merged root.
    if (refs.empty()) return 0;
    string_view notes(xml.get(), len);
    collect_root(merged.root, xml.get(), len, kind.root);
    std::vector<edit> edits;
    // Relationship-ID edits share `edits` with the note-ID edits, so one sort at the end orders
    // both.
    if (input.map_references(name, notes, &merged.relationships, &edits) != 0) return -1;
    const std::unordered_set<string_view> referenced(refs.begin(), refs.end());
    std::unordered_map<string_view, std::string> numbers;
    std::vector<std::pair<size_t, size_t>> kept;  // the copied notes' ranges
    for (const identified &note : elements_by(notes, kind.note, "w:id")) {
        // Skipped here are notes without an ID, a later note reusing an ID already taken, and
        // notes that no reference names.
        if (note.id.empty() || numbers.contains(note.id) || !referenced.contains(note.id)) continue;
        std::string number = std::to_string(++merged.count);
        edits.push_back({offset_in(notes, note.id), note.id.size(), number});
        numbers.emplace(note.id, std::move(number));
        kept.emplace_back(note.start - notes.data(), note.end - notes.data());
    }
    sort_edits(&edits);
    for (auto [from, to] : kept) append_edited(&merged.notes, notes, from, to, edits);
    renumber(body, refs, numbers, body_edits);
    return 0;
}

// Adds nothing when no input gave a note. The separators come before the copied notes.
void add_notes_part(const merged_notes &merged, std::vector<docx_generated_part> *parts) {
    if (merged.count == 0) return;
    if (merged.notes.failed || merged.relationships.failed) throw std::bad_alloc();
    const note_kind &kind = merged.kind;
    parts->push_back({kind.part,
                      made_part(kind.root, merged.root, {kind.separators, merged.notes.view()}),
                      kind.content_type, kind.type, std::string(merged.relationships.view())});
}

// Copies the list instances that any of `texts` uses, and the abstract definitions they name,
// numbering both on from the merged counts. This takes two passes, because a w:num names its
// w:abstractNum by ID.
int collect_numbering(input_parts &input, std::initializer_list<renumbered_text> texts,
                      merged_numbering &merged) {
    std::string name;
    size_t len = 0;
    bool failed = false;
    docx_heap xml = input.related_part("numbering", &name, &len, &failed);
    if (!xml) return failed ? -1 : 0;
    std::vector<std::vector<string_view>> refs;
    bool any = false;
    for (const renumbered_text &t : texts) {
        // `refs` holds one list per text, in the order of `texts`, so each text is later
        // renumbered only through its own edits.
        refs.push_back(tag_values(t.text, "w:numId", "w:val"));
        any = any || !refs.back().empty();
    }
    if (!any) return 0;
    string_view numbering(xml.get(), len);
    collect_root(merged.root, xml.get(), len, "w:numbering");
    std::vector<edit> edits;
    if (input.map_references(name, numbering, &merged.relationships, &edits) != 0) return -1;
    std::unordered_set<string_view> referenced;
    for (const auto &r : refs) referenced.insert(r.begin(), r.end());
    std::unordered_map<string_view, std::string> numbers, abstract_numbers;
    std::vector<std::pair<size_t, size_t>> instances, abstracts;
    for (const identified &num : elements_by(numbering, "w:num", "w:numId")) {
        // numId 0 is never copied, so references to it keep 0.
        if (num.id.empty() || num.id == "0" || numbers.contains(num.id) ||
            !referenced.contains(num.id))
            continue;
        std::string number = std::to_string(++merged.instance_count);
        edits.push_back({offset_in(numbering, num.id), num.id.size(), number});
        numbers.emplace(num.id, std::move(number));
        instances.emplace_back(num.start - numbering.data(), num.end - numbering.data());
        string_view abstract = child_value(num.start, num.end, "w:abstractNumId");
        if (abstract.empty()) continue;
        // Instances that share a definition share its new number. Example: with the counts at 2
        // and 1, nums 3 and 5 that both use abstract 1 become "3" and "4", and both of their
        // w:abstractNumId values become "2".
        auto [it, added] = abstract_numbers.try_emplace(abstract);
        if (added) it->second = std::to_string(++merged.abstract_count);
        edits.push_back({offset_in(numbering, abstract), abstract.size(), it->second});
    }
    std::unordered_set<string_view> copied;
    for (const identified &def : elements_by(numbering, "w:abstractNum", "w:abstractNumId")) {
        auto it = abstract_numbers.find(def.id);
        // Only definitions that a copied instance names are kept, and only the first with each ID.
        if (it == abstract_numbers.end() || !copied.insert(def.id).second) continue;
        edits.push_back({offset_in(numbering, def.id), def.id.size(), it->second});
        abstracts.emplace_back(def.start - numbering.data(), def.end - numbering.data());
    }
    sort_edits(&edits);
    // Definitions and instances are kept in separate buffers, so the part that is made lists every
    // w:abstractNum before any w:num.
    for (auto [from, to] : abstracts) append_edited(&merged.abstracts, numbering, from, to, edits);
    for (auto [from, to] : instances) append_edited(&merged.instances, numbering, from, to, edits);
    size_t i = 0;
    for (const renumbered_text &t : texts) renumber(t.text, refs[i++], numbers, t.edits);
    return 0;
}

void add_numbering_part(const merged_numbering &merged, std::vector<docx_generated_part> *parts) {
    if (merged.instance_count == 0) return;
    if (merged.abstracts.failed || merged.instances.failed || merged.relationships.failed)
        throw std::bad_alloc();
    parts->push_back(
        {"word/numbering.xml",
         made_part("w:numbering", merged.root, {merged.abstracts.view(), merged.instances.view()}),
         "application/vnd.openxmlformats-officedocument.wordprocessingml.numbering+xml",
         "numbering", std::string(merged.relationships.view())});
}

// `edits` are the caller's edits on `xml`, taken by value, and the removals of extra default flags
// are added to them. docDefaults and latentStyles come only from the first part collected. A style
// is kept only when no earlier part had its ID.
void collect_styles(string_view xml, std::vector<edit> edits, merged_styles &merged) {
    collect_root(merged.root, xml.data(), xml.size(), "w:styles");
    if (!merged.defaults_taken) {
        merged.defaults_taken = true;
        take_element(xml, "w:docDefaults", &merged.defaults);
        take_element(xml, "w:latentStyles", &merged.defaults);
    }
    std::vector<std::pair<size_t, size_t>> kept;
    for (const identified &style : elements_by(xml, "w:style", "w:styleId")) {
        if (style.id.empty() || !merged.ids.emplace(style.id).second) continue;
        keep_first_default(xml, style, merged, &edits);
        kept.emplace_back(style.start - xml.data(), style.end - xml.data());
    }
    sort_edits(&edits);
    for (auto [from, to] : kept) append_edited(&merged.styles, xml, from, to, edits);
}

std::string styles_part(merged_styles &merged) {
    // The built-in styles are collected last, so they add only IDs that no input defined.
    collect_styles(docx_default_styles(), {}, merged);
    if (merged.defaults.failed || merged.styles.failed) throw std::bad_alloc();
    return made_part("w:styles", merged.root, {merged.defaults.view(), merged.styles.view()});
}

// Returns the first element of each name in LAYOUT_SETTINGS, in the array's order, inside a new
// settings part. Returns an empty string when the part is missing or unreadable, or holds none of
// these elements.
std::string layout_settings(input_parts &input) {
    std::string name;
    size_t len = 0;
    bool failed = false;
    docx_heap settings = input.related_part("settings", &name, &len, &failed);
    // Settings that cannot be read are not an error here, so their message is cleared.
    docx_clear_error();
    if (!settings) return {};
    const string_view xml(settings.get(), len);
    merged_root root;
    collect_root(root, xml.data(), xml.size(), "w:settings");
    docx_buf kept;
    for (const char *setting : LAYOUT_SETTINGS) take_element(xml, setting, &kept);
    if (kept.failed) throw std::bad_alloc();
    return kept.len ? made_part("w:settings", root, {kept.view()}) : std::string();
}

// Each entry holds an element's start, the value of `attr` and the element's end. The next search
// begins at that end, so an element nested in one of the same name is not listed. The walk stops
// at the first element whose end is not found.
std::vector<identified> elements_by(string_view xml, const char *name, string_view attr) {
    std::vector<identified> all;
    const char *end = xml.data() + xml.size();
    for (const char *p = docx_find_tag(xml.data(), end, name); p;) {
        const char *stop = docx_element_end(p, end, name);
        if (!stop) break;
        all.push_back({p, attr_of(p, end, attr), stop});
        p = docx_find_tag(stop, end, name);
    }
    return all;
}

}  // namespace docx_merge
