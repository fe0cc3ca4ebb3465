// SPDX-License-Identifier: MIT
// math.cpp -- Office Math (OMML) written as LaTeX.
//
// The OMML is walked with the byte scanner, one element at a time: each construct (fraction,
// script, radical, ...) finds its arguments among its direct children and writes its LaTeX
// form around them. Nesting is bounded: past MAX_DEPTH only the text is written, so neither
// the stack nor the number of times a byte is scanned grows with the input.
#include "render/math.h"

#include <algorithm>
#include <cstdint>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "xml/find.h"
#include "xml/scan.h"
#include "xml/text.h"

namespace {

// Real equations nest a dozen constructs at most.
constexpr int MAX_DEPTH = 32;

// One element: its name and where its tags and content lie.
struct element {
    std::string_view name;
    const char *tag = nullptr;        // its '<'
    const char *inner = nullptr;      // past the start tag
    const char *inner_end = nullptr;  // the end tag's '<', or `inner` when self-closing
    const char *end = nullptr;        // past the element
};

// The next element that starts in [p, end), moving p past it; false when none is left. An
// element without its end tag holds the rest of the range.
bool next_element(const char *&p, const char *end, element *el) {
    while (p < end) {
        const char *lt = docx_find_byte(p, end, '<');
        const char *gt = lt ? docx_find_byte(lt, end, '>') : nullptr;
        if (!gt) break;
        p = gt + 1;
        std::string_view tag(lt + 1, static_cast<size_t>(gt - lt - 1));
        if (tag.empty() || tag[0] == '/' || tag[0] == '!' || tag[0] == '?') continue;
        el->name = tag.substr(0, tag.find_first_of(" \t\r\n/"));
        if (el->name.empty()) continue;
        el->tag = lt;
        el->inner = gt + 1;
        if (gt[-1] == '/') {
            el->inner_end = el->end = gt + 1;
            return true;
        }
        const std::string name(el->name);
        const char *close = docx_find_close(gt + 1, end, name.c_str());
        el->end = close ? close : end;
        el->inner_end = el->end;
        if (close)
            while (*--el->inner_end != '<') {
            }
        p = el->end;
        return true;
    }
    return false;
}

std::vector<element> children_of(const element &parent) {
    std::vector<element> kids;
    element el;
    for (const char *p = parent.inner; next_element(p, parent.inner_end, &el);) kids.push_back(el);
    return kids;
}

const element *find(const std::vector<element> &kids, std::string_view name) {
    auto it = std::ranges::find(kids, name, &element::name);
    return it == kids.end() ? nullptr : &*it;
}

// The m:val of property `name` inside the properties child `pr` (such as m:fPr): nullopt when
// the property is absent, "" when it has no value.
std::optional<std::string> property(const std::vector<element> &kids, std::string_view pr,
                                    const char *name) {
    const element *props = find(kids, pr);
    if (!props) return std::nullopt;
    const char *tag = docx_find_tag(props->inner, props->inner_end, name);
    if (!tag) return std::nullopt;
    const char *gt = docx_find_byte(tag, props->inner_end, '>');
    char raw[64];
    if (!gt || docx_attr_val(tag, gt, "m:val", raw, sizeof raw) != 0) return std::string();
    docx_buf value;
    docx_xml_decode_entities(raw, std::strlen(raw), &value);
    return std::string(value.view());
}

// An on/off property: present and not switched off.
bool switched_on(const std::optional<std::string> &value) {
    return value && *value != "0" && *value != "off" && *value != "false";
}

char32_t first_code(std::string_view s, char32_t fallback) {
    auto c = docx_utf8_decode(reinterpret_cast<const unsigned char *>(s.data()),
                              reinterpret_cast<const unsigned char *>(s.data() + s.size()));
    return c ? c->code : fallback;
}

bool is_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool all_letters(std::string_view s) {
    return !s.empty() && std::ranges::all_of(s, is_letter);
}

std::string_view trimmed(std::string_view s) {
    size_t b = s.find_first_not_of(' ');
    if (b == std::string_view::npos) return {};
    return s.substr(b, s.find_last_not_of(' ') + 1 - b);
}

// "\left(...\right)" as one whole: the \left it opens with is closed only by its last \right.
bool one_delimited_group(std::string_view s) {
    if (!s.starts_with("\\left")) return false;
    int depth = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\\') continue;
        size_t word = i + 1;
        while (word < s.size() && is_letter(s[word])) ++word;
        const std::string_view command = s.substr(i + 1, word - i - 1);
        depth += command == "left" ? 1 : command == "right" ? -1 : 0;
        if (depth == 0) {
            // What follows the \right is its delimiter: one character, \{ or a command.
            const std::string_view rest = s.substr(word);
            return rest.size() == 1 || (rest.size() > 1 && rest[0] == '\\' &&
                                        (rest.size() == 2 || all_letters(rest.substr(1))));
        }
        i = command.empty() ? i + 1 : word - 1;
    }
    return false;
}

// "\\hat{...}": a command whose one braced argument runs to the end.
bool one_command_with_argument(std::string_view s) {
    size_t word = 1;
    while (word < s.size() && is_letter(s[word])) ++word;
    if (s.empty() || s[0] != '\\' || word == 1 || word >= s.size() || s[word] != '{') return false;
    int depth = 0;
    for (size_t i = word; i < s.size(); ++i) {
        if (s[i] == '\\') {
            ++i;  // \{ and \} are no braces
            continue;
        }
        depth += s[i] == '{' ? 1 : s[i] == '}' ? -1 : 0;
        if (depth == 0) return i + 1 == s.size();
    }
    return false;
}

struct symbol {
    char32_t code;
    const char *latex;
};

// Characters that LaTeX writes as commands (or as other characters); "" drops invisible ones.
constexpr symbol SYMBOLS[] = {
    {0x00A0, " "},
    {0x00AC, "\\neg"},
    {0x00B0, "^{\\circ}"},
    {0x00B1, "\\pm"},
    {0x00B7, "\\cdot"},
    {0x00D7, "\\times"},
    {0x00F7, "\\div"},
    {0x0391, "A"},
    {0x0392, "B"},
    {0x0393, "\\Gamma"},
    {0x0394, "\\Delta"},
    {0x0395, "E"},
    {0x0396, "Z"},
    {0x0397, "H"},
    {0x0398, "\\Theta"},
    {0x0399, "I"},
    {0x039A, "K"},
    {0x039B, "\\Lambda"},
    {0x039C, "M"},
    {0x039D, "N"},
    {0x039E, "\\Xi"},
    {0x039F, "O"},
    {0x03A0, "\\Pi"},
    {0x03A1, "P"},
    {0x03A3, "\\Sigma"},
    {0x03A4, "T"},
    {0x03A5, "\\Upsilon"},
    {0x03A6, "\\Phi"},
    {0x03A7, "X"},
    {0x03A8, "\\Psi"},
    {0x03A9, "\\Omega"},
    {0x03B1, "\\alpha"},
    {0x03B2, "\\beta"},
    {0x03B3, "\\gamma"},
    {0x03B4, "\\delta"},
    {0x03B5, "\\varepsilon"},
    {0x03B6, "\\zeta"},
    {0x03B7, "\\eta"},
    {0x03B8, "\\theta"},
    {0x03B9, "\\iota"},
    {0x03BA, "\\kappa"},
    {0x03BB, "\\lambda"},
    {0x03BC, "\\mu"},
    {0x03BD, "\\nu"},
    {0x03BE, "\\xi"},
    {0x03BF, "o"},
    {0x03C0, "\\pi"},
    {0x03C1, "\\rho"},
    {0x03C2, "\\varsigma"},
    {0x03C3, "\\sigma"},
    {0x03C4, "\\tau"},
    {0x03C5, "\\upsilon"},
    {0x03C6, "\\varphi"},
    {0x03C7, "\\chi"},
    {0x03C8, "\\psi"},
    {0x03C9, "\\omega"},
    {0x03D1, "\\vartheta"},
    {0x03D5, "\\phi"},
    {0x03D6, "\\varpi"},
    {0x03F0, "\\varkappa"},
    {0x03F1, "\\varrho"},
    {0x03F5, "\\epsilon"},
    {0x200B, ""},
    {0x2016, "\\|"},
    {0x2026, "\\ldots"},
    {0x2032, "'"},
    {0x2033, "''"},
    {0x2061, ""},
    {0x2062, ""},
    {0x2063, ""},
    {0x2064, ""},
    {0x2102, "\\mathbb{C}"},
    {0x210E, "h"},
    {0x210F, "\\hbar"},
    {0x2111, "\\Im"},
    {0x2113, "\\ell"},
    {0x2115, "\\mathbb{N}"},
    {0x2118, "\\wp"},
    {0x211A, "\\mathbb{Q}"},
    {0x211C, "\\Re"},
    {0x211D, "\\mathbb{R}"},
    {0x2124, "\\mathbb{Z}"},
    {0x2135, "\\aleph"},
    {0x2145, "D"},
    {0x2146, "d"},
    {0x2147, "e"},
    {0x2148, "i"},
    {0x2190, "\\leftarrow"},
    {0x2191, "\\uparrow"},
    {0x2192, "\\rightarrow"},
    {0x2193, "\\downarrow"},
    {0x2194, "\\leftrightarrow"},
    {0x21A6, "\\mapsto"},
    {0x21D0, "\\Leftarrow"},
    {0x21D2, "\\Rightarrow"},
    {0x21D4, "\\Leftrightarrow"},
    {0x2200, "\\forall"},
    {0x2202, "\\partial"},
    {0x2203, "\\exists"},
    {0x2204, "\\nexists"},
    {0x2205, "\\emptyset"},
    {0x2207, "\\nabla"},
    {0x2208, "\\in"},
    {0x2209, "\\notin"},
    {0x220B, "\\ni"},
    {0x220F, "\\prod"},
    {0x2210, "\\coprod"},
    {0x2211, "\\sum"},
    {0x2212, "-"},
    {0x2213, "\\mp"},
    {0x2217, "*"},
    {0x2218, "\\circ"},
    {0x2219, "\\cdot"},
    {0x221A, "\\surd"},
    {0x221D, "\\propto"},
    {0x221E, "\\infty"},
    {0x2220, "\\angle"},
    {0x2223, "\\mid"},
    {0x2225, "\\parallel"},
    {0x2227, "\\wedge"},
    {0x2228, "\\vee"},
    {0x2229, "\\cap"},
    {0x222A, "\\cup"},
    {0x222B, "\\int"},
    {0x222C, "\\iint"},
    {0x222D, "\\iiint"},
    {0x222E, "\\oint"},
    {0x222F, "\\oiint"},
    {0x2234, "\\therefore"},
    {0x2235, "\\because"},
    {0x223C, "\\sim"},
    {0x2243, "\\simeq"},
    {0x2245, "\\cong"},
    {0x2248, "\\approx"},
    {0x2260, "\\neq"},
    {0x2261, "\\equiv"},
    {0x2264, "\\leq"},
    {0x2265, "\\geq"},
    {0x226A, "\\ll"},
    {0x226B, "\\gg"},
    {0x2282, "\\subset"},
    {0x2283, "\\supset"},
    {0x2286, "\\subseteq"},
    {0x2287, "\\supseteq"},
    {0x2295, "\\oplus"},
    {0x2297, "\\otimes"},
    {0x22A5, "\\perp"},
    {0x22C0, "\\bigwedge"},
    {0x22C1, "\\bigvee"},
    {0x22C2, "\\bigcap"},
    {0x22C3, "\\bigcup"},
    {0x22C5, "\\cdot"},
    {0x22EE, "\\vdots"},
    {0x22EF, "\\cdots"},
    {0x22F1, "\\ddots"},
    {0x2308, "\\lceil"},
    {0x2309, "\\rceil"},
    {0x230A, "\\lfloor"},
    {0x230B, "\\rfloor"},
    {0x27E8, "\\langle"},
    {0x27E9, "\\rangle"},
    {0x2A00, "\\bigodot"},
    {0x2A01, "\\bigoplus"},
    {0x2A02, "\\bigotimes"},
    {0x3016, ""},
    {0x3017, ""},
};

// Accent characters (m:acc) and the commands that put them over their argument.
constexpr symbol ACCENTS[] = {
    {'^', "\\hat"},
    {'~', "\\tilde"},
    {0x00AF, "\\bar"},
    {0x02C6, "\\hat"},
    {0x02C7, "\\check"},
    {0x02D8, "\\breve"},
    {0x02D9, "\\dot"},
    {0x02DC, "\\tilde"},
    {0x0300, "\\grave"},
    {0x0301, "\\acute"},
    {0x0302, "\\hat"},
    {0x0303, "\\tilde"},
    {0x0304, "\\bar"},
    {0x0305, "\\overline"},
    {0x0306, "\\breve"},
    {0x0307, "\\dot"},
    {0x0308, "\\ddot"},
    {0x030C, "\\check"},
    {0x20D6, "\\overleftarrow"},
    {0x20D7, "\\vec"},
    {0x20DB, "\\dddot"},
    {0x20E1, "\\overleftrightarrow"},
    {0x2190, "\\overleftarrow"},
    {0x2192, "\\vec"},
};

// Delimiters that \left and \right take, by their character.
constexpr symbol DELIMITERS[] = {
    {'(', "("},
    {')', ")"},
    {'/', "/"},
    {'[', "["},
    {'\\', "\\backslash"},
    {']', "]"},
    {'{', "\\{"},
    {'|', "|"},
    {'}', "\\}"},
    {0x2016, "\\|"},
    {0x2308, "\\lceil"},
    {0x2309, "\\rceil"},
    {0x230A, "\\lfloor"},
    {0x230B, "\\rfloor"},
    {0x2329, "\\langle"},
    {0x232A, "\\rangle"},
    {0x27E8, "\\langle"},
    {0x27E9, "\\rangle"},
    {0x3008, "\\langle"},
    {0x3009, "\\rangle"},
};

static_assert(std::ranges::is_sorted(SYMBOLS, {}, &symbol::code));
static_assert(std::ranges::is_sorted(ACCENTS, {}, &symbol::code));
static_assert(std::ranges::is_sorted(DELIMITERS, {}, &symbol::code));

const char *lookup(std::span<const symbol> table, char32_t code) {
    auto it = std::ranges::lower_bound(table, code, {}, &symbol::code);
    return it != table.end() && it->code == code ? it->latex : nullptr;
}

// Names that LaTeX sets upright as operators with a command of their own (\sin, \lim, ...).
constexpr std::string_view FUNCTIONS[] = {
    "Pr",  "arccos", "arcsin", "arctan", "arg", "cos", "cosh", "cot", "coth", "csc",    "deg",
    "det", "dim",    "exp",    "gcd",    "hom", "inf", "ker",  "lg",  "lim",  "liminf", "limsup",
    "ln",  "log",    "max",    "min",    "sec", "sin", "sinh", "sup", "tan",  "tanh",
};
static_assert(std::ranges::is_sorted(FUNCTIONS));

bool is_function(std::string_view name) {
    return std::ranges::binary_search(FUNCTIONS, name);
}

// LaTeX's special characters in text, and white space that would end a line.
const char *ascii_latex(char c) {
    switch (c) {
        case '\\':
            return "\\backslash";
        case '{':
            return "\\{";
        case '}':
            return "\\}";
        case '%':
            return "\\%";
        case '#':
            return "\\#";
        case '&':
            return "\\&";
        case '_':
            return "\\_";
        case '$':
            return "\\$";
        case '^':
            return "\\hat{}";
        case '~':
            return "\\sim";
        case '\t':
        case '\n':
        case '\r':
            return " ";
        default:
            return nullptr;
    }
}

// Writes one OMML element after another into a buffer.
class latex_writer {
  public:
    explicit latex_writer(docx_buf *out) : out_(out) {}

    void write(const element &el) {
        if (depth_ >= MAX_DEPTH) return text_only(el);
        ++depth_;
        dispatch(el);
        --depth_;
    }

  private:
    using handler = void (latex_writer::*)(const element &);
    struct construct {
        std::string_view name;
        handler write;
    };
    static const construct CONSTRUCTS[];

    docx_buf *out_;
    int depth_ = 0;
    size_t word_end_ = SIZE_MAX;  // where the last control word written ends
    bool upright_text_ = false;   // inside \text{}: other characters as they are

    void dispatch(const element &el);

    // Appends LaTeX; a letter right after a control word gets a space, so \alpha x stays two.
    void put(std::string_view s) {
        if (s.empty()) return;
        if (out_->len == word_end_ && is_letter(s.front())) docx_buf_append(out_, " ", 1);
        docx_buf_append_sv(out_, s);
        size_t i = s.size();
        while (i > 0 && is_letter(s[i - 1])) --i;
        if (i > 0 && i < s.size() && s[i - 1] == '\\') word_end_ = out_->len;
    }

    // The children of `el`, or nothing when it is absent.
    void content(const element *el) {
        if (!el) return;
        element kid;
        for (const char *p = el->inner; next_element(p, el->inner_end, &kid);) write(kid);
    }

    void braced(const element *el) {
        put("{");
        content(el);
        put("}");
    }

    // The LaTeX of an argument on its own, for constructs that look at it before writing it.
    std::string rendered(const element *el) {
        docx_buf part;
        docx_buf *outer = out_;
        const size_t outer_word_end = word_end_;
        out_ = &part;
        word_end_ = SIZE_MAX;
        content(el);
        out_ = outer;
        word_end_ = outer_word_end;
        if (part.failed) out_->failed = true;
        return std::string(trimmed(part.view()));
    }

    // A script's base: braced unless it is one character, command (with its argument), number
    // or delimited group. A
    // function's name with a script (sin², in m:fName) is written as its command.
    void base(const element *el) {
        std::string s = rendered(el);
        if (is_function(s)) s.insert(0, 1, '\\');
        auto c = docx_utf8_decode(reinterpret_cast<const unsigned char *>(s.data()),
                                  reinterpret_cast<const unsigned char *>(s.data() + s.size()));
        bool atom =
            (c && c->length == s.size()) ||
            (s.size() > 1 && s[0] == '\\' && all_letters(std::string_view(s).substr(1))) ||
            (!s.empty() && std::ranges::all_of(s, [](char d) { return d >= '0' && d <= '9'; }));
        if (atom || one_delimited_group(s) || one_command_with_argument(s)) return put(s);
        put("{");
        put(s);
        put("}");
    }

    // "_{...}" or "^{...}" unless the script is hidden or empty.
    void script(std::string_view mark, const element *el, bool hidden) {
        std::string s = hidden ? std::string() : rendered(el);
        if (s.empty()) return;
        put(mark);
        put("{");
        put(s);
        put("}");
    }

    void text(std::string_view s) {
        const auto *p = reinterpret_cast<const unsigned char *>(s.data());
        const auto *end = p + s.size();
        while (p < end) {
            auto c = docx_utf8_decode(p, end);
            size_t n = c ? c->length : 1;
            std::string_view raw(reinterpret_cast<const char *>(p), n);
            p += n;
            if (!c) {
                put(raw);
            } else if (c->code < 0x80) {
                const char *special = ascii_latex(static_cast<char>(c->code));
                put(special ? std::string_view(special) : raw);
            } else if (c->code >= 0x1D434 && c->code <= 0x1D467) {  // math italic A-Z, a-z
                static constexpr std::string_view LETTERS =
                    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
                put(LETTERS.substr(c->code - 0x1D434, 1));
            } else {
                const char *mapped = upright_text_ ? nullptr : lookup(SYMBOLS, c->code);
                put(mapped ? std::string_view(mapped) : raw);
            }
        }
    }

    // Character data, entities decoded.
    void text_of(const element &el) {
        docx_buf decoded;
        docx_xml_decode_entities(el.inner, static_cast<size_t>(el.inner_end - el.inner), &decoded);
        if (decoded.failed) out_->failed = true;
        text(decoded.view());
    }

    // Past the depth limit: the text of every m:t and w:t inside, in one forward pass.
    void text_only(const element &el) {
        for (const char *p = el.tag; (p = docx_find_byte(p, el.end, '<')) != nullptr; ++p) {
            if (!docx_tag_opens(p, el.end, "m:t") && !docx_tag_opens(p, el.end, "w:t")) continue;
            const char *gt = docx_find_byte(p, el.end, '>');
            if (!gt || gt[-1] == '/') continue;
            const char *lt = docx_find_byte(gt, el.end, '<');
            element t{{}, p, gt + 1, lt ? lt : el.end, lt ? lt : el.end};
            text_of(t);
            p = t.inner_end - 1;
        }
    }

    // m:r: text, upright (\text) for normal text and bold (\mathbf) where styled so.
    void run(const element &el) {
        std::vector<element> kids = children_of(el);
        const bool normal = switched_on(property(kids, "m:rPr", "m:nor"));
        const std::optional<std::string> style = property(kids, "m:rPr", "m:sty");
        const bool bold = !normal && style && style->starts_with('b');
        if (normal || bold) put(normal ? "\\text{" : "\\mathbf{");
        upright_text_ = normal;
        for (const element &kid : kids) write(kid);
        upright_text_ = false;
        if (normal || bold) put("}");
    }

    // m:oMathPara: its equations one per line.
    void paragraph(const element &el) {
        bool first = true;
        for (const element &kid : children_of(el)) {
            if (kid.name == "m:oMath" && !std::exchange(first, false)) put(" \\\\ ");
            write(kid);
        }
    }

    void fraction(const element &el) {
        std::vector<element> kids = children_of(el);
        const std::string type = property(kids, "m:fPr", "m:type").value_or("bar");
        const element *num = find(kids, "m:num");
        const element *den = find(kids, "m:den");
        if (type == "lin" || type == "skw") {
            if (type == "skw") put("{}^");
            braced(num);
            put(type == "skw" ? "/_" : "/");
            braced(den);
            return;
        }
        put(type == "noBar" ? "\\genfrac{}{}{0pt}{}{" : "\\frac{");
        content(num);
        put("}{");
        content(den);
        put("}");
    }

    // m:sSup, m:sSub, m:sSubSup.
    void scripts(const element &el) {
        std::vector<element> kids = children_of(el);
        base(find(kids, "m:e"));
        if (const element *sub = find(kids, "m:sub")) {
            put("_");
            braced(sub);
        }
        if (const element *sup = find(kids, "m:sup")) {
            put("^");
            braced(sup);
        }
    }

    void prescripts(const element &el) {
        std::vector<element> kids = children_of(el);
        put("{}");
        script("_", find(kids, "m:sub"), false);
        script("^", find(kids, "m:sup"), false);
        base(find(kids, "m:e"));
    }

    void radical(const element &el) {
        std::vector<element> kids = children_of(el);
        const bool hidden = switched_on(property(kids, "m:radPr", "m:degHide"));
        const std::string degree = hidden ? std::string() : rendered(find(kids, "m:deg"));
        put("\\sqrt");
        if (!degree.empty()) {
            put("[");
            put(degree);
            put("]");
        }
        braced(find(kids, "m:e"));
    }

    // m:nary: the operator (an integral unless m:chr says otherwise), its limits, its operand.
    void nary(const element &el) {
        std::vector<element> kids = children_of(el);
        const std::string op = property(kids, "m:naryPr", "m:chr").value_or("");
        const char32_t code = first_code(op, 0x222B);
        const bool integral = code >= 0x222B && code <= 0x2233;
        text(op.empty() ? "\u222B" : op);
        const std::string place = property(kids, "m:naryPr", "m:limLoc").value_or("");
        if (place == "undOvr" && integral) put("\\limits");
        if (place == "subSup" && !integral) put("\\nolimits");
        script("_", find(kids, "m:sub"), switched_on(property(kids, "m:naryPr", "m:subHide")));
        script("^", find(kids, "m:sup"), switched_on(property(kids, "m:naryPr", "m:supHide")));
        content(find(kids, "m:e"));
    }

    void delimiter(const std::optional<std::string> &chr, std::string_view fallback) {
        const std::string_view c = chr ? std::string_view(*chr) : fallback;
        const char *mapped = c.empty() ? nullptr : lookup(DELIMITERS, first_code(c, 0));
        put(mapped ? mapped : ".");
    }

    // m:d: its m:e between \left and \right, separated by m:sepChr.
    void delimited(const element &el) {
        std::vector<element> kids = children_of(el);
        put("\\left");
        delimiter(property(kids, "m:dPr", "m:begChr"), "(");
        const std::string separator = property(kids, "m:dPr", "m:sepChr").value_or("|");
        bool first = true;
        for (const element &kid : kids) {
            if (kid.name != "m:e") continue;
            if (!std::exchange(first, false)) text(separator);
            content(&kid);
        }
        put("\\right");
        delimiter(property(kids, "m:dPr", "m:endChr"), ")");
    }

    // Rows of `el` named `row`, cells of each row named `cell`, in a LaTeX environment.
    void grid(const element &el, std::string_view row, std::string_view cell,
              std::string_view environment) {
        put("\\begin{");
        put(environment);
        put("}");
        bool first_row = true;
        for (const element &r : children_of(el)) {
            if (r.name != row) continue;
            if (!std::exchange(first_row, false)) put(" \\\\ ");
            if (cell.empty()) {
                content(&r);
                continue;
            }
            bool first_cell = true;
            for (const element &c : children_of(r)) {
                if (c.name != cell) continue;
                if (!std::exchange(first_cell, false)) put(" & ");
                content(&c);
            }
        }
        put("\\end{");
        put(environment);
        put("}");
    }

    void matrix(const element &el) { grid(el, "m:mr", "m:e", "matrix"); }
    void equations(const element &el) { grid(el, "m:e", {}, "aligned"); }

    void accent(const element &el) {
        std::vector<element> kids = children_of(el);
        const std::string chr = property(kids, "m:accPr", "m:chr").value_or("\u0302");
        over_or_under(lookup(ACCENTS, first_code(chr, 0x0302)), "\\overset", chr,
                      find(kids, "m:e"));
    }

    // `command`{e} when there is one, else `fallback`{chr}{e}.
    void over_or_under(const char *command, std::string_view fallback, std::string_view chr,
                       const element *e) {
        if (command) {
            put(command);
        } else {
            put(fallback);
            put("{");
            text(chr);
            put("}");
        }
        braced(e);
    }

    void bar(const element &el) {
        std::vector<element> kids = children_of(el);
        const bool top = property(kids, "m:barPr", "m:pos").value_or("bot") == "top";
        put(top ? "\\overline" : "\\underline");
        braced(find(kids, "m:e"));
    }

    // m:groupChr: a brace under (or over) its argument, or any other character set there.
    void group_character(const element &el) {
        std::vector<element> kids = children_of(el);
        const std::string chr = property(kids, "m:groupChrPr", "m:chr").value_or("\u23DF");
        const bool top = property(kids, "m:groupChrPr", "m:pos").value_or("bot") == "top";
        const char32_t code = first_code(chr, 0x23DF);
        const char *brace = code == 0x23DF   ? "\\underbrace"
                            : code == 0x23DE ? "\\overbrace"
                                             : nullptr;
        over_or_under(brace, top ? "\\overset" : "\\underset", chr, find(kids, "m:e"));
    }

    // m:func: a known name as its command (\sin), another word as \operatorname.
    void function(const element &el) {
        std::vector<element> kids = children_of(el);
        const std::string name = rendered(find(kids, "m:fName"));
        if (is_function(name))
            put("\\" + name);
        else if (all_letters(name))
            put("\\operatorname{" + name + "}");
        else
            put(name);
        content(find(kids, "m:e"));
    }

    // m:limLow and m:limUpp: \lim_{...} for a known name, else the limit set under or over.
    void limit(const element &el, std::string_view mark, std::string_view set) {
        std::vector<element> kids = children_of(el);
        const std::string base = rendered(find(kids, "m:e"));
        const std::string lim = rendered(find(kids, "m:lim"));
        if (is_function(base)) {
            put("\\" + base);
            put(mark);
            put("{" + lim + "}");
            return;
        }
        put(set);
        put("{" + lim + "}{" + base + "}");
    }
    void lower_limit(const element &el) { limit(el, "_", "\\underset"); }
    void upper_limit(const element &el) { limit(el, "^", "\\overset"); }

    void border_box(const element &el) {
        put("\\boxed{");
        content(&el);
        put("}");
    }
};

const latex_writer::construct latex_writer::CONSTRUCTS[] = {
    {"m:r", &latex_writer::run},
    {"m:t", &latex_writer::text_of},
    {"w:t", &latex_writer::text_of},
    {"m:oMathPara", &latex_writer::paragraph},
    {"m:f", &latex_writer::fraction},
    {"m:sSup", &latex_writer::scripts},
    {"m:sSub", &latex_writer::scripts},
    {"m:sSubSup", &latex_writer::scripts},
    {"m:sPre", &latex_writer::prescripts},
    {"m:rad", &latex_writer::radical},
    {"m:nary", &latex_writer::nary},
    {"m:d", &latex_writer::delimited},
    {"m:m", &latex_writer::matrix},
    {"m:eqArr", &latex_writer::equations},
    {"m:acc", &latex_writer::accent},
    {"m:bar", &latex_writer::bar},
    {"m:groupChr", &latex_writer::group_character},
    {"m:func", &latex_writer::function},
    {"m:limLow", &latex_writer::lower_limit},
    {"m:limUpp", &latex_writer::upper_limit},
    {"m:borderBox", &latex_writer::border_box},
};

void latex_writer::dispatch(const element &el) {
    if (el.name.ends_with("Pr")) return;  // properties, written by their owner
    for (const construct &c : CONSTRUCTS)
        if (c.name == el.name) return (this->*c.write)(el);
    content(&el);  // anything else: its content, so no text is lost
}

// Drops the spaces at both ends of what was appended from `from` on: `$x$` must not read `$ x $`.
void trim_from(docx_buf *out, size_t from) {
    if (!out->data) return;
    size_t lead = from;
    while (lead < out->len && out->data[lead] == ' ') ++lead;
    std::memmove(out->data + from, out->data + lead, out->len - lead);
    out->len -= lead - from;
    while (out->len > from && out->data[out->len - 1] == ' ') --out->len;
    out->data[out->len] = 0;
}

}  // namespace

void docx_omml_latex(const char *begin, const char *end, docx_buf *out) {
    const size_t from = out->len;
    try {
        latex_writer writer(out);
        element el;
        for (const char *p = begin; next_element(p, end, &el);) writer.write(el);
    } catch (const std::bad_alloc &) {
        out->failed = true;
    }
    trim_from(out, from);
}
