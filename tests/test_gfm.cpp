// SPDX-License-Identifier: MIT
// test_gfm.cpp -- formats 2 (GitHub-flavoured Markdown) and 3 (complete
// plain text): a rule per fixture, documents made by pandoc, and Markdown
// readers reading the corpus's rendering back.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "tavrimel_docx.h"
#include "testkit.h"

namespace {

// Namespace declaration for the w: prefix that wrapped() puts on each side part's root, so fixture
// fragments written with w: elements parse as WordprocessingML.
constexpr const char *W_NS =
    "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"";

// The parts beside the main one: each holds the children of its root.
struct Parts {
    // Each field holds only the children of its part's root element; an empty field keeps that
    // part out of the package altogether, which is how cases check rendering when styles,
    // numbering, notes or relationships are absent.
    std::string styles{}, numbering{}, rels{}, footnotes{}, endnotes{};
};

// Makes a whole XML part from bare children: an XML declaration, an opening `root` tag declaring
// both the w: and r: namespaces, the children, and the matching closing tag. For example,
// wrapped("w:endnotes", x) yields a w:endnotes root around x.
std::string wrapped(const char *root, const std::string &children) {
    return std::string("<?xml version=\"1.0\"?><") + root + " " + W_NS +
           " xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\">" +
           children + "</" + root + ">";
}

// Turns every non-empty field of Parts into a package entry at that part's fixed path. The
// relationships part is built separately because its root is Relationships in the
// package-relationships namespace rather than a w: element.
testkit::Entries entries_of(const Parts &p) {
    testkit::Entries e;
    if (!p.styles.empty()) e.emplace_back("word/styles.xml", wrapped("w:styles", p.styles));
    if (!p.numbering.empty())
        e.emplace_back("word/numbering.xml", wrapped("w:numbering", p.numbering));
    if (!p.footnotes.empty())
        e.emplace_back("word/footnotes.xml", wrapped("w:footnotes", p.footnotes));
    if (!p.endnotes.empty()) e.emplace_back("word/endnotes.xml", wrapped("w:endnotes", p.endnotes));
    if (!p.rels.empty())
        e.emplace_back("word/_rels/document.xml.rels",
                       "<?xml version=\"1.0\"?><Relationships "
                       "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">" +
                           p.rels + "</Relationships>");
    return e;
}

// Writes `body` as the main document, together with the side parts, into a fresh .docx inside a
// TempDir made for this call, then returns the library's rendering of that file in `format`. Every
// case and large-body test renders through this.
std::string render(const std::string &body, const Parts &parts, int format) {
    testkit::TempDir dir;
    std::string path =
        testkit::write_docx(dir.file("t.docx"), testkit::document_xml(body), "", entries_of(parts));
    return testkit::content_of(path, format);
}

// A paragraph of runs, and a run with properties.
std::string run(const std::string &text, const std::string &rpr = "") {
    // w:rPr is written only when properties are given. xml:space="preserve" keeps leading and
    // trailing spaces such as " i" or "bold ", which the emphasis cases depend on to check where
    // markers land relative to spaces.
    return "<w:r>" + (rpr.empty() ? "" : "<w:rPr>" + rpr + "</w:rPr>") +
           "<w:t xml:space=\"preserve\">" + text + "</w:t></w:r>";
}
// w:pPr is written only when properties are given, so p("x") is a bare paragraph with no style,
// numbering or indent.
std::string para(const std::string &runs, const std::string &ppr = "") {
    return "<w:p>" + (ppr.empty() ? "" : "<w:pPr>" + ppr + "</w:pPr>") + runs + "</w:p>";
}
// Even p("") holds one run with empty text; EmptyParagraphPartsCodeBlocks also uses a literal
// <w:p/> with no runs at all, so both empty forms are covered.
std::string p(const std::string &text, const std::string &ppr = "") {
    return para(run(text), ppr);
}
// Takes a style id rather than a style name, which lets cases tell apart styles resolved by id
// (for example "Heading2" with no styles part) from those resolved through their w:name.
std::string styled(const std::string &text, const std::string &style) {
    return p(text, "<w:pStyle w:val=\"" + style + "\"/>");
}
// Builds one w:style definition; `inner` carries basedOn, pPr or rPr. The id and the display name
// differ on purpose in the fixtures, e.g. id "Titre1" named "heading 1", so an expected heading
// proves the name was read.
std::string style(const std::string &type, const std::string &id, const std::string &name,
                  const std::string &inner = "") {
    return "<w:style w:type=\"" + type + "\" w:styleId=\"" + id + "\"><w:name w:val=\"" + name +
           "\"/>" + inner + "</w:style>";
}

// One bullet list (numId 1), one decimal list starting at 3 (numId 2) and
// the same abstract list restarted at 7 (numId 3); level 1 of each is
// lowerLetter "%2)".
const std::string NUMBERING =
    "<w:abstractNum w:abstractNumId=\"0\"><w:lvl w:ilvl=\"0\"><w:numFmt w:val=\"bullet\"/>"
    "<w:lvlText w:val=\"\xEF\x82\xB7\"/></w:lvl><w:lvl w:ilvl=\"1\"><w:numFmt w:val=\"bullet\"/>"
    "<w:lvlText w:val=\"o\"/></w:lvl></w:abstractNum>"
    "<w:abstractNum w:abstractNumId=\"1\"><w:lvl w:ilvl=\"0\"><w:start w:val=\"3\"/>"
    "<w:numFmt w:val=\"decimal\"/><w:lvlText w:val=\"%1.\"/></w:lvl><w:lvl w:ilvl=\"1\">"
    "<w:start w:val=\"1\"/><w:numFmt w:val=\"lowerLetter\"/><w:lvlText w:val=\"%1.%2)\"/></w:lvl>"
    "</w:abstractNum>"
    "<w:num w:numId=\"1\"><w:abstractNumId w:val=\"0\"/></w:num>"
    "<w:num w:numId=\"2\"><w:abstractNumId w:val=\"1\"/></w:num>"
    "<w:num w:numId=\"3\"><w:abstractNumId w:val=\"1\"/><w:lvlOverride w:ilvl=\"0\">"
    "<w:startOverride w:val=\"7\"/></w:lvlOverride></w:num>";

// A paragraph numbered with list `num` at level `ilvl`. With NUMBERING, numId 2 starts at 3, so
// item("three", 2) then item("four", 2) render as 3. and 4.; numId 0, which has no w:num entry,
// renders as a plain paragraph ("ended" in Lists).
std::string item(const std::string &text, int num, int ilvl = 0) {
    return p(text, "<w:numPr><w:ilvl w:val=\"" + std::to_string(ilvl) + "\"/><w:numId w:val=\"" +
                       std::to_string(num) + "\"/></w:numPr>");
}

// Three relationships: an external hyperlink whose target holds a space and parentheses (Links
// expects %20 and escaped parentheses), an embedded image at a package path, and an external
// linked image. The Links id "missing" has no entry here, so that link renders as plain text.
const std::string RELS =
    "<Relationship Id=\"rLink\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/"
    "relationships/hyperlink\" Target=\"https://example.com/a b(c)\" TargetMode=\"External\"/>"
    "<Relationship Id=\"rImg\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/"
    "relationships/image\" Target=\"media/image1.png\"/>"
    "<Relationship Id=\"rFar\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/"
    "relationships/image\" Target=\"https://example.com/p.png\" TargetMode=\"External\"/>";

// An inline picture run. `docpr` supplies descr and/or title, `blip` supplies r:embed or r:link;
// in Pictures the descr becomes the alt text when present and the title is used when it is absent,
// while the text format keeps no trace of either picture.
std::string drawing(const std::string &docpr, const std::string &blip) {
    return "<w:r><w:drawing><wp:inline><wp:docPr id=\"1\" name=\"Picture 1\" " + docpr +
           "/><a:graphic><a:graphicData><pic:pic><pic:blipFill><a:blip " + blip +
           "/></pic:blipFill></pic:pic></a:graphicData></a:graphic></wp:inline></w:drawing></w:r>";
}

// A table cell with optional w:tcPr, used for gridSpan and vMerge in the merged-cell case.
std::string cell(const std::string &content, const std::string &tcpr = "") {
    return "<w:tc>" + (tcpr.empty() ? "" : "<w:tcPr>" + tcpr + "</w:tcPr>") + content + "</w:tc>";
}
// A table row around the given cells.
std::string row(const std::string &cells) {
    return "<w:tr>" + cells + "</w:tr>";
}
// Table properties and grid are left empty, so column alignment can come only from the paragraphs'
// w:jc values.
std::string table(const std::string &rows) {
    return "<w:tbl><w:tblPr/><w:tblGrid/>" + rows + "</w:tbl>";
}

// A separator note with id -1 that no reference uses, note 1 whose first run is the footnoteRef
// marker before " First note." (rendered without the leading space), and note 2 with two
// paragraphs and literal asterisks that GFM must escape while text keeps them.
const std::string FOOTNOTES =
    "<w:footnote w:type=\"separator\" w:id=\"-1\"><w:p><w:r><w:separator/></w:r></w:p>"
    "</w:footnote><w:footnote w:id=\"1\"><w:p><w:r><w:footnoteRef/></w:r>" +
    run(" First note.") + "</w:p></w:footnote><w:footnote w:id=\"2\">" + p("Second *note*.") +
    p("Its second paragraph.") + "</w:footnote>";
// Its id 1 repeats footnote 1's id; Notes expects it as the separate note [^2], so ids are tracked
// per note kind.
const std::string ENDNOTES = "<w:endnote w:id=\"1\">" + p("An endnote.") + "</w:endnote>";

// Builds a footnoteReference or endnoteReference run from `kind`; note_ref("endnote", 1) gives
// w:endnoteReference with w:id="1".
std::string note_ref(const char *kind, int id) {
    return std::string("<w:r><w:") + kind + "Reference w:id=\"" + std::to_string(id) + "\"/></w:r>";
}

// Paragraph justification; ColumnsAlignedWhereAllTheirCellsAgree pairs center with center to get
// ":-:", end with right to get "--:", and mixed left/none or "both" to get "---".
std::string jc(const std::string &val) {
    return "<w:jc w:val=\"" + val + "\"/>";
}
// A quote paragraph indented `left` twips, or not at all when empty.
std::string quote(const std::string &left) {
    // Properties of a paragraph in style Zitat, which char_styles names "Quote";
    // QuotesNestByIndent expects 720 as one level, 1440 and 1500 as two, and no indent or -720 as
    // one.
    return "<w:pStyle w:val=\"Zitat\"/>" + (left.empty() ? "" : "<w:ind w:left=\"" + left + "\"/>");
}

// A bulleted list whose levels indent their text 720 and 1440 twips, as
// Word's do: two instances of it, numIds 1 and 2.
const std::string INDENTED_NUMBERING =
    "<w:abstractNum w:abstractNumId=\"0\"><w:lvl w:ilvl=\"0\"><w:numFmt w:val=\"bullet\"/>"
    "<w:lvlText w:val=\"-\"/><w:pPr><w:ind w:left=\"720\" w:hanging=\"360\"/></w:pPr></w:lvl>"
    "<w:lvl w:ilvl=\"1\"><w:numFmt w:val=\"bullet\"/><w:lvlText w:val=\"-\"/><w:pPr>"
    "<w:ind w:left=\"1440\" w:hanging=\"360\"/></w:pPr></w:lvl></w:abstractNum>"
    "<w:num w:numId=\"1\"><w:abstractNumId w:val=\"0\"/></w:num>"
    "<w:num w:numId=\"2\"><w:abstractNumId w:val=\"0\"/></w:num>";

// Numbering properties for level 0 of numId 1, appended to a quote paragraph's properties in
// ItemsInQuotes to make an item that also has a quote style.
const std::string NUM_1 = "<w:numPr><w:ilvl w:val=\"0\"/><w:numId w:val=\"1\"/></w:numPr>";

// A left indent of `left` twips; with INDENTED_NUMBERING, 720 matches level 0's text indent and
// 1440 level 1's, which is what ties a following paragraph to an item.
std::string indent(const std::string &left) {
    return "<w:ind w:left=\"" + left + "\"/>";
}

// One fixture for both suites. `name` becomes the test name, so it must stay a valid test-name
// identifier; `gfm` is the whole expected format 2 output, and an empty `text` keeps the case out
// of the Text suite.
struct Case {
    const char *name;
    std::string body;
    Parts parts;
    std::string gfm;   // format 2
    std::string text;  // format 3; none to check when empty
};

// Rebuilds the full list on every call; both instantiations call it (the Text one through
// cases_with_text), so each suite gets its own copies.
std::vector<Case> cases() {
    // Heading mapping as expected by the heading case: names "heading 1" and "Heading 2" give #
    // and ##, Chapitre's outlineLvl 2 gives ###, SousChapitre inherits that through basedOn, and
    // "Title" gives #. A direct outlineLvl n gives n+1 marks (4 gives #####), while 9 turns a
    // Titre1 paragraph back into body text.
    const std::string heading_styles =
        style("paragraph", "Titre1", "heading 1") + style("paragraph", "Titre2", "Heading 2") +
        style("paragraph", "Chapitre", "Chapitre", "<w:pPr><w:outlineLvl w:val=\"2\"/></w:pPr>") +
        style("paragraph", "SousChapitre", "Sous chapitre", "<w:basedOn w:val=\"Chapitre\"/>") +
        style("paragraph", "Titel", "Title");
    // Fort is bold and FortItal adds italic on top of Fort through basedOn, so "x" in FortItal
    // then " y" in Fort renders ***x* y**; Verb runs become code spans, SourceCode paragraphs
    // fenced code and Zitat paragraphs quotes.
    const std::string char_styles = style("character", "Fort", "Strong", "<w:rPr><w:b/></w:rPr>") +
                                    style("character", "FortItal", "Strong Emphasis",
                                          "<w:basedOn w:val=\"Fort\"/><w:rPr><w:i/></w:rPr>") +
                                    style("character", "Verb", "Verbatim Char") +
                                    style("paragraph", "SourceCode", "Source Code") +
                                    style("paragraph", "Zitat", "Quote");
    // Expectations to note: an empty paragraph adds nothing between GFM blocks but keeps a blank
    // line in text; numId 3 restarts the decimal list at 7 and is written "7)"; in text, a level-1
    // item of numId 2 shows the expanded "%1.%2)" label, 4.a); a TempDir-free detail is that text
    // output of a nested table joins its cells with spaces ("in \n").
    return {
        {"ParagraphsAreBlocks",
         p("One.") + p("Two.") + p("") + p("Three."),
         {},
         "One.\n\nTwo.\n\nThree.\n",
         "One.\nTwo.\n\nThree.\n"},
        {"InlineSyntaxIsEscaped",
         p("a*b_c `d` [e] &lt;f&gt; |g| ~h~ $i &amp;amp; \\"),
         {},
         "a\\*b\\_c \\`d\\` \\[e\\] \\<f\\> \\|g\\| \\~h\\~ \\$i \\&amp; \\\\\n",
         "a*b_c `d` [e] <f> |g| ~h~ $i &amp; \\\n"},
        {"LineStartsAreNoBlocks",
         p("# not a heading") + p("1. not a list") + p("2019) neither") + p("- nor") +
             p("        not code") + p("=") + p("+ plus"),
         {},
         "\\# not a heading\n\n1\\. not a list\n\n2019\\) neither\n\n\\- nor\n\nnot code\n\n\\=\n\n"
         "\\+ plus\n",
         ""},
        {"DirectEmphasis",
         para(run("b", "<w:b/>") + run(" i", "<w:i/>") + run(" not", "<w:b w:val=\"0\"/>") +
              run(" both", "<w:b/><w:i/>") + run(" s", "<w:strike/>") +
              run("2", "<w:vertAlign w:val=\"superscript\"/>") +
              run("x", "<w:vertAlign w:val=\"subscript\"/>")),
         {},
         "**b** *i* not ***both*** ~~s~~<sup>2</sup><sub>x</sub>\n",
         "b i not both s2x\n"},
        {"SpacesLeaveTheMarkers",
         para(run("bold ", "<w:b/>") + run("plain") + run(" it ", "<w:i/>")),
         {},
         "**bold** plain *it*\n",
         ""},
        // A marker next to punctuation inside a word cannot open or close.
        {"FlankingFallsBackToHtml",
         para(run("Hogbin Dr") + run(",", "<w:b/>") + run(" Coffs governors") + run(".", "<w:i/>")),
         {},
         "Hogbin Dr<strong>,</strong> Coffs governors<em>.</em>\n",
         ""},
        {"FlankingKeepsMarkersWherePossible",
         para(run("(") + run("x", "<w:b/>") + run(") a") + run("b", "<w:i/>") + run("c")),
         {},
         "(**x**) a*b*c\n",
         ""},
        {"NestedEmphasisSharesItsMarkers",
         para(run("a ", "<w:b/>") + run("b", "<w:b/><w:i/>") + run(" c", "<w:b/>")),
         {},
         "**a *b* c**\n",
         ""},
        {"CharacterStylesThroughBasedOn",
         para(run("x", "<w:rStyle w:val=\"FortItal\"/>") + run(" y", "<w:rStyle w:val=\"Fort\"/>") +
              run(" z", "<w:rStyle w:val=\"Fort\"/><w:b w:val=\"false\"/>") +
              run(" a`b", "<w:rStyle w:val=\"Verb\"/>")),
         {char_styles},
         "***x* y** z`` a`b``\n",
         ""},
        {"EmphasisInsideCodeGoesAroundIt",
         para(run("pkg.", "<w:rStyle w:val=\"Verb\"/>") +
              run("Name", "<w:rStyle w:val=\"Verb\"/><w:b/>") +
              run(" x ", "<w:rStyle w:val=\"Verb\"/>") +
              run(" ` ", "<w:rStyle w:val=\"Verb\"/><w:i/>")),
         {char_styles},
         "`pkg.`**`Name`**`  x  `<em>``  `  ``</em>\n",
         ""},
        {"HeadingsFromStyleNamesAndOutlineLevels",
         styled("Un", "Titre1") + styled("Deux #", "Titre2") + styled("Trois", "Chapitre") +
             styled("Quatre", "SousChapitre") + styled("Titre", "Titel") +
             p("Five", "<w:outlineLvl w:val=\"4\"/>") +
             p("Body", "<w:pStyle w:val=\"Titre1\"/><w:outlineLvl w:val=\"9\"/>"),
         {heading_styles},
         "# Un\n\n## Deux \\#\n\n### Trois\n\n### Quatre\n\n# Titre\n\n##### Five\n\nBody\n",
         "Un\nDeux #\nTrois\nQuatre\nTitre\nFive\nBody\n"},
        {"HeadingStyleIdWithoutStylesPart", styled("H", "Heading2"), {}, "## H\n", ""},
        {"TextBoxParagraphsAreBlocksBeforeTheirAnchor",
         para(run("Objective") + "<w:r><w:drawing><wps:txbx><w:txbxContent>" +
                  p("Ada Lovelace", "<w:pStyle w:val=\"Name\"/>") + p("Analyst") +
                  "</w:txbxContent></wps:txbx></w:drawing></w:r>" + run(" and more"),
              "<w:pStyle w:val=\"Heading1\"/>"),
         {},
         "Ada Lovelace\n\nAnalyst\n\n# Objective and more\n",
         "Ada Lovelace\nAnalyst\nObjective and more\n"},
        {"BreaksAndPageBreaks",
         para(run("a") + "<w:r><w:br/></w:r>" + run("  b") + "<w:r><w:br w:type=\"page\"/></w:r>" +
              run("c") + "<w:r><w:br/></w:r>"),
         {},
         "a\\\nb\n\n---\n\nc\n",
         "a\n  b\nc\n"},
        {"Lists",
         item("one", 1) + item("nested", 1, 1) + item("two", 1) + item("three", 2) +
             item("four", 2) + item("sub", 2, 1) + p("between") + item("five", 2) +
             item("restarted", 3) + item("ended", 0),
         {.numbering = NUMBERING},
         "- one\n  - nested\n- two\n\n3. three\n4. four\n   1. sub\n\nbetween\n\n5. five\n\n7) "
         "restarted\n\nended\n",
         "\xE2\x80\xA2 one\n  o nested\n\xE2\x80\xA2 two\n3. three\n4. four\n  4.a) sub\n"
         "between\n5. five\n7. restarted\nended\n"},
        // Blocks under an item's text belong to it: by their own indent, their
        // style's, or a List Continue style; a quote is indented beyond it.
        // An empty item shows only where blocks of it follow.
        {"ItemsHoldTheBlocksIndentedUnderThem",
         item("one", 1) + p("two", indent("720")) + styled("by style", "LP") +
             styled("by name", "LC") +
             p("code", "<w:pStyle w:val=\"SourceCode\"/>" + indent("720")) + p("q", quote("1440")) +
             item("nested", 1, 1) + p("under nested", indent("1440")) + p("back", indent("720")) +
             item("next", 1) + item("", 1) +
             p("c2", "<w:pStyle w:val=\"SourceCode\"/>" + indent("720")) + p("w", quote("864")) +
             item("new", 2) + item("other", 1) + item("", 1) + p("margin"),
         {.styles =
              char_styles +
              style("paragraph", "LP", "List Paragraph", "<w:pPr>" + indent("720") + "</w:pPr>") +
              style("paragraph", "LC", "List Continue"),
          .numbering = INDENTED_NUMBERING},
         "- one\n\n  two\n\n  by style\n\n  by name\n\n  ```\n  code\n  ```\n\n  > q\n\n"
         "  - nested\n\n    under nested\n\n  back\n\n- next\n-\n  ```\n  c2\n  ```\n\n> w\n\n"
         "- new\n\n* other\n\nmargin\n",
         "- one\ntwo\nby style\nby name\ncode\nq\n  - nested\nunder nested\nback\n- next\nc2\nw\n- "
         "new\n"
         "- other\nmargin\n"},
        // An item in a quote style indented beyond its level stands in
        // quotes, and so do the blocks under its text; a quote paragraph at
        // the quote's own indent ends the list but not the quote, and an
        // item out of the quotes starts the list anew.
        {"ItemsInQuotes",
         p("a", quote("1440") + NUM_1) + p("b", quote("1440")) + p("c", quote("2160")) +
             p("d", quote("720")) + p("f", quote("1440") + NUM_1) + item("e", 1),
         {.styles = char_styles, .numbering = INDENTED_NUMBERING},
         "> - a\n>\n>   b\n>\n>   > c\n>\n> d\n>\n> - f\n\n- e\n",
         ""},
        {"ListThroughParagraphStyle",
         styled("styled item", "ListPara"),
         {.styles = style("paragraph", "ListPara", "List Paragraph",
                          "<w:pPr><w:numPr><w:numId w:val=\"2\"/></w:numPr></w:pPr>"),
          .numbering = NUMBERING},
         "3. styled item\n",
         "3. styled item\n"},
        {"NumberingWithoutItsPartIsText", item("plain", 1), {}, "plain\n", "plain\n"},
        {"Links",
         para("<w:hyperlink r:id=\"rLink\">" + run("ext", "<w:b/>") + "</w:hyperlink>" + run(" ") +
              "<w:hyperlink w:anchor=\"sec_1\">" + run("in") + "</w:hyperlink>") +
             para("<w:r><w:fldChar w:fldCharType=\"begin\"/></w:r><w:r><w:instrText> HYPERLINK "
                  "\"https://x.org/\" \\o \"tip\" </w:instrText></w:r><w:r><w:fldChar "
                  "w:fldCharType=\"separate\"/></w:r>" +
                  run("field") + "<w:r><w:fldChar w:fldCharType=\"end\"/></w:r>" + run(" and ") +
                  "<w:fldSimple w:instr=\"HYPERLINK \\l &quot;top&quot;\">" + run("simple") +
                  "</w:fldSimple>") +
             para("<w:hyperlink r:id=\"missing\">" + run("no link") + "</w:hyperlink>"),
         {.rels = RELS},
         "**[ext](https://example.com/a%20b\\(c\\))** [in](#sec_1)\n\n[field](https://x.org/) and "
         "[simple](#top)\n\nno link\n",
         "ext in\nfield and simple\nno link\n"},
        {"Pictures",
         para(run("see ") + drawing("descr=\"A [chart]\" title=\"t\"", "r:embed=\"rImg\"")) +
             para(drawing("title=\"Only title\"", "r:link=\"rFar\"")),
         {.rels = RELS},
         "see ![A \\[chart\\]](media/image1.png)\n\n![Only title](https://example.com/p.png)\n",
         "see\n\n"},
        {"Notes",
         para(run("a") + note_ref("footnote", 2) + run(" b") + note_ref("endnote", 1) +
              note_ref("footnote", 1) + note_ref("footnote", 2) + note_ref("footnote", 9)),
         {.footnotes = FOOTNOTES, .endnotes = ENDNOTES},
         "a[^1] b[^2][^3][^1]\n\n[^1]: Second \\*note\\*.\n    \n    Its second paragraph.\n\n"
         "[^2]: An endnote.\n\n[^3]: First note.\n",
         "a[1] b[2][3][1]\n[1] Second *note*.\nIts second paragraph.\n[2] An endnote.\n[3] First "
         "note.\n"},
        {"PipeTable",
         table(row(cell(p("h|1")) + cell(p("h2"))) +
               row(cell(para(run("b", "<w:b/>"))) + cell(p("")))),
         {},
         "| h\\|1 | h2 |\n| --- | --- |\n| **b** |  |\n",
         "h|1\th2\nb\t\n"},
        {"MergedCellsMakeAnHtmlTable",
         table(row(cell(p("a&lt;b"), "<w:gridSpan w:val=\"2\"/>") +
                   cell(p("c"), "<w:vMerge w:val=\"restart\"/>")) +
               row(cell(p("d")) + cell(para(run("e", "<w:i/>")) + p("f")) +
                   cell(p(""), "<w:vMerge/>"))),
         {},
         "<table>\n<tr>\n<td colspan=\"2\">a&lt;b</td>\n<td rowspan=\"2\">c</td>\n</tr>\n<tr>\n"
         "<td>d</td>\n<td><p><em>e</em></p><p>f</p></td>\n</tr>\n</table>\n",
         ""},
        {"TableInsideATable",
         table(row(cell(table(row(cell(p("in")))) + p("")))),
         {},
         "<table>\n<tr>\n<td><table> <tr> <td>in</td> </tr> </table> </td>\n</tr>\n</table>\n",
         "in \n"},
        {"CodeBlocksAndQuotes",
         styled("int x;", "SourceCode") + styled("  ```y```", "SourceCode") + p("after") +
             styled("q1", "Zitat") + styled("q2", "Zitat"),
         {char_styles},
         "````\nint x;\n  ```y```\n````\n\nafter\n\n> q1\n>\n> q2\n",
         "int x;\n  ```y```\nafter\nq1\nq2\n"},
        {"ColumnsAlignedWhereAllTheirCellsAgree",
         table(row(cell(p("a", jc("center"))) + cell(p("b", jc("end"))) + cell(p("c", jc("left"))) +
                   cell(p("d", jc("both")))) +
               row(cell(p("1", jc("center"))) + cell(p("2", jc("right"))) + cell(p("3")) +
                   cell(p("4", jc("both"))))),
         {},
         "| a | b | c | d |\n| :-: | --: | --- | --- |\n| 1 | 2 | 3 | 4 |\n",
         "a\tb\tc\td\n1\t2\t3\t4\n"},
        {"QuotesNestByIndent",
         p("a", quote("720")) + p("b", quote("1440")) + p("c", quote("1500")) + p("d", quote("")) +
             p("e", quote("-720")),
         {char_styles},
         "> a\n>\n> > b\n> >\n> > c\n>\n> d\n>\n> e\n",
         "a\nb\nc\nd\ne\n"},
        {"EmptyParagraphPartsCodeBlocks",
         styled("a", "SourceCode") + p("") + styled("b", "SourceCode") + "<w:p/>" +
             styled("c", "SourceCode"),
         {char_styles},
         "```\na\n```\n\n```\nb\n```\n\n```\nc\n```\n",
         ""},
        {"SymbolsAndCheckboxes",
         para("<w:r><w:sym w:font=\"Symbol\" w:char=\"F061\"/><w:sym w:font=\"Wingdings\" "
              "w:char=\"F0FC\"/></w:r><w:r><w:fldChar w:fldCharType=\"begin\"><w:ffData>"
              "<w:checkBox><w:default w:val=\"1\"/></w:checkBox></w:ffData></w:fldChar></w:r>"
              "<w:r><w:instrText>FORMCHECKBOX</w:instrText></w:r><w:r><w:fldChar "
              "w:fldCharType=\"end\"/></w:r>"),
         {},
         "\xCE\xB1\xE2\x9C\x93\xE2\x98\x92\n",
         ""},
        {"MathAsText",
         para(run("x ") + "<m:oMath><m:r><m:t>a+b</m:t></m:r></m:oMath>") +
             para("<m:oMathPara><m:oMath><m:r><m:t>c</m:t></m:r></m:oMath></m:oMathPara>"),
         {},
         "x $a+b$\n\n$$c$$\n",
         "x a+b\nc\n"},
        {"HiddenCopiesAndTrackedChanges",
         para(run("kept") + "<w:del><w:r><w:delText>gone</w:delText></w:r></w:del>" + "<w:ins>" +
              run(" new") + "</w:ins><w:moveFrom>" + run(" moved") +
              "</w:moveFrom><mc:AlternateContent><mc:Choice>" + run(" once") +
              "</mc:Choice><mc:Fallback>" + run(" twice") + "</mc:Fallback></mc:AlternateContent>"),
         {},
         "kept new once\n",
         "kept new once\n"},
        {"DamagedPartsDegrade",
         styled("H", "Heading1") + item("i", 1),
         {.styles = "<w:style w:styleId=\"Heading1\"", .numbering = "<<<"},
         "# H\n\ni\n",
         ""},
    };
}

// Google Test finds this overload by argument-dependent lookup and uses it to print a failing
// parameter, so a failure shows the case name instead of a byte dump of the struct.
void PrintTo(const Case &c, std::ostream *os) {
    *os << c.name;
}

// Keeps only the cases with a format 3 expectation; the cases are moved out of the local copy,
// which is discarded afterwards.
std::vector<Case> cases_with_text() {
    std::vector<Case> all = cases(), with;
    for (Case &c : all)
        if (!c.text.empty()) with.push_back(std::move(c));
    return with;
}

// Two fixture classes over the same Case type let one case list instantiate two suites with
// independent test names.
class Gfm : public testing::TestWithParam<Case> {};
class Text : public testing::TestWithParam<Case> {};

// Each case renders in GFM and must match the expected output exactly, trailing newline included.
TEST_P(Gfm, Renders) {
    EXPECT_EQ(render(GetParam().body, GetParam().parts, DOCX_FORMAT_GFM), GetParam().gfm);
}

// Only cases with a non-empty `text` reach this test, through cases_with_text.
TEST_P(Text, Renders) {
    EXPECT_EQ(render(GetParam().body, GetParam().parts, DOCX_FORMAT_TEXT), GetParam().text);
}

// A generic lambda so the same naming works for both suites' parameter-info types; it copies the
// case name into the test name.
auto case_name = [](const auto &info) { return std::string(info.param.name); };
INSTANTIATE_TEST_SUITE_P(Fixtures, Gfm, testing::ValuesIn(cases()), case_name);
INSTANTIATE_TEST_SUITE_P(Fixtures, Text, testing::ValuesIn(cases_with_text()), case_name);

// Formats 2 and 3 share the handle's parts with repeated calls, and formats
// 0 and 1 do not see them.
TEST(Formats, PartsAreReadOnceAndOldFormatsStay) {
    // One handle is rendered in three formats, twice over: the styles part makes "Un" a heading
    // only in GFM, while format 1 and format 3 both give plain "Un\n", and the second pass must
    // return the same strings. ASSERT_GE ends the test before any call on a failed handle.
    testkit::TempDir dir;
    std::string path =
        testkit::write_docx(dir.file("t.docx"), testkit::document_xml(styled("Un", "Titre1")), "",
                            entries_of({.styles = style("paragraph", "Titre1", "heading 1")}));
    int h = docx_open(path.c_str());
    ASSERT_GE(h, 0);
    for (int i = 0; i < 2; ++i) {
        EXPECT_STREQ(docx_content(h, DOCX_FORMAT_GFM), "# Un\n");
        EXPECT_STREQ(docx_content(h, DOCX_FORMAT_MARKDOWN), "Un\n");
        EXPECT_STREQ(docx_content(h, DOCX_FORMAT_TEXT), "Un\n");
    }
    docx_close(h);
}

// Long bodies render in one pass: many paragraphs, and one paragraph of
// many runs with emphasis changing at every run.
TEST(Formats, LargeBodiesRenderWhole) {
    // 20000 paragraphs p0 to p19999 must all be present, checked through the last two; the second
    // body alternates plain and bold runs, i%2 being 0 first, each followed by a line break, so
    // the output starts with a plain r, a bold r, then a plain r, each ending in the backslash
    // hard break.
    std::string many, runs;
    for (int i = 0; i < 20000; ++i) many += p(std::string("p").append(std::to_string(i)));
    for (int i = 0; i < 20000; ++i) runs += run("r", i % 2 ? "<w:b/>" : "") + "<w:r><w:br/></w:r>";
    std::string a = render(many, {}, DOCX_FORMAT_GFM);
    EXPECT_TRUE(a.ends_with("p19998\n\np19999\n"));
    std::string b = render(para(runs), {}, DOCX_FORMAT_GFM);
    EXPECT_TRUE(b.starts_with("r\\\n**r**\\\nr\\\n"));
}

// Tables nested thousands deep keep every level's text in order; beyond a
// depth the levels join the cell around them rather than being copied into
// each other once per level.
TEST(Formats, DeeplyNestedTablesKeepTheirText) {
    // Each level opens a table, row and cell and writes "level<i>" before opening the next level,
    // and all closing tags come at the end. The search starts each find where the previous one
    // matched, so the levels must appear in order; GFM follows each level's text with a tag ("<")
    // and text with a space, the text output must be a single line, and the GFM output a single
    // HTML table.
    constexpr int depth = 20000;
    std::string body;
    for (int i = 0; i < depth; ++i) body += "<w:tbl><w:tr><w:tc>" + p("level" + std::to_string(i));
    for (int i = 0; i < depth; ++i) body += "</w:tc></w:tr></w:tbl>";
    for (int format : {DOCX_FORMAT_GFM, DOCX_FORMAT_TEXT}) {
        SCOPED_TRACE(format);
        std::string out = render(body, {}, format);
        size_t at = 0;
        for (int i = 0; i < depth && at != std::string::npos; ++i)
            at =
                out.find("level" + std::to_string(i) + (format == DOCX_FORMAT_GFM ? "<" : " "), at);
        EXPECT_NE(at, std::string::npos);
        if (format == DOCX_FORMAT_TEXT) {
            EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
        } else {
            EXPECT_TRUE(out.starts_with("<table>") && out.ends_with("</table>\n"));
        }
    }
}

// MARK: - Markdown readers

bool have(const char *tool) {
    // Asks the shell's command -v whether `tool` is on the PATH; a zero exit status means it was
    // found, and the output is discarded.
    return testkit::run_command(std::string("command -v ") + tool + " >/dev/null").status == 0;
}

// The lines at which cmark-gfm starts a block, from its XML with source positions.
std::set<int> block_starts(const std::string &xml) {
    // Collects the start line of every element carrying a sourcepos attribute; sourcepos="3:1-3:5"
    // contributes 3. The regex is static, so it is compiled once across calls.
    std::set<int> starts;
    static const std::regex pos("sourcepos=\"(\\d+):");
    for (std::sregex_iterator it(xml.begin(), xml.end(), pos), end; it != end; ++it)
        starts.insert(std::stoi((*it)[1]));
    return starts;
}

// The lines of `md` meant to start a block: after a blank line, or a list
// item; not inside code fences or HTML tables.
std::vector<int> intended_starts(const std::string &md) {
    // Lines are numbered from 1. A line is expected to start a block when it follows a blank line,
    // or a line of exactly four spaces as between a footnote's paragraphs, or matches "-" or "N."
    // with a space. A fence or "<table>" line sets its flag before the check and "</table>" clears
    // it after, so none of these lines is itself expected; only fences at column 0 toggle.
    std::vector<int> lines;
    std::istringstream in(md);
    std::string line;
    bool blank_before = true, fenced = false, html = false;
    static const std::regex item("^ *(-|[0-9]+\\.) ");
    for (int n = 1; std::getline(in, line); ++n) {
        if (line.starts_with("```")) fenced = !fenced;
        if (line.starts_with("<table>")) html = true;
        if (!fenced && !html && !line.empty() && (blank_before || std::regex_search(line, item)))
            lines.push_back(n);
        if (line.starts_with("</table>")) html = false;
        blank_before = line.empty() || line == "    ";
    }
    return lines;
}

// How often `c` appears in the text cmark-gfm reads (outside code), from its XML.
size_t text_count(const std::string &xml, char c) {
    // Counts `c` only in <text> elements, so characters inside code spans and code blocks, which
    // cmark-gfm writes as code elements, are not counted.
    size_t n = 0;
    static const std::regex text("<text[^>]*>([^<]*)</text>");
    for (std::sregex_iterator it(xml.begin(), xml.end(), text), end; it != end; ++it)
        n += static_cast<size_t>(std::count((*it)[1].first, (*it)[1].second, c));
    return n;
}

// Needs both the corpus and cmark-gfm, and skips otherwise. Files that fail to open are skipped;
// both renderings are copied into strings, a null result becoming empty, before the handle is
// closed. An ASSERT_EQ failure on cmark-gfm's status ends the whole test at that file.
TEST(MarkdownReaders, CorpusReadsBackAsWritten) {
    auto files = testkit::corpus_files();
    if (files.empty()) GTEST_SKIP() << testkit::no_corpus();
    if (!have("cmark-gfm")) GTEST_SKIP() << "cmark-gfm is not installed";
    testkit::TempDir dir;
    const std::string md_path = dir.file("doc.md");
    for (const std::string &file : files) {
        int h = docx_open(file.c_str());
        if (h < 0) continue;
        const char *md = docx_content(h, DOCX_FORMAT_GFM);
        std::string gfm = md ? md : "";
        const char *txt = docx_content(h, DOCX_FORMAT_TEXT);
        std::string text = txt ? txt : "";
        docx_close(h);
        SCOPED_TRACE(file);
        testkit::write_file(md_path, gfm);
        // Tables, strikethrough and footnotes are enabled because the GFM output uses all three;
        // --sourcepos gives the line positions block_starts reads.
        auto xml = testkit::run_command(
            "cmark-gfm --sourcepos -e table -e strikethrough -e footnotes -t xml " + md_path +
            " 2>/dev/null");
        ASSERT_EQ(xml.status, 0);
        std::set<int> starts = block_starts(xml.output);
        // A line the writer meant to open a block but which cmark-gfm did not start a block on was
        // read as a continuation of the block above it.
        for (int line : intended_starts(gfm))
            EXPECT_TRUE(starts.count(line)) << "line " << line << " joins the block before";
        // Markers cmark-gfm did not take show as text the document lacks.
        for (char c : {'*', '~', '`'})
            EXPECT_LE(text_count(xml.output, c),
                      static_cast<size_t>(std::count(text.begin(), text.end(), c)))
                << "stray '" << c << "'";
    }
}

// Documents that pandoc makes from Markdown come back as that Markdown,
// later blocks of list items too (pandoc numbers them with a bullet that
// shows nothing). Its tables' columns are aligned: pandoc writes a column
// without alignment as left-aligned cells.
TEST(MarkdownReaders, PandocDocumentsComeBack) {
    // The source is written the way the renderer writes GFM (dash bullets, blank lines between
    // items, two-space continuation, fenced code, ":--" and "--:" columns, a footnote), so the
    // comparison can demand the exact same text.
    if (!have("pandoc")) GTEST_SKIP() << "pandoc is not installed";
    const std::string source =
        "# Heading one\n\nSome *emphasis*, **strong** and ~~struck~~ text with a "
        "[link](https://example.com/) and `code`.\n\n## Second level\n\n- first\n\n  more of "
        "first\n\n"
        "  ```\n  code in first\n  ```\n\n  > quoted in first\n\n- second\n  - nested\n\n"
        "    more of nested\n\n- third\n\n1. one\n2. two\n\n> A quote.\n\n| a | b |\n| :-- | --: "
        "|\n"
        "| 1 | **2** |\n\nA note.[^1]\n\n[^1]: The note.\n";
    testkit::TempDir dir;
    testkit::write_file(dir.file("in.md"), source);
    // pandoc converts the Markdown to a .docx in the same TempDir; if it fails, the assertion
    // prints pandoc's output and the test stops before comparing.
    auto made = testkit::run_command("pandoc -f markdown -t docx -o " + dir.file("in.docx") + " " +
                                     dir.file("in.md"));
    ASSERT_EQ(made.status, 0) << made.output;
    EXPECT_EQ(testkit::content_of(dir.file("in.docx"), DOCX_FORMAT_GFM), source);
}

}  // namespace
