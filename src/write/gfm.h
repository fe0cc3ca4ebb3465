// SPDX-License-Identifier: MIT
// gfm.h -- writing a package from GitHub-flavoured Markdown: the pieces its source files share.
#ifndef TAVRIMEL_DOCX_WRITE_GFM_H
#define TAVRIMEL_DOCX_WRITE_GFM_H

#include <optional>
#include <span>
#include <string>
#include <string_view>

// Writes the package at `path` from `text` (CommonMark with the GFM tables,
// strike-through, autolinks and footnotes). Pictures with a relative path are
// embedded when the file lies inside `resource_dir`; null embeds none.
// 0, or -1 with the message set.
int docx_write_from_gfm(const char *text, const char *path, const char *resource_dir);

// The styles part of a package written from GFM: the default styles and
// those of quotes, code, links and list paragraphs.
std::string docx_gfm_styles();

// Lists nest up to nine levels (w:ilvl 0 to 8); each level, and each quote,
// indents by half an inch more: the text of level n starts n + 1 steps in.
constexpr int DOCX_GFM_LEVELS = 9;
constexpr int DOCX_GFM_INDENT_STEP = 720;

// The style of the blocks after the first of an item at `level` (0 to 8),
// indented to its text: Word's "List Continue" styles, ListContinue,
// ListContinue2, ...
std::string docx_gfm_continue_style(int level);

// One Markdown list: its own numbering instance (w:numId = index + 1), so
// that it counts from its own start.
struct docx_gfm_list {
    bool ordered;
    int level;  // w:ilvl of its items: the lists it is nested in
    int start;
};

// The numbering part: one bulleted and one decimal definition, and an
// instance for each list.
std::string docx_gfm_numbering(std::span<const docx_gfm_list> lists);

// A picture taken in from the resource folder.
struct docx_gfm_image {
    std::string bytes;
    const char *extension;     // "png", "jpeg" or "gif"
    const char *content_type;  // "image/png", ...
    long long cx, cy;          // shown size in EMU
};

// The picture `url` names, when it is a relative path to a PNG, JPEG or GIF
// file of at most 50 MiB inside `resource_dir` (resolved through symbolic
// links); nothing otherwise.
std::optional<docx_gfm_image> docx_gfm_load_image(const char *resource_dir, std::string_view url);

#endif  // TAVRIMEL_DOCX_WRITE_GFM_H
