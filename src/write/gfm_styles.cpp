// SPDX-License-Identifier: MIT
// gfm_styles.cpp -- the styles and numbering parts of a package written from GFM.
#include <cstdio>

#include "api.h"
#include "package.h"
#include "write/gfm.h"
#include "xml/find.h"
#include "xml/scan.h"
#include "xml/text.h"

namespace {

using std::string_view;

// Spliced into both the Source Code paragraph style and the Verbatim Char run style, so the two
// share one font setting; it is undefined right after GFM_STYLES.
#define MONOSPACE "<w:rFonts w:ascii=\"Consolas\" w:hAnsi=\"Consolas\" w:cs=\"Consolas\"/>"

// Named as Word names its built-in styles, which is how Word, LibreOffice and
// pandoc recognise quotes, code and links.
constexpr string_view GFM_STYLES =
    "<w:style w:type=\"paragraph\" w:styleId=\"Quote\"><w:name w:val=\"Quote\"/>"
    "<w:basedOn w:val=\"Normal\"/><w:next w:val=\"Normal\"/><w:qFormat/>"
    "<w:pPr><w:ind w:left=\"720\" w:right=\"720\"/></w:pPr></w:style>"
    "<w:style w:type=\"paragraph\" w:styleId=\"SourceCode\"><w:name w:val=\"Source Code\"/>"
    "<w:basedOn w:val=\"Normal\"/><w:pPr><w:shd w:val=\"clear\" w:color=\"auto\" "
    "w:fill=\"F4F4F4\"/><w:spacing w:before=\"60\" w:after=\"60\"/></w:pPr>"
    "<w:rPr>" MONOSPACE
    "<w:sz w:val=\"20\"/></w:rPr></w:style>"
    "<w:style w:type=\"character\" w:styleId=\"VerbatimChar\"><w:name w:val=\"Verbatim Char\"/>"
    "<w:rPr>" MONOSPACE
    "<w:sz w:val=\"20\"/></w:rPr></w:style>"
    "<w:style w:type=\"character\" w:styleId=\"Hyperlink\"><w:name w:val=\"Hyperlink\"/>"
    "<w:rPr><w:color w:val=\"0563C1\"/><w:u w:val=\"single\"/></w:rPr></w:style>"
    "<w:style w:type=\"paragraph\" w:styleId=\"ListParagraph\"><w:name w:val=\"List Paragraph\"/>"
    "<w:basedOn w:val=\"Normal\"/><w:qFormat/><w:pPr><w:ind w:left=\"720\"/></w:pPr></w:style>";

#undef MONOSPACE

// Bullet levels cycle through these three glyphs by level % 3: level 0 and level 3 get the first,
// level 4 the second.
constexpr const char *BULLETS[] = {"\xE2\x80\xA2", "\xE2\x97\xA6", "\xE2\x96\xAA"};  // • ◦ ▪

// One abstract numbering definition covering all nine levels; the ids passed in, 0 for bullets and
// 1 for decimal, are the w:abstractNumId values docx_gfm_numbering points each list instance at.
void append_abstract(docx_buf *out, int id, bool ordered) {
    docx_buf_printf(out,
                    "<w:abstractNum w:abstractNumId=\"%d\">"
                    "<w:multiLevelType w:val=\"hybridMultilevel\"/>",
                    id);
    for (int level = 0; level < DOCX_GFM_LEVELS; ++level) {
        docx_buf_printf(out, "<w:lvl w:ilvl=\"%d\"><w:start w:val=\"1\"/>", level);
        // "%%%d." prints as "%1." for level 0 and "%3." for level 2: the placeholder Word fills
        // with that level's counter, followed by a dot.
        if (ordered)
            docx_buf_printf(out, "<w:numFmt w:val=\"decimal\"/><w:lvlText w:val=\"%%%d.\"/>",
                            level + 1);
        else
            docx_buf_printf(out, "<w:numFmt w:val=\"bullet\"/><w:lvlText w:val=\"%s\"/>",
                            BULLETS[level % 3]);
        // The left indent grows one step per level, from 720 twips at level 0 to 6480 at level 8;
        // the 360 hanging indent sets the bullet or number back from the text.
        docx_buf_printf(out,
                        "<w:lvlJc w:val=\"left\"/><w:pPr><w:ind w:left=\"%d\" "
                        "w:hanging=\"360\"/></w:pPr></w:lvl>",
                        DOCX_GFM_INDENT_STEP * (level + 1));
    }
    docx_buf_append_sv(out, "</w:abstractNum>");
}

// The List Continue style of each list level.
std::string continue_styles() {
    docx_buf out;
    for (int level = 0; level < DOCX_GFM_LEVELS; ++level) {
        docx_buf_printf(&out,
                        "<w:style w:type=\"paragraph\" w:styleId=\"%s\"><w:name w:val=\"List "
                        "Continue",
                        docx_gfm_continue_style(level).c_str());
        // Level 0 is named plain "List Continue" and level 1 "List Continue 2", matching the ids
        // docx_gfm_continue_style gives.
        if (level) docx_buf_printf(&out, " %d", level + 1);
        docx_buf_printf(&out,
                        "\"/><w:basedOn w:val=\"Normal\"/><w:pPr><w:ind w:left=\"%d\"/></w:pPr>"
                        "</w:style>",
                        DOCX_GFM_INDENT_STEP * (level + 1));
    }
    // docx_buf marks allocation failure in `failed` instead of throwing, so this check keeps a
    // partial style list from being returned.
    if (out.failed) throw std::bad_alloc();
    return std::string(out.view());
}

}  // namespace

// Level 0 maps to "ListContinue", any other level n to "ListContinue" followed by n + 1; level 2,
// for example, gives "ListContinue3".
std::string docx_gfm_continue_style(int level) {
    if (level == 0) return "ListContinue";
    char id[24];
    std::snprintf(id, sizeof id, "ListContinue%d", level + 1);
    return id;
}

std::string docx_gfm_styles() {
    string_view base = docx_default_styles();
    constexpr string_view close = "</w:styles>";
    // The default styles must end with exactly "</w:styles>": that tag is cut off so the GFM and
    // List Continue styles land inside the root, then put back.
    std::string styles(base.substr(0, base.size() - close.size()));
    styles += GFM_STYLES;
    styles += continue_styles();
    styles += close;
    return styles;
}

std::string docx_gfm_numbering(std::span<const docx_gfm_list> lists) {
    docx_buf out;
    docx_append_root(&out, "w:numbering", "");
    // Both definitions are written once and shared by every list; each list gets its own w:num
    // instance below, so counts never run on from one list into the next.
    append_abstract(&out, 0, false);
    append_abstract(&out, 1, true);
    for (size_t i = 0; i < lists.size(); ++i) {
        const docx_gfm_list &list = lists[i];
        // numId is the list's index plus one, so the first list is 1; ordered lists use definition
        // 1, bulleted ones 0.
        docx_buf_printf(&out, "<w:num w:numId=\"%zu\"><w:abstractNumId w:val=\"%d\"/>", i + 1,
                        list.ordered ? 1 : 0);
        // Only ordered lists override the start, and only at their own level: a list starting at 3
        // nested at level 1 counts 3, 4, ... there while its other levels still start at 1.
        if (list.ordered)
            docx_buf_printf(&out,
                            "<w:lvlOverride w:ilvl=\"%d\"><w:startOverride w:val=\"%d\"/>"
                            "</w:lvlOverride>",
                            list.level, list.start);
        docx_buf_append_sv(&out, "</w:num>");
    }
    docx_buf_append_sv(&out, "</w:numbering>");
    if (out.failed) throw std::bad_alloc();
    return std::string(out.view());
}
