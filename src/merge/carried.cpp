// SPDX-License-Identifier: MIT
// carried.cpp -- the parts an input's body refers to through relationships,
// copied below merged/N/ with new relationship IDs, and edits to texts.

#include <algorithm>
#include <cctype>
#include <cstring>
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

// MARK: - Relationships

bool ascii_iequal(string_view a, string_view b) {
    // The sizes are compared first, so `strncasecmp` never reads past either view.
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Walks every Relationship start tag. An entry is kept only when its Id, Type and Target are all
// non-empty; the External check is exact and case-sensitive.
std::vector<relationship> read_relationships(string_view xml) {
    std::vector<relationship> all;
    const char *p = xml.data(), *end = xml.data() + xml.size();
    while ((p = docx_find_tag(p, end, "Relationship"))) {
        p += std::strlen("<Relationship");
        relationship rel;
        xml_attr a;
        while (next_attr(p, end, a)) {
            if (a.name == "Id") rel.id = unquoted(a.quoted);
            if (a.name == "Type") rel.quoted_type = a.quoted;
            if (a.name == "Target") rel.quoted_target = a.quoted, rel.target = unquoted(a.quoted);
            if (a.name == "TargetMode") rel.external = unquoted(a.quoted) == "External";
        }
        if (!rel.id.empty() && !rel.quoted_type.empty() && !rel.quoted_target.empty())
            all.push_back(rel);
    }
    return all;
}

// The value of attribute `attr` of the first start tag `name` in `xml` whose
// attribute `key` has the value `value` (ASCII case ignored), with its quotes.
string_view quoted_value_where(string_view xml, const char *name, string_view key,
                               string_view value, string_view attr) {
    const char *end = xml.data() + xml.size();
    for (const char *p = docx_find_tag(xml.data(), end, name); p;
         p = docx_find_tag(p + 1, end, name)) {
        if (!ascii_iequal(attr_of(p, end, key), value)) continue;
        string_view found = attr_of(p, end, attr);
        // Widens the unquoted view by one byte on each side to take back the quotes. A value
        // written as "" counts as absent, and the search goes on.
        if (!found.empty()) return {found.data() - 1, found.size() + 2};
    }
    return {};
}

// The content type that [Content_Types].xml gives part `name`, quoted, or
// empty: its override, else the default for its extension.
string_view content_type(string_view types, const std::string &name) {
    // The PartName is compared with a leading slash and ASCII case ignored. Only when no override
    // matches is the extension default tried.
    string_view found =
        quoted_value_where(types, "Override", "PartName", "/" + name, "ContentType");
    size_t dot = name.rfind('.');
    // The extension counts only when the last dot lies in the final segment. For
    // "media/image1.png" the extension is "png"; for "a.b/c" there is none, and the result is
    // empty.
    if (!found.empty() || dot == std::string::npos || name.find('/', dot) != std::string::npos)
        return found;
    return quoted_value_where(types, "Default", "Extension", string_view(name).substr(dot + 1),
                              "ContentType");
}

// A part name as it may stand in a URI: other bytes are percent-encoded.
void append_uri(docx_buf *out, string_view name) {
    // Bytes outside the unreserved and sub-delimiter set become %XX in upper-case hex: a space
    // becomes "%20" and byte 0xC3 becomes "%C3". A '%' already present is passed as is.
    static constexpr char hex[] = "0123456789ABCDEF";
    for (unsigned char c : name) {
        if (std::isalnum(c) || std::strchr("-._~/!$'()*+,;=:@%", c)) {
            docx_buf_append(out, &c, 1);
        } else {
            const char escaped[] = {'%', hex[c >> 4], hex[c & 15]};
            docx_buf_append(out, escaped, 3);
        }
    }
}

// The values of the attributes in the r: prefix of the start tags in `body`:
// the relationship IDs it uses, in order.
std::vector<string_view> references(string_view body) {
    // An "r:" counts only after white space and inside a tag. Whether it is inside a tag comes
    // from the last '<' or '>' between the previous scan point and the match, and that answer
    // carries over when there is neither. For `<a:blip r:embed="rId5"/>` the result is "rId5", a
    // view into `body`.
    std::vector<string_view> ids;
    size_t scanned = 0;
    bool in_tag = false;
    const char *end = body.data() + body.size();
    for (const char *r = docx_find_bytes(body.data(), end, "r:"); r;) {
        const size_t at = static_cast<size_t>(r - body.data());
        const char *next = r + 2;
        if (at > 0 && WHITE_SPACE.find(body[at - 1]) != string_view::npos) {
            size_t mark = body.substr(scanned, at - scanned).find_last_of("<>");
            if (mark != string_view::npos) in_tag = body[scanned + mark] == '<';
            scanned = at;
            const char *p = r;
            xml_attr a;
            if (in_tag && next_attr(p, end, a)) {
                ids.push_back(unquoted(a.quoted));
                // Past the value: what it holds is no attribute.
                next = p;
                scanned = static_cast<size_t>(p - body.data());
            }
        }
        r = docx_find_bytes(next, end, "r:");
    }
    return ids;
}

// IDs are names; one of other characters (a quote, an entity) is not carried,
// since its new form could not be written as it stands.
bool plain_id(string_view id) {
    // Bytes of 0x80 and above pass, so IDs holding non-ASCII name characters are still carried.
    return std::all_of(id.begin(), id.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '_' || c == '-' || c == '.' || c >= 0x80;
    });
}

}  // namespace

string_view unquoted(string_view quoted) {
    // Drops the first and last byte, whichever quote character they are.
    return quoted.substr(1, quoted.size() - 2);
}

string_view attr_of(const char *tag, const char *end, string_view attr) {
    // Skips the element name, ending at white space, '>' or '/'. The attribute name must match
    // exactly, prefix included.
    const char *p = tag + 1;
    while (p < end && WHITE_SPACE.find(*p) == string_view::npos && *p != '>' && *p != '/') ++p;
    xml_attr a;
    while (next_attr(p, end, a))
        if (a.name == attr) return unquoted(a.quoted);
    return {};
}

void append_edited(docx_buf *out, string_view text, size_t from, size_t to,
                   const std::vector<edit> &edits) {
    // `lower_bound` finds the first edit at or after `from`. The loop stops at the first edit that
    // reaches past `to`, leaving that edit for the next range. For "abcdef" over [0, 6) with {at
    // 1, len 2, "X"}, the output is "aXdef".
    auto e = std::lower_bound(edits.begin(), edits.end(), from,
                              [](const edit &a, size_t at) { return a.at < at; });
    for (; e != edits.end() && e->at + e->len <= to; ++e) {
        if (e->at < from) continue;  // overlaps the edit before: never made
        docx_buf_append_sv(out, text.substr(from, e->at - from));
        docx_buf_append_sv(out, e->text);
        from = e->at + e->len;
    }
    docx_buf_append_sv(out, text.substr(from, to - from));
}

void sort_edits(std::vector<edit> *edits) {
    // Orders the edits by position, as `append_edited` requires.
    std::sort(edits->begin(), edits->end(),
              [](const edit &a, const edit &b) { return a.at < b.at; });
}

size_t offset_in(string_view whole, string_view part) {
    // `part` must view into `whole`; the result is its byte offset there.
    return static_cast<size_t>(part.data() - whole.data());
}

std::string numbered(const char *lead, int number, char tail) {
    // Builds names such as numbered("merged/", 3, '/') → "merged/3/" and numbered("m", 3, '_') →
    // "m3_".
    std::string s(lead);
    s += std::to_string(number);
    s += tail;
    return s;
}

int input_parts::map_references(const std::string &source, string_view xml, docx_buf *out_rels,
                                std::vector<edit> *edits) {
    std::vector<string_view> refs = references(xml);
    // A text without references returns before the package is opened a second time.
    if (refs.empty()) return 0;
    if (!open()) return -1;
    const loaded &rels = relationships(source);
    // A source without a relationships part refers to nothing that can travel, so the result is 0.
    // A damaged relationships part gives -1.
    if (!rels.xml) return rels.failed ? -1 : 0;
    const std::unordered_set<string_view> referenced(refs.begin(), refs.end());
    std::unordered_map<string_view, std::string> ids;
    for (const relationship &rel : read_relationships(rels.view())) {
        std::string id;
        // Only relationships the text uses are carried, and only the first entry for each Id. A
        // reference whose relationship cannot travel keeps its old ID.
        if (!ids.contains(rel.id) && referenced.contains(rel.id) &&
            carry_relationship(source, rel, out_rels, &id))
            ids.emplace(rel.id, std::move(id));
    }
    for (string_view ref : refs) {
        auto it = ids.find(ref);
        // Each occurrence of a carried ID gets an edit: in input 2, "rId5" becomes "m2_rId5".
        if (it != ids.end()) edits->push_back({offset_in(xml, ref), ref.size(), it->second});
    }
    return 0;
}

docx_heap input_parts::related_part(string_view type, std::string *name, size_t *len,
                                    bool *failed) {
    std::optional<relationship> rel = related(type, failed);
    if (!rel) return nullptr;
    docx_heap xml = target_of(*rel, name, len);
    *failed = !xml && !name->empty();
    return xml;
}

void input_parts::carry_related(string_view type, docx_buf *out_rels) {
    bool failed = false;
    std::optional<relationship> rel = related(type, &failed);
    std::string name, id;
    size_t len = 0;
    // The target is extracted only to check that it can be read, and the bytes are dropped. Any
    // error set on the way is cleared, so the merge continues without the part.
    if (rel && target_of(*rel, &name, &len)) carry_relationship(main_part_, *rel, out_rels, &id);
    docx_clear_error();
}

int input_parts::finish(merged_parts &out) {
    // The worklist runs first so that `parts_` and `overrides_` are complete before they are
    // handed over.
    if (worklist() != 0) return -1;
    if (overrides_.failed) {
        docx_set_error("oom");
        return -1;
    }
    docx_buf_append_buf(&out.overrides, &overrides_);
    // The input's bytes are moved into `out` only when some part was copied from them.
    if (!parts_.empty())
        out.carried.push_back({path_, std::move(*file_), file_size_, std::move(parts_)});
    return 0;
}

std::optional<relationship> input_parts::related(string_view type, bool *failed) {
    *failed = !open();
    if (*failed) return std::nullopt;
    const loaded &rels = relationships(main_part_);
    *failed = rels.failed;
    if (!rels.xml) return std::nullopt;
    for (const relationship &rel : read_relationships(rels.view())) {
        string_view t = unquoted(rel.quoted_type);
        // The type must end in "/" + `type`. With "footnotes", ".../relationships/footnotes"
        // matches, but ".../xfootnotes" does not, because the byte before is 'x'. The first match
        // wins.
        if (!rel.external && t.size() > type.size() && t.ends_with(type) &&
            t[t.size() - type.size() - 1] == '/')
            return rel;
    }
    return std::nullopt;
}

docx_heap input_parts::target_of(const relationship &rel, std::string *name, size_t *len) {
    *name = zip_->entry_name(docx_resolve_target(main_part_, rel.target).c_str());
    return name->empty() ? nullptr : zip_->extract(name->c_str(), len);
}

bool input_parts::carry_relationship(const std::string &source, const relationship &rel,
                                     docx_buf *out_rels, std::string *id) {
    if (!plain_id(rel.id)) return false;
    std::string target;
    // External relationships keep their quoted target and need no copy. Internal ones must name a
    // stored part other than the main part, and that part must be queued.
    if (!rel.external) {
        target = zip_->entry_name(docx_resolve_target(source, rel.target).c_str());
        if (target.empty() || target == main_part_ || !carry(target)) return false;
    }
    *id = id_prefix_ + std::string(rel.id);
    append_relationship(out_rels, *id, rel, target);
    return true;
}

bool input_parts::open() {
    // `zip_` is created only once, even when it is not a ZIP, so later calls fail at once without
    // setting the message again.
    if (!zip_) {
        zip_.emplace(file_->get(), file_size_);
        if (!zip_->ok()) docx_set_error("%s", DOCX_NOT_A_ZIP);
        // Missing content types leave `types_xml_.failed` false, so `open` succeeds, but `carry`
        // then finds no type for any part.
        if (zip_->ok()) load("[Content_Types].xml", &types_xml_);
    }
    return zip_->ok() && !types_xml_.failed;
}

const input_parts::loaded &input_parts::relationships(const std::string &source) {
    // Each source's relationships are loaded once. A missing part stays cached with no XML and
    // `failed` false.
    auto [it, added] = relationships_.try_emplace(source);
    if (added) load(docx_relationships_of(source), &it->second);
    return it->second;
}

bool input_parts::load(const std::string &name, loaded *part) {
    std::string stored = zip_->entry_name(name.c_str());
    if (stored.empty()) return false;
    // `failed` is set only for a part that exists but cannot be extracted.
    part->xml = zip_->extract(stored.c_str(), &part->len);
    part->failed = !part->xml;
    return !part->failed;
}

bool input_parts::carry(const std::string &part) {
    if (copied_.contains(part)) return true;
    // Below merged/N/ such a name would make no valid part name.
    if (part.starts_with('/') || part.find("//") != std::string::npos) return false;
    string_view type = content_type(types_xml_.view(), part);
    if (type.empty()) return false;
    copied_.insert(part);
    // Input 2's "word/media/image1.png" is copied to "merged/2/word/media/image1.png", with an
    // Override for "/merged/2/word/media/image1.png".
    parts_.push_back({part, prefix_ + part});
    docx_buf_append_cstr(&overrides_, "<Override PartName=\"/");
    append_uri(&overrides_, prefix_ + part);
    docx_buf_append_cstr(&overrides_, "\" ContentType=");
    docx_buf_append_sv(&overrides_, type);
    docx_buf_append_cstr(&overrides_, "/>");
    // The part is queued so that `worklist` copies its relationships.
    pending_.push_back(part);
    return true;
}

int input_parts::worklist() {
    while (!pending_.empty()) {
        // Parts are taken last-in first-out. `copied_` holds the relationships parts too, so each
        // is copied once and cycles between parts end.
        std::string part = std::move(pending_.back());
        pending_.pop_back();
        std::string rels_name = zip_->entry_name(docx_relationships_of(part).c_str());
        if (rels_name.empty() || copied_.contains(rels_name)) continue;
        loaded rels;
        // A relationships part that exists but cannot be extracted fails the whole input.
        if (!load(rels_name, &rels)) return -1;
        copied_.insert(rels_name);
        parts_.push_back({rels_name, prefix_ + rels_name});
        // The copied relationships are kept as written: only relative
        // targets still name the moved parts.
        for (const relationship &rel : read_relationships(rels.view())) {
            // Absolute targets are skipped: kept as written, they would still point to the
            // original location, not the copy.
            if (rel.external || rel.target.starts_with('/')) continue;
            std::string target = zip_->entry_name(docx_resolve_target(part, rel.target).c_str());
            if (!target.empty() && target != main_part_) carry(target);
        }
    }
    return 0;
}

void input_parts::append_relationship(docx_buf *out, const std::string &id, const relationship &rel,
                                      const std::string &target) const {
    docx_buf_append_cstr(out, "<Relationship Id=\"");
    docx_buf_append_sv(out, id);
    docx_buf_append_cstr(out, "\" Type=");
    docx_buf_append_sv(out, rel.quoted_type);
    docx_buf_append_cstr(out, " Target=");
    if (rel.external) {
        docx_buf_append_sv(out, rel.quoted_target);
        docx_buf_append_cstr(out, " TargetMode=\"External\"/>");
        return;
    }
    docx_buf_append_cstr(out, "\"/");
    // An internal target is written as an absolute "/merged/N/..." URI, so it holds from the
    // merged main part.
    append_uri(out, prefix_ + target);
    docx_buf_append_cstr(out, "\"/>");
}

}  // namespace docx_merge
