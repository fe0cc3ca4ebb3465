// SPDX-License-Identifier: MIT
// parts.cpp -- the parts a replace edits, and the package written with those that changed.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api.h"
#include "package.h"
#include "replace/replace.h"
#include "tavrimel_docx.h"
#include "xml/find.h"
#include "xml/scan.h"
#include "xml/text.h"
#include "zip/zip.h"

namespace {

using std::string_view;

// Relationship types, by their last segment, of the parts beside the main
// one whose paragraphs Word shows with the document.
constexpr string_view k_text_part_types[] = {"/header", "/footer", "/footnotes", "/endnotes",
                                             "/comments"};

bool is_text_part_type(string_view type) {
    return std::any_of(std::begin(k_text_part_types), std::end(k_text_part_types),
                       [&](string_view t) { return type.ends_with(t); });
}

// The stored names of the headers, footers, notes and comments that the main
// part relates, each once, in the order of its relationships; a target that is
// not in the package is passed over. False after setting the message when the
// relationships cannot be read.
bool related_text_parts(const char *main_part, docx_zip_reader &zip,
                        std::vector<std::string> *names) {
    std::string rels_name = zip.entry_name(docx_relationships_of(main_part).c_str());
    if (rels_name.empty()) return true;
    size_t len = 0;
    docx_heap rels = zip.extract(rels_name.c_str(), &len);
    if (!rels) return false;
    const char *end = rels.get() + len;
    for (const char *p = docx_find_tag(rels.get(), end, "Relationship"); p;
         p = docx_find_tag(p + 1, end, "Relationship")) {
        const char *gt = docx_find_byte(p, end, '>');
        if (!gt) break;
        char type[256], target[1024], mode[16];
        if (docx_attr_val(p, gt, "TargetMode", mode, sizeof mode) == 0 &&
            std::strcmp(mode, "External") == 0)
            continue;
        if (docx_attr_val(p, gt, "Type", type, sizeof type) != 0 || !is_text_part_type(type) ||
            docx_attr_val(p, gt, "Target", target, sizeof target) != 0)
            continue;
        std::string name = zip.entry_name(docx_resolve_target(main_part, target).c_str());
        if (name.empty() || name == main_part ||
            std::find(names->begin(), names->end(), name) != names->end())
            continue;
        names->push_back(std::move(name));
    }
    return true;
}

// A part the pass changed: its stored name and new XML.
struct changed_part {
    std::string name;
    docx_buf xml;
};

}  // namespace

int docx_replace_package(const docx_doc *doc, docx_matcher &matcher, unsigned flags,
                         const char *out_path, int *count) {
    const char *main_part = doc->doc_part ? doc->doc_part.get() : "word/document.xml";
    std::vector<std::unique_ptr<changed_part>> changed;
    int total = 0;
    // Runs the pass over one part and keeps the result when anything matched.
    auto pass = [&](const char *name, const char *xml, size_t len) {
        auto part = std::make_unique<changed_part>();
        int n = 0;
        if (docx_replace_xml(xml, len, matcher, &part->xml, &n) != 0) return false;
        if (n == 0) return true;
        total += n;
        part->name = name;
        changed.push_back(std::move(part));
        return true;
    };
    if (doc->doc_xml && !pass(main_part, doc->doc_xml.get(), doc->doc_len)) return -1;
    if (flags & DOCX_ALL_PARTS) {
        docx_zip_reader zip(doc->file_data.get(), doc->file_len);
        std::vector<std::string> names;
        if (!related_text_parts(main_part, zip, &names)) return -1;
        for (const std::string &name : names) {
            size_t len = 0;
            docx_heap xml = zip.extract(name.c_str(), &len);
            if (!xml || !pass(name.c_str(), xml.get(), len)) return -1;
        }
    }
    std::vector<docx_plain_part> parts;
    for (const auto &part : changed) parts.push_back({part->name.c_str(), part->xml.view()});
    if (docx_zip_rewrite_parts(doc->file_data.get(), doc->file_len, parts, out_path) != 0)
        return -1;
    *count = total;
    return 0;
}
