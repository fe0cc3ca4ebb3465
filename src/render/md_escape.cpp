// SPDX-License-Identifier: MIT
// md_escape.cpp -- the escaping rules of the Markdown and HTML that
// rendering writes.
#include "render/md_escape.h"

#include <algorithm>
#include <array>

#include "api.h"
#include "buf.h"
#include "package.h"
#include "xml/find.h"
#include "xml/scan.h"
#include "xml/text.h"
#include "zip/zip.h"

namespace {

// The characters that could start inline syntax, as a table: escaping looks
// at every character of the text.
constexpr std::array<bool, 256> INLINE_SYNTAX = [] {
    // The table is filled at compile time, so each lookup is a single index with no branching over
    // the character list.
    std::array<bool, 256> t{};
    for (unsigned char c : std::string_view("\\`*_[]<>|~$")) t[c] = true;
    return t;
}();

bool is_inline_syntax(char c) {
    // The cast to unsigned char keeps bytes at or above 0x80 from becoming negative indices; all
    // such bytes map to false.
    return INLINE_SYNTAX[static_cast<unsigned char>(c)];
}

bool is_alnum(char c) {
    // ASCII only, whatever the current locale.
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Classifies one code point as space, punctuation or other. ASCII letters, digits and control
// characters count as other, and every remaining printable ASCII character counts as punctuation.
docx_char_class class_of(char32_t c) {
    if (c < 0x80) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f')
            return docx_char_class::space;
        return is_alnum(static_cast<char>(c)) || c < 0x20 ? docx_char_class::other
                                                          : docx_char_class::punct;
    }
    if (c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F || c == 0x205F ||
        c == 0x3000)
        return docx_char_class::space;
    // Latin-1 punctuation and symbols, general punctuation, currency, arrows
    // and other symbols, CJK and full-width punctuation.
    if ((c >= 0xA1 && c <= 0xBF) || c == 0xD7 || c == 0xF7 || (c >= 0x2010 && c <= 0x2027) ||
        (c >= 0x2030 && c <= 0x205E) || (c >= 0x20A0 && c <= 0x20CF) ||
        (c >= 0x2100 && c <= 0x2BFF) || (c >= 0x3001 && c <= 0x303F) ||
        (c >= 0xFF01 && c <= 0xFF0F) || (c >= 0xFF1A && c <= 0xFF20))
        return docx_char_class::punct;
    return docx_char_class::other;
}

docx_char_class class_at(std::string_view s, size_t at) {
    const auto *p = reinterpret_cast<const unsigned char *>(s.data() + at);
    // Bytes that do not decode as UTF-8 are classed as other rather than failing.
    auto c = docx_utf8_decode(p, reinterpret_cast<const unsigned char *>(s.data() + s.size()));
    return c ? class_of(c->code) : docx_char_class::other;
}

}  // namespace

docx_char_class docx_md_first_class(std::string_view s) {
    // An empty string counts as space on both ends, as if its edge were a line boundary.
    return s.empty() ? docx_char_class::space : class_at(s, 0);
}

docx_char_class docx_md_last_class(std::string_view s) {
    if (s.empty()) return docx_char_class::space;
    // Steps back over continuation bytes to the lead byte of the final character; for "é" (C3 A9)
    // it moves from index 1 to index 0.
    size_t at = s.size() - 1;
    while (at > 0 && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) --at;
    return class_at(s, at);
}

// A `|` is escaped everywhere: a line of them could start a table. Text is
// copied in stretches between the characters that need a backslash.
void docx_md_escape(std::string_view text, std::string &out) {
    size_t plain = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // An '&' is escaped only before a letter, digit or '#', where it could begin an entity
        // reference; "a & b" stays as it is.
        if (!is_inline_syntax(c) &&
            !(c == '&' && i + 1 < text.size() && (is_alnum(text[i + 1]) || text[i + 1] == '#')))
            continue;
        out.append(text.substr(plain, i - plain));
        out.push_back('\\');
        // The stretch restarts at the special character itself, so that character is copied after
        // its backslash.
        plain = i;
    }
    out.append(text.substr(plain));
}

void docx_md_escape_code(std::string_view text, bool cell, std::string &out) {
    for (char c : text) {
        // Inside a table cell a '|' would end the cell even within code, so only there does it get
        // a backslash.
        if (cell && c == '|') out.push_back('\\');
        out.push_back(c);
    }
}

std::string docx_md_code_fence(std::string_view content) {
    size_t longest = 0, run = 0;
    for (char c : content) {
        run = c == '`' ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    // The fence is one backtick longer than the longest run in the content; "a``b" gets "```".
    return std::string(longest + 1, '`');
}

bool docx_md_code_needs_pad(std::string_view content) {
    if (content.empty()) return false;
    if (content.front() == '`' || content.back() == '`') return true;
    // Pads when either end is a backtick, or when both ends are spaces and the content is not all
    // spaces.
    return content.front() == ' ' && content.back() == ' ' &&
           content.find_first_not_of(' ') != std::string_view::npos;
}

void docx_md_line_starts(std::string_view text, std::string &out) {
    for (size_t line = 0; line < text.size();) {
        while (line < text.size() && (text[line] == ' ' || text[line] == '\t')) ++line;
        size_t nl = text.find('\n', line);
        std::string_view rest =
            text.substr(line, nl == std::string_view::npos ? nl : nl + 1 - line);
        size_t digits = 0;
        while (digits < rest.size() && digits < 10 && rest[digits] >= '0' && rest[digits] <= '9')
            ++digits;
        // A line that ends right after its digits reads as '\n', which matches none of the markers
        // below.
        char c = digits < rest.size() ? rest[digits] : '\n';
        if (digits == 0 && (c == '#' || c == '-' || c == '+' || c == '=')) {
            out.push_back('\\');
        } else if (digits > 0 && (c == '.' || c == ')')) {
            // For "12. x" the digits are kept and a backslash goes before the dot, giving "12\.
            // x". Runs of more than ten digits are left alone.
            out.append(rest.substr(0, digits));
            out.push_back('\\');
            rest.remove_prefix(digits);
        }
        out.append(rest);
        // Advances past the newline, or to the end of the text when no newline remains.
        line += (nl == std::string_view::npos ? text.size() : nl + 1) - line;
    }
}

void docx_md_url(std::string_view url, std::string &out) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    for (char c : url) {
        auto u = static_cast<unsigned char>(c);
        // Parentheses and backslashes get a backslash so they cannot close the link destination; a
        // space becomes "%20". Bytes at or above 0x80 are copied unchanged.
        if (c == '(' || c == ')' || c == '\\') {
            out.push_back('\\');
            out.push_back(c);
        } else if (u <= 0x20 || c == '<' || c == '>' || u == 0x7F) {
            out.push_back('%');
            out.push_back(HEX[u >> 4]);
            out.push_back(HEX[u & 15]);
        } else {
            out.push_back(c);
        }
    }
}

void docx_html_escape(std::string_view text, std::string &out) {
    // Only these four characters are replaced; every other byte is copied as it is.
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out.push_back(c);
        }
    }
}
