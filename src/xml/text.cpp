// SPDX-License-Identifier: MIT
// text.cpp -- UTF-8, XML character data, character references and JSON strings.
#include "xml/text.h"

#include <array>
#include <cctype>
#include <cstdint>

#include "xml/find.h"

namespace {

// What each ASCII byte becomes in character data: null where it stands for
// itself, "" for the control characters that XML 1.0 does not allow. One load
// per byte instead of a chain of tests.
constexpr std::array<const char *, 0x80> xml_escapes = [] {
    // t{} sets every entry to null. Every C0 control then becomes "", and tab, LF and CR go back
    // to null because XML allows them.
    std::array<const char *, 0x80> t{};
    for (size_t c = 0; c < 0x20; ++c) t[c] = "";
    t['\t'] = t['\n'] = t['\r'] = nullptr;
    // All five markup characters are replaced, including '>' and both quotes, so the output also
    // fits inside a quoted attribute value.
    t['&'] = "&amp;";
    t['<'] = "&lt;";
    t['>'] = "&gt;";
    t['"'] = "&quot;";
    t['\''] = "&apos;";
    return t;
}();

// strtoul semantics on a 32-bit value, reading no further than `end`.
unsigned long parse_code_point(const char *p, const char *end, int base) {
    while (p < end && docx_is_space(*p)) ++p;
    // Leading white space is skipped just above. A sign is read here, and with '-' the value is
    // negated in 32 bits at the end, so "-1" gives 0xFFFFFFFF.
    bool negative = false;
    if (p < end && (*p == '+' || *p == '-')) negative = *p++ == '-';
    // "0x" is taken as a prefix only when a hex digit follows it, so "0x41" reads 0x41, while
    // "0xZ" stops at the 'x' with value 0.
    if (base == 16 && end - p >= 3 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X') &&
        std::isxdigit(static_cast<unsigned char>(p[2])))
        p += 2;
    // When no digits follow, v stays 0, as strtoul returns 0.
    unsigned long long v = 0;
    bool overflow = false;
    for (; p < end; ++p) {
        int c = static_cast<unsigned char>(*p), d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            break;
        // Before this step v is at most 0xFFFFFFFF, so v * 16 + 15 still fits in 64 bits.
        v = v * static_cast<unsigned>(base) + static_cast<unsigned>(d);
        if (v > 0xFFFFFFFFull) overflow = true;
        // Clamping keeps v small enough for the next step; once set, overflow makes the result
        // 0xFFFFFFFF whatever the sign.
        if (overflow) v = 0xFFFFFFFFull;
    }
    if (overflow) return 0xFFFFFFFFul;
    unsigned long r = static_cast<unsigned long>(v);
    return negative ? static_cast<unsigned long>(-static_cast<uint32_t>(r)) & 0xFFFFFFFFul : r;
}

}  // namespace

// The lead byte sets the length: 0xC0 to 0xDF two bytes, 0xE0 to 0xEF three, 0xF0 to 0xF7 four. A
// continuation byte (0x80 to 0xBF) or 0xF8 and above as lead, or a sequence cut short by end,
// gives none.
std::optional<docx_utf8_char> docx_utf8_decode(const unsigned char *p, const unsigned char *end) {
    if (p >= end) return std::nullopt;
    const unsigned char lead = *p;
    if (lead < 0x80) return docx_utf8_char{lead, 1};
    const size_t n = lead >= 0xF8 ? 0 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
    if (n == 0 || static_cast<size_t>(end - p) < n) return std::nullopt;
    // LEAD_BITS keeps the payload bits of the lead for each length. SHORTEST is the least code
    // point each length may hold, which rejects overlong forms: C0 80 decodes to 0, below 0x80.
    // The check after the loop also rejects ED A0 80, the surrogate 0xD800.
    static constexpr char32_t LEAD_BITS[] = {0, 0, 0x1F, 0x0F, 0x07};
    static constexpr char32_t SHORTEST[] = {0, 0, 0x80, 0x800, 0x10000};
    char32_t c = lead & LEAD_BITS[n];
    for (size_t i = 1; i < n; ++i) {
        if ((p[i] & 0xC0) != 0x80) return std::nullopt;
        c = c << 6 | (p[i] & 0x3F);
    }
    if (c < SHORTEST[n] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
    return docx_utf8_char{c, n};
}

// run marks the first byte not yet copied, so unchanged bytes are appended in one call at each
// replacement and once at the end.
void docx_xml_escape(const char *text, size_t len, docx_buf *out) {
    constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";  // U+FFFD
    const auto *p = reinterpret_cast<const unsigned char *>(text);
    const auto *end = p + len;
    const unsigned char *run = p;
    // Puts `rep` where the `n` bytes at p stood.
    auto put = [&](std::string_view rep, size_t n) {
        docx_buf_append(out, reinterpret_cast<const char *>(run), static_cast<size_t>(p - run));
        docx_buf_append(out, rep.data(), rep.size());
        p += n;
        run = p;
    };
    while (p < end) {
        if (*p < 0x80) {
            const char *rep = xml_escapes[*p];
            // "" drops a control byte; any other entry is its entity.
            if (rep)
                put(rep, 1);
            else
                ++p;
            continue;
        }
        std::optional<docx_utf8_char> c = docx_utf8_decode(p, end);
        // A malformed sequence has only its first byte replaced, and decoding resumes at the next
        // byte. So E2 82 cut off at the end gives two U+FFFD: E2 lacks its third byte, and 82
        // cannot lead.
        if (!c)
            put(REPLACEMENT, 1);
        else if (c->code == 0xFFFE || c->code == 0xFFFF)
            put(REPLACEMENT, c->length);
        else
            p += c->length;
    }
    docx_buf_append(out, reinterpret_cast<const char *>(run), static_cast<size_t>(end - run));
}

size_t docx_utf8_encode(unsigned long cp, char out[3]) {
    // 0 and anything from U+10000 up give no bytes, so docx_xml_decode_entities drops such
    // references. 0xE9 gives C3 A9, and 0x263A gives E2 98 BA.
    if (cp == 0 || cp >= 0x10000) return 0;
    if (cp < 0x80) {
        out[0] = static_cast<char>(cp);
        return 1;
    }
    if (cp < 0x800) {
        out[0] = static_cast<char>(0xC0 | (cp >> 6));
        out[1] = static_cast<char>(0x80 | (cp & 0x3F));
        return 2;
    }
    out[0] = static_cast<char>(0xE0 | (cp >> 12));
    out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
}

std::optional<docx_reference> docx_read_reference(const char *p, const char *end) {
    // ';' is looked for only in the 16 bytes after the '&', so a reference is at most 17 bytes
    // long, and a longer run of digits is no reference.
    constexpr ptrdiff_t window = 17;  // "&#x" and more digits than any code point has
    if (end - p < 2) return std::nullopt;
    const char *semi = docx_find_byte(p + 1, end - p > window ? p + window : end, ';');
    if (!semi) return std::nullopt;
    const size_t length = static_cast<size_t>(semi - p + 1);
    const std::string_view ref(p, length);
    static constexpr std::pair<std::string_view, char> named[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
    // Named references match exactly, case included; any other name, such as "&nbsp;", gives none,
    // because p[1] is not '#'.
    for (const auto &[name, c] : named)
        if (ref == name) return docx_reference{static_cast<unsigned char>(c), length};
    if (p[1] != '#') return std::nullopt;
    // The number starts after "&#" or "&#x" and stops at the ';': "&#x263A;" gives 0x263A with
    // length 8, and "&#;" gives 0 with length 3.
    const bool hex = length > 2 && (p[2] == 'x' || p[2] == 'X');
    return docx_reference{parse_code_point(p + (hex ? 3 : 2), semi, hex ? 16 : 10), length};
}

// Plain text between '&'s is copied as is. A reference is replaced by its UTF-8 bytes and skipped
// whole. An unreadable '&' is copied, and the scan goes on right after it, so "a&amp;b&x" becomes
// "a&b&x".
void docx_xml_decode_entities(const char *data, size_t len, docx_buf *out) {
    const char *end = data + len;
    const char *p = data;
    while (p < end) {
        const char *amp = docx_find_byte(p, end, '&');
        if (!amp) {
            docx_buf_append(out, p, static_cast<size_t>(end - p));
            return;
        }
        docx_buf_append(out, p, static_cast<size_t>(amp - p));
        std::optional<docx_reference> ref = docx_read_reference(amp, end);
        if (ref) {
            char bytes[3];
            // A reference to U+0000 or beyond U+FFFF is consumed but appends nothing.
            docx_buf_append(out, bytes, docx_utf8_encode(ref->code, bytes));
            p = amp + ref->length;
        } else {
            docx_buf_append(out, "&", 1);
            p = amp + 1;
        }
    }
}

// plain marks the start of bytes that need no escape. Bytes from 0x20 up other than quote and
// backslash, UTF-8 included, pass in runs, and each escaped byte first flushes the run before it.
void docx_json_escape(std::string_view s, docx_buf *out, bool short_tab) {
    const char *plain = s.data();
    const char *end = s.data() + s.size();
    for (const char *p = plain; p < end; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        docx_buf_append(out, plain, static_cast<size_t>(p - plain));
        plain = p + 1;
        switch (c) {
            case '"':
                docx_buf_append_sv(out, "\\\"");
                break;
            case '\\':
                docx_buf_append_sv(out, "\\\\");
                break;
            case '\n':
                docx_buf_append_sv(out, "\\n");
                break;
            case '\r':
                docx_buf_append_sv(out, "\\r");
                break;
            default:
                if (c == '\t' && short_tab)
                    docx_buf_append_sv(out, "\\t");
                else
                    docx_buf_printf(out, "\\u%04x", c);
        }
    }
    // The run after the last escaped byte.
    docx_buf_append(out, plain, static_cast<size_t>(end - plain));
}
