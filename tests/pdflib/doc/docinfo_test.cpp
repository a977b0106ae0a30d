// The document information dictionary through the facade: which keys a caller may set, how values
// and caller-made keys are encoded, the producer stamp before a save, and what pdfinfo reads from
// the saved file.
#include "base/seams.h"
#include "base/text.h"
#include "pdflib/doc/pdf.h"
#include "pdflib/model/pdfdate.h"
#include "pdflib/read/pdfbuild.h"
#include "pdflib/read/pdfmem.h"
#include "support/peer.h"
#include "support/peerchecks.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// The fixed clock for the stamping tests: FixedSeams pins time to it, and the expected dates are
// built with PdfDate(kNow).text(), so they match whatever format the stamp writes.
constexpr std::time_t kNow = 1704465000; // 2024-01-05 14:30:00 UTC

// One page; /Info object 4 with `info` as its dictionary, or no /Info when `info` is empty.
std::string smallPdf(const std::string& info)
{
    // Objects 1 to 3 are a catalog, its page tree and one 200 by 200 page, the same in every
    // variant.
    PdfBuild b;
    b.obj(1, "<< /Type /Catalog /Pages 2 0 R >>")
        .obj(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>")
        .obj(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] >>");
    // With no /Info in the trailer, getInfoDict(false) finds nothing; several tests depend on
    // starting from that state.
    if (info.empty()) {
        b.startxref(b.xref({1, 2, 3}, "<< /Size 4 /Root 1 0 R >>"));
    } else {
        // Object 5 is a bare string, so an /Info entry such as "/D 5 0 R" has an indirect string
        // to resolve; GetInfoString expects "Referenced" from it.
        b.obj(4, info).obj(5, "(Referenced)");
        // /Size is one past the highest object number, here 5.
        b.startxref(b.xref({1, 2, 3, 4, 5}, "<< /Size 6 /Root 1 0 R /Info 4 0 R >>"));
    }
    return b.bytes;
}

void load(Pdf& pdf, const std::string& file)
{
    // loadFromMemory takes the bytes as a unique_ptr, so the string's contents are moved into a
    // buffer it can own.
    auto bytes = std::make_unique<char[]>(file.size());
    std::memcpy(bytes.get(), file.data(), file.size());
    // An ASSERT inside a helper returns only from the helper, so a failed load is reported but the
    // calling test goes on.
    ASSERT_NE(pdf.loadFromMemory(std::move(bytes), static_cast<int>(file.size())), nullptr);
}

// The token text of an /Info entry; "<absent>" when the key is missing.
std::string infoToken(Pdf& pdf, std::string_view key)
{
    // The tests rely on the false argument leaving a file without /Info as it is, with no
    // dictionary added by the lookup.
    const Tok* info = pdf.document()->getInfoDict(false);
    const Tok* value = info ? info->get(key) : nullptr;
    // The raw token text keeps its PDF form, e.g. "(Jane)" or "<feff03a90021>", so encoding can be
    // checked exactly.
    return value ? value->toStdString() : "<absent>";
}

// The text after "<name>:" on its line of pdfinfo's output, trimmed; empty when there is none.
std::string field(const std::string& output, const std::string& name)
{
    // The leading "\n" anchors the match to the start of a line; pdfinfo() prepends one so the
    // first line can match too.
    const size_t at = output.find("\n" + name + ":");
    if (at == std::string::npos)
        return {};
    // Skips the newline and the colon: for "\nTitle:   x\n", begin lands just after "Title:".
    size_t begin = at + name.size() + 2;
    const size_t end = output.find('\n', begin);
    // end is found before the spaces are skipped, so an empty value (only spaces, then the
    // newline) gives begin == end and an empty result; with no final newline, end is npos and the
    // rest is taken.
    begin = output.find_first_not_of(' ', begin);
    return begin < end ? output.substr(begin, end - begin) : std::string();
}

std::string pdfinfo(const std::string& path)
{
    // -rawdates makes pdfinfo print dates as stored, so they compare directly with PdfDate text.
    std::string command = "pdfinfo -rawdates ";
    command += path;
    command += " 2>/dev/null";
    std::string out = "\n";
    out += runPeer(command).output;
    return out;
}

// One setDocInfo call against /Info holding /Title (Old) and /Creator (Tool); infoKey is written
// in PDF name form.
struct SetCase {
    const char* name;
    std::u16string key;
    std::u16string value;
    bool force;
    bool result;
    const char* infoKey;   // where the value is looked for
    const char* token;     // the token expected there
    bool message = false;  // a failure that sets the last error message
};

// Lets gtest print a failing case by its name.
void PrintTo(const SetCase& c, std::ostream* os)
{
    *os << c.name;
}

// A refused key leaves the old token ("(Tool)") or none. Forced keys are written with #XX escapes
// for spaces, '#' and non-ASCII UTF-8 bytes. Values up to Latin-1 stay literal with parentheses
// escaped; beyond that they become hex UTF-16 behind a feff mark.
const SetCase kSet[] = {
    {"StandardKey", u"Author", u"Jane", false, true, "/Author", "(Jane)"},
    {"OtherKeyNeedsForce", u"Creator", u"x", false, false, "/Creator", "(Tool)"},
    {"SlashFormNeedsForce", u"/Author", u"x", false, false, "/Author", "<absent>"},
    {"KeysAreCaseSensitive", u"author", u"x", false, false, "/author", "<absent>"},
    {"ForcedKey", u"Creator", u"x", true, true, "/Creator", "(x)"},
    {"ForcedKeyWithSlash", u"/Company", u"Acme", true, true, "/Company", "(Acme)"},
    {"ForcedKeyEscaped", u"My Key#1", u"v", true, true, "/My#20Key#231", "(v)"},
    {"ForcedKeyNonLatin", u"Schl\u00fcssel", u"v", true, true, "/Schl#C3#BCssel", "(v)"},
    {"ForcedEmptyKey", u"/", u"v", true, false, "/", "<absent>", true},
    {"EmptyValueRemoves", u"Title", u"", false, true, "/Title", "<absent>"},
    {"RemovingAbsentKey", u"Subject", u"", false, true, "/Subject", "<absent>"},
    {"LatinOneStaysLiteral", u"Keywords", u"caf\u00e9 (1)", false, true, "/Keywords", "(caf\xE9 \\(1\\))"},
    {"AboveLatinOneIsUtf16", u"Title", u"\u03a9!", false, true, "/Title", "<feff03a90021>"},
    {"OutsideBmpIsSurrogatePair", u"Subject", u"\U0001F600", false, true, "/Subject", "<feffd83dde00>"},
};

class SetDocInfo : public testing::TestWithParam<SetCase> {};

TEST_P(SetDocInfo, SetsRemovesOrRefuses)
{
    const SetCase& c = GetParam();
    Pdf pdf;
    load(pdf, smallPdf("<< /Title (Old) /Creator (Tool) >>"));
    // A sentinel message shows whether a failure replaced the last error or left it alone.
    Pdf::setLastErrorMessage(u"before");
    EXPECT_EQ(pdf.setDocInfo(c.key, c.value, c.force), c.result);
    EXPECT_EQ(infoToken(pdf, c.infoKey), c.token);
    const auto message = Pdf::lastErrorMessage();
    if (c.message) {
        EXPECT_TRUE(message && !message->empty() && *message != u"before");
    } else if (!c.result) {
        EXPECT_EQ(message, u"before"); // a refused key sets no message
    }
    // A successful set must read back unchanged through getInfoString, whichever encoding was
    // chosen.
    if (c.result && !c.value.empty()) {
        EXPECT_EQ(pdf.getInfoString(c.infoKey), c.value);
    }
}

// The generator names each instance after its case, e.g.
// Keys/SetDocInfo.SetsRemovesOrRefuses/StandardKey.
INSTANTIATE_TEST_SUITE_P(Keys, SetDocInfo, testing::ValuesIn(kSet),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SetDocInfoDocument, WithoutDocumentFailsWithMessage)
{
    Pdf pdf;
    // Clearing the message first means has_value() can only pass if the failed call set one.
    Pdf::setLastErrorMessage(std::nullopt);
    EXPECT_FALSE(pdf.setDocInfo(u"Author", u"Jane", false));
    EXPECT_TRUE(Pdf::lastErrorMessage().has_value());
}

TEST(SetDocInfoDocument, CreatesInfoAndReachesBothKindsOfSave)
{
    if (!havePeer("pdfinfo"))
        GTEST_SKIP() << "pdfinfo missing";
    TempFile input;
    input.write(smallPdf(""));
    Pdf pdf;
    ASSERT_TRUE(pdf.open(input.path(), nullptr));
    // The input has no /Info, so the sets below must create the dictionary and link it from the
    // trailer.
    ASSERT_EQ(pdf.document()->getInfoDict(false), nullptr);
    ASSERT_TRUE(pdf.setDocInfo(u"Author", u"Jane \u03a9", false));
    ASSERT_TRUE(pdf.setDocInfo(u"Department", u"Sales", true));

    // A full save and an incremental update: the new /Info object and the trailer's /Info reach both.
    for (const int flags : {int(Pdf::KeepProducerInfo), Pdf::KeepProducerInfo | Pdf::Incremental}) {
        TempFile out;
        ASSERT_TRUE(pdf.saveAs(out.path(), nullptr, flags));
        const std::string info = pdfinfo(out.path());
        EXPECT_EQ(field(info, "Author"), "Jane \u03a9") << "flags " << flags << info;
        // qpdf's structural check must also pass for both saves, not only pdfinfo's reading.
        EXPECT_TRUE(qpdfCheck(out.path()).clean()) << "flags " << flags;
    }
    // Keys outside pdfinfo's list, through the reader.
    TempFile out;
    // pdfinfo does not print a custom key such as Department, so it is read back by reopening the
    // saved file.
    ASSERT_TRUE(pdf.saveAs(out.path(), nullptr, Pdf::KeepProducerInfo));
    Pdf again;
    ASSERT_TRUE(again.open(out.path(), nullptr));
    EXPECT_EQ(again.getInfoString("Department"), u"Sales");
}

TEST(GetInfoString, DecodesStringsOnly)
{
    Pdf pdf;
    // One entry of each kind: literal string, hex string, name, indirect reference, integer and
    // empty string.
    load(pdf, smallPdf("<< /A (plain \\(x\\)) /B <feff03a9> /C /Name /D 5 0 R /E 42 /F () >>"));
    EXPECT_EQ(pdf.getInfoString("A"), u"plain (x)");
    EXPECT_EQ(pdf.getInfoString("/A"), u"plain (x)");
    EXPECT_EQ(pdf.getInfoString("B"), u"\u03a9");
    // Values that are not strings give an empty result, just like a missing key or a Pdf with no
    // document.
    EXPECT_EQ(pdf.getInfoString("C"), u"");
    EXPECT_EQ(pdf.getInfoString("D"), u"Referenced");
    EXPECT_EQ(pdf.getInfoString("E"), u"");
    EXPECT_EQ(pdf.getInfoString("F"), u"");
    EXPECT_EQ(pdf.getInfoString("Missing"), u"");
    EXPECT_EQ(Pdf().getInfoString("A"), u"");
}

struct StampCase {
    const char* name;
    const char* info;
    std::u16string title;
    const char16_t* expectedTitle;  // nullptr: no /Title
    const char16_t* expectedCreated; // nullptr: the time of the stamp
};

void PrintTo(const StampCase& c, std::ostream* os)
{
    *os << c.name;
}

// An empty literal title and a hex title holding only the feff mark both count as missing; an
// existing title and creation date are kept while Producer is overwritten; an empty title argument
// adds no /Title.
const StampCase kStamp[] = {
    {"NoTitleGetsPathAndBanner", "<< /Author (A) >>", u"out.pdf", u"out.pdf - Ravenquill SDK", nullptr},
    {"EmptyTitleGetsPathAndBanner", "<< /Title () /CreationDate () >>", u"out.pdf", u"out.pdf - Ravenquill SDK",
     nullptr},
    {"EmptyUtf16TitleCountsAsEmpty", "<< /Title <feff> >>", u"out.pdf", u"out.pdf - Ravenquill SDK", nullptr},
    {"TitleAndCreationKept", "<< /Title (Kept) /CreationDate (D:20200101000000Z) /Producer (Other) >>",
     u"out.pdf", u"Kept", u"D:20200101000000Z"},
    {"NoTitleGivenNoTitleMade", "<< >>", u"", nullptr, nullptr},
};

class SetProducerInfo : public testing::TestWithParam<StampCase> {};

TEST_P(SetProducerInfo, StampsBannerTitleAndDates)
{
    const StampCase& c = GetParam();
    const FixedSeams seams(kNow, 0, 1);
    const std::u16string now = toWide(PdfDate(kNow).text());
    Pdf pdf;
    load(pdf, smallPdf(c.info));
    ASSERT_TRUE(pdf.setProducerInfo(c.title));
    EXPECT_EQ(pdf.getInfoString("Creator"), kProductBanner);
    EXPECT_EQ(pdf.getInfoString("Producer"), kProductBanner);
    if (c.expectedTitle)
        EXPECT_EQ(pdf.getInfoString("Title"), c.expectedTitle);
    else
        EXPECT_EQ(infoToken(pdf, "/Title"), "<absent>");
    // Case two has an empty /CreationDate and expects the stamp's time, so an empty date is
    // replaced like a missing one.
    EXPECT_EQ(pdf.getInfoString("CreationDate"), c.expectedCreated ? c.expectedCreated : now);
    // ModDate is the stamp's time in every case.
    EXPECT_EQ(pdf.getInfoString("ModDate"), now);
}

INSTANTIATE_TEST_SUITE_P(Infos, SetProducerInfo, testing::ValuesIn(kStamp),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SetProducerInfoDocument, LeavesADocumentWithoutInfoAlone)
{
    Pdf pdf;
    EXPECT_FALSE(pdf.setProducerInfo(u"out.pdf"));
    load(pdf, smallPdf(""));
    const int objects = pdf.document()->objects.count();
    // A loaded document without /Info is also refused; the object count shows no dictionary was
    // made.
    EXPECT_FALSE(pdf.setProducerInfo(u"out.pdf"));
    EXPECT_EQ(pdf.document()->getInfoDict(false), nullptr);
    EXPECT_EQ(pdf.document()->objects.count(), objects);
}

TEST(SetProducerInfoDocument, PdfinfoShowsTheStamp)
{
    if (!havePeer("pdfinfo"))
        GTEST_SKIP() << "pdfinfo missing";
    const FixedSeams seams(kNow, 0, 1);
    const std::string now = PdfDate(kNow).text();
    Pdf pdf;
    // The escaped parentheses must come back from pdfinfo as plain "(quarterly)" after the save.
    load(pdf, smallPdf("<< /Subject (\\(quarterly\\)) >>"));
    TempFile out;
    // The output path is the title argument, so the stamped /Title is that path followed by the
    // banner.
    ASSERT_TRUE(pdf.setProducerInfo(toWide(out.path())));
    ASSERT_TRUE(pdf.saveAs(out.path(), nullptr, Pdf::KeepProducerInfo));
    const std::string info = pdfinfo(out.path());
    EXPECT_EQ(field(info, "Title"), out.path() + " - Ravenquill SDK") << info;
    EXPECT_EQ(field(info, "Subject"), "(quarterly)") << info;
    EXPECT_EQ(field(info, "Creator"), "Ravenquill SDK") << info;
    EXPECT_EQ(field(info, "Producer"), "Ravenquill SDK") << info;
    EXPECT_EQ(field(info, "CreationDate"), now) << info;
    EXPECT_EQ(field(info, "ModDate"), now) << info;
}

} // namespace
