/*
 * Tests the base text and file helpers. It covers bounded and unbounded printf-style formatting,
 * UTF-8, UTF-16 and WinAnsi conversion with U+FFFD or '?' for what cannot be mapped, and the
 * number formatters and prefix parsers. The file tests read whole files and write through
 * AtomicFile and writeFileAtomically, which either replace the target, through any chain of
 * symbolic links, or leave it and its folder as they were, reporting the cause through
 * getLastError. FixedSeams pins the clock, tick count and random bytes for as long as it lives.
 */
#include "base/files.h"
#include "base/numbers.h"
#include "base/text.h"
#include "base/winerror.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

TEST(Text, FormatStringCutsAt1499BytesOnACharacterBoundary)
{
    // With ASCII, the cut falls at exactly 1499 bytes.
    EXPECT_EQ(formatString("%s", std::string(2000, 'x').c_str()).size(), 1499u);
    // 749 two-byte characters then one more: the cut may not split the last one.
    std::string umlauts;
    for (int i = 0; i < 760; ++i)
        umlauts += "\xC3\xBC";
    const std::string cut = formatString("x%s", umlauts.c_str());
    // The 'x' plus 749 two-byte characters makes 1 + 749 * 2 = 1499, while the 750th would need
    // bytes 1499 and 1500, so it is dropped whole.
    EXPECT_EQ(cut.size(), 1499u);
    EXPECT_EQ(toWide(cut).find(u'\uFFFD'), std::u16string::npos);
    // formatText has no such cap: all 5000 bytes come back.
    EXPECT_EQ(formatText("%s", std::string(5000, 'y').c_str()).size(), 5000u);
    // The UTF-8 argument is widened, so the euro sign becomes the single unit U+20AC.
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
    // Each bad sequence becomes one U+FFFD, and the bytes around it are kept.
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
    // This includes the bytes the table leaves undefined, so fromWinAnsi must give each byte a
    // character that toWinAnsi maps back.
    for (int b = 0; b < 256; ++b) { // every byte survives the round trip
        const std::string one(1, static_cast<char>(b));
        EXPECT_EQ(toWinAnsi(fromWinAnsi(one)), one) << b;
    }
}

TEST(Text, SplitString)
{
    std::vector<std::string> skip, keep;
    // Both calls drop the empty field after the trailing ';'. Only the empty field between the two
    // ';' depends on the flag.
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
    // formatReal rounds to at most four decimals and trims trailing zeros, so 1.23456 gives 1.2346
    // and 3.0 gives 3. A tiny negative keeps its sign as -0. formatFixed3 always shows three
    // decimals.
    const Row rows[] = {
        {2.5, "2.5", "2.500"},    {3.0, "3", "3.000"},      {0.00001, "0", "0.000"},
        {-0.00001, "-0", "-0.000"}, {100, "100", "100.000"}, {1.23456, "1.2346", "1.235"},
        {-12.05, "-12.05", "-12.050"}, {612, "612", "612.000"},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(formatReal(r.value), r.real) << r.value;
        EXPECT_EQ(formatFixed3(r.value), r.fixed3) << r.value;
    }
    // A non-finite value is written as 0.
    EXPECT_EQ(formatReal(1.0 / 0.0), "0");

    // Parsing takes an optional sign and the leading digits and stops at the first other byte.
    // Values past the int range are clamped to INT_MAX or INT_MIN, and text with no digits gives
    // 0.
    EXPECT_EQ(parseIntPrefix("-42.7"), -42);
    EXPECT_EQ(parseIntPrefix("+17 0 R"), 17);
    EXPECT_EQ(parseIntPrefix("99999999999999999999"), 2147483647);
    EXPECT_EQ(parseIntPrefix("-99999999999999999999"), -2147483647 - 1);
    EXPECT_EQ(parseIntPrefix("x"), 0);
    // A decimal may lack its integer part, and a lone '.' gives 0.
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
    // An empty file yields no buffer rather than a zero-length one.
    EXPECT_EQ(readWholeFile(std::string(path), size), nullptr); // empty file
    {
        std::ofstream(path, std::ios::binary) << std::string("%PDF-1.4\0x", 10);
    }
    // Using sizeof path - 1 drops the array's terminating NUL from the UTF-16 path.
    auto data = readWholeFile(std::u16string(path, path + sizeof path - 1), size);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(size, 10);
    // The embedded NUL at byte 8 is kept, so the read is binary and not cut at a zero byte.
    EXPECT_EQ(std::string(data.get(), 10), std::string("%PDF-1.4\0x", 10));
    // One extra zero byte follows the data, at index size.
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
        // While a FixedSeams lives, the clock and tick count return its values, and random bytes
        // come from its last argument, 5.
        const FixedSeams fixed(1234, 99, 5);
        EXPECT_EQ(currentTime(), 1234);
        EXPECT_EQ(tickCountMs(), 99u);
        fillRandom(a, sizeof a);
    }
    {
        const FixedSeams fixed(1234, 99, 5);
        fillRandom(b, sizeof b);
    }
    // Two scopes with the same arguments give the same eight random bytes.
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
    // A missing folder in the path fails with FileNotFound instead of creating it.
    EXPECT_FALSE(writeFileAtomically(std::string(dir) + "/missing/out.pdf", "x", 1));
    EXPECT_EQ(getLastError(), winerr::FileNotFound);
    std::remove(path.c_str());
    // rmdir succeeds only on an empty folder, which proves no temporary file remains.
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
    // SIGXFSZ is ignored so that passing the size limit makes the write fail with an error and
    // does not end the process.
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    // A 300000-byte limit lets no more than three 100000-byte blocks fit, so the loop stops before
    // all 20 (2,000,000 bytes) are written.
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
        // The failure is still reported after the commit.
        EXPECT_TRUE(file.failed());
    }
    // The limit and handler are restored before the checks below, so a failed expectation cannot
    // leave the rest of the run limited.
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
        // size() counts the bytes written so far, here the 11 of "replacement".
        EXPECT_EQ(file.size(), 11);
        EXPECT_EQ(file.lastByte(), 't');
    }
    data = readWholeFile(path, size);
    EXPECT_EQ(std::string(data.get(), size), "precious");
    std::remove(path.c_str());
    EXPECT_EQ(rmdir(dir), 0);
}

namespace {

// A scratch folder removed with whatever is left in it.
struct ScratchDir {
    // Empty when mkdtemp fails, and each test asserts on that before using the folder.
    std::string path;
    ScratchDir()
    {
        char dir[] = "/tmp/rq_linksXXXXXX";
        path = mkdtemp(dir) ? dir : "";
    }
    ~ScratchDir()
    {
        // Removal errors are ignored so that the destructor never throws.
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    std::string operator/(const std::string& name) const { return path + "/" + name; }
};

std::string contentOf(const std::string& path)
{
    int size = 0;
    auto data = readWholeFile(path, size);
    // The text "<unreadable>" makes a failed read show up in the expectation's message instead of
    // matching anything.
    return data ? std::string(data.get(), size) : "<unreadable>";
}

bool isLink(const std::string& path)
{
    struct stat st {};
    // lstat looks at the link itself and does not follow it.
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Names in a folder, temporary files included.
std::vector<std::string> entries(const std::string& folder)
{
    std::vector<std::string> names;
    if (DIR* d = opendir(folder.c_str())) {
        while (const dirent* e = readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                names.push_back(e->d_name);
        closedir(d);
    }
    // Sorted so that the result can be compared with a fixed list regardless of readdir order.
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace

// A save to a symbolic link writes the file the link names and leaves the link a link, however the
// link is made; a loop of links is refused and destroys nothing.
TEST(Files, AtomicWriteThroughSymbolicLinks)
{
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> links; // name in the scratch folder -> target
        const char* save;                                        // where the save is aimed
        const char* written;                                     // the regular file that gets the bytes
    };
    const Case cases[] = {
        {"absolute target", {{"link.pdf", "@/real/doc.pdf"}}, "link.pdf", "real/doc.pdf"},
        {"relative target, from the link's folder", {{"sub/link.pdf", "../real/doc.pdf"}}, "sub/link.pdf",
         "real/doc.pdf"},
        {"chain of links", {{"a.pdf", "sub/b.pdf"}, {"sub/b.pdf", "../real/doc.pdf"}}, "a.pdf", "real/doc.pdf"},
        {"dangling link creates its file", {{"link.pdf", "real/new.pdf"}}, "link.pdf", "real/new.pdf"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        ASSERT_FALSE(dir.path.empty());
        ASSERT_EQ(mkdir((dir / "real").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
        ASSERT_TRUE(writeFileAtomically(dir / "real/doc.pdf", "old", 3));
        // A mode other than the one the test gives new files lets the check below see whether the
        // replaced file keeps its permissions.
        ASSERT_EQ(chmod((dir / "real/doc.pdf").c_str(), 0640), 0);
        for (const auto& [name, target] : c.links) {
            const std::string to = target[0] == '@' ? dir.path + target.substr(1) : target;
            ASSERT_EQ(symlink(to.c_str(), (dir / name).c_str()), 0) << name;
        }

        // On failure, the error code is printed with the message.
        ASSERT_TRUE(writeFileAtomically(dir / c.save, "new bytes", 9)) << getLastError();
        EXPECT_EQ(contentOf(dir / c.written), "new bytes");
        EXPECT_EQ(contentOf(dir / c.save), "new bytes");
        for (const auto& link : c.links)
            EXPECT_TRUE(isLink(dir / link.first)) << link.first;
        struct stat st {};
        ASSERT_EQ(stat((dir / c.written).c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        // Only the file that existed before is checked for its mode; real/new.pdf is created by
        // the save itself.
        if (std::string(c.written) == "real/doc.pdf") {
            EXPECT_EQ(st.st_mode & 0777, 0640u); // the replaced file keeps its permissions
        }
        // No temporary file stays behind, beside the link or the target.
        for (const std::string& name : entries(dir / "real"))
            EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
        for (const std::string& name : entries(dir / "sub"))
            EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
    }

    // A loop, of one link or of two: a clear error, and both links as they were.
    for (const bool selfLoop : {true, false}) {
        SCOPED_TRACE(selfLoop ? "link to itself" : "two links naming each other");
        ScratchDir dir;
        ASSERT_EQ(symlink(selfLoop ? "a.pdf" : "b.pdf", (dir / "a.pdf").c_str()), 0);
        if (!selfLoop) {
            ASSERT_EQ(symlink("a.pdf", (dir / "b.pdf").c_str()), 0);
        }
        // The error is reset first so that the check below proves this call set it.
        setLastError(winerr::Success);
        EXPECT_FALSE(writeFileAtomically(dir / "a.pdf", "x", 1));
        EXPECT_EQ(getLastError(), winerr::CantResolveFilename);
        // The code maps to the system's message text.
        EXPECT_EQ(systemMessage(getLastError()), "The name of the file cannot be resolved by the system.");
        EXPECT_TRUE(isLink(dir / "a.pdf"));
        const std::vector<std::string> links =
            selfLoop ? std::vector<std::string>{"a.pdf"} : std::vector<std::string>{"a.pdf", "b.pdf"};
        // The folder holds exactly the links, so no file and no temporary was created.
        EXPECT_EQ(entries(dir.path), links);
    }
}

TEST(Text, NamesCompareWithoutRegardToCase)
{
    struct Case {
        std::u16string_view a, b;
        bool equal;
    };
    // Each row pairs a lowercase and an uppercase spelling, across Latin-1, Latin Extended-A,
    // Greek and Cyrillic.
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
