// SPDX-License-Identifier: MIT
// scan.h -- tags, element ends, attribute values and the body in raw XML bytes.
#ifndef TAVRIMEL_DOCX_XML_SCAN_H
#define TAVRIMEL_DOCX_XML_SCAN_H

#include <cstddef>
#include <string_view>

// A start tag of `name` ("<w:p>", "<w:p ...", "<w:p/>"), never "<w:pPr"; null if none.
const char *docx_find_tag(const char *start, const char *end, const char *name);
// Past the end tag that closes an element of `name` whose content starts at
// `start`, counting nested ones; null when unbalanced.
const char *docx_find_close(const char *start, const char *end, const char *name);
// Past the element whose start tag opens at `tag`: past its '>' when it is
// self-closing, else past its end tag; null when unbalanced.
const char *docx_element_end(const char *tag, const char *end, const char *name);
int docx_attr_val(const char *tag, const char *end, const char *name, char *out, size_t out_size);
// The tag at '<' p: a start tag of `name` as docx_find_tag finds it; a nested
// start tag or the end tag of `name` as docx_find_close counts them.
bool docx_tag_opens(const char *p, const char *end, std::string_view name);
bool docx_tag_nests(const char *p, const char *end, std::string_view name);
bool docx_tag_closes(const char *p, const char *end, std::string_view name);
// The w:val of the first w:pStyle in the paragraph properties whose start tag
// opens at `ppr` (null: none), cut to `size` - 1 bytes; "" when absent.
void docx_paragraph_style(const char *ppr, const char *end, char *style, size_t size);
// The body's children up to its own final w:sectPr, as a range of `xml`;
// -1 after setting the message.
int docx_body_inner_range(const char *xml, size_t xml_len, const char **start, size_t *len);
// The content of w:body: 1 found, 0 no w:body start tag, -1 its '>' missing.
// The end is the first "</w:body>" after the start, or the end of the XML.
int docx_body_range(const char *xml, size_t xml_len, const char **start, const char **end);

#endif  // TAVRIMEL_DOCX_XML_SCAN_H
