// SPDX-License-Identifier: MIT
// xml_check.cpp -- a well-formedness check of XML 1.0 for what the library
// writes, shared by the tests and the fuzz targets.
#include "xml_check.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace xml_check {

namespace {

// Well-formed UTF-8 of characters XML 1.0 allows: no control characters but
// tab, line feed and carriage return; no surrogates, U+FFFE or U+FFFF.
bool xml_characters(std::string_view x) {
    // Holds the smallest code point each sequence length may encode, indexed by byte count.
    // Anything below it is an overlong form and is rejected; for example, C0 80 decodes to 0,
    // which is below 0x80.
    static constexpr uint32_t SHORTEST[] = {0, 0, 0x80, 0x800, 0x10000};
    for (size_t i = 0; i < x.size();) {
        auto lead = static_cast<unsigned char>(x[i]);
        // The lead byte fixes the length. A continuation byte (10xxxxxx) or a byte from F8 up as
        // lead gives 0, and the check fails.
        size_t n = lead < 0x80             ? 1
                   : (lead & 0xE0) == 0xC0 ? 2
                   : (lead & 0xF0) == 0xE0 ? 3
                   : (lead & 0xF8) == 0xF0 ? 4
                                           : 0;
        // The bounds test runs before any continuation byte is read, so a sequence cut off at the
        // end fails instead of reading past it.
        if (n == 0 || i + n > x.size()) return false;
        // 0x7F >> n masks the lead byte's payload bits: 0x1F for 2 bytes, 0x0F for 3, 0x07 for 4.
        // For E2 82 AC: 0x2, then 0x2<<6|0x02 = 0x82, then 0x82<<6|0x2C = 0x20AC.
        uint32_t c = n == 1 ? lead : lead & (0x7F >> n);
        for (size_t k = 1; k < n; ++k) {
            auto b = static_cast<unsigned char>(x[i + k]);
            if ((b & 0xC0) != 0x80) return false;
            c = c << 6 | (b & 0x3F);
        }
        if (c < SHORTEST[n] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF) || c == 0xFFFE ||
            c == 0xFFFF || (c < 0x20 && c != '\t' && c != '\n' && c != '\r'))
            return false;
        i += n;
    }
    return true;
}

// XML 1.0 without a DTD: legal characters (above), one root element,
// matching end tags, quoted attributes separated by white space, only the
// predefined entities and character references, nothing but white space,
// comments and processing instructions outside the root. The characters that
// references stand for are not checked: the library copies references as
// they are written.
class XmlChecker {
  public:
    explicit XmlChecker(std::string_view x) : x_(x) {}

    bool well_formed() {
        // Characters are checked over the whole input first. This includes comments, processing
        // instructions and CDATA, which the parser below skips without reading.
        if (!xml_characters(x_)) return false;
        // A byte order mark only at the very start is skipped. Anywhere else it is a character,
        // and outside the root that fails as non-space text.
        if (x_.substr(0, 3) == "\xEF\xBB\xBF") i_ = 3;
        while (i_ < x_.size()) {
            // Each call either advances i_ or returns false, so the loop always ends.
            bool ok = x_[i_] == '<' ? markup() : text();
            if (!ok) return false;
        }
        // Input with no element fails, such as one holding only a declaration. So does input with
        // an element left open.
        return root_seen_ && open_.empty();
    }

  private:
    static bool name_start(unsigned char c) {
        // Every byte from 0x80 counts as a name character, so non-ASCII names pass without
        // checking which characters they hold.
        return std::isalpha(c) || c == '_' || c == ':' || c >= 0x80;
    }
    static bool name_char(unsigned char c) {
        return name_start(c) || std::isdigit(c) || c == '-' || c == '.';
    }
    static bool space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

    // substr clamps at the end, so near the end a shorter view is compared and the result is
    // false.
    bool starts(std::string_view s) const { return x_.substr(i_, s.size()) == s; }
    bool at(char c) const { return i_ < x_.size() && x_[i_] == c; }
    bool skip_space() {
        size_t from = i_;
        while (i_ < x_.size() && space(x_[i_])) ++i_;
        return i_ > from;
    }
    bool skip_past(std::string_view end) {
        size_t p = x_.find(end, i_);
        if (p == std::string_view::npos) return false;
        i_ = p + end.size();
        return true;
    }
    // The view is empty, with i_ unmoved, when the current byte cannot start a name; callers treat
    // that as an error.
    std::string_view name() {
        size_t from = i_;
        if (i_ < x_.size() && name_start(x_[i_]))
            while (i_ < x_.size() && name_char(x_[i_])) ++i_;
        return x_.substr(from, i_ - from);
    }

    // At '&': a predefined entity or a character reference.
    bool reference() {
        // i_ moves past the semicolon before the name is judged. On false the whole check stops,
        // so the position no longer matters.
        size_t semi = x_.find(';', i_);
        if (semi == std::string_view::npos) return false;
        std::string_view ref = x_.substr(i_ + 1, semi - i_ - 1);
        i_ = semi + 1;
        for (std::string_view e : {"amp", "lt", "gt", "quot", "apos"})
            if (ref == e) return true;
        // A character reference needs # then decimal digits, or #x then hex digits. &#X41; fails
        // because X is not a decimal digit, and &#x; fails on empty digits.
        if (ref.size() < 2 || ref[0] != '#') return false;
        bool hex = ref[1] == 'x';
        std::string_view digits = ref.substr(hex ? 2 : 1);
        return !digits.empty() && std::all_of(digits.begin(), digits.end(), [hex](char c) {
            return hex ? std::isxdigit(static_cast<unsigned char>(c)) != 0
                       : std::isdigit(static_cast<unsigned char>(c)) != 0;
        });
    }

    bool text() {
        while (i_ < x_.size() && x_[i_] != '<') {
            if (x_[i_] == '&') {
                // References, like any non-space text, are allowed only inside the root. The
                // continue is needed because reference() has already moved i_.
                if (open_.empty() || !reference()) return false;
                continue;
            }
            if (open_.empty() && !space(x_[i_])) return false;
            // "]]>" may not appear in character data.
            if (starts("]]>")) return false;
            ++i_;
        }
        return true;
    }

    bool attribute_value() {
        // Either quote may open the value, and only the same quote closes it, so 'a"b' is one
        // value.
        if (!at('"') && !at('\'')) return false;
        char quote = x_[i_++];
        while (i_ < x_.size() && x_[i_] != quote) {
            // A raw '<' is forbidden inside attribute values, while '>' is allowed.
            if (x_[i_] == '<') return false;
            if (x_[i_] == '&') {
                if (!reference()) return false;
            } else {
                ++i_;
            }
        }
        if (i_ >= x_.size()) return false;
        ++i_;
        return true;
    }

    bool start_tag() {
        ++i_;
        std::string_view tag = name();
        // An empty stack after a root has been seen means this would be a second top-level
        // element.
        if (tag.empty() || (open_.empty() && root_seen_)) return false;
        std::vector<std::string_view> attrs;
        for (;;) {
            // White space must come before each attribute, so <a b="1"c="2"> fails because spaced
            // is false when c is read. Before '>' or '/>' it is optional.
            bool spaced = skip_space();
            if (starts("/>")) {
                i_ += 2;
                // A self-closing element pushes nothing, yet it still counts as the root.
                root_seen_ = true;
                return true;
            }
            if (at('>')) {
                ++i_;
                open_.push_back(tag);
                root_seen_ = true;
                return true;
            }
            std::string_view attr = name();
            if (!spaced || attr.empty()) return false;
            // A repeated attribute name in one tag is rejected; the list covers this tag only.
            if (std::find(attrs.begin(), attrs.end(), attr) != attrs.end()) return false;
            attrs.push_back(attr);
            skip_space();
            if (!at('=')) return false;
            ++i_;
            skip_space();
            if (!attribute_value()) return false;
        }
    }

    bool end_tag() {
        // Skips "</". The name must equal the innermost open element exactly, prefix included, and
        // white space may follow it.
        i_ += 2;
        std::string_view tag = name();
        skip_space();
        if (!at('>') || open_.empty() || open_.back() != tag) return false;
        ++i_;
        open_.pop_back();
        return true;
    }

    bool markup() {
        // Processing instructions, the XML declaration among them, and comments are skipped to
        // their terminator without looking inside.
        if (starts("<?")) return skip_past("?>");
        if (starts("<!--")) return skip_past("-->");
        if (starts("<![CDATA[")) return !open_.empty() && skip_past("]]>");
        if (starts("</")) return end_tag();
        // Anything else after '<' is read as a start tag, <!DOCTYPE included. There '!' cannot
        // start a name, so a DTD fails.
        return start_tag();
    }

    // A view into the caller's text, which must outlive the checker; open_ also holds views into
    // it, with the innermost element last.
    std::string_view x_;
    size_t i_ = 0;
    std::vector<std::string_view> open_;
    bool root_seen_ = false;
};

}  // namespace

bool xml_well_formed(std::string_view x) {
    // A fresh checker per call, so no state carries over between documents.
    return XmlChecker(x).well_formed();
}

}  // namespace xml_check
