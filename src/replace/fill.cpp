// SPDX-License-Identifier: MIT
// fill.cpp -- docx_fill: many placeholders replaced in one pass, found by one automaton.
//
// The keys go into an Aho-Corasick automaton over byte classes, so a
// segment's text is read once however many keys there are. Matches are taken
// left to right without overlap: the earliest start wins, and at one start
// the longest key.
#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api.h"
#include "json.h"
#include "package.h"
#include "replace/replace.h"
#include "tavrimel_docx.h"
#include "xml/find.h"
#include "xml/scan.h"
#include "xml/text.h"
#include "zip/zip.h"

namespace {

using std::string_view;

class key_automaton {
  public:
    static constexpr int32_t k_none = -1;

    // Builds the automaton of `keys` (folded with docx_fold when `fold`). A
    // key whose folded text another key already has is left out: the first
    // one wins.
    key_automaton(const std::vector<string_view> &keys, bool fold) : fold_(fold) {
        class_of_.fill(0);
        for (string_view key : keys)
            for (unsigned char c : key) class_of_[folded(c)] = 1;
        for (int c = 0; c < 256; ++c)
            if (class_of_[c]) class_of_[c] = static_cast<uint8_t>(classes_++);
        add_state(0);
        for (size_t k = 0; k < keys.size(); ++k) insert(keys[k], static_cast<int32_t>(k));
        link();
    }

    uint32_t start() const { return 0; }
    uint32_t next(uint32_t state, unsigned char c) const {
        return delta_[state * classes_ + class_of_[folded(c)]];
    }
    // The length of the state's text: the longest suffix read so far that
    // begins a key.
    uint32_t depth(uint32_t state) const { return states_[state].depth; }
    // The key that ends in this state, else k_none; then the keys that end in
    // shorter suffixes, through output().
    int32_t key(uint32_t state) const { return states_[state].key; }
    // The next shorter suffix state where a key ends; 0 (the root, which ends
    // no key) when there is none.
    uint32_t output(uint32_t state) const { return states_[state].output; }
    uint32_t key_length(int32_t key) const { return key_lengths_[static_cast<size_t>(key)]; }

  private:
    struct state {
        uint32_t depth;
        int32_t key;
        uint32_t fail;
        uint32_t output;
    };

    unsigned char folded(unsigned char c) const { return fold_ ? docx_fold(c) : c; }

    uint32_t add_state(uint32_t depth) {
        states_.push_back({depth, k_none, 0, 0});
        delta_.resize(delta_.size() + classes_, 0);
        return static_cast<uint32_t>(states_.size() - 1);
    }

    // Edges of the trie are the states' transitions; 0 means none yet, as
    // the root is never a target of one.
    void insert(string_view key, int32_t id) {
        uint32_t s = 0;
        for (unsigned char c : key) {
            const size_t edge = s * classes_ + class_of_[folded(c)];
            if (delta_[edge] == 0) {
                uint32_t n = add_state(states_[s].depth + 1);
                delta_[edge] = n;
            }
            s = delta_[edge];
        }
        key_lengths_.push_back(static_cast<uint32_t>(key.size()));
        if (states_[s].key == k_none) states_[s].key = id;
    }

    // Breadth first: failure links, output links, and the missing
    // transitions of each state filled with those of its failure state.
    void link() {
        std::vector<uint32_t> queue;
        for (uint32_t c = 0; c < classes_; ++c)
            if (delta_[c] != 0) queue.push_back(delta_[c]);
        for (size_t head = 0; head < queue.size(); ++head) {
            uint32_t s = queue[head];
            uint32_t f = states_[s].fail;
            states_[s].output = states_[f].key != k_none ? f : states_[f].output;
            for (uint32_t c = 0; c < classes_; ++c) {
                uint32_t &t = delta_[s * classes_ + c];
                if (t != 0) {
                    states_[t].fail = delta_[f * classes_ + c];
                    queue.push_back(t);
                } else {
                    t = delta_[f * classes_ + c];
                }
            }
        }
    }

    bool fold_;
    // Bytes that no key holds share class 0, which leads back towards the root.
    std::array<uint8_t, 256> class_of_{};
    uint32_t classes_ = 1;
    std::vector<state> states_;
    std::vector<uint32_t> delta_;
    std::vector<uint32_t> key_lengths_;
};

class fill_matcher final : public docx_matcher {
  public:
    // `keys[k]` is replaced by replacement k.
    fill_matcher(const std::vector<string_view> &keys, docx_match_options options)
        : docx_matcher(options), automaton_(keys, !options.match_case) {}

    int set_values(const std::vector<string_view> &values) {
        for (string_view value : values)
            if (replacements_.add(value) != 0) return -1;
        return 0;
    }

    int search(docx_segment &seg) override {
        const string_view text = seg.text();
        size_t best_start = SIZE_MAX, best_end = 0;
        int32_t best_key = key_automaton::k_none;
        uint32_t s = automaton_.start();
        for (size_t i = 0;;) {
            if (i < text.size()) {
                s = automaton_.next(s, static_cast<unsigned char>(text[i]));
                ++i;
                for (uint32_t o = automaton_.key(s) != key_automaton::k_none ? s
                                                                             : automaton_.output(s);
                     o != 0; o = automaton_.output(o))
                    consider(seg, i, automaton_.key(o), &best_start, &best_end, &best_key);
                // A candidate can still grow while a key being read started
                // at or before it.
                if (best_key == key_automaton::k_none || best_start >= i - automaton_.depth(s))
                    continue;
            } else if (best_key == key_automaton::k_none) {
                return 0;
            }
            const size_t g = seg.character_end(best_end);
            if (seg.accept(best_start, g, static_cast<uint32_t>(best_key)) != 0) return -1;
            best_start = SIZE_MAX;
            best_key = key_automaton::k_none;
            s = automaton_.start();
            i = g;
        }
    }

  private:
    // Takes the key that ends at `end` as the candidate when it starts
    // earlier than the candidate, or as early and is longer, and stands on
    // word boundaries where those are asked for. Keys are UTF-8 (JSON
    // strings), so they start only where characters do.
    void consider(const docx_segment &seg, size_t end, int32_t key, size_t *best_start,
                  size_t *best_end, int32_t *best_key) const {
        const size_t start = end - automaton_.key_length(key);
        if (start > *best_start || (start == *best_start && end <= *best_end)) return;
        if (options_.whole_word && !seg.on_boundaries(start, end)) return;
        *best_start = start;
        *best_end = end;
        *best_key = key;
    }

    key_automaton automaton_;
};

// The keys and values of `values_json`, in the order of the keys' bytes, a
// key given twice with its last value; false after setting the message.
bool read_values(const char *values_json,
                 std::map<std::string, std::optional<std::string>> *values) {
    docx_json_members m = docx_json_read_members(values_json);
    if (m.top == docx_json_members::kind::invalid) {
        docx_set_error("invalid values_json (expected a JSON object of strings)");
        return false;
    }
    if (m.top != docx_json_members::kind::object) {
        docx_set_error("values_json must be a JSON object");
        return false;
    }
    for (auto &[key, value] : m.members) (*values)[std::move(key)] = std::move(value);
    for (const auto &[key, value] : *values) {
        if (key.empty()) {
            docx_set_error("empty key in values_json");
            return false;
        }
        if (!value) {
            docx_set_error("value of \"%s\" in values_json is not a string", key.c_str());
            return false;
        }
    }
    return true;
}

int fill(const docx_doc *doc, const char *values_json, const char *out_path, unsigned flags,
         int *count) {
    constexpr unsigned known = DOCX_MATCH_CASE | DOCX_WHOLE_WORD | DOCX_ALL_PARTS;
    if (flags & DOCX_REGEX) {
        docx_set_error("DOCX_REGEX does not apply to docx_fill");
        return -1;
    }
    if (!docx_check_flags(flags, known)) return -1;
    std::map<std::string, std::optional<std::string>> values;
    if (!read_values(values_json, &values)) return -1;
    std::vector<string_view> keys, texts;
    for (const auto &[key, value] : values) {
        keys.push_back(key);
        texts.push_back(*value);
    }
    fill_matcher matcher(keys, docx_options_of(flags));
    if (matcher.set_values(texts) != 0) return -1;
    return docx_replace_package(doc, matcher, flags, out_path, count);
}

}  // namespace

int docx_fill_impl(const docx_doc *doc, const char *values_json, const char *out_path,
                   unsigned flags, int *count) {
    try {
        return fill(doc, values_json, out_path, flags, count);
    } catch (const std::bad_alloc &) {
        docx_set_error("out of memory");
        return -1;
    }
}
