// SPDX-License-Identifier: MIT
// gfm.cpp -- GitHub-flavoured Markdown to a package, walking cmark-gfm's syntax tree.
//
// DOCX paragraphs do not nest: every leaf block becomes one w:p whose
// properties say which quotes, lists and notes hold it.
#include "write/gfm.h"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <new>
#include <vector>

#include "api.h"
#include "package.h"
#include "xml/find.h"
#include "xml/scan.h"
#include "xml/text.h"

// Exported by libcmark-gfm-extensions but declared in none of its installed headers.
extern "C" {
// These node types are variables exported by the extensions library, not constants, so enter and
// leave test them with if statements before their switch statements: a case label needs a
// constant.
extern cmark_node_type CMARK_NODE_TABLE, CMARK_NODE_TABLE_ROW, CMARK_NODE_TABLE_CELL,
    CMARK_NODE_STRIKETHROUGH;
}

namespace {

using std::string_view;

// Deleters for the unique_ptr owners below. The parser is freed when parse returns, while the tree
// it built lives on in a node_owner until docx_write_from_gfm ends.
struct parser_deleter {
    void operator()(cmark_parser *p) const noexcept { cmark_parser_free(p); }
};
struct node_deleter {
    void operator()(cmark_node *n) const noexcept { cmark_node_free(n); }
};
struct iter_deleter {
    void operator()(cmark_iter *i) const noexcept { cmark_iter_free(i); }
};
using node_owner = std::unique_ptr<cmark_node, node_deleter>;
using iter_owner = std::unique_ptr<cmark_iter, iter_deleter>;

// A macro rather than a constant so that relate can join it to the neighbouring string literals at
// compile time.
#define OFFICE_RELS "http://schemas.openxmlformats.org/officeDocument/2006/relationships"

// Added to the document root so that the wp:, a: and pic: prefixes written by drawing are
// declared.
constexpr string_view DRAWING_NAMESPACES =
    " xmlns:wp=\"http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing\""
    " xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\""
    " xmlns:pic=\"http://schemas.openxmlformats.org/drawingml/2006/picture\"";
// What a thematic break becomes: a paragraph holding only a page break.
constexpr string_view PAGE_BREAK = "<w:p><w:r><w:br w:type=\"page\"/></w:r></w:p>";
// Word's own separator notes, which every footnotes part starts with.
constexpr string_view NOTE_SEPARATORS =
    "<w:footnote w:type=\"separator\" w:id=\"-1\"><w:p><w:pPr><w:spacing w:after=\"0\"/>"
    "</w:pPr><w:r><w:separator/></w:r></w:p></w:footnote>"
    "<w:footnote w:type=\"continuationSeparator\" w:id=\"0\"><w:p><w:pPr>"
    "<w:spacing w:after=\"0\"/></w:pPr><w:r><w:continuationSeparator/></w:r></w:p></w:footnote>";
// Ends inside the open w:tblGrid, which open_table fills with one w:gridCol per column and then
// closes.
constexpr string_view TABLE_START =
    "<w:tbl><w:tblPr><w:tblW w:w=\"0\" w:type=\"auto\"/><w:tblBorders>"
    "<w:top w:val=\"single\" w:sz=\"4\" w:space=\"0\" w:color=\"auto\"/>"
    "<w:left w:val=\"single\" w:sz=\"4\" w:space=\"0\" w:color=\"auto\"/>"
    "<w:bottom w:val=\"single\" w:sz=\"4\" w:space=\"0\" w:color=\"auto\"/>"
    "<w:right w:val=\"single\" w:sz=\"4\" w:space=\"0\" w:color=\"auto\"/>"
    "<w:insideH w:val=\"single\" w:sz=\"4\" w:space=\"0\" w:color=\"auto\"/>"
    "<w:insideV w:val=\"single\" w:sz=\"4\" w:space=\"0\" w:color=\"auto\"/>"
    "</w:tblBorders></w:tblPr><w:tblGrid>";
// The width shared evenly among a table's columns by integer division: 3 columns get 3120 twips
// each, 7 columns get 1337 each and the remaining 1 twip is dropped.
constexpr int TEXT_WIDTH_TWIPS = 9360;
// The deepest w:ilvl written; lists nested deeper than this share this level.
constexpr int MAX_LEVEL = DOCX_GFM_LEVELS - 1;

void append(docx_buf *out, string_view s) {
    docx_buf_append_sv(out, s);
}

void append_escaped(docx_buf *out, string_view s) {
    docx_xml_escape(s.data(), s.size(), out);
}

// A node without a literal gives an empty view, so callers can test and slice it without a null
// check.
string_view literal_of(cmark_node *node) {
    const char *s = cmark_node_get_literal(node);
    return s ? string_view(s) : string_view();
}

// A code block's literal ends in a line feed; dropping one keeps the paragraph from ending in a
// w:br. Only one is removed, so "a\n\n" keeps one break.
string_view without_final_newline(string_view s) {
    if (!s.empty() && s.back() == '\n') s.remove_suffix(1);
    return s;
}

// A link target as a URI reference: spaces, controls and the ASCII characters
// no URI may hold percent-encoded, the rest (UTF-8 included) as written.
// Markdown renderers encode the same characters, so the link reads back alike.
std::string uri_reference(string_view url) {
    // Bytes above 0x20, other than 0x7F and these, are kept, so UTF-8 bytes (0x80 and up) pass
    // through unchanged. "a b" becomes "a%20b", and a tab becomes "%09"; hex holds the '%', two
    // digits and the terminator.
    constexpr string_view UNSAFE = " \"<>\\^`{|}";
    std::string out;
    for (char c : url) {
        auto byte = static_cast<unsigned char>(c);
        if (byte > 0x20 && byte != 0x7F && UNSAFE.find(c) == string_view::npos) {
            out += c;
            continue;
        }
        char hex[4];
        std::snprintf(hex, sizeof hex, "%%%02X", byte);
        out += hex;
    }
    return out;
}

// A null result means the parser could not be made or could not finish; the caller reports it as
// out of memory.
node_owner parse(string_view text) {
    // The static's initialiser runs the registration once, on the first call.
    static const bool registered = (cmark_gfm_core_extensions_ensure_registered(), true);
    (void)registered;
    // CMARK_OPT_FOOTNOTES makes footnote definitions and references into their own nodes, which
    // the writer turns into notes.
    std::unique_ptr<cmark_parser, parser_deleter> parser(cmark_parser_new(CMARK_OPT_FOOTNOTES));
    if (!parser) return nullptr;
    // An extension costs its scan of every block or inline even where it finds
    // nothing: each is attached only when the bytes that start it occur.
    struct trigger {
        const char *extension;
        bool found;
    };
    // A byte that is found but starts nothing only costs a scan; one that is absent means that
    // extension could not match anything. Text with no '|', for example, holds no table.
    const trigger triggers[] = {
        {"table", text.find('|') != string_view::npos},
        {"strikethrough", text.find('~') != string_view::npos},
        {"autolink",
         text.find_first_of(":@") != string_view::npos || text.find("www.") != string_view::npos},
    };
    for (const trigger &t : triggers)
        if (t.found)
            cmark_parser_attach_syntax_extension(parser.get(),
                                                 cmark_find_syntax_extension(t.extension));
    // The whole text is fed in one piece; finish builds the tree and hands ownership to the
    // caller.
    cmark_parser_feed(parser.get(), text.data(), text.size());
    return node_owner(cmark_parser_finish(parser.get()));
}

// The text a reader sees in `node`'s inlines: an image's alternative text.
std::string plain_text(cmark_node *node) {
    // Walks every node under `node` and concatenates the literals. Breaks become spaces and `node`
    // itself is skipped, so "![a *b*\nc](x.png)" gives "a b c".
    std::string text;
    iter_owner it(cmark_iter_new(node));
    for (cmark_event_type ev; (ev = cmark_iter_next(it.get())) != CMARK_EVENT_DONE;) {
        cmark_node *n = cmark_iter_get_node(it.get());
        if (ev != CMARK_EVENT_ENTER) continue;
        cmark_node_type type = cmark_node_get_type(n);
        if (type == CMARK_NODE_SOFTBREAK || type == CMARK_NODE_LINEBREAK)
            text += ' ';
        else if (n != node)
            text += literal_of(n);
    }
    return text;
}

// Text in a run: tabs as w:tab and line feeds as w:br, so that code keeps its
// layout. In a paragraph's text a line feed (from "&#10;" or inside raw
// HTML) is white space, as a Markdown reader shows it.
void append_run_text(docx_buf *out, string_view text, bool line_breaks = true) {
    // Holds the copy with spaces for as long as `text` views it.
    std::string spaced;
    if (!line_breaks && text.find('\n') != string_view::npos) {
        spaced = text;
        std::replace(spaced.begin(), spaced.end(), '\n', ' ');
        text = spaced;
    }
    // Splits at each tab or line feed. "a\tb\nc" gives t(a), w:tab, t(b), w:br, t(c); empty pieces
    // are skipped, so "\t\t" gives just two w:tab elements.
    while (!text.empty()) {
        size_t cut = text.find_first_of("\t\n");
        string_view piece = text.substr(0, cut);
        if (!piece.empty()) {
            append(out, "<w:t xml:space=\"preserve\">");
            append_escaped(out, piece);
            append(out, "</w:t>");
        }
        if (cut == string_view::npos) break;
        append(out, text[cut] == '\t' ? "<w:tab/>" : "<w:br/>");
        text.remove_prefix(cut + 1);
    }
}

// Maps the alignment bytes cmark keeps per column to w:jc values; any other byte means no
// alignment was given, and the cell gets no w:jc.
const char *cell_alignment(uint8_t a) {
    switch (a) {
        case 'l':
            return "left";
        case 'c':
            return "center";
        case 'r':
            return "right";
        default:
            return nullptr;
    }
}

// Turns one cmark tree into a package. walk must run first: it writes the body into body_ and the
// notes into notes_text_ through out_, and it collects lists, relationships and media. save then
// wraps all of this into parts.
class gfm_writer {
  public:
    explicit gfm_writer(const char *resource_dir) : resource_dir_(resource_dir) {}

    // Each node is passed to enter and, for container nodes, to leave, in document order; writer
    // state is updated on the way down and undone on the way up.
    void walk(cmark_node *root) {
        iter_owner it(cmark_iter_new(root));
        for (cmark_event_type ev; (ev = cmark_iter_next(it.get())) != CMARK_EVENT_DONE;) {
            cmark_node *n = cmark_iter_get_node(it.get());
            if (ev == CMARK_EVENT_ENTER)
                enter(n, it.get());
            else
                leave(n);
        }
    }

    // media_ is copied because save is const. The numbering and footnotes parts are added only
    // when some list or note was written.
    int save(const char *path) const {
        docx_buf doc;
        docx_append_document_head(&doc, DRAWING_NAMESPACES);
        docx_buf_append_buf(&doc, &body_);
        docx_append_document_tail(&doc);
        std::vector<docx_generated_part> parts = media_;
        if (!lists_made_.empty())
            parts.push_back({"word/numbering.xml",
                             docx_gfm_numbering(lists_made_),
                             "application/vnd.openxmlformats-officedocument.wordprocessingml."
                             "numbering+xml",
                             "numbering",
                             {}});
        if (notes_ > 0)
            parts.push_back({"word/footnotes.xml", footnotes_xml(),
                             "application/vnd.openxmlformats-officedocument.wordprocessingml."
                             "footnotes+xml",
                             "footnotes", note_relationships_});
        // Any append that ran out of memory leaves its buffer's failed flag set, so one check
        // after all the appending is enough.
        if (doc.failed || notes_text_.failed) {
            docx_set_error("oom");
            return -1;
        }
        std::string styles = docx_gfm_styles();
        // The main part's relationships go here; the footnotes part carries its own relationships
        // in its entry above.
        const docx_package_extras extras = {relationships_, {}, {}, parts, styles};
        return docx_zip_write_simple(path, doc.data, doc.len, nullptr, 0, &extras);
    }

  private:
    // A list being written, and whether its current item has its number yet.
    struct open_list {
        int num_id;
        bool numbered;
    };

    // The extension node types come first because their values are only known at run time.
    void enter(cmark_node *n, cmark_iter *it) {
        cmark_node_type type = cmark_node_get_type(n);
        if (type == CMARK_NODE_TABLE) return open_table(n);
        if (type == CMARK_NODE_TABLE_ROW) return open_row(n);
        if (type == CMARK_NODE_TABLE_CELL) return open_cell();
        if (type == CMARK_NODE_STRIKETHROUGH) return void(++strike_);
        switch (type) {
            case CMARK_NODE_BLOCK_QUOTE:
                // A quote that opens an item comes after the item's numbered empty paragraph.
                number_open_item();
                ++quote_depth_;
                break;
            case CMARK_NODE_LIST:
                open_list_of(n);
                break;
            case CMARK_NODE_ITEM:
                // Each item starts without a number; the first paragraph written inside it takes
                // the number.
                lists_.back().numbered = false;
                break;
            case CMARK_NODE_PARAGRAPH:
                open_paragraph({});
                break;
            case CMARK_NODE_HEADING:
                open_heading(cmark_node_get_heading_level(n));
                break;
            case CMARK_NODE_CODE_BLOCK:
                number_open_item();
                // Readers join adjacent code paragraphs: an empty one parts two blocks.
                if (cmark_node_get_type(cmark_node_previous(n)) == CMARK_NODE_CODE_BLOCK)
                    append(out_, "<w:p/>");
                literal_paragraph("SourceCode", literal_of(n));
                break;
            case CMARK_NODE_HTML_BLOCK:
                literal_paragraph({}, literal_of(n));
                break;
            case CMARK_NODE_THEMATIC_BREAK:
                number_open_item();
                append(out_, PAGE_BREAK);
                break;
            case CMARK_NODE_FOOTNOTE_DEFINITION:
                open_note();
                break;
            case CMARK_NODE_TEXT:
            case CMARK_NODE_HTML_INLINE:
                text_run(literal_of(n), {});
                break;
            case CMARK_NODE_CODE:
                text_run(literal_of(n), "VerbatimChar");
                break;
            case CMARK_NODE_SOFTBREAK:
                text_run(" ", {});
                break;
            case CMARK_NODE_LINEBREAK:
                append(out_, "<w:r><w:br/></w:r>");
                break;
            case CMARK_NODE_EMPH:
                ++emph_;
                break;
            case CMARK_NODE_STRONG:
                ++strong_;
                break;
            case CMARK_NODE_LINK:
                open_link(cmark_node_get_url(n), cmark_node_get_title(n));
                break;
            case CMARK_NODE_IMAGE:
                image(n);
                // Its inlines are the alternative text, written already.
                cmark_iter_reset(it, n, CMARK_EVENT_EXIT);
                break;
            case CMARK_NODE_FOOTNOTE_REFERENCE:
                // cmark numbers the notes in the order the definitions follow.
                docx_buf_printf(out_,
                                "<w:r><w:rPr><w:rStyle w:val=\"FootnoteReference\"/></w:rPr>"
                                "<w:footnoteReference w:id=\"%d\"/></w:r>",
                                std::atoi(literal_of(n).data()));
                break;
            default:
                break;
        }
    }

    void leave(cmark_node *n) {
        cmark_node_type type = cmark_node_get_type(n);
        if (type == CMARK_NODE_TABLE) return append(out_, "</w:tbl>");
        if (type == CMARK_NODE_TABLE_ROW) return append(out_, "</w:tr>");
        if (type == CMARK_NODE_TABLE_CELL) {
            // Advanced when a cell closes, so the next open_cell reads the next column's
            // alignment.
            ++cell_;
            return append(out_, "</w:p></w:tc>");
        }
        if (type == CMARK_NODE_STRIKETHROUGH) return void(--strike_);
        switch (type) {
            case CMARK_NODE_BLOCK_QUOTE:
                --quote_depth_;
                break;
            case CMARK_NODE_LIST:
                lists_.pop_back();
                break;
            case CMARK_NODE_ITEM:
                // An empty item still shows its number.
                number_open_item();
                break;
            case CMARK_NODE_PARAGRAPH:
            case CMARK_NODE_HEADING:
                append(out_, "</w:p>");
                break;
            case CMARK_NODE_FOOTNOTE_DEFINITION:
                close_note();
                break;
            case CMARK_NODE_EMPH:
                --emph_;
                break;
            case CMARK_NODE_STRONG:
                --strong_;
                break;
            case CMARK_NODE_LINK:
                close_link();
                break;
            default:
                break;
        }
    }

    // MARK: Paragraphs

    // The w:p start tag and its properties: `style`, else the style of the
    // note, quote or list it stands in; the number of the list item it
    // opens; the indentation of the quotes and lists around it, which puts
    // a later block of an item under the item's text.
    void open_paragraph(string_view style) {
        // A paragraph takes the item's number only if it is the first in the innermost open item.
        bool numbered = !lists_.empty() && !lists_.back().numbered;
        std::string continued;
        // `continued` owns the list style's text, and `style` may view it until the function ends.
        // The first paragraph of an item gets ListParagraph; a later one gets the continuation
        // style of its level.
        if (style.empty() && !in_note_ && !quote_depth_ && !lists_.empty())
            continued = numbered ? "ListParagraph" : docx_gfm_continue_style(list_level());
        if (style.empty())
            style = in_note_ ? "FootnoteText" : quote_depth_ ? "Quote" : string_view(continued);
        append(out_, "<w:p>");
        // Unnumbered paragraphs in a list are indented as well, so a second paragraph sits under
        // the item's text. Inside a quote nested in one list, left is two steps.
        bool indented = quote_depth_ > 0 || (!lists_.empty() && !numbered);
        if (!style.empty() || numbered || indented) {
            append(out_, "<w:pPr>");
            if (!style.empty())
                docx_buf_printf(out_, "<w:pStyle w:val=\"%.*s\"/>", int(style.size()),
                                style.data());
            // Marks the item as numbered, so later paragraphs of the same item are only indented.
            if (numbered) {
                docx_buf_printf(out_,
                                "<w:numPr><w:ilvl w:val=\"%d\"/><w:numId w:val=\"%d\"/></w:numPr>",
                                list_level(), lists_.back().num_id);
                lists_.back().numbered = true;
            }
            if (indented) {
                int left = DOCX_GFM_INDENT_STEP * (quote_depth_ + static_cast<int>(lists_.size()));
                docx_buf_printf(out_, "<w:ind w:left=\"%d\"%s/>", left,
                                numbered ? " w:hanging=\"360\"" : "");
            }
            append(out_, "</w:pPr>");
        }
        // The first paragraph of a note opens with the note's mark and a space.
        if (in_note_ && !note_marked_) {
            append(out_,
                   "<w:r><w:rPr><w:rStyle w:val=\"FootnoteReference\"/></w:rPr><w:footnoteRef/>"
                   "</w:r><w:r><w:t xml:space=\"preserve\"> </w:t></w:r>");
            note_marked_ = true;
        }
    }

    void open_heading(int level) {
        // The last character, '0', is replaced by the digit of the level, so level 2 gives
        // "Heading2". The array lives until open_paragraph has written the style.
        char style[] = "Heading0";
        style[7] = static_cast<char>('0' + level);
        open_paragraph(style);
    }

    // A code or HTML block: one paragraph keeping the block's lines.
    void literal_paragraph(string_view style, string_view text) {
        // With empty text this writes an empty paragraph; number_open_item and close_note use that
        // to place an item number or a note mark.
        open_paragraph(style);
        text = without_final_newline(text);
        if (!text.empty()) {
            append(out_, "<w:r>");
            append_run_text(out_, text);
            append(out_, "</w:r>");
        }
        append(out_, "</w:p>");
    }

    // MARK: Runs

    void text_run(string_view text, string_view style) {
        // Empty text writes no run at all.
        if (text.empty()) return;
        // Runs inside a written hyperlink take the Hyperlink style unless they already have one,
        // so inline code in a link keeps VerbatimChar.
        if (style.empty() && link_open_) style = "Hyperlink";
        append(out_, "<w:r>");
        // The counters track nesting, so in "**a *b***" the run "b" is both bold and italic.
        if (!style.empty() || strong_ || emph_ || strike_) {
            append(out_, "<w:rPr>");
            if (!style.empty())
                docx_buf_printf(out_, "<w:rStyle w:val=\"%.*s\"/>", int(style.size()),
                                style.data());
            if (strong_) append(out_, "<w:b/><w:bCs/>");
            if (emph_) append(out_, "<w:i/><w:iCs/>");
            if (strike_) append(out_, "<w:strike/>");
            append(out_, "</w:rPr>");
        }
        // Passing false turns line feeds into spaces rather than w:br.
        append_run_text(out_, text, false);
        append(out_, "</w:r>");
    }

    // A relationship of the part being written; its ID.
    std::string relate(string_view type, string_view target, bool external) {
        // One counter serves both the main part and the notes, so ids run rIdMd1, rIdMd2 and so on
        // without repeating between the two parts.
        std::string id = "rIdMd" + std::to_string(++relationship_count_);
        std::string &rels = in_note_ ? note_relationships_ : relationships_;
        docx_buf escaped;
        append_escaped(&escaped, target);
        // Thrown to docx_write_from_gfm, which reports "oom".
        if (escaped.failed) throw std::bad_alloc();
        rels += "<Relationship Id=\"" + id + "\" Type=\"" OFFICE_RELS "/";
        rels += type;
        rels += "\" Target=\"";
        rels += escaped.view();
        rels += external ? "\" TargetMode=\"External\"/>" : "\"/>";
        return id;
    }

    // Links without a target, and links within links (an image's), stay text.
    void open_link(const char *url, const char *title) {
        // Records whether this link writes a w:hyperlink. A link with no URL, or a link inside one
        // already open, records false, and its text stays plain runs.
        link_stack_.push_back(url && *url && !link_open_);
        if (!link_stack_.back()) return;
        link_open_ = true;
        std::string id = relate("hyperlink", uri_reference(url), true);
        docx_buf_printf(out_, "<w:hyperlink r:id=\"%s\"", id.c_str());
        if (title && *title) {
            append(out_, " w:tooltip=\"");
            append_escaped(out_, title);
            append(out_, "\"");
        }
        append(out_, " w:history=\"1\">");
    }

    void close_link() {
        // Only a link that wrote a w:hyperlink closes one, and only that link clears link_open_.
        if (link_stack_.back()) {
            append(out_, "</w:hyperlink>");
            link_open_ = false;
        }
        link_stack_.pop_back();
    }

    void image(cmark_node *n) {
        // The alternative text is taken before the iterator skips the image's children.
        std::string alt = plain_text(n);
        const char *url = cmark_node_get_url(n);
        std::optional<docx_gfm_image> picture =
            docx_gfm_load_image(resource_dir_, url ? string_view(url) : string_view());
        // A picture that cannot be loaded becomes its alternative text, linked to its URL.
        if (picture) return drawing(*picture, url, alt);
        open_link(url, cmark_node_get_title(n));
        text_run(alt, {});
        close_link();
    }

    void drawing(docx_gfm_image &picture, const std::string &url, const std::string &alt) {
        // The same URL used twice makes one media part and two relationships. Parts are numbered
        // by media_ size, so the first one is word/media/image1.<extension>.
        auto [media, added] = media_names_.try_emplace(url);
        if (added) {
            // The relationship target is relative to word/, while the part's name includes word/.
            media->second =
                "media/image" + std::to_string(media_.size() + 1) + "." + picture.extension;
            media_.push_back({"word/" + media->second,
                              std::move(picture.bytes),
                              picture.content_type,
                              nullptr,
                              {}});
        }
        std::string id = relate("image", media->second, false);
        // Shape ids count from 1 and are used both for docPr and for cNvPr.
        int shape = ++drawings_;
        docx_buf_printf(out_,
                        "<w:r><w:drawing><wp:inline distT=\"0\" distB=\"0\" distL=\"0\" "
                        "distR=\"0\"><wp:extent cx=\"%lld\" cy=\"%lld\"/>"
                        "<wp:docPr id=\"%d\" name=\"Picture %d\" descr=\"",
                        picture.cx, picture.cy, shape, shape);
        append_escaped(out_, alt);
        docx_buf_printf(out_,
                        "\"/><a:graphic><a:graphicData "
                        "uri=\"http://schemas.openxmlformats.org/drawingml/2006/picture\">"
                        "<pic:pic><pic:nvPicPr><pic:cNvPr id=\"%d\" name=\"Picture %d\"/>"
                        "<pic:cNvPicPr/></pic:nvPicPr><pic:blipFill><a:blip r:embed=\"%s\"/>"
                        "<a:stretch><a:fillRect/></a:stretch></pic:blipFill><pic:spPr><a:xfrm>"
                        "<a:off x=\"0\" y=\"0\"/><a:ext cx=\"%lld\" cy=\"%lld\"/></a:xfrm>"
                        "<a:prstGeom prst=\"rect\"><a:avLst/></a:prstGeom></pic:spPr></pic:pic>"
                        "</a:graphicData></a:graphic></wp:inline></w:drawing></w:r>",
                        shape, shape, id.c_str(), picture.cx, picture.cy);
    }

    // MARK: Lists, tables, notes

    // The w:ilvl of the innermost open list's items.
    int list_level() const { return std::min<int>(static_cast<int>(lists_.size()) - 1, MAX_LEVEL); }

    // A block that takes no number (a nested list, a code block, a quote, a
    // table, a break) opening an item comes after an empty paragraph with the
    // item's number, so that the numbers stand in the order Markdown shows
    // them and the block under the item's text.
    void number_open_item() {
        // The empty paragraph takes the item's number and marks the item as numbered.
        if (!lists_.empty() && !lists_.back().numbered) literal_paragraph({}, {});
    }

    void open_list_of(cmark_node *n) {
        number_open_item();
        bool ordered = cmark_node_get_list_type(n) == CMARK_ORDERED_LIST;
        // The new list's level is the number of lists already open, capped.
        int level = std::min<int>(static_cast<int>(lists_.size()), MAX_LEVEL);
        // Every list gets its own numbering definition; its num_id is its position in lists_made_
        // plus one.
        lists_made_.push_back({ordered, level, cmark_node_get_list_start(n)});
        // Marked as numbered, so no paragraph takes a number until an item opens and clears the
        // flag.
        lists_.push_back({static_cast<int>(lists_made_.size()), true});
    }

    void open_table(cmark_node *n) {
        number_open_item();
        // At least one column, so the width below never divides by zero.
        int columns = std::max<int>(cmark_gfm_extensions_get_table_columns(n), 1);
        // Points into the table node, which lives as long as the tree does, so it stays valid
        // throughout the walk.
        alignments_ = cmark_gfm_extensions_get_table_alignments(n);
        column_width_ = TEXT_WIDTH_TWIPS / columns;
        append(out_, TABLE_START);
        for (int i = 0; i < columns; ++i)
            docx_buf_printf(out_, "<w:gridCol w:w=\"%d\"/>", column_width_);
        append(out_, "</w:tblGrid>");
    }

    void open_row(cmark_node *n) {
        append(out_, "<w:tr>");
        // A header row is marked to repeat at the top of each page the table spans.
        if (cmark_gfm_extensions_get_table_row_is_header(n))
            append(out_, "<w:trPr><w:tblHeader/></w:trPr>");
        cell_ = 0;
    }

    void open_cell() {
        // The cell's paragraph opens here and is closed in leave.
        docx_buf_printf(out_, "<w:tc><w:tcPr><w:tcW w:w=\"%d\" w:type=\"dxa\"/></w:tcPr><w:p>",
                        column_width_);
        const char *jc = alignments_ ? cell_alignment(alignments_[cell_]) : nullptr;
        if (jc) docx_buf_printf(out_, "<w:pPr><w:jc w:val=\"%s\"/></w:pPr>", jc);
    }

    void open_note() {
        // Content is written to the notes buffer until close_note switches back.
        out_ = &notes_text_;
        in_note_ = true;
        note_marked_ = false;
        // Ids start at 1 because the separators use -1 and 0; cmark's reference numbers follow the
        // same order.
        docx_buf_printf(out_, "<w:footnote w:id=\"%d\">", ++notes_);
    }

    void close_note() {
        // A note without paragraphs still gets an empty one carrying its mark.
        if (!note_marked_) literal_paragraph({}, {});
        append(out_, "</w:footnote>");
        in_note_ = false;
        out_ = &body_;
    }

    std::string footnotes_xml() const {
        docx_buf xml;
        docx_append_root(&xml, "w:footnotes", "");
        // The separator notes come before the notes collected during the walk.
        append(&xml, NOTE_SEPARATORS);
        docx_buf_append_buf(&xml, &notes_text_);
        append(&xml, "</w:footnotes>");
        if (xml.failed) throw std::bad_alloc();
        return std::string(xml.view());
    }

    const char *resource_dir_;
    docx_buf body_, notes_text_;
    // The buffer enter and leave write to: body_, or notes_text_ while inside a footnote
    // definition.
    docx_buf *out_ = &body_;
    int quote_depth_ = 0, strong_ = 0, emph_ = 0, strike_ = 0;
    // Lists open around the current node, innermost last.
    std::vector<open_list> lists_;
    // Every list met so far, in order, for the numbering part.
    std::vector<docx_gfm_list> lists_made_;
    std::vector<bool> link_stack_;  // whether each open link wrote a w:hyperlink
    bool link_open_ = false;
    const uint8_t *alignments_ = nullptr;
    int column_width_ = 0, cell_ = 0;
    bool in_note_ = false, note_marked_ = false;
    int notes_ = 0, drawings_ = 0, relationship_count_ = 0;
    std::string relationships_, note_relationships_;
    std::vector<docx_generated_part> media_;
    std::map<std::string, std::string> media_names_;  // picture URL -> part below word/
};

}  // namespace

// Null text parses as empty Markdown. Allocation failures thrown anywhere in the parse, the walk
// or save become -1 with "oom".
int docx_write_from_gfm(const char *text, const char *path, const char *resource_dir) {
    try {
        node_owner root = parse(text ? string_view(text) : string_view());
        if (!root) {
            docx_set_error("oom");
            return -1;
        }
        gfm_writer writer(resource_dir);
        writer.walk(root.get());
        return writer.save(path);
    } catch (const std::bad_alloc &) {
        docx_set_error("oom");
        return -1;
    }
}
