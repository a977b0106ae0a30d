#include "base/files.h"
#include "base/numbers.h"
#include "base/text.h"
#include "base/winerror.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

TEST(Text, FormatStringCutsAt1499BytesOnACharacterBoundary)
{
    EXPECT_EQ(formatString("%s", std::string(2000, 'x').c_str()).size(), 1499u);
    // 749 two-byte characters then one more: the cut may not split the last one.
    std::string umlauts;
    for (int i = 0; i < 760; ++i)
        umlauts += "\xC3\xBC";
    const std::string cut = formatString("x%s", umlauts.c_str());
    EXPECT_EQ(cut.size(), 1499u);
    EXPECT_EQ(toWide(cut).find(u'\uFFFD'), std::u16string::npos);
    EXPECT_EQ(formatText("%s", std::string(5000, 'y').c_str()).size(), 5000u);
    EXPECT_EQ(formatWString("%d %s", 42, "\xE2\x82\xAC"), u"42 \u20AC");
}

TEST(Text, Utf8AndUtf16RoundTripAndRepair)
{
    struct Row {
        std::string utf8;
        std::u16string wide;
    };
    const Row rows[] = {
        {"plain", u"plain"},
        {"\xC3\xA4\xE2\x82\xAC", u"\u00E4\u20AC"},
        {"\xF0\x9F\x98\x80", u"\xD83D\xDE00"}, // non-BMP: a surrogate pair
        {"", u""},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(toWide(r.utf8), r.wide);
        EXPECT_EQ(toNarrow(r.wide), r.utf8);
    }
    EXPECT_EQ(toWide("a\xFF" "b"), u"a\uFFFDb");         // stray byte
    EXPECT_EQ(toWide("a\xE2\x82"), u"a\uFFFD");          // truncated sequence
    EXPECT_EQ(toWide("\xC0\x80"), u"\uFFFD");            // overlong NUL
    EXPECT_EQ(toNarrow(u"x\xD800y"), "x\xEF\xBF\xBDy");   // lone surrogate
}

TEST(Text, WinAnsiMapsItsTableAndReplacesTheRest)
{
    EXPECT_EQ(toWinAnsi(u"A\u00E9\u20AC\u2122"), "A\xE9\x80\x99");
    EXPECT_EQ(toWinAnsi(u"\u4E2D\xD83D\xDE00"), "??");
    EXPECT_EQ(fromWinAnsi("A\xE9\x80\x99"), u"A\u00E9\u20AC\u2122");
    for (int b = 0; b < 256; ++b) { // every byte survives the round trip
        const std::string one(1, static_cast<char>(b));
        EXPECT_EQ(toWinAnsi(fromWinAnsi(one)), one) << b;
    }
}

TEST(Text, SplitString)
{
    std::vector<std::string> skip, keep;
    splitString("a;;b;", ';', skip, true);
    splitString("a;;b;", ';', keep, false);
    EXPECT_EQ(skip, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(keep, (std::vector<std::string>{"a", "", "b"}));
}

TEST(Numbers, FormatAndParse)
{
    struct Row {
        double value;
        const char* real;
        const char* fixed3;
    };
    const Row rows[] = {
        {2.5, "2.5", "2.500"},    {3.0, "3", "3.000"},      {0.00001, "0", "0.000"},
        {-0.00001, "-0", "-0.000"}, {100, "100", "100.000"}, {1.23456, "1.2346", "1.235"},
        {-12.05, "-12.05", "-12.050"}, {612, "612", "612.000"},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(formatReal(r.value), r.real) << r.value;
        EXPECT_EQ(formatFixed3(r.value), r.fixed3) << r.value;
    }
    EXPECT_EQ(formatReal(1.0 / 0.0), "0");

    EXPECT_EQ(parseIntPrefix("-42.7"), -42);
    EXPECT_EQ(parseIntPrefix("+17 0 R"), 17);
    EXPECT_EQ(parseIntPrefix("99999999999999999999"), 2147483647);
    EXPECT_EQ(parseIntPrefix("-99999999999999999999"), -2147483647 - 1);
    EXPECT_EQ(parseIntPrefix("x"), 0);
    EXPECT_DOUBLE_EQ(parseDecimal("-.5"), -0.5);
    EXPECT_DOUBLE_EQ(parseDecimal("+3.25 "), 3.25);
    EXPECT_DOUBLE_EQ(parseDecimal("."), 0);
}

TEST(Files, ReadWholeFile)
{
    char path[] = "/tmp/rq_readXXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    int size = -1;
    EXPECT_EQ(readWholeFile(std::string(path), size), nullptr); // empty file
    {
        std::ofstream(path, std::ios::binary) << std::string("%PDF-1.4\0x", 10);
    }
    auto data = readWholeFile(std::u16string(path, path + sizeof path - 1), size);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(size, 10);
    EXPECT_EQ(std::string(data.get(), 10), std::string("%PDF-1.4\0x", 10));
    EXPECT_EQ(data[10], '\0');
    std::remove(path);
    EXPECT_EQ(readWholeFile(std::string(path), size), nullptr);
    EXPECT_EQ(readWholeFile(std::string("/tmp"), size), nullptr); // a folder is not a file
}

#include "base/seams.h"

TEST(Seams, FixedSeamsRepeatAndReleased)
{
    unsigned char a[8], b[8];
    {
        const FixedSeams fixed(1234, 99, 5);
        EXPECT_EQ(currentTime(), 1234);
        EXPECT_EQ(tickCountMs(), 99u);
        fillRandom(a, sizeof a);
    }
    {
        const FixedSeams fixed(1234, 99, 5);
        fillRandom(b, sizeof b);
    }
    EXPECT_EQ(std::string(reinterpret_cast<char*>(a), 8), std::string(reinterpret_cast<char*>(b), 8));
    EXPECT_GT(currentTime(), 1'700'000'000); // the real clock again
}

TEST(Files, AtomicWriteReplacesOrLeavesAlone)
{
    char dir[] = "/tmp/rq_atomicXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/out.pdf";
    EXPECT_TRUE(writeFileAtomically(path, "first", 5));
    EXPECT_TRUE(writeFileAtomically(path, "second", 6));
    int size = 0;
    auto data = readWholeFile(path, size);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(std::string(data.get(), size), "second");
    EXPECT_FALSE(writeFileAtomically(std::string(dir) + "/missing/out.pdf", "x", 1));
    EXPECT_EQ(getLastError(), winerr::FileNotFound);
    std::remove(path.c_str());
    EXPECT_EQ(rmdir(dir), 0); // no temporary file was left behind
}

// A file that cannot take every byte (a full disk, a size limit) is an error at the write that
// failed and at the commit; the target keeps what it held and no temporary file stays behind.
TEST(Files, AtomicFileNeverCommitsAShortFile)
{
    char dir[] = "/tmp/rq_atomicXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/out.pdf";
    ASSERT_TRUE(writeFileAtomically(path, "precious", 8));

    const std::string block(100000, 'x');
    rlimit saved {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    small.rlim_cur = 300000;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    bool wrote = true;
    bool committed = true;
    {
        AtomicFile file;
        ASSERT_TRUE(file.open(path));
        for (int i = 0; i < 20 && wrote; ++i)
            wrote = file.writeBytes(block.data(), static_cast<int>(block.size()));
        committed = file.commit();
        EXPECT_TRUE(file.failed());
    }
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, oldHandler);
    EXPECT_FALSE(wrote);
    EXPECT_FALSE(committed);
    EXPECT_NE(getLastError(), winerr::Success);

    int size = 0;
    auto data = readWholeFile(path, size);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(std::string(data.get(), size), "precious");

    // Dropped without a commit, nothing reaches the target either.
    {
        AtomicFile file;
        ASSERT_TRUE(file.open(path));
        EXPECT_TRUE(file.write("replacement"));
        EXPECT_EQ(file.size(), 11);
        EXPECT_EQ(file.lastByte(), 't');
    }
    data = readWholeFile(path, size);
    EXPECT_EQ(std::string(data.get(), size), "precious");
    std::remove(path.c_str());
    EXPECT_EQ(rmdir(dir), 0);
}

TEST(Text, NamesCompareWithoutRegardToCase)
{
    struct Case {
        std::u16string_view a, b;
        bool equal;
    };
    const Case cases[] = {
        {u"Hollowel Ravenquill", u"HOLLOWEL ravenquill", true},
        {u"\u00e9t\u00e9", u"\u00c9T\u00c9", true},       // Latin-1
        {u"\u00ff", u"\u0178", true},                     // y with diaeresis
        {u"\u0142\u0107", u"\u0141\u0106", true},         // Latin Extended-A
        {u"\u03b1\u03b2", u"\u0391\u0392", true},         // Greek
        {u"\u0436\u0451", u"\u0416\u0401", true},         // Cyrillic
        {u"\u00f7", u"\u00d7", false},                    // division and multiplication signs are no letters
        {u"a", u"ab", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(equalsNoCase(c.a, c.b), c.equal) << toNarrow(c.a);
    EXPECT_TRUE(equalsNoCase(std::string_view("/OpenType"), std::string_view("/opentype")));
    EXPECT_FALSE(equalsNoCase(std::string_view("\xC3\xA9"), std::string_view("\xC3\x89"))); // narrow: ASCII only
}
