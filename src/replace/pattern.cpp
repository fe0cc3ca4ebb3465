// SPDX-License-Identifier: MIT
// pattern.cpp -- the matcher of DOCX_REGEX: an RE2 pattern and a replacement with $1..$9.
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <string_view>

#include "api.h"
#include "package.h"
#include "replace/replace.h"
#include "xml/find.h"
#include "xml/scan.h"
#include "xml/text.h"
#include "zip/zip.h"

namespace {

using std::string_view;

constexpr int k_max_group = 9;

// The replacement split at its `$` forms: literal text, or a group.
struct replacement_piece {
    string_view literal;
    int group;  // 0: the literal
};

class pattern_matcher final : public docx_matcher {
  public:
    pattern_matcher(const char *pattern, string_view replace, docx_match_options options)
        : docx_matcher(options), re_(pattern, re2_options(options)), replace_(replace) {}

    // Checks the pattern and the replacement's groups; false after setting
    // the message.
    bool ready() {
        if (!re_.ok()) {
            docx_set_error("invalid pattern: %s", re_.error().c_str());
            return false;
        }
        for (size_t at = 0; (at = replace_.find('$', at)) != string_view::npos; at += 2) {
            if (at + 1 >= replace_.size() || replace_[at + 1] < '1' || replace_[at + 1] > '9')
                continue;
            int group = replace_[at + 1] - '0';
            if (group > re_.NumberOfCapturingGroups()) {
                docx_set_error("replacement refers to $%d, but the pattern has %d group(s)", group,
                               re_.NumberOfCapturingGroups());
                return false;
            }
        }
        return true;
    }

    void next_paragraph() override { replacements_.truncate(0); }

    int search(docx_segment &seg) override {
        const string_view text = seg.text();
        const re2::StringPiece subject(text.data(), text.size());
        std::array<re2::StringPiece, k_max_group + 1> groups;
        const int wanted = std::min(re_.NumberOfCapturingGroups(), k_max_group) + 1;
        for (size_t from = 0; from <= text.size();) {
            if (!re_.Match(subject, from, text.size(), RE2::UNANCHORED, groups.data(), wanted))
                break;
            const size_t v = static_cast<size_t>(groups[0].data() - text.data());
            const size_t g = seg.character_end(v + groups[0].size());
            // An empty match, or one that does not stand on word boundaries
            // where those are asked for, is passed over by one character.
            if (g == v || (options_.whole_word && !seg.on_boundaries(v, g))) {
                from = seg.character_end(v + 1);
                continue;
            }
            if (add_replacement(groups.data(), wanted) != 0 ||
                seg.accept(v, g, replacements_.size() - 1) != 0)
                return -1;
            from = g;
        }
        return 0;
    }

  private:
    static RE2::Options re2_options(docx_match_options options) {
        RE2::Options o;
        o.set_log_errors(false);
        o.set_case_sensitive(options.match_case);
        return o;
    }

    // The replacement with its `$` forms filled in from `groups`, added to
    // the replacements of this paragraph: `$1`..`$9` a group's text (empty
    // when the group took no part), `$$` one `$`, any other `$` itself.
    int add_replacement(const re2::StringPiece *groups, int wanted) {
        expanded_.clear();
        for (size_t at = 0; at < replace_.size();) {
            size_t dollar = replace_.find('$', at);
            if (dollar == string_view::npos || dollar + 1 == replace_.size()) {
                expanded_.append(replace_.substr(at));
                break;
            }
            expanded_.append(replace_.substr(at, dollar - at));
            const char next = replace_[dollar + 1];
            if (next == '$') {
                expanded_ += '$';
            } else if (next >= '1' && next <= '9' && next - '0' < wanted) {
                const re2::StringPiece &group = groups[next - '0'];
                expanded_.append(group.data() ? group.data() : "", group.size());
            } else {
                expanded_.append(replace_.substr(dollar, 2));
            }
            at = dollar + 2;
        }
        return replacements_.add(expanded_);
    }

    RE2 re_;
    string_view replace_;
    std::string expanded_;
};

}  // namespace

std::unique_ptr<docx_matcher> docx_make_pattern_matcher(const char *pattern, string_view replace,
                                                        docx_match_options options) {
    auto matcher = std::make_unique<pattern_matcher>(pattern, replace, options);
    if (!matcher->ready()) return nullptr;
    return matcher;
}
