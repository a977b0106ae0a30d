// Object bodies and dictionaries as the reader asks for them: the value, the "stream" keyword and
// the references found on the way.
#include "parse_run.h"

#include "base/ex.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct Body {
    TokPtr value;
    TokPtr stream;
    std::unique_ptr<TokVector> refs;
};

Body parseBody(ParseRun& run, int objectNumber = 7)
{
    Body b;
    b.refs = run.parser.parseObject(b.value, objectNumber, b.stream);
    return b;
}

std::vector<int> refNumbers(const TokVector* refs)
{
    std::vector<int> out;
    if (refs)
        for (const Tok* r : *refs)
            out.push_back(r->intValue);
    return out;
}

TEST(ParseObject, ReferencesInFileOrderPointIntoTheValue)
{
    ParseRun run("<< /A 1 0 R /B [2 0 R 0 0 R 99999999999 0 R] /C << /D 3 0 R >> >>\nendobj 4 0 obj");
    Body b = parseBody(run, 12);
    ASSERT_TRUE(b.value);
    EXPECT_EQ(b.value->kind, TokDict);
    EXPECT_EQ(b.value->objectNumber, 12);
    EXPECT_FALSE(b.stream);
    ASSERT_TRUE(b.refs);
    EXPECT_EQ(refNumbers(b.refs.get()), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(b.refs->get(0), b.value->get("/A"));
    EXPECT_EQ(b.refs->get(1), b.value->get("/B")->item(0));
    EXPECT_EQ(b.refs->get(2), b.value->get("/C")->get("/D"));
    EXPECT_EQ(run.parser.stack().count(), 0);
    EXPECT_EQ(run.in.peek(), '4'); // stopped just after endobj
}

// Dictionary keys are shared between dictionaries and between parsers: freeing, cloning or renumbering
// one dictionary leaves the key that another one holds as it was. A key too long to share is the
// dictionary's own.
TEST(ParseObject, DictionariesShareTheirKeys)
{
    const std::string longKey = "/" + std::string(200, 'K');
    ParseRun first("<< /Type /Page /Rotate 90 >>");
    ParseRun second("<< /Rotate 180 " + longKey + " 1 >>");
    Body a = parseBody(first, 3);
    Body b = parseBody(second, 4);
    ASSERT_TRUE(a.value && b.value);
    const Tok* rotate = b.value->key(b.value->findKey("/Rotate"));
    EXPECT_EQ(a.value->key(a.value->findKey("/Rotate")), rotate);
    EXPECT_FALSE(b.value->key(b.value->findKey(longKey))->shared);

    TokPtr copy = a.value->clone();
    a.value->setObjectNumber(9);
    a.value.reset();
    EXPECT_EQ(rotate->textView(), "/Rotate");
    EXPECT_EQ(rotate->objectNumber, 0);
    const std::string whole = "<<\n/Type /Page \n/Rotate 90 \n>>\n";
    EXPECT_EQ(written(copy.get()), whole);
    const int at = b.value->findKey("/Rotate");
    b.value->removeAt(at);
    delete (*b.value->keys())[at];
    b.value->keys()->removeAt(at);
    EXPECT_EQ(written(copy.get()), whole);
}

TEST(ParseObject, ValueIsTheFirstItemAndFreedOperandsLeaveTheList)
{
    struct Case {
        const char* input;
        const char* value;
        std::vector<int> refs;
    };
    const Case cases[] = {
        {"1 0 R 2 0 R endobj", "ref:1 0 R ", {1}},
        {"[7 0 R MP 8 0 R] endobj", "arr:[null 8 0 R ]", {8}},
        {"/X 7 0 R MP endobj", "name:/X ", {}},
        {"/A 5 0 R >> 6 0 R endobj", "ref:6 0 R ", {6}},
        {"5", "num:5 ", {}},                       // an object-stream body has no endobj
        {"9 0 R", "ref:9 0 R ", {9}},
        {"", "(nothing)", {}},
        {"  % only a comment", "(nothing)", {}},
        {"<< /A [1 (x", "kw:<< ", {}},             // unterminated: the opener is all there is
        {"(a) startxref 5", "str:(a)", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        ParseRun run(c.input);
        Body b = parseBody(run);
        EXPECT_EQ(describe(b.value.get()), c.value);
        EXPECT_EQ(refNumbers(b.refs.get()), c.refs);
        EXPECT_TRUE(!b.refs || !b.refs->empty()); // no list rather than an empty one
        EXPECT_EQ(run.parser.stack().count(), 0);
    }
}

TEST(ParseObject, HandsOutTheStreamKeyword)
{
    const std::string_view text = "<< /Length 5 >>\nstream\r\nhello\nendstream\nendobj";
    ParseRun run(text);
    Body b = parseBody(run);
    ASSERT_TRUE(b.value);
    EXPECT_EQ(b.value->get("/Length")->intValue, 5);
    ASSERT_TRUE(b.stream);
    EXPECT_TRUE(b.stream->isKeyword("stream"));
    EXPECT_EQ(b.stream->text() - run.bytes.get(), static_cast<long>(text.find("stream")));
    EXPECT_EQ(run.parser.streamKeyword(), nullptr);
}

TEST(ParseObject, ConsecutiveBodiesAndKeywordsThatEndThem)
{
    ParseRun run("1 0 obj (a) endobj 2 0 obj [3 0 R] endobj trailer");
    std::vector<std::string> seen;
    while (!run.in.atEnd()) {
        Body b = parseBody(run);
        seen.push_back(describe(b.value.get()));
    }
    // "obj" ends a body too, so the header numbers come out as bodies of their own.
    EXPECT_EQ(seen, (std::vector<std::string>{"num:1 ", "str:(a)", "num:2 ", "arr:[3 0 R ]", "kw:trailer\n"}));
}

TEST(ParseObject, ParserIsReusableAfterAnException)
{
    ParseRun run("[ 1 << /A 2.3.4 endobj 8 0 R endobj");
    Body b;
    EXPECT_THROW(b.refs = run.parser.parseObject(b.value, 1, b.stream), Ex);
    EXPECT_EQ(run.parser.stack().count(), 4); // left for the next call to empty
    EXPECT_EQ(run.parser.stack().openCount(), 2);
    b = parseBody(run);
    EXPECT_EQ(describe(b.value.get()), "num:.4 "); // reading goes on where the error stood
    EXPECT_EQ(run.parser.stack().openCount(), 0);
    b = parseBody(run);
    EXPECT_EQ(describe(b.value.get()), "ref:8 0 R ");
    EXPECT_EQ(refNumbers(b.refs.get()), (std::vector<int>{8}));

    ParseRun next("3 0 R endobj");
    run.parser.bind(nullptr, &next.in);
    b = parseBody(run);
    EXPECT_EQ(describe(b.value.get()), "ref:3 0 R ");
    EXPECT_EQ(refNumbers(b.refs.get()), (std::vector<int>{3}));
}

TEST(ParseDictionary, ReturnsTheFirstCompleteDictionary)
{
    ParseRun run("<< /Size 3 /Root 1 0 R /Sub << /X 1 >> >>\nstartxref\n9");
    TokPtr dict = run.parser.parseDictionary();
    ASSERT_TRUE(dict);
    EXPECT_EQ(dict->kind, TokDict);
    EXPECT_EQ(dict->get("/Root")->intValue, 1);
    EXPECT_EQ(run.parser.stack().count(), 0);
    EXPECT_TRUE(run.parser.nextToken()); // reading goes on right after ">>"
    EXPECT_TRUE(run.parser.stack().top()->isKeyword("startxref"));

    // Leftovers from before are dropped; an input without a complete dictionary gives null.
    for (const char* text : {"<< /A [1 2", "1 2 3", "", "x << /A 1 >>"}) {
        SCOPED_TRACE(text);
        ParseRun other(text);
        other.parser.stack().push(Tok::newInteger(1).release());
        EXPECT_FALSE(other.parser.parseDictionary());
    }
}

} // namespace
