// SPDX-License-Identifier: MIT
// test_xml.cpp -- tag scanning, attribute values, the body content of a
// merge input, escaping and entity decoding.
#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <random>
#include <string>

#include "api.h"
#include "buf.h"
#include "tavrimel_docx.h"
#include "xml/find.h"
#include "xml/scan.h"
#include "xml/text.h"

namespace {

using namespace std::string_literals;

constexpr long NONE = -1;

long offset_of(const char *found, const std::string &text) {
    return found ? found - text.data() : NONE;
}

// A scan over a whole text, and the offset it should give (NONE: null).
struct ScanCase {
    std::string text;
    const char *name;
    long offset;
};

using Scan = const char *(*)(const std::string &text, const char *name);

void expect_offsets(std::initializer_list<ScanCase> cases, Scan scan) {
    for (const ScanCase &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(offset_of(scan(c.text, c.name), c.text), c.offset);
    }
}

const char *text_end(const std::string &text) {
    return text.data() + text.size();
}

// Each case gives the text, the name and the expected offset. For example, "<w:pPr>" is 7 bytes,
// so the first start tag named exactly w:p begins at 7. At offset 1 the bytes "w:p" are followed
// by 'P', which is not a name end. A tab ends a name, but \v and \f do not. End tags, "<?" and
// "<!" tags never match.
TEST(Xml, FindTagMatchesWholeNamesOfStartTagsOnly) {
    expect_offsets(
        {
            {"<w:pPr><w:p>", "w:p", 7},
            {"</w:p><w:p/>", "w:p", 6},
            {"<w:proofErr/><w:p w:rsidR=\"1\">", "w:p", 13},
            {"<w:p\t/>", "w:p", 0},
            {"<w:tab/><w:tbl><w:tc><w:t>", "w:t", 21},
            {"<w:p", "w:p", NONE},  // the name reaches the range end
            {"<w:p\v>", "w:p", NONE},
            {"<w:p\f>", "w:p", NONE},
            {"<?w:p?><!w:p></w:p>", "w:p", NONE},
            {"", "w:p", NONE},
        },
        [](const std::string &t, const char *name) {
            return docx_find_tag(t.data(), text_end(t), name);
        });
    // A null range finds nothing. A 4-byte range stops right after "w:p", leaving no room for the
    // byte that ends the name. The 5-byte range takes in the '>', so the tag matches at offset 0.
    EXPECT_EQ(docx_find_tag(nullptr, nullptr, "w:p"), nullptr);
    std::string cut = "<w:p>";  // a range that ends right after the name
    EXPECT_EQ(docx_find_tag(cut.data(), cut.data() + 4, "w:p"), nullptr);
    EXPECT_EQ(docx_find_tag(cut.data(), cut.data() + 5, "w:p"), cut.data());
}

// Each scan starts one byte past the opening '<', so that element's own start tag is not counted
// again. The result points one past the '>' of the matching end tag. For "<w:r><w:r/><w:r
// />a</w:r>tail" the two self-closing tags add no depth, and 5+6+7+1+6 = 25. An end tag may have
// whitespace before its '>'. "</w:pPr>" does not close w:p.
TEST(Xml, FindCloseBalancesNestedElements) {
    expect_offsets(
        {
            {"<w:tbl><w:tbl>x</w:tbl></w:tbl>", "w:tbl", 31},
            {"<w:r><w:r/><w:r />a</w:r>tail", "w:r", 25},
            {"<w:p>x</w:p >", "w:p", 13},
            {"<w:p>x</w:p\n>", "w:p", 13},
            {"<w:p><w:pPr/><w:pStyle/></w:pPr></w:p>", "w:p", 38},
            {"<w:p>x</w:pPr></w:r>", "w:p", NONE},
            {"<w:p><w:p>x</w:p>", "w:p", NONE},
            {"<w:p>x</w:p", "w:p", NONE},
        },
        [](const std::string &t, const char *name) {
            return docx_find_close(t.data() + 1, text_end(t), name);
        });
}

// Starting at a start tag, a self-closing tag ends after its own "/>": "<w:tbl/>" gives 8. A full
// element ends past its matching end tag, at 23. A cut-off tag or a missing end tag gives null.
TEST(Xml, ElementEndStepsOverSelfClosingAndFullElements) {
    expect_offsets(
        {
            {"<w:tbl/><w:tbl></w:tbl>", "w:tbl", 8},
            {"<w:tbl ><w:tr/></w:tbl>", "w:tbl", 23},
            {"<w:tbl", "w:tbl", NONE},
            {"<w:tbl>", "w:tbl", NONE},
        },
        [](const std::string &t, const char *name) {
            return docx_element_end(t.data(), text_end(t), name);
        });
}

// out_size is the buffer size passed to the call, rc is the expected return value, and value is
// the text expected in out afterwards.
struct AttrCase {
    std::string tag;  // the range ends at the tag's last '>'
    const char *name;
    size_t out_size;
    int rc;
    const char *value;
};

// Only a double-quoted value written right after '=' is read, and it is copied raw, so "&amp;" is
// kept as it is. The copy is cut to out_size - 1 bytes plus the terminator: size 4 gives "Hea" and
// size 1 gives "". A value with no closing quote runs to the range end.
TEST(Xml, AttrValReadsRawDoubleQuotedValues) {
    const AttrCase cases[] = {
        {"<w:pStyle w:val=\"Heading1\"/>", "w:val", 64, 0, "Heading1"},
        {"<w:b/>", "w:val", 64, -1, ""},
        {"<w:pStyle w:val=\"Heading1\"/>", "w:val", 4, 0, "Hea"},
        {"<w:pStyle w:val=\"Heading1\"/>", "w:val", 1, 0, ""},
        {"<w:x w:val='1'/>", "w:val", 64, -1, ""},
        {"<w:x w:val = \"1\"/>", "w:val", 64, -1, ""},
        {"<w:x w:val=\"open/>", "w:val", 64, 0, "open/"},
        {"<w:x w:val=\"A&amp;B\"/>", "w:val", 64, 0, "A&amp;B"},
        {"<w:br w:type=\"page\" w:val=\"x\"/>", "w:type", 64, 0, "page"},
        {"<w:x/><w:y w:val=\"outside\"/>", "w:val", 64, -1, ""},
    };
    for (const AttrCase &c : cases) {
        SCOPED_TRACE(c.tag);
        // The buffer starts out non-empty, so an expected "" proves the call wrote it, even when
        // the call returns -1.
        char out[64] = "untouched";
        // The range ends at the first '>' that find locates, so in the last case the second tag
        // lies beyond the range and its w:val is not seen.
        const char *gt = c.tag.data() + c.tag.find('>');
        EXPECT_EQ(docx_attr_val(c.tag.data(), gt, c.name, out, c.out_size), c.rc);
        EXPECT_STREQ(out, c.value);
    }
}

// A 124-byte name, a zero out_size and a null start all return -1 and leave "keep" in place. A
// reversed range also returns -1, but the test expects out to be emptied in that case.
TEST(Xml, AttrValArgumentErrorsLeaveTheOutputAlone) {
    std::string tag = "<w:x w:val=\"1\"/>";
    const char *end = tag.data() + tag.size();
    std::string long_name(124, 'n');
    char out[8] = "keep";
    EXPECT_EQ(docx_attr_val(tag.data(), end, long_name.c_str(), out, sizeof out), -1);
    EXPECT_EQ(docx_attr_val(tag.data(), end, "w:val", out, 0), -1);
    EXPECT_EQ(docx_attr_val(nullptr, end, "w:val", out, sizeof out), -1);
    EXPECT_STREQ(out, "keep");
    EXPECT_EQ(docx_attr_val(end, tag.data(), "w:val", out, sizeof out), -1);
    EXPECT_STREQ(out, "");
}

// "what" labels the trace. "error" is the exact docx_last_error text expected after a failed call.
struct BodyCase {
    const char *what;
    std::string xml;
    std::string content;  // when the call succeeds
    const char *error;    // null on success
};

// A paragraph whose properties hold a sectPr: a section break inside a paragraph, which the body
// range must keep and not take for the body's closing sectPr.
const std::string para_break =
    "<w:p><w:pPr><w:sectPr><w:pgSz w:w=\"1\"/></w:sectPr></w:pPr><w:r><w:t>a</w:t></w:r></w:p>";

// The range stops before a sectPr that belongs directly to the body. A sectPr nested in a
// paragraph or a table cell stays in the range. The contents of comments and processing
// instructions are skipped, so their "</w:body>" and "<w:sectPr/>" text end nothing. A missing end
// tag is accepted only when a final sectPr comes first.
TEST(Xml, BodyInnerRangeEndsAtTheBodysOwnSectPr) {
    const BodyCase cases[] = {
        {"final sectPr", "<w:body><w:p/><w:tbl/><w:sectPr><w:cols/></w:sectPr></w:body>",
         "<w:p/><w:tbl/>", nullptr},
        {"no sectPr", "<w:document><w:body><w:p>x</w:p></w:body></w:document>", "<w:p>x</w:p>",
         nullptr},
        {"sectPr only in the last paragraph", "<w:body>" + para_break + "</w:body>", para_break,
         nullptr},
        {"sectPr in a paragraph and in the body",
         "<w:body>" + para_break + "<w:p/><w:sectPr/></w:body>", para_break + "<w:p/>", nullptr},
        {"sectPr in a table cell",
         "<w:body><w:tbl><w:tr><w:tc>" + para_break + "</w:tc></w:tr></w:tbl></w:body>",
         "<w:tbl><w:tr><w:tc>" + para_break + "</w:tc></w:tr></w:tbl>", nullptr},
        {"comments and instructions are skipped",
         "<w:body><!-- <w:sectPr/> </w:body> --><?pi <w:sectPr/>?><w:p/></w:body>",
         "<!-- <w:sectPr/> </w:body> --><?pi <w:sectPr/>?><w:p/>", nullptr},
        {"final sectPr without end tag of the body", "<w:body><w:p/><w:sectPr/>", "<w:p/>",
         nullptr},
        {"empty body", "<w:body></w:body>", "", nullptr},
        {"self-closing body", "<w:body/>", "", "unclosed w:body"},
        {"no end tag", "<w:body><w:p/>", "", "unclosed w:body"},
        {"unclosed paragraph", "<w:body><w:p><w:r></w:body>", "", "unclosed w:body"},
        {"no body", "<w:document><w:p/></w:document>", "", "no w:body in document"},
        {"body tag without '>'", "<w:body ", "", "unclosed w:body"},
    };
    for (const BodyCase &c : cases) {
        SCOPED_TRACE(c.what);
        // Clearing the error first means the message checked below comes from this call alone.
        docx_clear_error();
        const char *start = nullptr;
        size_t len = 0;
        int rc = docx_body_inner_range(c.xml.data(), c.xml.size(), &start, &len);
        if (c.error) {
            EXPECT_EQ(rc, -1);
            EXPECT_STREQ(docx_last_error(), c.error);
            continue;
        }
        // ASSERT stops the case before start and len are read after a failure, and it prints the
        // error message to help diagnosis.
        ASSERT_EQ(rc, 0) << docx_last_error();
        EXPECT_EQ(std::string(start, len), c.content);
    }
}

// The return is 1 when a body is found, 0 when there is none, and -1 when its start tag has no
// '>'. Only the first body counts. An unclosed body runs to the end of the text, and "<w:body/>"
// gives an empty range.
TEST(Xml, BodyRangeIsTheContentOfTheFirstBody) {
    struct {
        std::string xml;
        int rc;
        std::string content;
    } const cases[] = {
        {"<w:body a=\"1\"><w:p/></w:body><w:body>x</w:body>", 1, "<w:p/>"},
        {"<w:body><w:p/>", 1, "<w:p/>"},
        {"<w:body/></w:document>", 1, ""},
        {"<w:document/>", 0, ""},
        {"<w:body", 0, ""},  // the name reaches the end: no start tag
        {"<w:body ", -1, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.xml);
        const char *s = nullptr, *e = nullptr;
        ASSERT_EQ(docx_body_range(c.xml.data(), c.xml.size(), &s, &e), c.rc);
        // s and e are only compared when a body was found.
        if (c.rc == 1) {
            EXPECT_EQ(std::string(s, e), c.content);
        }
    }
}

struct ConvertCase {
    std::string in;
    std::string out;
};

// Escapes into a fresh buffer and copies its view into a string before the buffer is destroyed.
std::string escaped(const std::string &text) {
    docx_buf b;
    docx_xml_escape(text.data(), text.size(), &b);
    return std::string(b.view());
}

std::string decoded(const std::string &text) {
    docx_buf b;
    docx_xml_decode_entities(text.data(), text.size(), &b);
    return std::string(b.view());
}

// All five markup characters become entities. Control bytes below 0x20 are dropped except tab, LF
// and CR, and so is NUL; 0x7F is kept. Each byte of an invalid UTF-8 sequence becomes one U+FFFD:
// the two-byte overlong form gives two, and a sequence cut short after two bytes also gives two.
TEST(Xml, EscapeWritesMarkupCharactersAsEntitiesAndDropsControls) {
    // The UTF-8 encoding of U+FFFD.
    const std::string FFFD = "\xEF\xBF\xBD";
    const ConvertCase cases[] = {
        {"a<b & c>", "a&lt;b &amp; c&gt;"},
        {"say \"it's\"", "say &quot;it&apos;s&quot;"},
        {"\x01\t\x0b\n\x1f\r", "\t\n\r"},
        {"caf\xc3\xa9\x7f", "caf\xc3\xa9\x7f"},
        {"nul\0byte"s, "nulbyte"},
        {"", ""},
        // Bytes that are no character XML allows become U+FFFD, one a byte.
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"a\xFF"
         "b\x80",
         "a" + FFFD + "b" + FFFD},
        {"\xC0\xAF", FFFD + FFFD},                            // overlong '/'
        {"\xED\xA0\x80", FFFD + FFFD + FFFD},                 // a surrogate
        {"\xEF\xBF\xBF<\xEF\xBF\xBE", FFFD + "&lt;" + FFFD},  // U+FFFF, U+FFFE
        {"end \xE2\x82", "end " + FFFD + FFFD},               // cut short
        {"\xFA\x97\x97\x97", FFFD + FFFD + FFFD + FFFD},      // no lead byte since 2003
        {"\xF4\x90\x80\x80", FFFD + FFFD + FFFD + FFFD},      // beyond U+10FFFF
    };
    for (const ConvertCase &c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(escaped(c.in), c.out);
    }
    // The null C-string form appends nothing, and a second call appends to the same buffer, so the
    // buffer ends up holding only the escaped "x&y".
    docx_buf b;
    docx_xml_escape(static_cast<const char *>(nullptr), &b);
    docx_xml_escape("x&y", &b);
    EXPECT_EQ(b.view(), "x&amp;y");
}

// Only the five predefined entities are decoded, and case matters: "&AMP;" and "&nbsp;" pass
// through unchanged. Decimal and x or X hex references up to U+FFFF are written as UTF-8, a
// surrogate included. Values above that, zero, empty references and bad digits are dropped
// entirely. The ';' must come at most 16 bytes after the '&'. With 11 zeros it sits at offset 16
// and decodes; with 12 zeros it sits at 17, and the reference is copied literally.
TEST(Xml, DecodeResolvesPredefinedAndCharacterReferences) {
    const ConvertCase cases[] = {
        {"&lt;w:t&gt; &amp;amp;", "<w:t> &amp;"},
        {"&quot;&apos;", "\"'"},
        {"&#65;&#x41;&#X41;", "AAA"},
        {"&#xE9;|&#8364;|&#xD800;", "\xc3\xa9|\xe2\x82\xac|\xed\xa0\x80"},
        {"&#x7FF;&#x800;&#xFFFF;", "\xdf\xbf\xe0\xa0\x80\xef\xbf\xbf"},
        {"a&#x1F600;b&#0;c&#;d&#xZZ;e", "abcde"},
        {"&# 65;&#+65;&#x0x41;&#-65;&#99999999999;", "AAA"},
        {"&nbsp; &AMP; &amp a& & b", "&nbsp; &AMP; &amp a& & b"},
        {"&#x" + std::string(11, '0') + "41;|", "A|"},  // ';' 16 bytes after the '&'
        {"&#x" + std::string(12, '0') + "41;|", "&#x" + std::string(12, '0') + "41;|"},
        {"&amp;&", "&&"},
        {"\xc3\xa9&lt;", "\xc3\xa9<"},
    };
    for (const ConvertCase &c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(decoded(c.in), c.out);
    }
}

// The length is 4, so the ';' is outside the range and the reference stays literal text. The bytes
// after it are never read.
TEST(Xml, DecodeReadsOnlyTheGivenBytes) {
    std::string text = "&amp;&lt;";
    docx_buf b;
    docx_xml_decode_entities(text.data(), 4, &b);  // "&amp" without its ';'
    EXPECT_EQ(b.view(), "&amp");
}

// The scanners skip most of the text 16 bytes at a time; these plain
// one-'<'-at-a-time readings of the same rules must agree with them at every
// offset, also near the end of a range.
bool ref_name_end(char c) {
    // \v and \f are left out here, as in the tag-finding cases.
    return c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '/' || c == '>';
}
// Unlike ref_name_end, this set takes in \v and \f, so ref_find_close counts "<w:p\v" as an
// opening tag.
bool ref_space(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

const char *ref_find_tag(const char *s, const char *e, std::string_view n) {
    for (const char *p = s; p < e; ++p) {
        if (*p != '<') continue;
        // A match needs '<', the name and one ending byte, which is 5 bytes for "w:p". Once fewer
        // bytes than that remain, no later '<' can match either, so the search stops.
        if (static_cast<size_t>(e - p) <= n.size() + 1) return nullptr;
        if (p[1] == '!' || p[1] == '/' || p[1] == '?') continue;
        if (std::string_view(p + 1, n.size()) == n && ref_name_end(p[1 + n.size()])) return p;
    }
    return nullptr;
}

const char *ref_find_close(const char *s, const char *e, std::string_view n) {
    // Depth 1 stands for the element whose start tag lies before s.
    int depth = 1;
    const char *cur = s;
    while (cur < e) {
        const char *p =
            static_cast<const char *>(std::memchr(cur, '<', static_cast<size_t>(e - cur)));
        if (!p) return nullptr;
        size_t r = static_cast<size_t>(e - p);
        // An end tag needs '<', '/', the name and one more byte, so r must be larger than n + 2.
        if (r > n.size() + 2 && p[1] == '/') {
            if (std::string_view(p + 2, n.size()) == n &&
                (p[2 + n.size()] == '>' || ref_space(p[2 + n.size()]))) {
                if (--depth == 0) {
                    const char *gt = static_cast<const char *>(std::memchr(p, '>', r));
                    // If the matching end tag has no '>' before e, the search fails rather than
                    // going on.
                    return gt ? gt + 1 : nullptr;
                }
                cur = p + 2;
            } else {
                cur = p + 1;
            }
            continue;
        }
        cur = p + 1;
        // t stays 0 when the name cannot fit, and 0 never counts as a name end.
        char t = r > n.size() + 1 ? p[1 + n.size()] : 0;
        if (r > n.size() + 1 && p[1] != '/' && p[1] != '!' &&
            std::string_view(p + 1, n.size()) == n && (t == '/' || t == '>' || ref_space(t))) {
            const char *gt = static_cast<const char *>(std::memchr(p, '>', r));
            // A tag whose first '>' follows a '/' is self-closing: it is stepped over and adds no
            // depth.
            if (gt && gt[-1] == '/')
                cur = gt + 1;
            else
                ++depth;
        }
    }
    return nullptr;
}

// The fixed seed 7 makes every failure reproducible. Each round joins up to 59 pieces, including
// partial tags, a lone '<' and "<!--", so that tags are cut at range ends. Start offsets step
// forward by 1 to 7 bytes. The scanners are checked against the plain readings, and
// docx_find_bytes against string_view::find.
TEST(Xml, ScannersAgreeWithPlainReadingsOnRandomMarkup) {
    const char *pieces[] = {"<w:p>",  "</w:p>", "<w:p/>",    "<w:pPr>", "</w:pPr>", "<w:p\t",
                            "</w:p ", "<w:r>",  "</w:r>",    "x",       " ",        "<",
                            ">",      "/",      "</w:body>", "<w:p\v",  "<!--"};
    std::mt19937 rng(7);
    for (int round = 0; round < 4000; ++round) {
        std::string text;
        size_t count = rng() % 60;
        for (size_t i = 0; i < count; ++i) text += pieces[rng() % std::size(pieces)];
        const char *b = text.data(), *e = b + text.size();
        for (size_t from = 0; from <= text.size(); from += 1 + rng() % 7) {
            for (const char *name : {"w:p", "w:pPr", "w:r"}) {
                ASSERT_EQ(docx_find_tag(b + from, e, name), ref_find_tag(b + from, e, name))
                    << text << " @" << from;
                // docx_find_close is compared only on non-empty ranges.
                if (from < text.size()) {
                    ASSERT_EQ(docx_find_close(b + from, e, name), ref_find_close(b + from, e, name))
                        << text << " @" << from << " " << name;
                }
            }
            std::string_view hay(b + from, text.size() - from);
            size_t at = hay.find("</w:body>");
            ASSERT_EQ(docx_find_bytes(b + from, e, "</w:body>"),
                      at == std::string_view::npos ? nullptr : b + from + at);
        }
    }
}

}  // namespace
