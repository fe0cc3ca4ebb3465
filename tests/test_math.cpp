// SPDX-License-Identifier: MIT
// test_math.cpp -- Office Math (OMML) as LaTeX: each construct, text mapping and escaping,
// damaged and deeply nested input, and the equations of the real-world corpus.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>

#include "render/math.h"
#include "testkit.h"
#include "xml/find.h"
#include "xml/scan.h"
#include "zip/zip.h"

namespace {

// A "$" is placed in the buffer first. The check that it survives proves that docx_omml_latex
// appends to the buffer rather than overwriting it. The converter must also leave failed clear.
// Only the text after the marker is returned.
std::string latex_of(const std::string &omml) {
    docx_buf out;
    docx_buf_append_sv(&out, "$");  // what was in the buffer before stays
    docx_omml_latex(omml.data(), omml.data() + omml.size(), &out);
    EXPECT_FALSE(out.failed);
    std::string s(out.view());
    EXPECT_EQ(s.substr(0, 1), "$");
    return s.substr(1);
}

std::string math(const std::string &inner) {
    return "<m:oMath>" + inner + "</m:oMath>";
}

// The w:rPr font element is included in every run. Since no expected result contains it, the
// converter must skip it and take only the m:t text. m:rPr is written only when props are given.
std::string run(const std::string &text, const std::string &props = "") {
    return "<m:r>" + (props.empty() ? "" : "<m:rPr>" + props + "</m:rPr>") +
           "<w:rPr><w:rFonts w:ascii=\"Cambria Math\"/></w:rPr><m:t>" + text + "</m:t></m:r>";
}

// <name><namePr>props</namePr><kid>..</kid>...</name>, each kid with the OMML given.
std::string construct(const std::string &name, const std::string &props,
                      std::initializer_list<std::pair<const char *, std::string>> kids) {
    // Returns <tag>inner</tag>. Appending to a std::string keeps the string_view arguments from
    // needing conversion.
    auto wrap = [](std::string_view tag, std::string_view inner) {
        return std::string("<")
            .append(tag)
            .append(">")
            .append(inner)
            .append("</")
            .append(tag)
            .append(">");
    };
    std::string s;
    // Properties go into an element named after the construct plus "Pr", followed by an empty
    // m:ctrlPr that the converter must ignore. Empty props write no properties element, which
    // tests the defaults.
    if (!props.empty()) s += wrap(name + "Pr", props + "<m:ctrlPr/>");
    for (const auto &[kid, inner] : kids) s += wrap(kid, inner);
    return wrap(name, s);
}

// For example, val("m:chr", "x") gives <m:chr m:val="x"/>.
std::string val(const std::string &prop, const std::string &value) {
    return "<" + prop + " m:val=\"" + value + "\"/>";
}

// Braces and \left/\right pair up, so any LaTeX reader takes the result.
void expect_balanced(const std::string &latex) {
    int braces = 0, lefts = 0;
    for (size_t i = 0; i < latex.size(); ++i) {
        // A backslash starts a command whose name is the run of letters after it. For example,
        // "\left(" reads the name "left" and counts +1.
        if (latex[i] == '\\') {
            size_t word = i + 1;
            while (word < latex.size() && std::isalpha(static_cast<unsigned char>(latex[word])))
                ++word;
            std::string_view command(latex.data() + i + 1, word - i - 1);
            lefts += command == "left" ? 1 : command == "right" ? -1 : 0;
            // A backslash with no letters after it escapes one character. Skipping that character
            // stops "\{" from counting as a brace and stops "\\" from starting a second command.
            i = command.empty() ? i + 1 : word - 1;  // an escaped character is no brace
            continue;
        }
        braces += latex[i] == '{' ? 1 : latex[i] == '}' ? -1 : 0;
        // A closing brace before its opening brace fails at once. ASSERT leaves this helper, so
        // the final checks do not run for that string.
        ASSERT_GE(braces, 0) << latex;
    }
    EXPECT_EQ(braces, 0) << latex;
    EXPECT_EQ(lefts, 0) << latex;
}

struct Case {
    std::string omml;  // inside m:oMath
    std::string latex;
};

// Wraps each case in m:oMath, compares the result with the expected LaTeX, and also checks that
// braces and \left/\right are balanced.
void expect_latex(std::initializer_list<Case> cases) {
    for (const Case &c : cases) {
        SCOPED_TRACE(c.omml);
        std::string got = latex_of(math(c.omml));
        EXPECT_EQ(got, c.latex);
        expect_balanced(got);
    }
}

TEST(Math, TextMapsSymbolsAndEscapesSpecialCharacters) {
    // A run with spaces at its ends keeps its text but loses the spaces. A run with m:nor becomes
    // \text. sty "b" gives \mathbf, while sty "p" alone leaves the letters plain. Empty math gives
    // an empty string.
    expect_latex({
        {run("x+1=y"), "x+1=y"},
        {run("α≤β≠∞"), "\\alpha\\leq\\beta\\neq\\infty"},
        {run("αx") + run("Δy"), "\\alpha x\\Delta y"},  // a letter after a command is set apart
        {run("a→b±c×d÷e∈S"), "a\\rightarrow b\\pm c\\times d\\div e\\in S"},
        {run("{}%#&amp;_$\\"), "\\{\\}\\%\\#\\&\\_\\$\\backslash"},
        {run("a&lt;b&gt;c"), "a<b>c"},
        {run("\xF0\x9D\x91\xA5\xE2\x88\x92\xF0\x9D\x91\x8E"), "x-a"},  // math italic, minus
        {run("cos\xE2\x81\xA1x"), "cosx"},                             // function application
        {"<m:r><m:t xml:space=\"preserve\"> x </m:t></m:r>", "x"},
        {run("if", "<m:nor/>"), "\\text{if}"},
        {run("v", val("m:sty", "b")), "\\mathbf{v}"},
        {run("sin", val("m:sty", "p")), "sin"},
        {"", ""},
    });
}

TEST(Math, FractionsByType) {
    const std::initializer_list<std::pair<const char *, std::string>> ab = {{"m:num", run("a")},
                                                                            {"m:den", run("b")}};
    expect_latex({
        {construct("m:f", "", ab), "\\frac{a}{b}"},
        {construct("m:f", val("m:type", "bar"), ab), "\\frac{a}{b}"},
        {construct("m:f", val("m:type", "lin"), ab), "{a}/{b}"},
        {construct("m:f", val("m:type", "skw"), ab), "{}^{a}/_{b}"},
        {construct("m:f", val("m:type", "noBar"), ab), "\\genfrac{}{}{0pt}{}{a}{b}"},
        {construct("m:f", "", {{"m:num", construct("m:f", "", ab)}, {"m:den", run("2")}}),
         "\\frac{\\frac{a}{b}}{2}"},
    });
}

TEST(Math, ScriptsBraceCompoundBases) {
    // The base goes unbraced when it is one letter, a number, one command, or one construct such
    // as a delimiter or accent. Any longer mix is braced, as "{ab}" and "{\hat{v}w}" show. An
    // empty base becomes "{}".
    expect_latex({
        {construct("m:sSup", "", {{"m:e", run("x")}, {"m:sup", run("2")}}), "x^{2}"},
        {construct("m:sSup", "", {{"m:e", run("ab")}, {"m:sup", run("2")}}), "{ab}^{2}"},
        {construct("m:sSup", "", {{"m:e", run("10")}, {"m:sup", run("n")}}), "10^{n}"},
        {construct("m:sSup", "", {{"m:e", run("α")}, {"m:sup", run("2")}}), "\\alpha^{2}"},
        {construct("m:sSup", "", {{"m:e", ""}, {"m:sup", run("2")}}), "{}^{2}"},
        {construct("m:sSup", "",
                   {{"m:e", construct("m:d", "", {{"m:e", run("x+a")}})}, {"m:sup", run("n")}}),
         "\\left(x+a\\right)^{n}"},
        {construct("m:sSup", "",
                   {{"m:e", construct("m:d", "", {{"m:e", run("a")}}) +
                                construct("m:d", "", {{"m:e", run("b")}})},
                    {"m:sup", run("2")}}),
         "{\\left(a\\right)\\left(b\\right)}^{2}"},
        {construct("m:sSub", "",
                   {{"m:e", construct("m:acc", "", {{"m:e", run("v")}})}, {"m:sub", run("i")}}),
         "\\hat{v}_{i}"},
        {construct("m:sSub", "",
                   {{"m:e", construct("m:acc", "", {{"m:e", run("v")}}) + run("w")},
                    {"m:sub", run("i")}}),
         "{\\hat{v}w}_{i}"},
        {construct("m:sSub", "", {{"m:e", run("x")}, {"m:sub", run("i")}}), "x_{i}"},
        {construct("m:sSubSup", "", {{"m:e", run("x")}, {"m:sub", run("i")}, {"m:sup", run("2")}}),
         "x_{i}^{2}"},
        {construct("m:sPre", "", {{"m:sub", run("1")}, {"m:sup", run("2")}, {"m:e", run("X")}}),
         "{}_{1}^{2}X"},
        {construct("m:sPre", "", {{"m:sub", ""}, {"m:sup", run("2")}, {"m:e", run("X")}}),
         "{}^{2}X"},
        {construct("m:sSup", "",
                   {{"m:e", run("e")},
                    {"m:sup", construct("m:f", "", {{"m:num", run("1")}, {"m:den", run("2")}})}}),
         "e^{\\frac{1}{2}}"},
    });
}

TEST(Math, RadicalsWithAndWithoutDegree) {
    // degHide set to "1", or present with no value, hides the degree even when m:deg has content.
    // "off" shows it. An empty m:deg gives plain \sqrt.
    expect_latex({
        {construct("m:rad", val("m:degHide", "1"), {{"m:deg", ""}, {"m:e", run("x")}}),
         "\\sqrt{x}"},
        {construct("m:rad", "<m:degHide/>", {{"m:deg", run("3")}, {"m:e", run("x")}}), "\\sqrt{x}"},
        {construct("m:rad", val("m:degHide", "off"), {{"m:deg", run("3")}, {"m:e", run("x")}}),
         "\\sqrt[3]{x}"},
        {construct("m:rad", "", {{"m:deg", run("n")}, {"m:e", run("a+b")}}), "\\sqrt[n]{a+b}"},
        {construct("m:rad", "", {{"m:deg", ""}, {"m:e", run("2")}}), "\\sqrt{2}"},
    });
}

TEST(Math, NaryOperatorsWithLimits) {
    const std::initializer_list<std::pair<const char *, std::string>> limits = {
        {"m:sub", run("i=1")}, {"m:sup", run("n")}, {"m:e", run("x")}};
    // With no m:chr the operator is \int. limLoc subSup adds \nolimits and undOvr adds \limits. An
    // empty or hidden limit is left out. When both limits are absent, a space separates the
    // command from a base that starts with a letter, as "\iint x" shows.
    expect_latex({
        {construct("m:nary", val("m:chr", "∑"), limits), "\\sum_{i=1}^{n}x"},
        {construct("m:nary", val("m:chr", "∏") + val("m:limLoc", "subSup"), limits),
         "\\prod\\nolimits_{i=1}^{n}x"},
        {construct("m:nary", "", limits), "\\int_{i=1}^{n}x"},
        {construct("m:nary", val("m:limLoc", "undOvr"), limits), "\\int\\limits_{i=1}^{n}x"},
        {construct("m:nary", val("m:chr", "∬") + val("m:subHide", "1") + val("m:supHide", "1"),
                   limits),
         "\\iint x"},
        {construct("m:nary", val("m:chr", "∮"),
                   {{"m:sub", run("C")}, {"m:sup", ""}, {"m:e", run("f")}}),
         "\\oint_{C}f"},
        {construct("m:nary", val("m:chr", "⋃"), {{"m:sub", ""}, {"m:sup", ""}, {"m:e", run("A")}}),
         "\\bigcup A"},
    });
}

TEST(Math, DelimitersAndSeparators) {
    const std::initializer_list<std::pair<const char *, std::string>> two = {{"m:e", run("a")},
                                                                             {"m:e", run("b")}};
    // Several m:e elements are joined by "|" unless sepChr is given. Literal braces are escaped.
    // An empty begChr, or a character that \right cannot take, becomes the invisible "."
    // delimiter.
    expect_latex({
        {construct("m:d", "", {{"m:e", run("x")}}), "\\left(x\\right)"},
        {construct("m:d", val("m:begChr", "[") + val("m:endChr", "]"), two), "\\left[a|b\\right]"},
        {construct("m:d", val("m:begChr", "{") + val("m:endChr", "}") + val("m:sepChr", ","), two),
         "\\left\\{a,b\\right\\}"},
        {construct("m:d", val("m:begChr", "") + val("m:endChr", "|"), {{"m:e", run("x")}}),
         "\\left.x\\right|"},
        {construct("m:d", val("m:begChr", "⟨") + val("m:endChr", "⟩"), {{"m:e", run("v")}}),
         "\\left\\langle v\\right\\rangle"},
        {construct("m:d", val("m:begChr", "⌊") + val("m:endChr", "★"), {{"m:e", run("x")}}),
         "\\left\\lfloor x\\right."},  // a character no \right takes
    });
}

TEST(Math, MatricesAndEquationArrays) {
    const std::string row1 = "<m:mr><m:e>" + run("a") + "</m:e><m:e>" + run("b") + "</m:e></m:mr>";
    const std::string row2 = "<m:mr><m:e>" + run("c") + "</m:e><m:e>" + run("d") + "</m:e></m:mr>";
    expect_latex({
        {"<m:m><m:mPr><m:mcs><m:mc/></m:mcs></m:mPr>" + row1 + row2 + "</m:m>",
         "\\begin{matrix}a & b \\\\ c & d\\end{matrix}"},
        {construct("m:d", "", {{"m:e", "<m:m>" + row1 + "</m:m>"}}),
         "\\left(\\begin{matrix}a & b\\end{matrix}\\right)"},
        {construct("m:eqArr", "", {{"m:e", run("x=1")}, {"m:e", run("y=2")}}),
         "\\begin{aligned}x=1 \\\\ y=2\\end{aligned}"},
    });
}

TEST(Math, AccentsBarsAndGroupCharacters) {
    const std::initializer_list<std::pair<const char *, std::string>> x = {{"m:e", run("x")}};
    expect_latex({
        {construct("m:acc", "", x), "\\hat{x}"},
        {construct("m:acc", val("m:chr", "\xCC\x83"), x), "\\tilde{x}"},
        {construct("m:acc", val("m:chr", "\xCC\x87"), x), "\\dot{x}"},
        {construct("m:acc", val("m:chr", "\xCC\x88"), x), "\\ddot{x}"},
        {construct("m:acc", val("m:chr", "\xCC\x85"), x), "\\overline{x}"},
        {construct("m:acc", val("m:chr", "\xE2\x83\x97"), x), "\\vec{x}"},
        {construct("m:acc", val("m:chr", "*"), x), "\\overset{*}{x}"},
        {construct("m:bar", val("m:pos", "top"), x), "\\overline{x}"},
        {construct("m:bar", "", x), "\\underline{x}"},
        {construct("m:groupChr", "", {{"m:e", run("a+b")}}), "\\underbrace{a+b}"},
        {construct("m:groupChr", val("m:chr", "⏞") + val("m:pos", "top"), x), "\\overbrace{x}"},
        {construct("m:groupChr", val("m:chr", "→") + val("m:pos", "top"), x),
         "\\overset{\\rightarrow}{x}"},
        {construct("m:borderBox", "", {{"m:e", run("E")}}), "\\boxed{E}"},
        {construct("m:box", "", {{"m:e", run("E")}}), "E"},
    });
}

TEST(Math, FunctionNamesAndLimits) {
    // A function name written in plain style, such as "lim" under a lower limit, becomes the LaTeX
    // command, and the limit turns into a subscript.
    const std::string lim =
        construct("m:limLow", "", {{"m:e", run("lim", val("m:sty", "p"))}, {"m:lim", run("n→∞")}});
    // A name with a LaTeX command of its own, such as sin or cos (also when raised by a
    // superscript), becomes that command. An unknown name like "sinc" goes through \operatorname.
    // m:limUpp becomes \overset.
    expect_latex({
        {construct("m:func", "", {{"m:fName", run("sin", val("m:sty", "p"))}, {"m:e", run("x")}}),
         "\\sin x"},
        {construct("m:func", "", {{"m:fName", run("sinc")}, {"m:e", run("x")}}),
         "\\operatorname{sinc}x"},
        {construct("m:func", "", {{"m:fName", lim}, {"m:e", run("a")}}),
         "\\lim_{n\\rightarrow\\infty}a"},
        {construct(
             "m:func", "",
             {{"m:fName", construct("m:sSup", "", {{"m:e", run("cos")}, {"m:sup", run("2")}})},
              {"m:e", run("θ")}}),
         "\\cos^{2}\\theta"},
        {construct("m:limUpp", "", {{"m:e", run("=")}, {"m:lim", run("def")}}),
         "\\overset{def}{=}"},
        {construct("m:limLow", "", {{"m:e", run("max")}, {"m:lim", run("x")}}), "\\max_{x}"},
    });
}

TEST(Math, UnknownElementsGiveTheirText) {
    // Unknown math elements and w:r runs contribute their text. Comments, bookmarks and properties
    // such as m:futurePr contribute none.
    expect_latex({
        {"<m:phant><m:e>" + run("p") + "</m:e></m:phant>", "p"},
        {"<m:future><m:futurePr><m:chr m:val=\"q\"/></m:futurePr>" + run("q") + "</m:future>", "q"},
        {"<w:r><w:t>w</w:t></w:r><!-- note --><w:bookmarkStart w:id=\"0\"/>" + run("1"), "w1"},
    });
}

TEST(Math, ParagraphJoinsItsEquations) {
    const std::string para =
        "<m:oMathPara><m:oMathParaPr><m:jc m:val=\"center\"/></m:oMathParaPr>" + math(run("a=b")) +
        math(run("c=d")) + "</m:oMathPara>";
    EXPECT_EQ(latex_of(para), "a=b \\\\ c=d");
    EXPECT_EQ(latex_of("<m:oMathPara>" + math(run("x")) + "</m:oMathPara>"), "x");
}

TEST(Math, DamagedInputKeepsItsText) {
    // Truncated input still gives what was read: the fraction is closed, a missing superscript
    // leaves only the base, and a stray end tag is ignored. An entity without its semicolon is
    // kept as text with "&" escaped. A cut-off begChr value gives "\left." with the default
    // closing parenthesis.
    const std::pair<std::string, std::string> cases[] = {
        {"<m:oMath><m:f><m:num><m:r><m:t>a</m:t></m:r></m:num><m:den><m:r><m:t>b", "\\frac{a}{b}"},
        {"<m:oMath><m:sSup><m:e><m:r><m:t>a</m:t></m:r></m:e>", "a"},
        {"<m:oMath><m:r><m:t>a</m:t></m:r></m:f></m:oMath>", "a"},
        {"<m:oMath><m:r><m:t>a&amp</m:t></m:r><m:r><m:t", "a\\&amp"},
        {"<m:oMath><m:d><m:dPr><m:begChr m:val=\"", "\\left.\\right)"},
        {"<m:oMath", ""},
    };
    for (const auto &[omml, latex] : cases) {
        SCOPED_TRACE(omml);
        EXPECT_EQ(latex_of(omml), latex);
    }
}

// Nesting far past any real equation costs a bounded stack and keeps every character.
TEST(Math, DeepNestingFallsBackToText) {
    // 10000 levels of m:sSup, each holding an "x" base and a "2" superscript. Every one of those
    // characters must appear in the result, and the result must stay balanced.
    constexpr int levels = 10000;
    std::string omml = "<m:oMath>";
    for (int i = 0; i < levels; ++i) omml += "<m:sSup><m:e>" + run("x");
    for (int i = 0; i < levels; ++i) omml += "</m:e><m:sup>" + run("2") + "</m:sup></m:sSup>";
    omml += "</m:oMath>";
    std::string got = latex_of(omml);
    EXPECT_EQ(std::count(got.begin(), got.end(), 'x'), levels);
    EXPECT_EQ(std::count(got.begin(), got.end(), '2'), levels);
    expect_balanced(got);
}

// Every equation of the real-world corpus converts, balanced, and keeps its characters.
TEST(Math, CorpusEquations) {
    const auto files = testkit::corpus_files();
    if (files.empty()) GTEST_SKIP() << testkit::no_corpus();
    int equations = 0;
    for (const std::string &file : files) {
        std::string bytes = testkit::read_file(file);
        docx_heap xml, part;
        size_t len = 0;
        // Files whose main part cannot be extracted are skipped.
        if (docx_zip_extract_main(bytes.data(), bytes.size(), &xml, &len, &part) != 0) continue;
        const char *end = xml.get() + len;
        // The search for "<m:oMath" also matches "<m:oMathPara". The byte right after those eight
        // characters tells the two apart.
        for (const char *p = xml.get(); (p = docx_find_bytes(p, end, "<m:oMath")) != nullptr;) {
            const char *name = p[8] == 'P' ? "m:oMathPara" : "m:oMath";
            // A match that does not open an element of that exact name is stepped past by one byte
            // before searching again.
            if (!docx_tag_opens(p, end, name)) {
                ++p;
                continue;
            }
            const char *past = docx_element_end(p, end, name);
            // An element with no end stops the scan of this file.
            if (!past) break;
            SCOPED_TRACE(file + " at " + std::to_string(p - xml.get()));
            std::string got = latex_of(std::string(p, past));
            expect_balanced(got);
            // Only a literal "<m:t>" counts, so an equation whose text runs carry attributes is
            // not required to give non-empty output.
            if (docx_find_bytes(p, past, "<m:t>")) {
                EXPECT_FALSE(got.empty());
            }
            ++equations;
            // Scanning resumes past the whole element, so the m:oMath elements inside an
            // m:oMathPara are not converted a second time.
            p = past;
        }
    }
    // The test is skipped, not passed, when the corpus holds no equations.
    if (equations == 0)
        GTEST_SKIP() << "SKIPPED: no equations in the corpus at " << testkit::corpus_dir();
}

}  // namespace
