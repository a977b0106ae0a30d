// Every fixture of tests/data/filters decodes to the bytes its independent encoder started from
// (make_fixtures.py there; the expectations were also checked with qpdf, or djpeg for JPEG).
#include "filtertest.h"
#include "pdflib/filters/decode.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

struct Case {
    std::string name;
    std::string dictionary;
};

std::vector<Case> readCases()
{
    std::vector<Case> cases;
    std::istringstream manifest(ft::fixture("cases.txt"));
    std::string line;
    while (std::getline(manifest, line)) {
        const size_t tab = line.find('\t');
        if (tab != std::string::npos)
            cases.push_back({line.substr(0, tab), line.substr(tab + 1)});
    }
    return cases;
}

} // namespace

TEST(FilterFixtures, EachDecodesToItsPlainBytes)
{
    const std::vector<Case> cases = readCases();
    ASSERT_GE(cases.size(), 20u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + "  " + c.dictionary);
        auto stream = ft::makeStream(c.dictionary, ft::fixture(c.name + ".bin"));
        MemBuffer plain;
        ASSERT_TRUE(decodeStream(*stream, plain, nullptr));
        EXPECT_TRUE(plain.ownsData());
        EXPECT_TRUE(plain.view() == ft::fixture(c.name + ".out")) << "decoded " << plain.size() << " bytes";
        // Consumers may scan the result as a C string.
        EXPECT_EQ(plain.data()[plain.size()], 0);
    }
}
