/*
 * Pins down the exact bytes TokWriter emits for each kind of token and the Tok operations that
 * change or copy values: numbers, rectangles, key lookup, text ownership and clones. PdfString
 * follows, with decoding of literal and hex string tokens and conversions between wide text and
 * string tokens. The builders own, dict, array, num, str and name and the writer helper written
 * come from the tokbuild support header, and written serves as the byte-exact reference
 * throughout. FakeCrypt is checked only through the strings it sees and the text it returns.
 */
#include "base/ex.h"
#include "pdflib/model/pdfstring.h"
#include "support/fakecrypt.h"
#include "support/tokbuild.h"

#include <gtest/gtest.h>

using namespace tb;

TEST(TokWriter, ByteExactForms)
{
    struct Row {
        const char* what;
        TokPtr value;
        std::string expected;
    };
    // As the rows show, a dictionary with one pair stays on one line while more pairs get a line
    // each, and an array of eight or more items breaks after every eighth item. Strings take no
    // trailing space; numbers, names, references and most keywords take one. A nested dictionary's
    // own newline stands in for the pair separator.
    Row rows[] = {
        {"two pairs in file order", own(dict({{"/A", num(1)}, {"/B", num(2)}})), "<<\n/A 1 \n/B 2 \n>>\n"},
        {"one pair: no inner newline", own(dict({{"/Type", name("/Page")}})), "<</Type /Page >>\n"},
        {"nested dictionary: no extra newline", own(dict({{"/R", dict({{"/X", num(1)}})}, {"/Y", num(2)}})),
         "<<\n/R <</X 1 >>\n/Y 2 \n>>\n"},
        {"eight items", own(array({num(1), num(2), num(3), num(4), num(5), num(6), num(7), num(8)})),
         "[\n1 2 3 4 5 6 7 8 \n]\n"},
        {"seven items", own(array({num(1), num(2), num(3), num(4), num(5), num(6), num(7)})), "[1 2 3 4 5 6 7 ]"},
        {"sixteen items break twice",
         own(array({num(1), num(2), num(3), num(4), num(5), num(6), num(7), num(8), num(9), num(10), num(11),
                    num(12), num(13), num(14), num(15), num(16)})),
         "[\n1 2 3 4 5 6 7 8 \n9 10 11 12 13 14 15 16 \n]\n"},
        {"string without text", std::make_unique<Tok>(TokString), "()"},
        {"name without text", std::make_unique<Tok>(TokName), "null  "},
        {"endobj keyword", Tok::newKeyword("endobj"), "\nendobj\n"},
        {"stream keyword", Tok::newKeyword("stream"), "stream\n"},
        {"other keyword", Tok::newKeyword("<<"), "<< "},
        {"reference", Tok::newRef(12), "12 0 R "},
        {"booleans and null", own(array({Tok::newBoolean(true).release(), Tok::newBoolean(false).release(),
                                         new Tok(TokNull), new Tok(TokNone)})),
         "[true false null ]"},
        {"strings are followed by nothing", own(array({str("(a)"), str("<41>"), num(3)})), "[(a)<41>3 ]"},
        {"escaped name stays as it stands", Tok::newName("/A#20B"), "/A#20B "},
        {"new real", Tok::newReal(612), "612.000 "},
        {"matrix", Tok::newMatrix(1, 0, 0, 1, 10.5, -2), "[1.000 0.000 0.000 1.000 10.500 -2.000 ]"},
        {"identity", Tok::newIdentityMatrix(), "[1 0 0 1 0 0 ]"},
    };
    // Each row names its rule, so a failure tells which layout broke.
    for (const auto& r : rows)
        EXPECT_EQ(written(r.value.get()), r.expected) << r.what;
}

TEST(TokWriter, StringsGoThroughTheSecurityHandler)
{
    FakeCrypt crypt;
    // One literal string, one hex string and one name, to see which of them reach the handler.
    auto d = own(dict({{"/T", str("(abc)")}, {"/H", str("<6162>")}, {"/N", name("/abc")}}));
    // The literal comes back changed by FakeCrypt while the hex string is written as it was.
    EXPECT_EQ(written(d.get(), &crypt), "<<\n/T (ABC)\n/H <6162>\n/N /abc \n>>\n");
    // Both strings are handed to the handler and the name is not, so seen holds two entries.
    EXPECT_EQ(crypt.seen.size(), 2u);
}

TEST(TokWriter, SinkFailureIsAnError)
{
    // A sink whose writeBytes returns false; the writer has to turn that into an exception, not go
    // on silently.
    struct Refusing : WriteBytes {
        bool writeBytes(const void*, int) override { return false; }
        char lastByte() const override { return 0; }
        int size() const override { return 0; }
    } sink;
    TokWriter w(sink);
    auto d = own(dict({{"/A", num(1)}}));
    EXPECT_THROW(w.write(d.get()), Ex);
}

TEST(Tok, RealsAndIntegers)
{
    struct Row {
        double value;
        const char* text;
    };
    // setReal turns an integer token into a real one; the text keeps at most four decimals and
    // drops trailing zeros, so 1.23456 gives "1.2346", -0.00001 gives "-0" and 612 gives "612".
    const Row rows[] = {{2.5, "2.5"}, {-0.00001, "-0"}, {100, "100"}, {1.23456, "1.2346"}, {612, "612"}};
    for (const auto& r : rows) {
        auto t = Tok::newInteger(7);
        t->setReal(r.value);
        EXPECT_EQ(t->toStdString(), r.text);
        EXPECT_EQ(t->isReal, 1);
    }
    auto t = Tok::newReal(3.25);
    EXPECT_DOUBLE_EQ(t->getReal(), 3.25);
    // setInteger makes the token an integer again, written without decimals, and getReal still
    // reads it as 4.0.
    t->setInteger(4);
    EXPECT_EQ(written(t.get()), "4 ");
    EXPECT_DOUBLE_EQ(t->getReal(), 4.0);
    // A number flagged as real but with no text: getReal throws with the message "expected
    // string".
    Tok broken(TokNumber);
    broken.isReal = 1;
    try {
        broken.getReal();
        FAIL();
    } catch (const Ex& e) {
        EXPECT_EQ(e.message(), "expected string");
    }
}

TEST(Tok, SetRectTrimsExistingAndCreatesNew)
{
    auto page = own(dict({{"/MediaBox", array({num(0), num(0), num(612), num(792)})}}));
    // The existing /MediaBox keeps its array and gets new values with trailing zeros dropped
    // (595.276, 841.89). The new /CropBox is created with three decimals and comes first in the
    // output.
    page->setRect("/MediaBox", 0, 0, 595.276, 841.89);
    page->setRect("/CropBox", 0, 0, 100, 100);
    EXPECT_EQ(written(page.get()),
              "<<\n/CropBox [0.000 0.000 100.000 100.000 ]\n/MediaBox [0 0 595.276 841.89 ]\n>>\n");
    // A /MediaBox with only three items cannot take a rectangle, so setRect throws.
    auto bad = own(dict({{"/MediaBox", array({num(0), num(0), num(612)})}}));
    EXPECT_THROW(bad->setRect("/MediaBox", 0, 0, 1, 1), Ex);
}

TEST(Tok, FindKeyTakesFirstInVectorOrder)
{
    // In file order /Length 5 comes before /Length 9: the parser stores the later one first.
    auto d = own(dict({{"/Length", num(5)}, {"/Length", num(9)}}));
    // get returns 9, the value given second here, because lookup takes the first match in the
    // stored order.
    EXPECT_EQ(d->get("/Length")->intValue, 9);
    // A missing key, and any key in an empty dictionary, gives -1.
    EXPECT_EQ(d->findKey("/Nope"), -1);
    EXPECT_EQ(Tok(TokDict).findKey("/Length"), -1);
}

TEST(Tok, OwnTextRebasesBorrowedTreeAndCopiesForeignText)
{
    std::string buffer = "[/Name 12 (str) 3 0 R]";
    auto a = std::make_unique<Tok>(TokArray);
    // borrowText points into buffer without copying, so each token's text lives only as long as
    // buffer.
    a->borrowText(buffer.data(), static_cast<int>(buffer.size()));
    auto borrow = [&](int kind, size_t at, size_t len) {
        auto* t = new Tok(kind);
        t->borrowText(buffer.data() + at, static_cast<int>(len));
        return t;
    };
    a->push(own(borrow(TokName, 1, 5)));
    a->push(own(borrow(TokNumber, 7, 2)));
    a->push(own(borrow(TokString, 10, 5)));
    a->push(own(borrow(TokRef, 16, 5)));
    std::string foreign = "/Elsewhere";
    auto* outside = new Tok(TokName);
    outside->borrowText(foreign.data(), static_cast<int>(foreign.size()));
    a->push(own(outside));
    // The reference is written from its number, not its borrowed text, so the number is set to
    // match "3 0 R".
    a->item(3)->intValue = 3;

    // ownText copies the tree's borrowed text, including the name borrowed from foreign, outside
    // the array's span.
    a->ownText();
    // Overwriting both sources proves nothing in the tree still points into them.
    buffer.assign(buffer.size(), 'X');
    foreign.assign(foreign.size(), 'Y');
    EXPECT_EQ(written(a.get()), "[/Name 12 (str)3 0 R /Elsewhere ]");
    EXPECT_TRUE(a->ownsText);
    // After ownText a reference keeps no text; its number alone is written.
    EXPECT_EQ(a->item(3)->text(), nullptr);

    // The clone must print the same after the original tree is destroyed.
    auto copy = a->clone();
    a.reset();
    EXPECT_EQ(written(copy.get()), "[/Name 12 (str)3 0 R /Elsewhere ]");
}

// A tree that owns its own text may still hold values borrowed from a file's bytes (a value moved
// into it from a document that borrows): owning the tree's text copies theirs too.
TEST(Tok, OwnTextOfAnOwningTreeCopiesBorrowedDescendants)
{
    std::string file = "/Borrowed [/Inner]";
    auto dict = std::make_unique<Tok>(TokDict);
    // setText gives the dictionary text of its own, so the tree already owns its text while its
    // children borrow from file.
    dict->setText("<< >>");
    auto name = std::make_unique<Tok>(TokName);
    // The first 9 bytes of file, "/Borrowed".
    name->borrowText(file.data(), 9);
    auto inner = std::make_unique<Tok>(TokArray);
    // The array borrows "[/Inner]", 8 bytes from offset 10, and its item the name inside it.
    inner->borrowText(file.data() + 10, 8);
    auto innerName = std::make_unique<Tok>(TokName);
    innerName->borrowText(file.data() + 11, 6);
    inner->push(std::move(innerName));
    dict->add("/A", std::move(name));
    dict->add("/B", std::move(inner));

    // Owning the tree must still copy the borrowed children, not stop at a root that already owns
    // its text.
    dict->ownText();
    file.assign(file.size(), 'X');
    EXPECT_EQ(dict->get("/A")->textView(), "/Borrowed");
    EXPECT_EQ(dict->get("/B")->item(0)->textView(), "/Inner");
}

// A clone of a value inside a parsed tree (a dictionary's key and value, a nested dictionary) borrows
// nothing: the tree it came from, and that tree's buffer, may go first.
TEST(Tok, CloneOfBorrowedValueOutlivesItsSource)
{
    std::string buffer = "<</Names [(a.xml) <</F (a.xml)>>]>>";
    auto root = std::make_unique<Tok>(TokDict);
    root->borrowText(buffer.data(), static_cast<int>(buffer.size()));
    auto borrow = [&](int kind, size_t at, size_t len) {
        auto t = std::make_unique<Tok>(kind);
        t->borrowText(buffer.data() + at, static_cast<int>(len));
        return t;
    };
    // Offsets into buffer: the array spans 25 bytes from offset 9, and the nested dictionary 15
    // bytes from offset 18.
    auto names = borrow(TokArray, 9, 25);
    names->push(borrow(TokString, 10, 7));
    auto filespec = borrow(TokDict, 18, 15);
    filespec->pushKey(borrow(TokName, 20, 2));
    filespec->push(borrow(TokString, 23, 7));
    names->push(std::move(filespec));
    root->pushKey(borrow(TokName, 2, 6));
    root->push(std::move(names));
    root->ownText();

    // A clone of a key, of a nested value and of the whole tree, all taken before the source goes.
    TokPtr key = root->key(0)->clone();
    TokPtr array = root->item(0)->clone();
    TokPtr whole = root->clone();
    // Destroying the root and overwriting its buffer leaves each clone standing alone.
    root.reset();
    buffer.assign(buffer.size(), 'X');
    EXPECT_EQ(key->textView(), "/Names");
    EXPECT_EQ(written(array.get()), "[(a.xml)<</F (a.xml)>>\n]");
    EXPECT_EQ(written(whole.get()), "<</Names [(a.xml)<</F (a.xml)>>\n]>>\n");
    // Inside one clone, text is copied once and borrowed from there.
    EXPECT_TRUE(array->ownsText);
    EXPECT_FALSE(array->item(0)->ownsText);
    // The first item's text starts one byte into the clone's copy, just after "[".
    EXPECT_EQ(array->item(0)->text(), array->text() + 1);
}

TEST(Tok, NamesFromWideText)
{
    EXPECT_EQ(Tok::newNameW(u"Abc")->toStdString(), "/Abc");
    // Characters outside plain name characters become #xx for each UTF-8 byte, in upper-case hex.
    EXPECT_EQ(Tok::newNameW(u"a b#(\u00E4)")->toStdString(), "/a#20b#23#28#C3#A4#29");
}

TEST(PdfString, Decode)
{
    struct Row {
        const char* what;
        std::string token;
        std::string bytes;
    };
    // For "(" and "abc" decode gives empty bytes instead of throwing.
    const Row rows[] = {
        {"unknown escape drops only the backslash", "(a\\qb)", "aqb"},
        {"octal", "(a\\101)", "aA"},
        {"octal stops after three digits", "(\\1012)", "A2"},
        {"octal overflow keeps low byte", "(\\777)", "\xFF"},
        {"8 is not octal", "(\\8)", "8"},
        {"line continuation LF", "(x\\\ny)", "xy"},
        {"line continuation CRLF", "(x\\\r\ny)", "xy"},
        {"line continuation CR", "(x\\\ry)", "xy"},
        {"bare CR LF reads as one LF", "(a\r\nb)", "a\nb"},
        {"bare CR reads as LF", "(a\rb)", "a\nb"},
        {"named escapes", "(\\n\\r\\t\\b\\f\\(\\)\\\\)", "\n\r\t\b\f()\\"},
        {"backslash before the end", "(ab\\)", "ab"},
        {"hex with white space and odd digit", "<41 42 4>", "AB@"},
        {"hex in either case", "<fEFf>", "\xFE\xFF"},
        {"empty hex", "<>", ""},
        {"too short", "(", ""},
        {"neither kind", "abc", ""},
    };
    for (const auto& r : rows)
        EXPECT_EQ(PdfString::decode(r.token), r.bytes) << r.what;
    // parseHex insists on both angle brackets and throws when either is missing.
    EXPECT_THROW(PdfString::parseHex("41>"), Ex);
    EXPECT_THROW(PdfString::parseHex("<41"), Ex);
}

TEST(PdfString, TextConversions)
{
    // A leading FE FF marks UTF-16BE in hex or literal form, and an EF BB BF prefix marks UTF-8.
    EXPECT_EQ(PdfString::toWide("<FEFF0041>"), u"A");
    EXPECT_EQ(PdfString::toWide("(\\376\\377\\000A)"), u"A");
    EXPECT_EQ(PdfString::toWide("<feffd83dde00>"), u"\xD83D\xDE00");
    // Without a marker each byte maps to one character; the row shows 0x80 read as the euro sign.
    EXPECT_EQ(PdfString::toWide("(\xE9t\xE9 \x80)"), u"\u00E9t\u00E9 \u20AC");
    EXPECT_EQ(PdfString::toWide("<EFBBBFC3A4>"), u"\u00E4");
    // After FE FF, the single byte 00 gives one zero character.
    EXPECT_EQ(PdfString::toWide("<feff00>"), std::u16string(1, u'\0'));

    // Text that fits single bytes becomes a literal with (, ), \, CR and LF escaped.
    EXPECT_EQ(PdfString::fromWide(u"Caf\u00E9 (1)\\\r\n"), "(Caf\xE9 \\(1\\)\\\\\\r\\n)");
    // Text that does not fit single bytes becomes hex UTF-16BE with the FE FF marker, in lower
    // case.
    EXPECT_EQ(PdfString::fromWide(u"\xD83D\xDE00"), "<feffd83dde00>");
    EXPECT_EQ(PdfString::fromWide(u"\u20AC(\\)\r\nx"), "<feff20ac0028005c00290078>");
    // encodeLiteral leaves NUL and 0xFF bytes as they are and only wraps them in parentheses.
    EXPECT_EQ(PdfString::encodeLiteral(std::string("a\0\xFF", 3)), std::string("(a\0\xFF)", 5));
    EXPECT_EQ(bytesToHexString("\x01\xAB"), "<01ab>");
    EXPECT_EQ(hexPairValue('a', 'F'), 0xAF);

    // Round trips through the value writer.
    for (std::u16string text : {std::u16string(u"plain"), std::u16string(u"\u4E2D\u6587"), std::u16string(u"(x)")}) {
        auto t = Tok::newTextString(text);
        // Whichever form newTextString picks, toWide has to give back the same text.
        EXPECT_EQ(PdfString::toWide(t->textView()), text);
    }
}
