// The hostile fixtures of tests/data/reader: loading each must end, with a document or with Ex,
// never with a crash (the tests run under ASan and UBSan), another exception (bad_alloc from a
// hostile size) or a hang (ctest gives these cases a short time-out, see hostile_timeouts.cmake).
// Where the file leaves no doubt, what is known of the document is checked as well.
#include "base/ex.h"
#include "base/files.h"
#include "pdflib/read/pdfmem.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>

namespace {

struct Hostile {
    const char* name;
    // Its newest cross-reference data and its page tree are sound, so only the trap may be skipped:
    // the document must load.
    bool mustLoad;
    // The pages of a loaded document: exactly `pages`, or at most `maxPages` when `pages` is -1.
    int pages;
    int maxPages = 0;
};

const Hostile kHostile[] = {
    {"truncated", false, -1, 3},     // cut inside page three's content, before any xref or trailer
    {"cycle_kids", false, -1, 2},    // /Kids leading back to the root and to the node itself
    {"cycle_parent", false, 1},      // /Parent of two nodes naming each other
    {"cycle_prev", true, 1},         // /Prev naming its own section
    {"cycle_prev_loop", true, 1},    // a table and an xref stream naming each other in /Prev
    {"length_self", true, 1},        // a stream whose /Length is a reference to itself
    {"objstm_cycle", true, 1},       // object stream containers in a loop, one inside itself, /Extends in a loop
    {"objstm_self", true, 1},        // an object stream that holds an object of its own number
    {"huge_numbers", true, 1},       // subsections at 4000000000 and 2147483647, a count of 2000000000
    {"huge_index", true, 1},         // xref stream with /Size 999999999 and /Index far beyond its data
    {"deep_nesting", true, 1},       // 10,000 nested arrays in one object
};

void PrintTo(const Hostile& h, std::ostream* os)
{
    *os << h.name;
}

class HostileFiles : public testing::TestWithParam<Hostile> {};

TEST_P(HostileFiles, LoadingEndsCleanly)
{
    const Hostile& h = GetParam();
    int size = 0;
    const auto bytes = readWholeFile(std::string(RQ_TEST_DATA) + "/reader/" + h.name + ".pdf", size);
    ASSERT_TRUE(bytes);

    std::unique_ptr<PdfMem> doc;
    try {
        doc = std::make_unique<PdfMem>(bytes.get(), size, nullptr);
    } catch (const Ex& e) {
        EXPECT_FALSE(h.mustLoad) << "load failed: " << e.what();
        return;
    } catch (const std::exception& e) {
        FAIL() << "not an Ex: " << e.what();
    }

    const int count = doc->pageList.count();
    if (h.pages >= 0)
        EXPECT_EQ(count, h.pages);
    else
        EXPECT_LE(count, h.maxPages);
    std::set<PageDict*> distinct;
    for (int i = 0; i < count; ++i) {
        ASSERT_NE(doc->pageList.get(i), nullptr) << "page " << i + 1;
        distinct.insert(doc->pageList.get(i));
    }
    EXPECT_EQ(static_cast<int>(distinct.size()), count) << "a page is listed twice";
}

INSTANTIATE_TEST_SUITE_P(Fixtures, HostileFiles, testing::ValuesIn(kHostile),
                         [](const testing::TestParamInfo<Hostile>& info) { return std::string(info.param.name); });

} // namespace
