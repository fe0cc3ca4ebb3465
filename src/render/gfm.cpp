// SPDX-License-Identifier: MIT
// gfm.cpp -- the body and its notes as GitHub-flavoured Markdown or as
// complete plain text: one forward walk over the tags, one renderer for both.
#include "render/gfm.h"

#include <algorithm>
#include <array>
#include <exception>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "render/doc_parts.h"
#include "render/gfm_tables.h"
#include "render/inline.h"
#include "render/math.h"
#include "render/md_escape.h"
#include "render/tags.h"

using std::string;
using std::string_view;

void docx_omml_text(const char *begin, const char *end, docx_buf *out) {
    docx_tag t;
    for (const char *cur = begin; docx_next_tag(cur, end, t);) {
        if (t.closing || t.empty || t.name != "m:t") continue;
        const char *lt = docx_find_byte(cur, end, '<');
        if (!lt) return;
        docx_xml_decode_entities(cur, static_cast<size_t>(lt - cur), out);
    }
}

string docx_media_name(string_view part) {
    string_view base = part.substr(part.rfind('/') == string_view::npos ? 0 : part.rfind('/') + 1);
    string name;
    for (char c : base) {
        const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                          (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
        name.push_back(safe ? c : '_');
    }
    if (name.find_first_not_of('.') == string::npos) return {};
    return name;
}

namespace {

// MARK: - What a paragraph is

enum class block_kind { paragraph, heading, item, quote, code, table, rule };

struct para_props {
    string style;
    docx_num_ref num;
    int outline = -1;
    char align = 0;  // 'l', 'c' or 'r' from w:jc; 0 for none or another
    int left = -1;   // w:ind's left (or start) indent in twips; -1 none
};

struct block {
    block_kind kind = block_kind::paragraph;
    int level = 0;  // a heading's 1 to 6
    string num_id;
    int ilvl = 0;
    const docx_level *list_level = nullptr;
    int left = -1;          // where its text starts, in twips; -1 unknown
    int continues = -1;     // the w:ilvl whose items its "List Continue" style continues
    bool unmarked = false;  // numbered without a number or bullet showing
    int quotes = 0;         // of an item: the quotes it stands in, by style and indent
};

bool iequals(string_view a, string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return (x | 0x20) == (y | 0x20);
           });
}

// 1 to 6 for "heading 1" (any case, space optional) and "Title", else 0.
int heading_of_name(string_view name) {
    if (iequals(name, "title")) return 1;
    if (name.size() < 8 || !iequals(name.substr(0, 7), "heading")) return 0;
    name.remove_prefix(name[7] == ' ' ? 8 : 7);
    if (name.empty() || name.size() > 1 || name[0] < '1' || name[0] > '9') return 0;
    return std::min(name[0] - '0', 6);
}

// 'l', 'c' or 'r' for a paragraph's w:jc value; 0 for justified and others.
char alignment(string_view jc) {
    if (jc == "left" || jc == "start") return 'l';
    if (jc == "center") return 'c';
    if (jc == "right" || jc == "end") return 'r';
    return 0;
}

// The quote marks of a nesting level: "> >" for 2.
string quote_marks(int level) {
    string s = ">";
    for (int i = 1; i < level; ++i) s += " >";
    return s;
}

// A quote's indent per level, as the GFM writer makes it.
constexpr int QUOTE_STEP = 720;
constexpr int MAX_QUOTE_LEVEL = 32;

bool contains(string_view s, std::initializer_list<string_view> any) {
    return std::any_of(any.begin(), any.end(),
                       [&](string_view a) { return s.find(a) != string_view::npos; });
}

// MARK: - Lists

string roman(int n, bool upper) {
    static constexpr std::pair<int, const char *> DIGITS[] = {
        {1000, "m"}, {900, "cm"}, {500, "d"}, {400, "cd"}, {100, "c"}, {90, "xc"}, {50, "l"},
        {40, "xl"},  {10, "x"},   {9, "ix"},  {5, "v"},    {4, "iv"},  {1, "i"}};
    string s;
    for (auto [v, d] : DIGITS)
        for (; n >= v && s.size() < 64; n -= v) s += d;
    if (upper) std::transform(s.begin(), s.end(), s.begin(), [](char c) { return c - 32; });
    return s;
}

string letters(int n, bool upper) {
    if (n < 1) return std::to_string(n);
    // Word repeats the letter: a ... z, aa ... zz.
    return string(static_cast<size_t>(std::min((n - 1) / 26 + 1, 16)),
                  static_cast<char>((upper ? 'A' : 'a') + (n - 1) % 26));
}

string counter_text(int n, string_view fmt) {
    if (fmt == "lowerLetter" || fmt == "upperLetter") return letters(n, fmt[0] == 'u');
    if ((fmt == "lowerRoman" || fmt == "upperRoman") && n > 0) return roman(n, fmt[0] == 'u');
    if (fmt == "decimalZero" && n >= 0 && n < 10) return "0" + std::to_string(n);
    if (fmt == "none") return {};
    return std::to_string(n);
}

// A bullet character from a symbol font's private-use range as the
// character it shows.
string bullet_text(string_view text) {
    if (text.size() == 3 && static_cast<unsigned char>(text[0]) == 0xEF) {
        unsigned code = ((static_cast<unsigned char>(text[0]) & 0x0Fu) << 12) |
                        ((static_cast<unsigned char>(text[1]) & 0x3Fu) << 6) |
                        (static_cast<unsigned char>(text[2]) & 0x3Fu);
        if ((code & 0xFF00) == 0xF000) {
            switch (code & 0xFF) {
                case 0xA7:
                    return "\u25AA";
                case 0xD8:
                    return "\u27A2";
                case 0xFC:
                    return "\u2713";
                case 0x76:
                    return "\u2756";
                default:
                    return "\u2022";
            }
        }
    }
    return text.empty() ? "\u2022" : string(text);
}

// The w:ilvl whose items paragraphs of a "List Continue" or "List Continue
// N" style go on; -1 for other styles.
int continued_ilvl(const docx_style *style) {
    constexpr string_view NAME = "list continue";
    if (!style || style->name.size() < NAME.size() ||
        !iequals(string_view(style->name).substr(0, NAME.size()), NAME))
        return -1;
    string_view n = string_view(style->name).substr(NAME.size());
    if (n.empty()) return 0;
    return n.size() == 2 && n[0] == ' ' && n[1] >= '2' && n[1] <= '9' ? n[1] - '1' : -1;
}

// Whether a list level's bullet shows nothing: pandoc numbers the later
// paragraphs of an item with a bullet of a space.
bool blank_bullet(const docx_level &level) {
    return level.num_fmt == "bullet" && !level.lvl_text.empty() &&
           level.lvl_text.find_first_not_of(' ') == string::npos;
}

struct open_list {
    int ilvl;
    bool ordered;
    string num_id;
    // '-' or '.'; '*' or ')' for a list right after another of its kind,
    // which the same marker would continue
    char marker;
    string lead;  // what its item lines start with: quote marks and indentation
    string pad;   // what the later lines of its items start with
    int quotes;   // the quotes it stands in
    int indent;   // where its items' text starts, in twips
};

// An empty item's marker line, written only when blocks of the item follow.
struct pending_item {
    size_t list;  // the index of its list in the open lists
    string lead;
    string line;
};

// Blank lines inside quotes keep their marks: `prefix` with no spaces after.
string blank_line(string_view prefix) {
    return string(prefix.substr(0, prefix.find_last_not_of(' ') + 1)) + "\n";
}

// MARK: - Symbols

// A w:sym character: symbol fonts store theirs at U+F020 to U+F0FF.
string symbol_text(string_view font, unsigned code) {
    if (code >= 0xF000 && code <= 0xF0FF) code -= 0xF000;
    if (code < 0x100 && iequals(font, "Symbol")) {
        static constexpr char16_t GREEK_UPPER[] = u"ΑΒΧΔΕΦΓΗΙϑΚΛΜΝΟΠΘΡΣΤΥςΩΞΨΖ";
        static constexpr char16_t GREEK_LOWER[] = u"αβχδεφγηιϕκλμνοπθρστυϖωξψζ";
        if (code >= 'A' && code <= 'Z')
            code = GREEK_UPPER[code - 'A'];
        else if (code >= 'a' && code <= 'z')
            code = GREEK_LOWER[code - 'a'];
        else if (code == 0xB7)
            code = 0x2022;
    } else if (code < 0x100 && contains(font, {"Wingdings"})) {
        static constexpr std::pair<unsigned, unsigned> WINGDINGS[] = {
            {0x6F, 0x25A1}, {0x6E, 0x25A0}, {0x71, 0x2751}, {0x9F, 0x2022}, {0xA7, 0x25AA},
            {0xA8, 0x25FB}, {0xD8, 0x27A2}, {0xE0, 0x2192}, {0xFB, 0x2717}, {0xFC, 0x2713},
            {0xFD, 0x2612}, {0xFE, 0x2611}, {0x4A, 0x263A}, {0x4C, 0x2639}};
        unsigned mapped = 0xF000 + code;
        for (auto [from, to] : WINGDINGS)
            if (from == code) mapped = to;
        code = mapped;
    } else if (code < 0x20) {
        return {};
    }
    string s;
    if (code < 0x80) {
        s.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
        s.push_back(static_cast<char>(0xC0 | (code >> 6)));
        s.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
        s.push_back(static_cast<char>(0xE0 | (code >> 12)));
        s.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        s.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
    return s;
}

// The target of a HYPERLINK field's instruction: the URL, "#anchor" from
// \l, both together; "" for other fields.
string hyperlink_target(string_view instr) {
    std::vector<string> tokens;
    for (size_t i = 0; i < instr.size();) {
        if (instr[i] == ' ' || instr[i] == '\t') {
            ++i;
            continue;
        }
        size_t end;
        if (instr[i] == '"') {
            end = instr.find('"', i + 1);
            if (end == string_view::npos) end = instr.size();
            tokens.emplace_back(instr.substr(i + 1, end - i - 1));
            i = end + 1;
            continue;
        }
        end = instr.find_first_of(" \t", i);
        if (end == string_view::npos) end = instr.size();
        tokens.emplace_back(instr.substr(i, end - i));
        i = end;
    }
    if (tokens.empty() || !iequals(tokens[0], "HYPERLINK")) return {};
    string url, anchor;
    for (size_t i = 1; i < tokens.size(); ++i) {
        const string &tok = tokens[i];
        if (tok == "\\l" && i + 1 < tokens.size())
            anchor = tokens[++i];
        else if ((tok == "\\o" || tok == "\\t") && i + 1 < tokens.size())
            ++i;
        else if (!tok.starts_with('\\') && url.empty())
            url = tok;
    }
    return anchor.empty() ? url : url + "#" + anchor;
}

// Elements whose content no reader shows, or that rendering reads elsewhere.
constexpr const char *SKIPPED[] = {"mc:Fallback", "w:moveFrom",    "w:del",       "w:delText",
                                   "w:sdtPr",     "w:tblPr",       "w:tblGrid",   "w:tblPrEx",
                                   "w:trPr",      "w:sectPr",      "w:rPrChange", "w:pPrChange",
                                   "w:fldData",   "w:customXmlPr", "v:shapetype"};

struct field {
    string instr;
    bool result = false;
    bool link = false;
};

// MARK: - The walk

class renderer {
  public:
    renderer(const docx_doc_parts &parts, bool text, std::vector<string> *media)
        : parts_(parts), text_(text), media_(media) {}

    int render(const char *begin, const char *end, docx_buf *out) {
        string body;
        // Room for about as much text as the body's XML holds, spared from
        // doubling; pages never written cost nothing.
        body.reserve(static_cast<size_t>(end - begin) / 2);
        out_ = &body;
        walk(begin, end);
        end_blocks();
        for (size_t i = 0; i < notes_.size(); ++i) render_note(i);
        docx_buf_append_sv(out, body);
        return 0;
    }

  private:
    // MARK: tags

    void walk(const char *begin, const char *end) {
        fields_.clear();
        anchors_.clear();
        hyperlinks_.clear();
        simple_fields_.clear();
        link_open_ = false;
        picture_depth_ = 0;
        flat_tables_ = deep_tables_ = 0;
        docx_tag t;
        for (const char *cur = begin; docx_next_tag(cur, end, t);) {
            if (t.closing)
                close_tag(t.name);
            else
                cur = open_tag(t, cur, end);
        }
        while (para_depth_ > 0) end_paragraph();
        while (!tables_.empty()) end_table();
    }

    // Returns where the walk goes on.
    const char *open_tag(const docx_tag &t, const char *cur, const char *end) {
        string_view n = t.name;
        if (n == "w:t") {
            if (!t.empty) text_at(cur, end);
        } else if (n == "w:r") {
            run_flags_ = 0;
        } else if (n == "w:rPr") {
            return run_properties(t, end);
        } else if (n == "w:p") {
            if (!t.empty)
                begin_paragraph();
            else if (!in_paragraph())
                flush_code();  // an empty paragraph, as finish_block treats one
        } else if (n == "w:pPr") {
            return paragraph_properties(t, end);
        } else if (n == "w:tab" || n == "w:ptab") {
            add_text("\t");
        } else if (n == "w:br" || n == "w:cr") {
            line_break(t);
        } else if (n == "w:noBreakHyphen") {
            add_text("-");
        } else if (n == "w:hyperlink") {
            if (!t.empty) hyperlinks_.push_back(start_link(hyperlink_url(t)));
        } else if (n == "w:fldSimple") {
            if (!t.empty)
                simple_fields_.push_back(start_link(hyperlink_target(decoded_attr(t, "w:instr"))));
        } else if (n == "w:fldChar") {
            field_char(docx_attr_view(t.lt, t.gt, "w:fldCharType"));
        } else if (n == "w:instrText") {
            if (!t.empty) return instruction(cur, end);
        } else if (n == "w:footnoteReference" || n == "w:endnoteReference") {
            note_reference(t, n[2] == 'e');
        } else if (n == "w:drawing" || n == "w:pict" || n == "w:object") {
            if (!t.empty && picture_depth_++ == 0) picture_ = {};
        } else if (n == "wp:docPr") {
            if (picture_.alt.empty()) picture_.alt = decoded_attr(t, "descr");
            if (picture_.alt.empty()) picture_.alt = decoded_attr(t, "title");
        } else if (n == "a:blip") {
            string_view id = docx_attr_view(t.lt, t.gt, "r:embed");
            picture_.rel = id.empty() ? docx_attr_view(t.lt, t.gt, "r:link") : id;
        } else if (n == "v:imagedata") {
            picture_.rel = docx_attr_view(t.lt, t.gt, "r:id");
            if (picture_.alt.empty()) picture_.alt = decoded_attr(t, "o:title");
        } else if (n == "m:oMathPara" || n == "m:oMath") {
            if (!t.empty) return math(t, end);
        } else if (n == "w:sym") {
            symbol(t);
        } else if (n == "w:checkBox") {
            if (!t.empty) return checkbox(t, end);
        } else if (n == "w:tbl") {
            if (!t.empty) begin_table();
        } else if (n == "w:tr") {
            if (table_here()) tables_.back().rows.emplace_back();
        } else if (n == "w:tc") {
            if (table_here()) {
                if (tables_.back().rows.empty()) tables_.back().rows.emplace_back();
                tables_.back().rows.back().emplace_back();
            }
        } else if (n == "w:gridSpan") {
            if (table_here()) tables_.back().cell().span = std::clamp(int_val(t), 1, 63);
        } else if (n == "w:vMerge") {
            if (table_here())
                tables_.back().cell().vmerge = docx_attr_view(t.lt, t.gt, "w:val") == "restart"
                                                   ? docx_cell::restart
                                                   : docx_cell::merged;
        } else {
            for (const char *skipped : SKIPPED)
                if (n == skipped) {
                    if (t.empty) return cur;
                    const char *after = docx_element_end(t.lt, end, skipped);
                    return after ? after : end;
                }
        }
        return cur;
    }

    void close_tag(string_view n) {
        if (n == "w:p") {
            if (para_depth_ > 0) end_paragraph();
        } else if (n == "w:hyperlink") {
            end_link(hyperlinks_);
        } else if (n == "w:fldSimple") {
            end_link(simple_fields_);
        } else if (n == "w:drawing" || n == "w:pict" || n == "w:object") {
            if (picture_depth_ > 0 && --picture_depth_ == 0) picture();
        } else if (n == "w:tbl") {
            if (flat_tables_ > 0)
                --flat_tables_;
            else if (deep_tables_ > 0)
                --deep_tables_;
            else if (!tables_.empty())
                end_table();
        }
    }

    static int int_val(const docx_tag &t) {
        string_view v = docx_attr_view(t.lt, t.gt, "w:val");
        int n = 0;
        for (char c : v.substr(0, 6))
            if (c >= '0' && c <= '9') n = n * 10 + (c - '0');
        return n;
    }

    static string decoded_attr(const docx_tag &t, string_view name) {
        string_view raw = docx_attr_view(t.lt, t.gt, name);
        docx_buf b;
        docx_xml_decode_entities(raw.data(), raw.size(), &b);
        string s(b.view());
        std::replace_if(
            s.begin(), s.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
        return s;
    }

    // MARK: runs and text

    bool in_paragraph() const { return para_depth_ > 0; }

    // Text of a field's instruction is not shown.
    void add_text(string_view s) {
        if (fields_.empty() || fields_.back().result) add_shown(s);
    }

    void add_shown(string_view s) {
        if (!in_paragraph()) return;
        para_.text(s, run_flags_);
    }

    void text_at(const char *cur, const char *end) {
        const char *lt = docx_find_byte(cur, end, '<');
        if (!lt || lt == cur) return;
        docx_buf_clear(&scratch_);
        docx_xml_decode_entities(cur, static_cast<size_t>(lt - cur), &scratch_);
        add_text(scratch_.view());
    }

    const char *run_properties(const docx_tag &t, const char *end) {
        if (t.empty) return t.gt + 1;
        const char *close = docx_element_end(t.lt, end, "w:rPr");
        if (!close) return end;
        docx_run_props props;
        if (const char *rs = docx_find_tag(t.lt, close, "w:rStyle")) {
            const char *gt = docx_find_byte(rs, close, '>');
            if (gt) props = char_style(docx_attr_view(rs, gt, "w:val"));
        }
        props.apply(docx_read_run_props(t.gt + 1, close));
        run_flags_ = props.on;
        return close;
    }

    docx_run_props char_style(string_view id) {
        auto [it, fresh] = char_styles_.try_emplace(string(id));
        if (!fresh) return it->second;
        std::vector<const docx_style *> chain;
        parts_.chain(id, [&](const docx_style &s) {
            chain.push_back(&s);
            return false;
        });
        for (auto s = chain.rbegin(); s != chain.rend(); ++s) it->second.apply((*s)->run);
        return it->second;
    }

    void line_break(const docx_tag &t) {
        string_view type = docx_attr_view(t.lt, t.gt, "w:type");
        if (type == "page" && !text_) {
            if (in_paragraph() && tables_.empty() && para_depth_ == 1) page_break();
        } else if (type == "column") {
            add_text(" ");
        } else if (in_paragraph() && (fields_.empty() || fields_.back().result)) {
            para_.add(docx_piece_kind::brk, run_flags_);
        }
    }

    // The paragraph so far becomes a block of its own, then a thematic break;
    // the rest goes on as a plain paragraph.
    void page_break() {
        finish_block();
        begin_block(block_kind::rule);
        *out_ += "---\n";
        para_.clear();
        props_ = {};
        props_.outline = 9;
        continued_ = true;
        if (link_open_) para_.add(docx_piece_kind::link_start, 0, link_url_);
    }

    void symbol(const docx_tag &t) {
        unsigned code = 0;
        for (char c : docx_attr_view(t.lt, t.gt, "w:char").substr(0, 6)) {
            int d = c >= '0' && c <= '9'                     ? c - '0'
                    : (c | 0x20) >= 'a' && (c | 0x20) <= 'f' ? (c | 0x20) - 'a' + 10
                                                             : -1;
            if (d < 0) return;
            code = code * 16 + static_cast<unsigned>(d);
        }
        if (code > 0xFFFF) return;
        add_text(symbol_text(docx_attr_view(t.lt, t.gt, "w:font"), code));
    }

    const char *checkbox(const docx_tag &t, const char *end) {
        const char *close = docx_element_end(t.lt, end, "w:checkBox");
        if (!close) return end;
        bool checked = false;
        for (const char *name : {"w:default", "w:checked"}) {
            const char *p = docx_find_tag(t.gt, close, name);
            const char *gt = p ? docx_find_byte(p, close, '>') : nullptr;
            if (!gt) continue;
            string_view v = docx_attr_view(p, gt, "w:val");
            checked = !(v == "0" || v == "false" || v == "off");
        }
        add_shown(checked ? "\u2612" : "\u2610");
        return close;
    }

    const char *math(const docx_tag &t, const char *end) {
        const char *name = t.name == "m:oMathPara" ? "m:oMathPara" : "m:oMath";
        const char *close = docx_element_end(t.lt, end, name);
        if (!close) return end;
        if (!in_paragraph()) return close;
        docx_buf_clear(&scratch_);
        if (text_)
            docx_omml_text(t.lt, close, &scratch_);
        else
            docx_omml_latex(t.lt, close, &scratch_);
        para_.add(name[7] == 'P' ? docx_piece_kind::display_math : docx_piece_kind::math,
                  run_flags_, scratch_.view());
        return close;
    }

    // MARK: links and fields

    string hyperlink_url(const docx_tag &t) {
        string url;
        string_view id = docx_attr_view(t.lt, t.gt, "r:id");
        if (!id.empty()) {
            auto it = parts_.rels.find(string(id));
            if (it == parts_.rels.end() || !it->second.external) return {};
            url = it->second.target;
        }
        string anchor = decoded_attr(t, "w:anchor");
        if (!anchor.empty()) url += "#" + anchor;
        return url;
    }

    bool start_link(const string &url) {
        if (url.empty() || link_open_ || !in_paragraph()) return false;
        link_open_ = true;
        link_url_ = url;
        para_.add(docx_piece_kind::link_start, 0, url);
        return true;
    }

    void end_link(bool started) {
        if (!started || !link_open_) return;
        link_open_ = false;
        if (in_paragraph()) para_.add(docx_piece_kind::link_end, 0, link_url_);
    }

    void end_link(std::vector<bool> &stack) {
        if (stack.empty()) return;
        end_link(stack.back());
        stack.pop_back();
    }

    void field_char(string_view type) {
        if (type == "begin") {
            fields_.emplace_back();
        } else if (fields_.empty()) {
            return;
        } else if (type == "separate") {
            fields_.back().result = true;
            fields_.back().link = start_link(hyperlink_target(fields_.back().instr));
        } else if (type == "end") {
            const bool link = fields_.back().link;
            fields_.pop_back();
            end_link(link);
        }
    }

    const char *instruction(const char *cur, const char *end) {
        const char *lt = docx_find_byte(cur, end, '<');
        if (!lt) return end;
        if (!fields_.empty() && !fields_.back().result) {
            docx_buf_clear(&scratch_);
            docx_xml_decode_entities(cur, static_cast<size_t>(lt - cur), &scratch_);
            fields_.back().instr.append(scratch_.view());
        }
        return lt;
    }

    // MARK: notes and pictures

    void note_reference(const docx_tag &t, bool endnote) {
        if (!in_paragraph()) return;
        string id(docx_attr_view(t.lt, t.gt, "w:id"));
        const auto &notes = endnote ? parts_.endnotes : parts_.footnotes;
        auto it = notes.find(id);
        if (it == notes.end()) return;
        auto [num, fresh] = note_numbers_.try_emplace((endnote ? "e" : "f") + id,
                                                      static_cast<int>(notes_.size()) + 1);
        if (fresh) notes_.push_back(it->second);
        para_.add(docx_piece_kind::note, run_flags_ & ~DOCX_CODE, {}, {}, num->second);
    }

    void picture() {
        if (picture_.rel.empty() || !in_paragraph()) return;
        auto it = parts_.rels.find(picture_.rel);
        if (it == parts_.rels.end()) return;
        if (it->second.external) {
            if (!text_) para_.add(docx_piece_kind::image, 0, picture_.alt, it->second.target);
            return;
        }
        string part = docx_resolve_target(parts_.main_dir, it->second.target);
        string name = docx_media_name(part);
        if (name.empty()) return;
        if (media_ && media_seen_.insert(part).second) media_->push_back(part);
        if (!text_) para_.add(docx_piece_kind::image, 0, picture_.alt, "media/" + name);
    }

    void render_note(size_t i) {
        string text;
        string *body = out_;
        out_ = &text;
        last_ = block_kind::paragraph;
        first_block_ = true;
        walk(notes_[i].begin, notes_[i].end);
        end_blocks();
        out_ = body;
        while (!text.empty() && text.back() == '\n') text.pop_back();
        text.erase(0, std::min(text.find_first_not_of(" \t\n"), text.size()));
        if (!out_->empty() && !text_) *out_ += "\n";
        const string mark = (text_ ? "[" : "[^") + std::to_string(i + 1) + (text_ ? "] " : "]: ");
        *out_ += mark;
        // Later lines of a definition are indented into it.
        for (char c : text) {
            out_->push_back(c);
            if (c == '\n' && !text_) *out_ += "    ";
        }
        *out_ += "\n";
    }

    // MARK: paragraphs

    // A paragraph inside another's text box is a block of its own, written
    // before the paragraph that anchors it: the anchor's state waits here.
    struct anchor {
        docx_inline para;
        para_props props;
        bool ppr_seen, continued;
        uint8_t run_flags;
    };

    void begin_paragraph() {
        if (para_depth_++ > 0)
            anchors_.push_back(
                {std::move(para_), std::move(props_), ppr_seen_, continued_, run_flags_});
        para_.clear();
        props_ = {};
        ppr_seen_ = false;
        continued_ = false;
        run_flags_ = 0;
        if (link_open_) para_.add(docx_piece_kind::link_start, 0, link_url_);
    }

    void end_paragraph() {
        --para_depth_;
        if (link_open_) para_.add(docx_piece_kind::link_end, 0, link_url_);
        para_.tidy();
        finish_block();
        if (anchors_.empty() || para_depth_ == 0) return;
        anchor &a = anchors_.back();
        para_ = std::move(a.para);
        props_ = std::move(a.props);
        ppr_seen_ = a.ppr_seen;
        continued_ = a.continued;
        run_flags_ = a.run_flags;
        anchors_.pop_back();
    }

    const char *paragraph_properties(const docx_tag &t, const char *end) {
        if (t.empty) return t.gt + 1;
        const char *close = docx_element_end(t.lt, end, "w:pPr");
        if (!close) return end;
        if (ppr_seen_) return close;
        ppr_seen_ = true;
        const char *stop = docx_find_tag(t.gt, close, "w:pPrChange");
        if (!stop) stop = close;
        const char *stop_rpr = docx_find_tag(t.gt, stop, "w:rPr");
        if (stop_rpr) stop = stop_rpr;
        docx_tag p;
        for (const char *c = t.gt + 1; docx_next_tag(c, stop, p);) {
            if (p.closing) continue;
            if (p.name == "w:pStyle") props_.style = docx_attr_view(p.lt, p.gt, "w:val");
            if (p.name == "w:outlineLvl") props_.outline = int_val(p);
            if (p.name == "w:jc") props_.align = alignment(docx_attr_view(p.lt, p.gt, "w:val"));
            if (p.name == "w:ind") props_.left = docx_read_left_indent(p.lt, p.gt);
            if (p.name == "w:numPr" && !p.empty) {
                const char *np_end = docx_element_end(p.lt, stop, "w:numPr");
                if (np_end) props_.num = docx_read_num_pr(p.gt + 1, np_end);
            }
        }
        return close;
    }

    block classify() {
        block b;
        const docx_style *style = parts_.style(props_.style);
        int outline = props_.outline;
        if (outline < 0)
            parts_.chain(props_.style, [&](const docx_style &s) {
                outline = s.outline;
                return outline >= 0;
            });
        int level = outline >= 0 ? (outline <= 8 ? std::min(outline + 1, 6) : 0)
                                 : heading_of_name(style ? string_view(style->name) : props_.style);
        if (level) {
            b.kind = block_kind::heading;
            b.level = level;
            return b;
        }
        docx_num_ref num = props_.num;
        parts_.chain(props_.style, [&](const docx_style &s) {
            if (num.num_id.empty()) num.num_id = s.num.num_id;
            if (num.ilvl < 0) num.ilvl = s.num.ilvl;
            return !num.num_id.empty();
        });
        if (!continued_ && !num.num_id.empty() && num.num_id != "0") {
            b.ilvl = std::max(num.ilvl, 0);
            b.list_level = parts_.level(num.num_id, b.ilvl);
        }
        bool code = false, quote = false;
        parts_.chain(props_.style, [&](const docx_style &s) {
            code = contains(s.name, {"Code", "Preformatted"});
            quote = contains(s.name, {"Quote", "Block Text"});
            return code || quote;
        });
        // Plain text shows a blank bullet's paragraph as Word does, after it.
        if (b.list_level && b.list_level->num_fmt != "none" &&
            (text_ || !blank_bullet(*b.list_level))) {
            b.kind = block_kind::item;
            b.num_id = num.num_id;
            b.left = text_indent(b.list_level);
            // An item in a quote style indented beyond its level stands in quotes.
            if (quote && b.list_level->left >= 0)
                b.quotes = std::clamp((b.left - b.list_level->left + QUOTE_STEP / 2) / QUOTE_STEP,
                                      0, MAX_QUOTE_LEVEL);
            return b;
        }
        b.kind = code ? block_kind::code : quote ? block_kind::quote : block_kind::paragraph;
        b.left = text_indent(b.list_level);
        b.continues = continued_ilvl(style);
        b.unmarked = b.list_level != nullptr;
        return b;
    }

    // Where the paragraph's text starts: its own indent, else its list
    // level's, else its style's.
    int text_indent(const docx_level *list_level) const {
        if (props_.left >= 0) return props_.left;
        if (list_level && list_level->left >= 0) return list_level->left;
        int left = -1;
        parts_.chain(props_.style, [&](const docx_style &s) {
            left = s.left;
            return left >= 0;
        });
        return left;
    }

    // The open list whose current item a block goes on, as an index into
    // lists_: by its "List Continue" style, else a paragraph or code block
    // indented as far as the item's text, a quote further (or as far, when
    // numbered without a marker, as pandoc writes it, or when the list is in
    // quotes itself). Blocks at the margin continue nothing.
    std::optional<size_t> continued_item(const block &b) const {
        if (text_) return std::nullopt;
        for (size_t i = lists_.size(); b.continues >= 0 && i-- > 0;)
            if (lists_[i].ilvl == b.continues) return i;
        for (size_t i = lists_.size(); b.left > 0 && i-- > 0;) {
            const int beyond = b.left - lists_[i].indent;
            const bool quote_inside =
                beyond >= QUOTE_STEP / 2 || (beyond == 0 && (b.unmarked || lists_[i].quotes > 0));
            if (lists_[i].indent > 0 && (b.kind == block_kind::quote ? quote_inside : beyond == 0))
                return i;
        }
        return std::nullopt;
    }

    // MARK: blocks

    void finish_block() {
        if (!tables_.empty() && flat_tables_ == 0) {
            docx_cell &cell = tables_.back().cell();
            if (cell.paras.empty()) cell.align = props_.align;
            cell.paras.push_back(std::move(para_));
            para_ = {};
            return;
        }
        block b = classify();
        int number = b.kind == block_kind::item ? count(b) : 0;
        if (b.kind == block_kind::code) return code_line(b);
        if (para_.blank() && (!text_ || b.kind == block_kind::item)) {
            // An empty paragraph between code paragraphs parts two blocks.
            flush_code();
            // An empty item shows where blocks of it follow.
            if (b.kind == block_kind::item && !text_) list_item(b, number, {});
            return;
        }
        string &line = line_;
        line.clear();
        writer_.write(para_,
                      text_                           ? docx_inline_mode::text
                      : b.kind == block_kind::heading ? docx_inline_mode::heading
                                                      : docx_inline_mode::markdown,
                      line);
        line.erase(line.find_last_not_of(" \t") + 1);
        if (text_) return text_block(b, number, line);
        const std::optional<size_t> item =
            b.kind == block_kind::paragraph || b.kind == block_kind::quote ? continued_item(b)
                                                                           : std::nullopt;
        if (!item && (b.kind == block_kind::heading || b.kind == block_kind::paragraph)) {
            begin_block(b.kind);
            if (b.level) out_->append(static_cast<size_t>(b.level), '#').append(" ");
            docx_md_line_starts(line, *out_);
            *out_ += "\n";
            return;
        }
        string &safe = safe_;
        safe.clear();
        docx_md_line_starts(line, safe);
        if (b.kind == block_kind::item) return list_item(b, number, safe);
        if (item) return continue_item(*item, b, safe);
        // Word nests quotes by indenting them a step further each.
        const int level =
            std::clamp((props_.left + QUOTE_STEP / 2) / QUOTE_STEP, 1, MAX_QUOTE_LEVEL);
        const string marks = quote_marks(level) + " ";
        begin_block(block_kind::quote, marks);
        prefixed(marks, marks, safe);
    }

    // Appends the lines of `text`, the first after `first`, the others after `rest`.
    void prefixed(string_view first, string_view rest, string_view text) {
        *out_ += first;
        for (size_t nl; (nl = text.find('\n')) != string_view::npos; text.remove_prefix(nl + 1)) {
            out_->append(text.substr(0, nl + 1));
            *out_ += rest;
        }
        *out_ += text;
        *out_ += "\n";
    }

    void text_block(const block &b, int number, const string &line) {
        begin_block(b.kind);
        if (b.kind == block_kind::item) {
            *out_ += string(static_cast<size_t>(b.ilvl) * 2, ' ');
            *out_ += label(b, number);
            *out_ += " ";
        }
        *out_ += line;
        *out_ += "\n";
    }

    // The item's number at its level, counting on from the list's last item.
    int count(const block &b) {
        auto &c = counters_[b.num_id];
        const auto l = static_cast<size_t>(b.ilvl);
        c.value[l] = c.started[l] ? c.value[l] + 1 : b.list_level->start;
        c.started[l] = true;
        for (size_t deeper = l + 1; deeper < 9; ++deeper) c.started[deeper] = false;
        return c.value[l];
    }

    // The label Word shows: the level's text with "%n" as level n's number.
    string label(const block &b, int number) {
        const docx_level &lvl = *b.list_level;
        if (lvl.num_fmt == "bullet") return bullet_text(lvl.lvl_text);
        const auto &c = counters_[b.num_id];
        string s;
        for (size_t i = 0; i < lvl.lvl_text.size(); ++i) {
            char ch = lvl.lvl_text[i];
            if (ch == '%' && i + 1 < lvl.lvl_text.size() && lvl.lvl_text[i + 1] >= '1' &&
                lvl.lvl_text[i + 1] <= '9') {
                const auto l = static_cast<size_t>(lvl.lvl_text[++i] - '1');
                const docx_level *other = parts_.level(b.num_id, static_cast<int>(l));
                int n = l == static_cast<size_t>(b.ilvl) ? number : c.value[l];
                s += counter_text(n, other ? string_view(other->num_fmt) : "decimal");
            } else {
                s.push_back(ch);
            }
        }
        return s.empty() ? std::to_string(number) + "." : s;
    }

    // An item of a list that Markdown readers see as one list with Word's
    // numbers: a new list right after another of its kind takes the other
    // marker, since the same one would continue it. An empty item waits for
    // the blocks inside it.
    void list_item(const block &b, int number, const string &text) {
        flush_code();
        const bool ordered = b.list_level->num_fmt != "bullet";
        while (!lists_.empty() && lists_.back().ilvl > b.ilvl) lists_.pop_back();
        char marker = ordered ? '.' : '-';
        if (!lists_.empty() && lists_.back().ilvl == b.ilvl) {
            // Another list, or the same in other quotes, starts anew.
            const int outer = lists_.size() > 1 ? lists_[lists_.size() - 2].quotes : 0;
            const bool other = lists_.back().ordered != ordered || lists_.back().num_id != b.num_id;
            if (other && lists_.back().ordered == ordered)
                marker = other_marker(lists_.back().marker);
            if (other || lists_.back().quotes != std::max(b.quotes, outer)) lists_.pop_back();
        }
        const bool nests = lists_.empty() || lists_.back().ilvl < b.ilvl;
        // Empty items above it stay only when this one is inside them.
        keep_pending(nests ? lists_.size() : lists_.size() - 1);
        const bool inside_empty_item = !pending_.empty();
        if (nests) {
            // Quotes beyond those of the item it is in stand inside that item.
            string lead = lists_.empty() ? string() : lists_.back().pad;
            const int outer = lists_.empty() ? 0 : lists_.back().quotes;
            if (b.quotes > outer) lead += quote_marks(b.quotes - outer) + " ";
            lists_.push_back(
                {b.ilvl, ordered, b.num_id, marker, lead, {}, std::max(b.quotes, outer), 0});
        }
        open_list &list = lists_.back();
        list.indent = b.left;
        number = std::clamp(number, 0, 999999999);
        const string label =
            ordered ? std::to_string(number) + list.marker : string(1, list.marker);
        list.pad = list.lead + string(label.size() + 1, ' ');
        // A new list is set apart from the item before; an ordered list
        // starting at another number than 1 could not interrupt the
        // paragraph of the item before either.
        const bool loose = last_ == block_kind::item && !first_block_ && !inside_empty_item &&
                           in_last_quotes(list.lead) && nests &&
                           (lists_.size() == 1 || (ordered && number != 1));
        const string apart = loose ? blank_line(list.lead) : string();
        if (text.empty()) {
            pending_.push_back({lists_.size() - 1, list.lead, apart + list.lead + label + "\n"});
            return;
        }
        begin_block(block_kind::item, list.lead);
        *out_ += apart;
        prefixed(list.lead + label + " ", list.pad, text);
    }

    static char other_marker(char marker) {
        switch (marker) {
            case '.':
                return ')';
            case ')':
                return '.';
            case '-':
                return '*';
            default:
                return '-';
        }
    }

    // Leaves the empty items of the first `lists` open lists waiting.
    void keep_pending(size_t lists) {
        while (!pending_.empty() && pending_.back().list >= lists) pending_.pop_back();
    }

    // Makes the block that comes next a block of the item of lists_[at]:
    // the lists inside that item end. Returns what its lines start with.
    string enter_item(size_t at) {
        keep_pending(at + 1);
        lists_.resize(at + 1);
        return lists_[at].pad;
    }

    // A paragraph or quote inside the item of lists_[at], indented to its text.
    void continue_item(size_t at, const block &b, string_view text) {
        flush_code();
        const int beyond = b.left - lists_[at].indent;
        string prefix = enter_item(at);
        block_kind kind = block_kind::paragraph;
        if (b.kind == block_kind::quote && (beyond > 0 || b.unmarked)) {
            // Its quotes are counted from the item's text on.
            kind = block_kind::quote;
            prefix += quote_marks(
                          std::clamp((beyond + QUOTE_STEP / 2) / QUOTE_STEP, 1, MAX_QUOTE_LEVEL)) +
                      " ";
        }
        separate(kind, prefix);
        prefixed(prefix, prefix, text);
    }

    void code_line(const block &b) {
        string &line = line_;
        line.clear();
        writer_.write(para_, docx_inline_mode::text, line);
        if (text_) {
            begin_block(block_kind::paragraph);
            *out_ += line + "\n";
            return;
        }
        if (!code_open_) {
            // The first line decides where the block stands.
            const std::optional<size_t> item = continued_item(b);
            if (item) {
                code_pad_ = enter_item(*item);
            } else {
                code_pad_.clear();
                lists_.clear();
                pending_.clear();
            }
        }
        code_ += line;
        code_ += "\n";
        code_open_ = true;
    }

    void flush_code() {
        if (!code_open_) return;
        code_open_ = false;
        string fence = docx_md_code_fence(code_);
        if (fence.size() < 3) fence = "```";
        separate(block_kind::code, code_pad_);
        prefixed(code_pad_, code_pad_, fence + "\n" + code_ + fence);
        code_.clear();
    }

    // Between blocks a blank line, inside the quotes both stand in; none
    // between items in the same quotes, nor after the marker lines of empty
    // items waiting for this block, which are written first. `prefix` is what
    // the block's lines start with: quote marks and the indentation of the
    // item it is in.
    void separate(block_kind kind, const string &prefix = {}) {
        if (pending_.empty()) {
            gap(kind, prefix);
        } else {
            gap(block_kind::item, pending_.front().lead);
            for (const pending_item &p : pending_) *out_ += p.line;
            pending_.clear();
        }
        first_block_ = false;
        last_ = kind;
        prefix_ = prefix;
    }

    // Whether lines starting with `prefix` stand in the last block's quotes.
    bool in_last_quotes(const string &prefix) const {
        // Prefixes hold quote marks and spaces.
        return std::count(prefix.begin(), prefix.end(), '>') ==
               std::count(prefix_.begin(), prefix_.end(), '>');
    }

    // Items in the same quotes follow on.
    void gap(block_kind kind, const string &prefix) {
        if (first_block_ || text_ ||
            (kind == block_kind::item && last_ == block_kind::item && in_last_quotes(prefix)))
            return;
        const auto differ =
            std::mismatch(prefix.begin(), prefix.end(), prefix_.begin(), prefix_.end());
        *out_ += blank_line(
            string_view(prefix).substr(0, static_cast<size_t>(differ.first - prefix.begin())));
    }

    void begin_block(block_kind kind, const string &prefix = {}) {
        flush_code();
        if (kind != block_kind::item) {
            lists_.clear();
            pending_.clear();
        }
        separate(kind, prefix);
    }

    void end_blocks() {
        flush_code();
        lists_.clear();
        pending_.clear();
    }

    // MARK: tables

    bool table_here() const {
        return !tables_.empty() && flat_tables_ == 0 && deep_tables_ == 0 && !in_paragraph();
    }

    // Each table is written into the cell around it, so every level copies
    // all it holds: beyond this depth a table's paragraphs join the cell
    // around it, which keeps the copying linear in the body.
    static constexpr size_t MAX_TABLE_DEPTH = 16;

    void begin_table() {
        if (in_paragraph())
            ++flat_tables_;
        else if (tables_.size() >= MAX_TABLE_DEPTH)
            ++deep_tables_;
        else
            tables_.emplace_back();
    }

    void end_table() {
        docx_table t = std::move(tables_.back());
        tables_.pop_back();
        string s;
        if (!tables_.empty()) {
            // A table inside a cell is written into it.
            if (text_)
                docx_text_table(t, " ", writer_, s);
            else
                docx_html_table(t, writer_, s);
            std::replace(s.begin(), s.end(), '\n', ' ');
            docx_cell &c = tables_.back().cell();
            c.nested = true;
            c.paras.emplace_back();
            c.paras.back().add(docx_piece_kind::raw, 0, s);
            return;
        }
        if (t.rows.empty()) return;
        if (text_)
            docx_text_table(t, "\n", writer_, s);
        else if (docx_pipe_table_fits(t))
            docx_pipe_table(t, writer_, s);
        else
            docx_html_table(t, writer_, s);
        begin_block(block_kind::table);
        *out_ += s;
    }

    const docx_doc_parts &parts_;
    const bool text_;
    std::vector<string> *media_;
    std::unordered_set<string> media_seen_;
    string *out_ = nullptr;
    docx_buf scratch_;
    docx_inline_writer writer_;
    string line_, safe_;  // a paragraph's text, kept for the room

    docx_inline para_;
    para_props props_;
    int para_depth_ = 0;
    bool ppr_seen_ = false;
    std::vector<anchor> anchors_;
    bool continued_ = false;  // the rest of a paragraph after a page break
    uint8_t run_flags_ = 0;
    std::unordered_map<string, docx_run_props> char_styles_;

    bool link_open_ = false;
    string link_url_;
    std::vector<bool> hyperlinks_, simple_fields_;  // whether each started a link
    std::vector<field> fields_;

    struct {
        string alt;
        string rel;
    } picture_;
    int picture_depth_ = 0;

    std::vector<docx_note> notes_;
    std::unordered_map<string, int> note_numbers_;

    std::vector<docx_table> tables_;
    int flat_tables_ = 0;  // tables inside a paragraph, read as its text
    int deep_tables_ = 0;  // tables nested beyond MAX_TABLE_DEPTH

    block_kind last_ = block_kind::paragraph;
    string prefix_;  // what the last block's lines start with
    bool first_block_ = true;
    std::vector<open_list> lists_;
    std::vector<pending_item> pending_;
    string code_;
    string code_pad_;  // what the code block's lines start with
    bool code_open_ = false;
    struct counter {
        std::array<int, 9> value{};
        std::array<bool, 9> started{};
    };
    std::unordered_map<string, counter> counters_;
};

}  // namespace

int docx_render_gfm(docx_doc *doc, int format, docx_buf *out, std::vector<string> *media) {
    const char *start = nullptr;
    const char *end = nullptr;
    int found = docx_body_range(doc->doc_xml.get(), doc->doc_len, &start, &end);
    if (found == 0) {
        docx_set_error("document missing w:body");
        return -1;
    }
    if (found < 0) return -1;
    try {
        const docx_doc_parts &parts = docx_parts_of(doc);
        return renderer(parts, format == DOCX_FORMAT_TEXT, media).render(start, end, out);
    } catch (const std::exception &) {  // bad_alloc, or length_error from a string beyond reach
        docx_set_error("out of memory");
        return -1;
    }
}
