// SPDX-License-Identifier: MIT
// text.h -- text in and out of markup: UTF-8, XML character data, character
// references and JSON strings.
#ifndef TAVRIMEL_DOCX_XML_TEXT_H
#define TAVRIMEL_DOCX_XML_TEXT_H

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "buf.h"

// A well-formed UTF-8 character: its code point and length in bytes.
struct docx_utf8_char {
    char32_t code;
    size_t length;
};
// The character that starts at p, if the bytes up to `end` hold a well-formed
// one: the shortest form, no surrogate, nothing beyond U+10FFFF.
std::optional<docx_utf8_char> docx_utf8_decode(const unsigned char *p, const unsigned char *end);
// The UTF-8 bytes of a code point below U+10000 (at most 3), 0 for U+0000.
size_t docx_utf8_encode(unsigned long code, char out[3]);

// Text as XML character data: markup characters as entities, the control
// characters XML does not allow dropped, and bytes that form no character XML
// allows (malformed UTF-8, U+FFFE, U+FFFF) as U+FFFD.
void docx_xml_escape(const char *text, size_t len, docx_buf *out);
inline void docx_xml_escape(const char *text, docx_buf *out) {
    if (text) docx_xml_escape(text, std::char_traits<char>::length(text), out);
}

// A reference such as "&amp;" or "&#x263A;" at the '&' p: the character it
// stands for (a code point, as strtoul reads the number, so possibly out of
// range) and its length up to the ';' within 17 bytes. None when it is no
// reference of the five predefined entities or a number.
struct docx_reference {
    unsigned long code;
    size_t length;
};
std::optional<docx_reference> docx_read_reference(const char *p, const char *end);
// Decodes the references in character data; those that stand for U+0000 or
// anything beyond U+FFFF give nothing, and other '&' stay as they are.
void docx_xml_decode_entities(const char *data, size_t len, docx_buf *out);

// JSON string content: quote, backslash and control bytes escaped, UTF-8 as it
// is. A tab is "\t" with `short_tab`, else "\u0009" as the other controls.
void docx_json_escape(std::string_view s, docx_buf *out, bool short_tab);

#endif  // TAVRIMEL_DOCX_XML_TEXT_H
