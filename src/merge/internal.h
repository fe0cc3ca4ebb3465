// SPDX-License-Identifier: MIT
// internal.h -- what the files of the merge room share: the merged root's
// namespaces, edits to a text, the parts an input carries along, and the
// notes, lists and styles merged across the inputs.
#ifndef TAVRIMEL_DOCX_MERGE_INTERNAL_H
#define TAVRIMEL_DOCX_MERGE_INTERNAL_H

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "buf.h"
#include "package.h"
#include "zip/zip.h"

namespace docx_merge {

using std::string_view;

constexpr string_view WHITE_SPACE = " \t\n\r";

// A set of words kept as " a b c ": small, and it allocates only a docx_buf.
struct word_set {
    docx_buf words;

    // Whether the word `lead` followed by `rest` is in the set.
    bool has(string_view lead, string_view rest) const {
        string_view all = words.view();
        if (rest.empty()) return false;
        for (size_t at = all.find(rest); at != string_view::npos; at = all.find(rest, at + 1)) {
            size_t end = at + rest.size();
            if (at <= lead.size() || end >= all.size() || all[end] != ' ') continue;
            size_t from = at - lead.size();
            if (all[from - 1] == ' ' && all.substr(from, lead.size()) == lead) return true;
        }
        return false;
    }
    bool has(string_view w) const { return has({}, w); }
    void add(string_view w) {
        if (words.len == 0) docx_buf_append(&words, " ", 1);
        docx_buf_append_sv(&words, w);
        docx_buf_append(&words, " ", 1);
    }
};

// What the merged w:document start tag carries beyond xmlns:w and xmlns:r.
struct merged_root {
    word_set prefixes;  // declaring attribute names: "xmlns", "xmlns:w14", ...
    docx_buf declarations;
    word_set ignorable;

    bool failed() const {
        return prefixes.words.failed || declarations.failed || ignorable.words.failed;
    }
};

struct xml_attr {
    string_view name;
    string_view quoted;  // the value with its quotes, as written
};

// The attribute at `p` inside a start tag, moving `p` past it; false at the
// tag's end or at malformed markup.
bool next_attr(const char *&p, const char *end, xml_attr &a);

// Takes the namespace declarations and the mc:Ignorable list of the start tag
// of one input part's root `name`; a prefix declared before keeps its first
// meaning.
void collect_root(merged_root &root, const char *xml, size_t len, const char *name);

// Ignorable prefixes must be declared, so only declared ones are listed.
void append_root_attrs(docx_buf *out, const merged_root &root);

string_view unquoted(string_view quoted);

// The value of attribute `attr` of the start tag at `tag`, as written; empty
// when it has none.
string_view attr_of(const char *tag, const char *end, string_view attr);

struct relationship {
    string_view id, target;                  // values as written
    string_view quoted_type, quoted_target;  // with their quotes
    bool external = false;
};

std::string numbered(const char *lead, int number, char tail);

// A change to a text: `len` bytes at `at` become `text`.
struct edit {
    size_t at = 0;
    size_t len = 0;
    std::string text;
};

// Appends text[from, to) with the edits that lie inside it applied; `edits`
// are sorted by position and do not overlap.
void append_edited(docx_buf *out, string_view text, size_t from, size_t to,
                   const std::vector<edit> &edits);

void sort_edits(std::vector<edit> *edits);

size_t offset_in(string_view whole, string_view part);

// What the merged package gains from the inputs besides their bodies.
struct merged_parts {
    docx_buf relationships;  // of the main part
    docx_buf overrides;      // content types of the copied parts
    std::vector<docx_carried_parts> carried;
};

// The parts of one input that its body (or its notes) refer to through
// relationships, copied below "merged/N/" under their own names, so that
// relative targets between the copied parts still hold; the relationships
// themselves get the IDs "mN_" + their own.
class input_parts {
  public:
    input_parts(const char *path, int number, docx_heap *file, size_t file_size,
                string_view main_part)
        : path_(path),
          file_(file),
          file_size_(file_size),
          main_part_(main_part),
          prefix_(numbered("merged/", number, '/')),
          id_prefix_(numbered("m", number, '_')) {}

    // Carries what the r: attributes of `xml`, a text of part `source`, refer
    // to: the relationships go to `out_rels`, the new IDs into `edits`
    // (positions in `xml`). -1 on a damaged part.
    int map_references(const std::string &source, string_view xml, docx_buf *out_rels,
                       std::vector<edit> *edits);

    // The part that the main part's relationship of type ".../`type`" names,
    // and its name; null when there is none, with `failed` set when damaged.
    docx_heap related_part(string_view type, std::string *name, size_t *len, bool *failed);

    // Carries the part that the main part's relationship of type ".../`type`"
    // names, related from the merged main part alike. No body refers to it:
    // where it is missing or damaged, it stays behind and the merge goes on.
    void carry_related(string_view type, docx_buf *out_rels);

    // Queues what the carried parts refer to in turn and hands the copies over
    // to `out`; -1 on a damaged part.
    int finish(merged_parts &out);

  private:
    struct loaded {
        docx_heap xml;
        size_t len = 0;
        bool failed = false;
        string_view view() const { return {xml.get(), len}; }
    };

    // The main part's first relationship of type ".../`type`" to a part of
    // the package; `failed` is set when the package or its relationships are
    // damaged.
    std::optional<relationship> related(string_view type, bool *failed);

    // The part that `rel`, a relationship of the main part, names, and its
    // name (empty when the package has no such part); null when it is absent
    // or damaged.
    docx_heap target_of(const relationship &rel, std::string *name, size_t *len);

    // Carries the target of `rel`, a relationship of part `source`, and writes
    // the relationship to `out_rels` under its new ID `id`; false when it
    // cannot travel.
    bool carry_relationship(const std::string &source, const relationship &rel, docx_buf *out_rels,
                            std::string *id);

    // The package is opened a second time, with its content types, when the
    // first part is asked for. False (message set) when the content types
    // are damaged or memory is short.
    bool open();

    // The relationships part of `source`, read once; empty when absent.
    const loaded &relationships(const std::string &source);

    // False when the part is absent, or damaged (then `failed` is set).
    bool load(const std::string &name, loaded *part);

    // Queues `part` for copying; false when it has no content type, without
    // which the package would be invalid.
    bool carry(const std::string &part);

    // Copies the relationships of each queued part, and queues what they reach.
    int worklist();

    void append_relationship(docx_buf *out, const std::string &id, const relationship &rel,
                             const std::string &target) const;

    std::string path_;
    docx_heap *file_;
    size_t file_size_;
    std::string main_part_;
    std::string prefix_, id_prefix_;
    std::optional<docx_zip_reader> zip_;
    loaded types_xml_;
    std::unordered_map<std::string, loaded> relationships_;
    std::unordered_set<std::string> copied_;
    std::vector<std::string> pending_;
    std::vector<docx_part_copy> parts_;
    docx_buf overrides_;
};

// Footnotes, endnotes or comments: the body names a note by its w:id.
struct note_kind {
    std::array<const char *, 3> references;  // the elements that do, or null
    const char *note;                        // "w:footnote"
    const char *root;                        // "w:footnotes"
    const char *type;                        // the last segment of the relationship type
    const char *part;                        // the merged notes part
    const char *content_type;
    const char *separators;  // the notes Word draws the separator lines with
};

constexpr note_kind NOTE_KINDS[] = {
    {{"w:footnoteReference"},
     "w:footnote",
     "w:footnotes",
     "footnotes",
     "word/footnotes.xml",
     "application/vnd.openxmlformats-officedocument.wordprocessingml.footnotes+xml",
     "<w:footnote w:type=\"separator\" w:id=\"-1\"><w:p><w:r><w:separator/></w:r></w:p>"
     "</w:footnote><w:footnote w:type=\"continuationSeparator\" w:id=\"0\"><w:p><w:r>"
     "<w:continuationSeparator/></w:r></w:p></w:footnote>"},
    {{"w:endnoteReference"},
     "w:endnote",
     "w:endnotes",
     "endnotes",
     "word/endnotes.xml",
     "application/vnd.openxmlformats-officedocument.wordprocessingml.endnotes+xml",
     "<w:endnote w:type=\"separator\" w:id=\"-1\"><w:p><w:r><w:separator/></w:r></w:p>"
     "</w:endnote><w:endnote w:type=\"continuationSeparator\" w:id=\"0\"><w:p><w:r>"
     "<w:continuationSeparator/></w:r></w:p></w:endnote>"},
    {{"w:commentRangeStart", "w:commentRangeEnd", "w:commentReference"},
     "w:comment",
     "w:comments",
     "comments",
     "word/comments.xml",
     "application/vnd.openxmlformats-officedocument.wordprocessingml.comments+xml",
     ""},
};

// The notes of one kind that the merged bodies refer to, numbered anew.
struct merged_notes {
    explicit merged_notes(const note_kind &k) : kind(k) {}
    const note_kind &kind;
    merged_root root;  // the namespaces of the inputs' notes parts
    docx_buf notes;
    docx_buf relationships;  // of the merged notes part
    int count = 0;
};

// The `name` elements of `xml` with the values of their attribute `attr`; an
// element whose end is missing ends the list.
struct identified {
    const char *start;
    string_view id;
    const char *end;  // just past the element
};

std::vector<identified> elements_by(string_view xml, const char *name, string_view attr);

// Copies the notes of `merged.kind` that `body` refers to, numbered on from
// the notes of the inputs before, and puts their new numbers in `body_edits`.
int collect_notes(input_parts &input, string_view body, merged_notes &merged,
                  std::vector<edit> *body_edits);

// The notes part of `merged`, or nothing when no body refers to a note.
void add_notes_part(const merged_notes &merged, std::vector<docx_generated_part> *parts);

// The list definitions that the merged bodies' numbered paragraphs use,
// numbered on across the inputs. The abstract definitions come first, as
// the schema orders them.
struct merged_numbering {
    merged_root root;  // the namespaces of the inputs' numbering parts
    docx_buf abstracts, instances;
    docx_buf relationships;  // of the merged numbering part (picture bullets)
    int abstract_count = 0, instance_count = 0;
};

// A text whose references are given new numbers, and where their edits go.
struct renumbered_text {
    string_view text;
    std::vector<edit> *edits;
};

// Copies the list instances (w:num) that the `texts` use by w:numId, and the
// abstract definitions they use, both numbered on, and puts the new numbers
// in the texts' edits. w:numId 0 means "no list" and stays.
int collect_numbering(input_parts &input, std::initializer_list<renumbered_text> texts,
                      merged_numbering &merged);

// The numbering part of `merged`, or nothing when no body uses a list.
void add_numbering_part(const merged_numbering &merged, std::vector<docx_generated_part> *parts);

// The styles the merged bodies name: every input's, the first definition of
// an ID winning (Word, too, keeps the styles of the document it inserts a
// file into), then the package's own for IDs that no input defines. The
// defaults and latent styles are those of the first input with a styles part.
struct merged_styles {
    merged_root root;   // the namespaces of the inputs' styles parts
    docx_buf defaults;  // w:docDefaults and w:latentStyles
    docx_buf styles;
    std::unordered_set<std::string> ids;
    std::unordered_set<std::string> default_types;  // types with a default style
    bool defaults_taken = false;
};

// Adds the styles of `xml`, a styles part, whose IDs are new, with `edits`
// (its lists' new numbers) applied.
void collect_styles(string_view xml, std::vector<edit> edits, merged_styles &merged);

std::string styles_part(merged_styles &merged);

// The layout settings of `input`'s settings part, made into the merged
// settings part; empty when it keeps none. A damaged settings part stays
// behind: no body needs it.
std::string layout_settings(input_parts &input);

}  // namespace docx_merge

#endif  // TAVRIMEL_DOCX_MERGE_INTERNAL_H
