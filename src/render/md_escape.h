// SPDX-License-Identifier: MIT
// md_escape.h -- the escaping rules of the Markdown and HTML that rendering
// writes, in one place.
#ifndef TAVRIMEL_DOCX_RENDER_MD_ESCAPE_H
#define TAVRIMEL_DOCX_RENDER_MD_ESCAPE_H

#include <string>
#include <string_view>

// Text in a Markdown paragraph: every character that could start inline
// syntax gets a backslash.
void docx_md_escape(std::string_view text, std::string &out);
// Text inside a code span: only a pipe table's `|` needs care.
void docx_md_escape_code(std::string_view text, bool cell, std::string &out);
// The backticks that open and close a code span around `content`.
std::string docx_md_code_fence(std::string_view content);
// Whether a code span needs a space inside each backtick run to keep
// `content` as it is: CommonMark strips one space from each end of a span
// that starts and ends with one, and a backtick at the edge would join the
// run.
bool docx_md_code_needs_pad(std::string_view content);
// Appends a rendered paragraph with its line starts made safe: indentation
// goes (it would make code) and a character that would start a block there
// ("#", "-", "+", "=", "1." or "1)") is escaped.
void docx_md_line_starts(std::string_view text, std::string &out);
// A link destination: parentheses and backslashes are escaped, white space,
// controls and angle brackets percent-encoded.
void docx_md_url(std::string_view url, std::string &out);
// Text and attribute values in HTML.
void docx_html_escape(std::string_view text, std::string &out);

// How CommonMark's emphasis rules see a character.
enum class docx_char_class { space, punct, other };
docx_char_class docx_md_first_class(std::string_view s);  // of its first character
docx_char_class docx_md_last_class(std::string_view s);   // of its last character

#endif
