// The qpdf JSON helpers the peer tests rest on: values parsed by our parser and converted to qpdf's
// form must equal what qpdf prints for the same values, and the comparison must see differences.
#include "base/instream.h"
#include "pdflib/parse/opcodes.h"
#include "pdflib/parse/tokparser.h"
#include "support/peer.h"
#include "support/qpdfjson.h"
#include "support/tables.h"
#include "support/testpdf.h"
#include "support/tokbuild.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Strings of every form qpdf tells apart, names with escapes, numbers as files write them.
const char kValues[] =
    "[(plain) (esc\\(\\)\\\\\\n\\101) <FEFF00E90041D83DDE00> <FFFE4100> <EFBBBF41C3A9> (Rave\\256quill)"
    " <9F41424344> <7F41424344> <AD41424344> <0141424344> <80414243> <808182838485> () <>"
    " /Plain /A#20b#2Fc /caf#E9 17 +17 -3 -.5 4. 0.000001 1.50 true false null 9 0 R"
    " << /Key (v) /Gone null /Inner << /Deep [1 2.5] >> >>]";

TEST(QpdfJson, ConverterAgreesWithQpdf)
{
    if (!havePeer("qpdf"))
        GTEST_SKIP() << "qpdf not installed";
    // The length leaves out the array's terminating NUL.
    InStream in(kValues, static_cast<int>(sizeof kValues - 1));
    OpCodes opCodes;
    TokParser parser;
    parser.bind(&opCodes, &in);
    // The loop drains the input, so the whole bracketed array ends as the one value left on the
    // stack.
    while (parser.nextToken()) {
    }
    ASSERT_EQ(parser.stack().count(), 1);
    Tok* value = parser.stack().pop();
    value->ownText();

    PdfObjects table;
    // A catalog and an empty page tree make a file qpdf will open; the value under test becomes
    // object 3.
    tb::addObject(table, 1, tb::dict({{"/Type", tb::name("/Catalog")}, {"/Pages", tb::ref(2)}}));
    tb::addObject(table, 2, tb::dict({{"/Type", tb::name("/Pages")}, {"/Kids", tb::array({})}, {"/Count", tb::num(0)}}));
    const Json ours = qpdfJsonOf(value);
    tb::addObject(table, 3, value);
    TempFile file;
    file.write(writeTestPdf(table, 1));

    // Discarding stderr leaves only JSON in the output, which --json-key=qpdf limits to the object
    // data.
    const PeerResult r = runPeer("{ qpdf --json --json-key=qpdf " + file.path() + " 2>/dev/null; }");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    // Item 1 of the "qpdf" array maps "obj:N 0 R" keys to objects; the test compares object 3's
    // value.
    const Json theirs = *parseJson(r.output).find("qpdf")->items.at(1).find("obj:3 0 R")->find("value");
    EXPECT_EQ(jsonDifference(theirs, ours), "") << ours.dump();
}

TEST(QpdfJson, DifferencesAreFoundByMeaning)
{
    struct Case {
        const char* expected;
        const char* actual;
        const char* difference; // "" for the same meaning, else the start of the report
    };
    const Case cases[] = {
        {"[4., -0.0, 1.50]", "[4, 0, 1.5]", ""},
        {R"({"/A": null, "/B": 1})", R"({"/B": 1})", ""},
        {R"({"/B": 1})", R"({"/B": 1, "/A": null})", ""},
        {R"("u:caf\u00e9 \ud83d\ude00")", "\"u:caf\xC3\xA9 \xF0\x9F\x98\x80\"", ""},
        {R"({"/A": {"/B": ["u:x"]}})", R"({"/A": {"/B": ["u:y"]}})", "/A/B[0]: expected"},
        {R"({"/A": 1})", R"({"/A": 1, "/C": 2})", "/C: not expected"},
        {R"({"/A": 1, "/C": 2})", R"({"/A": 1})", "/C: missing"},
        {"[1, 2]", "[1, 2, 3]", "(top): expected 2 items"},
        {"[1]", "[1.000001]", "[0]: expected"},
        {"true", "1", "(top): expected true"},
        {R"("1 0 R")", R"("10 0 R")", "(top): expected"},
    };
    for (const Case& c : cases) {
        const std::string d = jsonDifference(parseJson(c.expected), parseJson(c.actual));
        // An empty expected report means no difference; otherwise rfind(prefix, 0) == 0 checks
        // that the report starts with it.
        if (*c.difference == '\0')
            EXPECT_EQ(d, "") << c.expected << " vs " << c.actual;
        else
            EXPECT_EQ(d.rfind(c.difference, 0), 0u) << c.expected << " vs " << c.actual << ": " << d;
    }
    EXPECT_THROW(parseJson("{\"a\": }"), std::runtime_error);
    EXPECT_THROW(parseJson("[1, 2"), std::runtime_error);
    // The line break inside base64 input is skipped.
    EXPECT_EQ(base64Decode("QUJD\nREU="), "ABCDE");
}

} // namespace
