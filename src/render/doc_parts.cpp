// SPDX-License-Identifier: MIT
// doc_parts.cpp -- reading styles, numbering, relationships and notes of a
// document for rendering, once per handle.
#include "render/doc_parts.h"

#include <algorithm>
#include <cstring>

#include "render/tags.h"

// Called by the owning pointer's deleter type when a handle's parts are released.
void docx_doc_parts_deleter::operator()(docx_doc_parts *p) const noexcept {
    delete p;
}

// Matches `name` only where it follows whitespace and is directly followed by `=` and a quote. For
// example, searching `Target` skips `TargetMode="External"` because `Mode` follows the name. It
// also skips `r:Id` when searching `Id`, because `:` precedes the name. The value runs to the next
// matching quote character.
std::string_view docx_attr_view(const char *tag, const char *gt, std::string_view name) {
    for (const char *p = tag; (p = docx_find_bytes(p, gt, name));) {
        const char *after = p + name.size();
        const bool whole = (p[-1] == ' ' || p[-1] == '\t' || p[-1] == '\n' || p[-1] == '\r') &&
                           gt - after >= 2 && after[0] == '=' &&
                           (after[1] == '"' || after[1] == '\'');
        // The search resumes past a rejected occurrence, so a name that first appears inside
        // another attribute's value can still be found later in the tag.
        p = after;
        if (!whole) continue;
        const char *v = after + 2;
        const char *close = docx_find_byte(v, gt, after[1]);
        // An unterminated value yields an empty view rather than running past the tag.
        if (!close) return {};
        return std::string_view(v, static_cast<size_t>(close - v));
    }
    return {};
}

// Builds a `std::string` key for each lookup, because the map is keyed by `std::string`.
const docx_style *docx_doc_parts::style(std::string_view id) const {
    auto it = styles.find(std::string(id));
    return it == styles.end() ? nullptr : &it->second;
}

const docx_level *docx_doc_parts::level(const std::string &num_id, int ilvl) const {
    auto it = nums.find(num_id);
    // 0 to 8 are the only indices the nine-slot `levels` array holds.
    if (it == nums.end() || ilvl < 0 || ilvl > 8) return nullptr;
    return &it->second.levels[static_cast<size_t>(ilvl)];
}

namespace {

using std::string_view;

// The w:val of a tag, as written.
string_view val_of(const docx_tag &t) {
    return docx_attr_view(t.lt, t.gt, "w:val");
}

// Reads an optional minus sign, then digits up to the first non-digit. For example, `"720pt"`
// gives 720, and `""`, `"-"` or `"x"` give `fallback`. Accumulation stops once `v` reaches
// 100000000, so at most 999999999 is reached and `int` never overflows.
int int_of(string_view s, int fallback) {
    int v = 0;
    bool any = false;
    size_t i = s.starts_with('-') ? 1 : 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9' && v < 100000000; ++i, any = true)
        v = v * 10 + (s[i] - '0');
    if (!any) return fallback;
    return s.starts_with('-') ? -v : v;
}

// An absent `w:val` reads as empty and counts as on, so a bare `<w:b/>` turns bold on.
bool toggle(const docx_tag &t) {
    string_view v = val_of(t);
    return !(v == "0" || v == "false" || v == "off" || v == "none");
}

// Case-sensitive substring test, so `"Courier New"` and `"DejaVu Sans Mono"` both count.
bool monospace_font(string_view font) {
    for (string_view mono : {"Courier", "Consolas", "Mono", "Menlo", "Monaco", "Lucida Console"})
        if (font.find(mono) != string_view::npos) return true;
    return false;
}

// Walks the tags of [begin, end), calling `visit` with each start tag.
template <class Visit>
void each_start_tag(const char *begin, const char *end, Visit &&visit) {
    docx_tag t;
    // Self-closing tags are start tags here and are visited. End tags are skipped.
    for (const char *cur = begin; docx_next_tag(cur, end, t);)
        if (!t.closing) visit(t);
}

}  // namespace

docx_run_props docx_read_run_props(const char *begin, const char *end) {
    docx_run_props props;
    // Each call replaces the flag's bit, so a later tag for the same flag overrides an earlier
    // one.
    auto set = [&](uint8_t flag, bool on) {
        props.set |= flag;
        props.on = static_cast<uint8_t>(on ? props.on | flag : props.on & ~flag);
    };
    each_start_tag(begin, end, [&](const docx_tag &t) {
        if (t.name == "w:b")
            set(DOCX_BOLD, toggle(t));
        else if (t.name == "w:i")
            set(DOCX_ITALIC, toggle(t));
        else if (t.name == "w:strike" || t.name == "w:dstrike")
            set(DOCX_STRIKE, toggle(t));
        else if (t.name == "w:vertAlign") {
            string_view v = val_of(t);
            set(DOCX_SUPER, v == "superscript");
            set(DOCX_SUB, v == "subscript");
        } else if (t.name == "w:rFonts") {
            string_view font = docx_attr_view(t.lt, t.gt, "w:ascii");
            // Only the `w:ascii` font is looked at. A named non-monospace font explicitly clears
            // `DOCX_CODE` rather than leaving it undecided.
            if (!font.empty()) set(DOCX_CODE, monospace_font(font));
        }
    });
    return props;
}

docx_num_ref docx_read_num_pr(const char *begin, const char *end) {
    docx_num_ref ref;
    each_start_tag(begin, end, [&](const docx_tag &t) {
        if (t.name == "w:numId") ref.num_id = std::string(val_of(t));
        // An unreadable level becomes 0, and levels are clamped to 0 to 8. When `w:ilvl` is
        // absent, `ilvl` stays -1.
        if (t.name == "w:ilvl") ref.ilvl = std::clamp(int_of(val_of(t), 0), 0, 8);
    });
    return ref;
}

int docx_read_left_indent(const char *tag, const char *gt) {
    string_view left = docx_attr_view(tag, gt, "w:left");
    if (left.empty()) left = docx_attr_view(tag, gt, "w:start");
    // `int_of` returns -1 only when no digits are given. So `"720"` gives 720, `"-360"` gives
    // max(-360, 0) = 0, and an absent value gives max(-1, -1) = -1.
    return std::max(int_of(left, -1), left.starts_with('-') ? 0 : -1);
}

namespace {

// Calls `visit(begin, end)` for each `name` element of [begin, end), start
// tag to end tag.
template <class Visit>
void each_element(const char *begin, const char *end, const char *name, Visit &&visit) {
    for (const char *p = begin; (p = docx_find_tag(p, end, name));) {
        const char *stop = docx_element_end(p, end, name);
        // An element with no end tag stops the walk, and no later sibling is visited.
        if (!stop) return;
        visit(p, stop);
        // Continuing after `stop` means a visited element's own nested same-named elements are not
        // visited again.
        p = stop;
    }
}

// The start tag at p as a docx_tag.
bool tag_at(const char *p, const char *end, docx_tag &t) {
    return docx_next_tag(p, end, t);
}

// The range inside the first `name` element of [begin, end); empty if none.
std::pair<const char *, const char *> inner(const char *begin, const char *end, const char *name) {
    // The returned range starts at the element's start tag, so callers that walk it see that tag
    // first; `read_num` relies on this to read `w:abstractNumId` itself.
    const char *p = docx_find_tag(begin, end, name);
    const char *stop = p ? docx_element_end(p, end, name) : nullptr;
    if (!stop) return {nullptr, nullptr};
    return {p, stop};
}

void read_style(const char *begin, const char *end, docx_doc_parts &parts) {
    docx_tag head;
    if (!tag_at(begin, end, head)) return;
    string_view id = docx_attr_view(head.lt, head.gt, "w:styleId");
    docx_style s;
    s.character = docx_attr_view(head.lt, head.gt, "w:type") == "character";
    // Every start tag inside the style is seen, including those nested in `w:pPr`. A later tag of
    // the same name overwrites an earlier one.
    each_start_tag(head.gt + 1, end, [&](const docx_tag &t) {
        if (t.name == "w:name") s.name = std::string(val_of(t));
        if (t.name == "w:basedOn") s.based_on = std::string(val_of(t));
        if (t.name == "w:outlineLvl") s.outline = int_of(val_of(t), -1);
        if (t.name == "w:ind") s.left = docx_read_left_indent(t.lt, t.gt);
    });
    // Only the first `w:rPr` and the first `w:numPr` of the style are read.
    if (auto [rb, re] = inner(head.gt + 1, end, "w:rPr"); rb) s.run = docx_read_run_props(rb, re);
    if (auto [nb, ne] = inner(head.gt + 1, end, "w:numPr"); nb) s.num = docx_read_num_pr(nb, ne);
    // Case-sensitive name test. It forces `DOCX_CODE` on for character styles even when their font
    // cleared it.
    for (string_view code : {"Code", "Verbatim", "HTML Typewriter", "HTML Keyboard"})
        if (s.character && s.name.find(code) != std::string::npos) {
            s.run.set |= DOCX_CODE;
            s.run.on |= DOCX_CODE;
        }
    // With duplicate style IDs, `emplace` keeps the first one read.
    parts.styles.emplace(std::string(id), std::move(s));
}

void read_level(const char *begin, const char *end, docx_list_def &def) {
    docx_tag head;
    if (!tag_at(begin, end, head)) return;
    int ilvl = int_of(docx_attr_view(head.lt, head.gt, "w:ilvl"), -1);
    // A level without a valid index is ignored entirely.
    if (ilvl < 0 || ilvl > 8) return;
    docx_level &lvl = def.levels[static_cast<size_t>(ilvl)];
    // Only the fields the `w:lvl` gives are overwritten, so an override's level keeps the values
    // it inherits from the abstract definition.
    each_start_tag(head.gt + 1, end, [&](const docx_tag &t) {
        if (t.name == "w:numFmt") lvl.num_fmt = std::string(val_of(t));
        if (t.name == "w:lvlText") lvl.lvl_text = std::string(val_of(t));
        if (t.name == "w:start") lvl.start = int_of(val_of(t), 1);
        if (t.name == "w:ind") lvl.left = docx_read_left_indent(t.lt, t.gt);
    });
}

void read_num(const char *begin, const char *end, docx_doc_parts &parts) {
    docx_tag head;
    if (!tag_at(begin, end, head)) return;
    string_view id = docx_attr_view(head.lt, head.gt, "w:numId");
    docx_list_def def;
    if (auto [ab, ae] = inner(head.gt + 1, end, "w:abstractNumId"); ab) {
        docx_tag t;
        // An unreadable `w:abstractNumId` drops this `w:num` altogether, because the return comes
        // before the `emplace`.
        if (!tag_at(ab, ae, t)) return;
        auto it = parts.abstract_nums.find(std::string(val_of(t)));
        // An unknown abstract ID leaves default levels: decimal, starting at 1, with no text.
        if (it != parts.abstract_nums.end()) def = it->second;
    }
    each_element(head.gt + 1, end, "w:lvlOverride", [&](const char *ob, const char *oe) {
        docx_tag o;
        // This return, and the ones below, leave only the current override; the other overrides
        // are still applied.
        if (!tag_at(ob, oe, o)) return;
        int ilvl = int_of(docx_attr_view(o.lt, o.gt, "w:ilvl"), -1);
        if (ilvl < 0 || ilvl > 8) return;
        each_element(o.gt + 1, oe, "w:lvl",
                     [&](const char *lb, const char *le) { read_level(lb, le, def); });
        if (auto [sb, se] = inner(o.gt + 1, oe, "w:startOverride"); sb) {
            docx_tag t;
            if (!tag_at(sb, se, t)) return;
            // Applied after the override's own `w:lvl`, so `w:startOverride` wins over that
            // level's `w:start`.
            def.levels[static_cast<size_t>(ilvl)].start = int_of(val_of(t), 1);
        }
    });
    parts.nums.emplace(std::string(id), std::move(def));
}

void read_numbering(std::string_view xml, docx_doc_parts &parts) {
    const char *b = xml.data(), *e = xml.data() + xml.size();
    each_element(b, e, "w:abstractNum", [&](const char *ab, const char *ae) {
        docx_tag head;
        if (!tag_at(ab, ae, head)) return;
        docx_list_def def;
        each_element(head.gt + 1, ae, "w:lvl",
                     [&](const char *lb, const char *le) { read_level(lb, le, def); });
        parts.abstract_nums.emplace(
            std::string(docx_attr_view(head.lt, head.gt, "w:abstractNumId")), std::move(def));
    });
    // Must run after the abstract definitions are read, because `read_num` copies them by ID.
    each_element(b, e, "w:num", [&](const char *nb, const char *ne) { read_num(nb, ne, parts); });
}

void read_relationships(std::string_view xml, docx_doc_parts &parts) {
    each_start_tag(xml.data(), xml.data() + xml.size(), [&](const docx_tag &t) {
        if (t.name != "Relationship") return;
        docx_buf target;
        string_view raw = docx_attr_view(t.lt, t.gt, "Target");
        docx_xml_decode_entities(raw.data(), raw.size(), &target);
        // `operator[]` means a duplicate `Id` keeps the last relationship read, unlike the maps
        // filled with `emplace`.
        parts.rels[std::string(docx_attr_view(t.lt, t.gt, "Id"))] = {
            std::string(target.view()), docx_attr_view(t.lt, t.gt, "TargetMode") == "External"};
    });
}

void read_notes(const docx_heap &xml, size_t len, const char *name,
                std::unordered_map<std::string, docx_note> &notes) {
    each_element(xml.get(), xml.get() + len, name, [&](const char *b, const char *e) {
        docx_tag head;
        if (!tag_at(b, e, head)) return;
        string_view type = docx_attr_view(head.lt, head.gt, "w:type");
        // Separator notes are not real notes and are never rendered.
        if (type == "separator" || type == "continuationSeparator" || type == "continuationNotice")
            return;
        notes.emplace(std::string(docx_attr_view(head.lt, head.gt, "w:id")),
                      docx_note{head.gt + 1, e});
    });
}

// The type's last segment of a relationship ("styles"), read again from the
// relationships part since only the targets are kept.
std::string part_of_type(std::string_view rels_xml, const docx_doc_parts &parts,
                         std::string_view type, const char *fallback) {
    std::string found;
    each_start_tag(rels_xml.data(), rels_xml.data() + rels_xml.size(), [&](const docx_tag &t) {
        if (!found.empty() || t.name != "Relationship") return;
        // For example, a `Type` ending in `"/relationships/styles"` matches `"/styles"`. The first
        // internal match that is present in `rels` is used.
        if (!docx_attr_view(t.lt, t.gt, "Type").ends_with(type)) return;
        auto it = parts.rels.find(std::string(docx_attr_view(t.lt, t.gt, "Id")));
        if (it != parts.rels.end() && !it->second.external)
            found = docx_resolve_target(parts.main_dir, it->second.target);
    });
    // Falls back to the conventional name beside the main part, for example `"word/styles.xml"`.
    return found.empty() ? parts.main_dir + fallback : found;
}

void load(docx_doc *doc, docx_doc_parts &parts) {
    std::string_view main = doc->doc_part ? doc->doc_part.get() : "word/document.xml";
    // For `"word/document.xml"` this gives `"word/"`. A name without `/` gives `npos + 1 = 0`, so
    // the result is `""`.
    parts.main_dir = std::string(main.substr(0, main.rfind('/') + 1));
    // Without file data, only `main_dir` is set and every map stays empty.
    if (!doc->file_data) return;
    docx_zip_reader zip(doc->file_data.get(), doc->file_len);
    if (!zip.ok()) return;
    auto take = [&](const std::string &name, size_t *len) -> docx_heap {
        std::string stored = zip.entry_name(name.c_str());
        // An entry that `entry_name` cannot resolve gives a null heap, which each caller below
        // treats as a missing part.
        if (stored.empty()) return nullptr;
        return zip.extract(stored.c_str(), len);
    };
    // `len` is shared by every `take` and is read right after the one that set it.
    size_t len = 0;
    docx_heap rels = take(docx_relationships_of(main), &len);
    // Missing relationships give an empty view, so `part_of_type` falls back to the conventional
    // names.
    std::string_view rels_xml = rels ? std::string_view(rels.get(), len) : std::string_view();
    read_relationships(rels_xml, parts);
    if (docx_heap styles = take(part_of_type(rels_xml, parts, "/styles", "styles.xml"), &len)) {
        each_element(styles.get(), styles.get() + len, "w:style",
                     [&](const char *b, const char *e) { read_style(b, e, parts); });
    }
    if (docx_heap numbering =
            take(part_of_type(rels_xml, parts, "/numbering", "numbering.xml"), &len))
        read_numbering({numbering.get(), len}, parts);
    // The notes' heaps are kept in `parts` because each `docx_note` points into them.
    if ((parts.footnotes_xml =
             take(part_of_type(rels_xml, parts, "/footnotes", "footnotes.xml"), &len)))
        read_notes(parts.footnotes_xml, len, "w:footnote", parts.footnotes);
    if ((parts.endnotes_xml =
             take(part_of_type(rels_xml, parts, "/endnotes", "endnotes.xml"), &len)))
        read_notes(parts.endnotes_xml, len, "w:endnote", parts.endnotes);
}

}  // namespace

const docx_doc_parts &docx_parts_of(docx_doc *doc) {
    // Loaded once per handle. Later calls return the same object, even when loading found nothing.
    if (!doc->parts) {
        doc->parts.reset(new docx_doc_parts);
        load(doc, *doc->parts);
        // A failed extraction sets the message; the call itself still succeeds.
        docx_clear_error();
    }
    return *doc->parts;
}
