// PDF dates, ISO dates and GUIDs. Every date is written and read back in several time zones, in
// and out of daylight saving: the text must carry the offset of that moment and name the instant it
// was made from, and pdfinfo must read the same date from a saved file.
#include "base/seams.h"
#include "base/text.h"
#include "pdflib/doc/pdf.h"
#include "pdflib/model/pdfdate.h"
#include "pdflib/read/pdfbuild.h"
#include "support/peer.h"
#include "support/peerchecks.h"
#include "support/timezone.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <regex>
#include <string>

namespace {

constexpr std::time_t kJanuary = 1704465000; // 2024-01-05 14:30:00 UTC
constexpr std::time_t kJuly = 1720189800;    // 2024-07-05 14:30:00 UTC

struct ZoneCase {
    const char* name;
    const char* zone;
    std::time_t instant;
    const char* pdfDate;
    const char* isoDate;
    const char* pdfinfoIso; // pdfinfo -isodates leaves out zero minutes
};

void PrintTo(const ZoneCase& c, std::ostream* os)
{
    *os << c.name;
}

const ZoneCase kZones[] = {
    // UTC writes the minus sign in the PDF date and "Z" in the ISO date.
    {"Utc", "UTC", kJanuary, "D:20240105143000-00'00'", "2024-01-05T14:30:00Z", "2024-01-05T14:30:00Z"},
    {"BerlinWinter", "Europe/Berlin", kJanuary, "D:20240105153000+01'00'", "2024-01-05T15:30:00+01:00",
     "2024-01-05T15:30:00+01"},
    // Summer time: the zone's standard offset would say +01'00' and name an instant an hour late.
    {"BerlinSummer", "Europe/Berlin", kJuly, "D:20240705163000+02'00'", "2024-07-05T16:30:00+02:00",
     "2024-07-05T16:30:00+02"},
    // Southern summer: daylight saving in January, and the local date a day ahead of UTC.
    {"SydneySummer", "Australia/Sydney", kJanuary, "D:20240106013000+11'00'", "2024-01-06T01:30:00+11:00",
     "2024-01-06T01:30:00+11"},
    {"SydneyWinter", "Australia/Sydney", kJuly, "D:20240706003000+10'00'", "2024-07-06T00:30:00+10:00",
     "2024-07-06T00:30:00+10"},
    {"NewYorkWinter", "America/New_York", kJanuary, "D:20240105093000-05'00'", "2024-01-05T09:30:00-05:00",
     "2024-01-05T09:30:00-05"},
    {"NewYorkSummer", "America/New_York", kJuly, "D:20240705103000-04'00'", "2024-07-05T10:30:00-04:00",
     "2024-07-05T10:30:00-04"},
    // Offsets with minutes, on both sides of UTC.
    {"Kolkata", "Asia/Kolkata", kJanuary, "D:20240105200000+05'30'", "2024-01-05T20:00:00+05:30",
     "2024-01-05T20:00:00+05:30"},
    {"StJohns", "America/St_Johns", kJanuary, "D:20240105110000-03'30'", "2024-01-05T11:00:00-03:30",
     "2024-01-05T11:00:00-03:30"},
};

// The text after "<name>:" on its line of pdfinfo's output, trimmed; empty when there is none.
std::string field(const std::string& output, const std::string& name)
{
    const size_t at = output.find("\n" + name + ":");
    if (at == std::string::npos)
        return {};
    size_t begin = at + name.size() + 2;
    const size_t end = output.find('\n', begin);
    begin = output.find_first_not_of(' ', begin);
    return begin < end ? output.substr(begin, end - begin) : std::string();
}

class ZoneDates : public testing::TestWithParam<ZoneCase> {};

TEST_P(ZoneDates, WriteAndReadBackTheSameInstant)
{
    const ZoneCase& c = GetParam();
    const TimeZone zone(c.zone);
    const PdfDate written(c.instant);
    EXPECT_EQ(written.text(), c.pdfDate);
    EXPECT_EQ(toNarrow(formatIsoDate(c.instant)), c.isoDate);
    EXPECT_EQ(PdfDate(toWide(written.text())).parse(), c.instant);
}

TEST_P(ZoneDates, PdfinfoReadsTheDatesWeSaved)
{
    if (!havePeer("pdfinfo"))
        GTEST_SKIP() << "pdfinfo missing";
    const ZoneCase& c = GetParam();
    const TimeZone zone(c.zone);
    const FixedSeams seams(c.instant, 0, 1);

    PdfBuild b;
    b.obj(1, "<< /Type /Catalog /Pages 2 0 R >>")
        .obj(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>")
        .obj(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] >>")
        .obj(4, "<< /Title (Dates) >>");
    b.startxref(b.xref({1, 2, 3, 4}, "<< /Size 5 /Root 1 0 R /Info 4 0 R >>"));
    auto bytes = std::make_unique<char[]>(b.bytes.size());
    std::memcpy(bytes.get(), b.bytes.data(), b.bytes.size());
    Pdf pdf;
    ASSERT_NE(pdf.loadFromMemory(std::move(bytes), static_cast<int>(b.bytes.size())), nullptr);
    ASSERT_TRUE(pdf.setProducerInfo(u""));
    TempFile out;
    ASSERT_TRUE(pdf.saveAs(out.path(), nullptr, Pdf::KeepProducerInfo));

    const std::string raw = runPeer("pdfinfo -rawdates " + out.path() + " 2>/dev/null").output;
    EXPECT_EQ(field(raw, "CreationDate"), c.pdfDate) << raw;
    EXPECT_EQ(field(raw, "ModDate"), c.pdfDate) << raw;
    const std::string iso = runPeer("pdfinfo -isodates " + out.path() + " 2>/dev/null").output;
    EXPECT_EQ(field(iso, "CreationDate"), c.pdfinfoIso) << iso;
}

INSTANTIATE_TEST_SUITE_P(Zones, ZoneDates, testing::ValuesIn(kZones),
                         [](const auto& info) { return std::string(info.param.name); });

struct ParseCase {
    const char* name;
    const char16_t* text;
    std::optional<std::time_t> instant; // empty: no date
};

void PrintTo(const ParseCase& c, std::ostream* os)
{
    *os << c.name;
}

// Read in Berlin's winter (UTC+1), so that a date taken as local time shows.
const ParseCase kParse[] = {
    {"PositiveZone", u"D:20240105143000+10'00'", 1704429000},
    {"NegativeZoneWithMinutes", u"D:20240105143000-05'30'", 1704484800},
    {"ZoneWithoutClosingApostrophe", u"D:20240105143000-05'30", 1704484800},
    {"ZoneWithoutApostrophes", u"D:20240105143000-0530", 1704484800},
    {"ZoneHoursOnly", u"D:20240105143000+10", 1704429000},
    {"Utc", u"D:20240105143000Z", kJanuary},
    {"UtcWithTrailingOffset", u"D:20240105143000Z00'00'", kJanuary},
    {"LowerCase", u"d:20240105143000z", kJanuary},
    {"NoZoneIsLocalTime", u"D:20240105143000", 1704461400},
    {"DateOnlyIsLocalMidnight", u"D:20240105", 1704409200},
    {"YearOnly", u"D:2024", 1704063600},
    {"NoPrefix", u"20240105", std::nullopt},
    {"Empty", u"", std::nullopt},
    {"PrefixOnly", u"D:", std::nullopt},
    {"ShortYear", u"D:202", std::nullopt},
    {"MonthOutOfRange", u"D:20241305", std::nullopt},
    {"HourOutOfRange", u"D:20240105253000", std::nullopt},
    {"OddDigit", u"D:2024010", std::nullopt},
    {"JunkAfterFields", u"D:20240105143000 yesterday", std::nullopt},
    {"ZoneWithOneDigit", u"D:20240105143000+1", std::nullopt},
    {"ZoneMinutesOutOfRange", u"D:20240105143000+01'75'", std::nullopt},
    {"Words", u"yesterday", std::nullopt},
};

class ParseDates : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseDates, NamesTheInstantOrNothing)
{
    const TimeZone zone("Europe/Berlin");
    EXPECT_EQ(PdfDate(GetParam().text).parse(), GetParam().instant);
}

INSTANTIATE_TEST_SUITE_P(Texts, ParseDates, testing::ValuesIn(kParse),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PdfDateText, LongTextIsCutToTheBound)
{
    const PdfDate date(u"D:20240105143000Z" + std::u16string(100000, u'x'));
    EXPECT_LE(date.text().size(), PdfDate::kMaxLength);
    EXPECT_EQ(date.parse(), kJanuary);

    // Cut at a character boundary: what is kept is still valid UTF-8.
    const PdfDate wide(u"D:2024" + std::u16string(100, u'\u00e9'));
    EXPECT_LE(wide.text().size(), PdfDate::kMaxLength);
    EXPECT_EQ(toWide(wide.text()).find(u'\uFFFD'), std::u16string::npos);
}

TEST(PdfDateText, YearsBeyondFourDigitsGiveNoText)
{
    const TimeZone zone("UTC");
    const std::time_t year10000 = 253402300800; // 10000-01-01 00:00:00 UTC
    EXPECT_EQ(PdfDate(year10000 - 1).text(), "D:99991231235959-00'00'");
    EXPECT_EQ(PdfDate(year10000).text(), "");
    EXPECT_EQ(formatIsoDate(year10000), u"");
}

TEST(GuidString, IsRandomVersionFourFromTheSeam)
{
    const std::regex layout("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::string first;
    {
        const FixedSeams seams(0, 0, 42);
        first = toNarrow(makeGuidString());
        EXPECT_NE(toNarrow(makeGuidString()), first);
    }
    {
        const FixedSeams seams(0, 0, 42);
        EXPECT_EQ(toNarrow(makeGuidString()), first);
    }
    EXPECT_TRUE(std::regex_match(first, layout)) << first;
    for (int i = 0; i < 50; ++i) {
        const std::string guid = toNarrow(makeGuidString());
        EXPECT_TRUE(std::regex_match(guid, layout)) << guid;
    }
}

} // namespace
