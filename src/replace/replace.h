// SPDX-License-Identifier: MIT
// replace.h -- what the replace engine shares with its matchers and the package pass.
//
// One engine serves docx_text_replace*, docx_fill and patterns: the walker
// cuts each part into segments (replace.cpp), a matcher finds matches in
// a segment's text and hands each one back with the replacement it takes, and
// the walker plans and writes the edits as for any other match.
#ifndef TAVRIMEL_DOCX_REPLACE_H
#define TAVRIMEL_DOCX_REPLACE_H

#include <climits>
#include <cstdint>
#include <span>
#include <string_view>

#include "api.h"
#include "buf.h"

// A growable array of plain values held in a docx_buf, so that it grows, and
// fails to grow, like every other buffer of the library.
template <class T>
class docx_pod_array {
  public:
    T *begin() const { return reinterpret_cast<T *>(bytes_.data); }
    T *end() const { return begin() + size_; }
    size_t size() const { return size_; }
    T &operator[](size_t i) const { return begin()[i]; }

    // Room for `extra` entries after the last; -1 ("out of memory") otherwise.
    int reserve_more(size_t extra) {
        if (extra > SIZE_MAX / sizeof(T) - size_) {
            docx_set_error("out of memory");
            return -1;
        }
        return docx_buf_reserve(&bytes_, (size_ + extra) * sizeof(T));
    }
    int push(const T &v) {
        if (reserve_more(1) != 0) return -1;
        begin()[size_++] = v;
        return 0;
    }
    // Takes in entries written directly into reserved room.
    void grow_by(size_t n) { size_ += n; }
    void clear() { size_ = 0; }
    void truncate(size_t n) { size_ = n < size_ ? n : size_; }

  private:
    docx_buf bytes_;
    size_t size_ = 0;
};

inline unsigned char docx_fold(unsigned char c) {
    return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
}

// A place in a replacement where a line feed (CR LF, or CR alone) or a tab
// stood: the text element ends there and a w:br or w:tab follows.
struct docx_cut {
    uint32_t at;
    bool tab;
};

// Replacements ready for text elements: escaped for XML, line feeds and tabs
// taken out as cuts. Each has an id, its place in the order added.
class docx_replacements {
  public:
    static constexpr uint32_t k_delete = UINT32_MAX;  // no replacement: delete

    // Adds `raw`; -1 after setting "out of memory".
    int add(std::string_view raw);
    uint32_t size() const { return static_cast<uint32_t>(entries_.size()); }
    // Drops every replacement added after the first `n`.
    void truncate(uint32_t n);
    std::string_view text(uint32_t id) const;
    std::span<const docx_cut> cuts(uint32_t id) const;

  private:
    struct entry {
        uint32_t text_at, text_len, cut_at, cut_len;
    };
    docx_buf text_;
    docx_pod_array<docx_cut> cuts_;
    docx_pod_array<entry> entries_;
};

// The decoded text of one segment, and where its matches go.
class docx_segment {
  public:
    std::string_view text() const { return text_; }
    // Whether the segment's edge, or a character that parts words, lies on
    // each side of [v, g).
    bool on_boundaries(size_t v, size_t g) const;
    // `g`, or past the character that `g` falls inside.
    size_t character_end(size_t g) const;
    // Plans the match [v, g) to become replacement `id`; -1 after setting the
    // message. Matches come left to right and do not overlap.
    virtual int accept(size_t v, size_t g, uint32_t id) = 0;

  protected:
    ~docx_segment() = default;
    std::string_view text_;
};

struct docx_match_options {
    bool match_case;
    bool whole_word;
};

// Finds matches in segments: a find string, a set of keys, or a pattern.
class docx_matcher {
  public:
    explicit docx_matcher(docx_match_options options) : options_(options) {}
    virtual ~docx_matcher() = default;
    docx_matcher(const docx_matcher &) = delete;
    docx_matcher &operator=(const docx_matcher &) = delete;

    // Hands every match of the segment to seg.accept; -1 after setting the
    // message.
    virtual int search(docx_segment &seg) = 0;
    // Called before each paragraph: replacements made from the previous
    // paragraph's matches may go.
    virtual void next_paragraph() {}
    const docx_replacements &replacements() const { return replacements_; }

  protected:
    docx_match_options options_;
    docx_replacements replacements_;
};

// A matcher for `find` (plain text, or a pattern with DOCX_REGEX) that
// replaces with `replace`; null after setting the message.
std::unique_ptr<docx_matcher> docx_make_find_matcher(std::string_view find,
                                                     std::string_view replace,
                                                     docx_match_options options);
std::unique_ptr<docx_matcher> docx_make_pattern_matcher(const char *pattern,
                                                        std::string_view replace,
                                                        docx_match_options options);

// Whether `flags` holds only bits of `allowed`; false after setting the message.
bool docx_check_flags(unsigned flags, unsigned allowed);
docx_match_options docx_options_of(unsigned flags);

// Copies the part [xml, xml + len) to `out` with every match replaced, adding
// their number to *count; -1 after setting the message.
int docx_replace_xml(const char *xml, size_t len, docx_matcher &matcher, docx_buf *out, int *count);

// Runs `matcher` over the main part and, with DOCX_ALL_PARTS, over the
// headers, footers, notes and comments it relates, and writes the package
// with the parts that changed to `out_path`; the total in *count.
int docx_replace_package(const docx_doc *doc, docx_matcher &matcher, unsigned flags,
                         const char *out_path, int *count);

// The flags are those of docx_text_replace_ex and docx_fill.
int docx_replace_impl(const docx_doc *doc, const char *find, const char *replace,
                      const char *out_path, unsigned flags, int *count);
int docx_fill_impl(const docx_doc *doc, const char *values_json, const char *out_path,
                   unsigned flags, int *count);

#endif  // TAVRIMEL_DOCX_REPLACE_H
