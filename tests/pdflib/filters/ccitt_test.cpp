// The CCITT fax decoder, through the decode chain: fixtures encoded by ghostscript and libtiff
// (tests/data/filters/ccitt/make_fixtures.py) decode to the bitmaps they were made from, and a PDF
// holding such an image renders in pdftoppm as we decode it.
#include "filtertest.h"
#include "pdflib/filters/ccitt.h"
#include "pdflib/filters/decode.h"
#include "pdflib/model/pdfobjects.h"
#include "support/peer.h"
#include "support/peerchecks.h"

#include <gtest/gtest.h>

#include <sstream>
#include <thread>

namespace {

struct Pbm {
    int width = 0;
    int height = 0;
    std::string raster; // rows of (width + 7) / 8 bytes, black 1
};

// A binary PBM ("P4", width, height, raster) as our fixtures and pdftoppm write it.
Pbm parsePbm(const std::string& bytes)
{
    Pbm pbm;
    std::istringstream in(bytes);
    std::string magic;
    in >> magic >> pbm.width >> pbm.height;
    in.get();
    if (magic != "P4")
        return {};
    pbm.raster = bytes.substr(static_cast<size_t>(in.tellg()));
    return pbm;
}

Pbm image(const std::string& name)
{
    return parsePbm(ft::fixture("ccitt/" + name + ".pbm"));
}

std::string inverted(std::string bytes)
{
    for (char& c : bytes)
        c = static_cast<char>(~c);
    return bytes;
}

struct Case {
    std::string name;
    std::string image;
    std::string dictionary;
};

std::vector<Case> readCases()
{
    std::vector<Case> cases;
    std::istringstream manifest(ft::fixture("ccitt/cases.txt"));
    std::string line;
    while (std::getline(manifest, line)) {
        std::istringstream fields(line);
        Case c;
        if (std::getline(fields, c.name, '\t') && std::getline(fields, c.image, '\t') &&
            std::getline(fields, c.dictionary))
            cases.push_back(c);
    }
    return cases;
}

const Case& findCase(const std::vector<Case>& cases, const std::string& name)
{
    for (const Case& c : cases)
        if (c.name == name)
            return c;
    throw std::runtime_error("no fixture " + name);
}

// What a decode of the case must give: the PBM raster, inverted unless /BlackIs1 is set.
std::string expectedFor(const Case& c)
{
    const std::string raster = image(c.image).raster;
    return c.dictionary.find("/BlackIs1 true") != std::string::npos ? raster : inverted(raster);
}

// Decodes `bytes` as a stream with the dictionary; false when the chain fails.
bool decode(const std::string& dictionary, const std::string& bytes, std::string& out)
{
    auto stream = ft::makeStream(dictionary, bytes);
    MemBuffer plain;
    if (!decodeStream(*stream, plain, nullptr))
        return false;
    out.assign(plain.view());
    return true;
}

std::string decodeOrFail(const std::string& dictionary, const std::string& bytes)
{
    std::string out;
    EXPECT_TRUE(decode(dictionary, bytes, out)) << dictionary;
    return out;
}

// Replaces "/Height <n>" (the first one) in a dictionary's text.
std::string withHeight(std::string dictionary, int height)
{
    const size_t at = dictionary.find("/Height ");
    const size_t end = dictionary.find(' ', at + 8);
    return dictionary.replace(at, end - at, "/Height " + std::to_string(height));
}

} // namespace

TEST(CcittFixtures, EachDecodesToTheImageItWasEncodedFrom)
{
    const std::vector<Case> cases = readCases();
    ASSERT_GE(cases.size(), 20u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + "  " + c.dictionary);
        const std::string expected = expectedFor(c);
        ASSERT_FALSE(expected.empty());
        const std::string decoded = decodeOrFail(c.dictionary, ft::fixture("ccitt/" + c.name + ".bin"));
        ASSERT_EQ(decoded.size(), expected.size());
        EXPECT_TRUE(decoded == expected) << "first difference at byte "
                                         << std::mismatch(decoded.begin(), decoded.end(), expected.begin()).first -
                decoded.begin();
    }
}

TEST(CcittFixtures, BlackIs1InvertsEveryBitPaddingStaysWhite)
{
    const std::vector<Case> cases = readCases();
    const Case& g4 = findCase(cases, "g4_tiffcp");
    const std::string data = ft::fixture("ccitt/g4_tiffcp.bin");
    const std::string black1 = decodeOrFail(g4.dictionary, data);
    std::string dictionary = g4.dictionary;
    dictionary.replace(dictionary.find("/BlackIs1 true"), 14, "/BlackIs1 false");
    const std::string black0 = decodeOrFail(dictionary, data);
    EXPECT_EQ(ft::hex(black0), ft::hex(inverted(black1)));
    // 61 columns: the last three bits of each 8-byte row are padding, white both ways.
    ASSERT_EQ(black1.size(), 8u * 40);
    EXPECT_EQ(black1[8 * 39 + 7], '\xF8') << "the all-black last row";
    EXPECT_EQ(black0[8 * 39 + 7], '\x07');
}

// /Height ends decoding: fewer rows than the data holds gives exactly those rows; more gives what the
// data holds; 0 gives nothing. Each coding, with its end-of-line and end-of-block codes or without.
TEST(CcittFixtures, HeightLimitsTheRows)
{
    const std::vector<Case> cases = readCases();
    for (const char* name : {"g4", "g4_no_end_of_block", "g3_eol", "g3_no_eol", "g3_byte_aligned", "g3_2d_k4_eol",
                             "g3_2d_k2_no_eol", "g3_tiffcp"}) {
        const Case& c = findCase(cases, name);
        SCOPED_TRACE(c.name);
        const std::string data = ft::fixture("ccitt/" + c.name + ".bin");
        const std::string expected = expectedFor(c);
        EXPECT_EQ(ft::hex(decodeOrFail(withHeight(c.dictionary, 7), data)), ft::hex(expected.substr(0, 8 * 7)));
        EXPECT_EQ(decodeOrFail(withHeight(c.dictionary, 0), data), "");
        // Past the data's rows: its end-of-block code, or its end, stops the decode.
        const std::string more = decodeOrFail(withHeight(c.dictionary, 400), data);
        EXPECT_EQ(more.substr(0, expected.size()), expected);
        EXPECT_LE(more.size(), expected.size() + 8) << "at most one row made of what follows the image";
    }
}

// Data cut short gives the rows before the cut, and the row the cut falls in, white from where its
// data stops. Data damaged from some point on keeps the rows before that point.
TEST(CcittDamage, RowsBeforeTheCutAreKept)
{
    const std::vector<Case> cases = readCases();
    for (const char* name : {"g4", "g3_eol", "g3_no_eol", "g3_2d_k4_eol", "g4_runs", "g3_no_eol_runs"}) {
        const Case& c = findCase(cases, name);
        const std::string data = ft::fixture("ccitt/" + c.name + ".bin");
        const std::string expected = expectedFor(c);
        const size_t rowBytes = expected.size() / static_cast<size_t>(image(c.image).height);
        auto samePrefix = [&](const std::string& decoded, size_t rows) {
            const size_t n = std::min(decoded.size(), rows * rowBytes);
            return ft::hex(decoded.substr(0, n)) == ft::hex(expected.substr(0, n));
        };
        for (size_t cut : {size_t{0}, size_t{1}, data.size() / 3, data.size() / 2, data.size() - 4}) {
            SCOPED_TRACE(c.name + " cut at " + std::to_string(cut));
            const std::string decoded = decodeOrFail(c.dictionary, data.substr(0, cut));
            ASSERT_EQ(decoded.size() % rowBytes, 0u);
            ASSERT_LE(decoded.size(), expected.size());
            if (cut >= data.size() / 3) {
                EXPECT_GE(decoded.size(), rowBytes * 2);
            }
            EXPECT_TRUE(samePrefix(decoded, decoded.size() / rowBytes - (decoded.empty() ? 0 : 1)));
            // The row the cut falls in is white after its last decoded pixel: never more black than
            // the image has there.
            if (!decoded.empty()) {
                const std::string last = decoded.substr(decoded.size() - rowBytes);
                const std::string want = expected.substr(decoded.size() - rowBytes, rowBytes);
                for (size_t i = 0; i < rowBytes; ++i)
                    EXPECT_EQ(last[i] | want[i], last[i]) << "byte " << i;
            }
        }
        // Noise from the middle on: the rows before it stay as they are; the noise may decode to
        // anything.
        const size_t half = data.size() / 2;
        const size_t intact = decodeOrFail(c.dictionary, data.substr(0, half)).size() / rowBytes - 1;
        std::string damaged = data;
        unsigned noise = 12345;
        for (size_t i = half; i < damaged.size(); ++i) {
            noise = noise * 1103515245u + 12345u;
            damaged[i] = static_cast<char>(noise >> 16);
        }
        const std::string decoded = decodeOrFail(c.dictionary, damaged);
        EXPECT_EQ(decoded.size() % rowBytes, 0u) << c.name;
        EXPECT_GE(decoded.size(), intact * rowBytes) << c.name;
        EXPECT_TRUE(samePrefix(decoded, intact)) << c.name;
    }
}

// Hand-made bit strings for the ends of decoding that the encoders do not make.
TEST(CcittDecoder, HandMadeBits)
{
    struct Row {
        const char* what;
        const char* parms;
        int columns;
        int height;
        std::string data;
        const char* expected; // hexadecimal
    };
    const Row rows[] = {
        // V0 V0, then 0000001111: two white rows, then uncompressed mode, which ends decoding.
        {"group 4 stops at uncompressed mode", "/K -1", 16, 5, std::string("\xC0\xF0", 2), "FFFFFFFF"},
        // V0, then the extension 0000001000 that means nothing.
        {"group 4 stops at a bad extension", "/K -1", 16, 5, std::string("\x81\x00", 2), "FFFF"},
        // White 8, nine 0 bits and a 1 (too few zeros for an end-of-line code), white 8.
        {"group 3 stops at a broken end-of-line code", "/K 0", 8, 5, std::string("\x98\x01\x98", 3), "FF"},
        // White 2, black 3, then an end-of-line code inside the row; the next row is white 16.
        {"group 3 resumes after an end-of-line code inside a row", "/K 0", 16, 2, std::string("\x78\x00\x6A", 3),
         "C7FFFFFF"},
        // K 4 without end-of-line codes: white 8 (the first row is one-dimensional), then a
        // two-dimensional row that starts with seven 0 bits and a 1, which is no code.
        {"group 3 stops at a mode code of seven 0 bits and a 1", "/K 4", 8, 5, std::string("\x98\x08", 2), "FF"},
        // No /Columns: 1728. Three rows of V0, then the end-of-block codes.
        {"group 4 with the default columns", "/K -1", 0, 9, std::string("\xE0\x02\x00\x20", 4), nullptr},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        const std::string columns = r.columns ? " /Columns " + std::to_string(r.columns) : "";
        const std::string decoded =
            decodeOrFail("<< /Filter /CCITTFaxDecode /Width 16 /Height " + std::to_string(r.height) +
                             " /DecodeParms << " + r.parms + columns + " >> >>",
                         r.data);
        if (r.expected)
            EXPECT_EQ(ft::hex(decoded), r.expected);
        else
            EXPECT_EQ(decoded, std::string(3 * 216, '\xFF'));
    }
}

// The decode chain's side: the names and abbreviations, parameters by position in a chain, and
// what makes the stage fail.
TEST(CcittChain, ParametersAndNames)
{
    const std::string g4 = ft::fixture("ccitt/g4.bin");
    const std::string expected = expectedFor(findCase(readCases(), "g4"));
    const std::string hexData = ft::hex(g4) + ">";
    struct Row {
        const char* what;
        std::string dictionary;
        std::string data;
        bool decodes;
    };
    const Row rows[] = {
        {"abbreviations /CCF /W /H /DP", "<< /Filter /CCF /W 61 /H 40 /DP << /K -1 /Columns 61 >> >>", g4, true},
        {"second of a chain, parameters by position",
         "<< /Filter [/AHx /CCITTFaxDecode] /Width 61 /Height 40 /DecodeParms [null << /K -1 /Columns 61 >>] >>",
         hexData, true},
        {"flags as numbers", "<< /Filter /CCF /Width 61 /Height 40 /DecodeParms << /K -1 /Columns 61 /BlackIs1 0 >> >>",
         g4, true},
        {"no /Height", "<< /Filter /CCF /Width 61 /DecodeParms << /K -1 /Columns 61 >> >>", g4, false},
        {"real /Width", "<< /Filter /CCF /Width 61.5 /Height 40 /DecodeParms << /K -1 /Columns 61 >> >>", g4, false},
        {"parameters not a dictionary", "<< /Filter /CCF /Width 61 /Height 40 /DecodeParms 7 >>", g4, false},
        {"/Columns 0", "<< /Filter /CCF /Width 61 /Height 40 /DecodeParms << /K -1 /Columns 0 >> >>", g4, false},
        {"negative /Height", "<< /Filter /CCF /Width 61 /Height -1 /DecodeParms << /K -1 /Columns 61 >> >>", g4,
         false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        std::string out;
        ASSERT_EQ(decode(r.dictionary, r.data, out), r.decodes);
        if (r.decodes) {
            EXPECT_EQ(ft::hex(out), ft::hex(expected));
        }
    }
}

// References: parameters and the image's size through the document; a missing object fails.
TEST(CcittChain, ParametersThroughReferences)
{
    const std::string g4 = ft::fixture("ccitt/g4.bin");
    PdfObjects table;
    table.put(6, std::make_unique<PdfObject>(6, Tok::newInteger(40)));
    auto parms = std::make_unique<Tok>(TokDict);
    parms->addInteger("/K", -1);
    parms->addInteger("/Columns", 61);
    table.put(7, std::make_unique<PdfObject>(7, std::move(parms)));
    DecodeContext document{&table, nullptr, {}};
    const struct {
        const char* dictionary;
        bool decodes;
    } rows[] = {
        {"<< /Filter /CCF /Width 61 /Height 6 0 R /DecodeParms 7 0 R >>", true},
        {"<< /Filter [/CCF] /Width 61 /Height 40 /DecodeParms [7 0 R] >>", true},
        {"<< /Filter /CCF /Width 61 /Height 40 /DecodeParms 9 0 R >>", false},
        {"<< /Filter [/CCF] /Width 61 /Height 40 /DecodeParms [9 0 R] >>", false},
        {"<< /Filter /CCF /Width 61 /Height 9 0 R /DecodeParms 7 0 R >>", false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.dictionary);
        auto stream = ft::makeStream(r.dictionary, g4);
        MemBuffer plain;
        ASSERT_EQ(decodeStream(*stream, plain, &document), r.decodes);
        if (r.decodes) {
            EXPECT_EQ(ft::hex(plain.view()), ft::hex(expectedFor(findCase(readCases(), "g4"))));
        }
    }
}

// Huge /Columns with a few bytes of data: refused before a row is made, under the budget.
TEST(CcittChain, HugeColumnsEndAtTheBudget)
{
    ft::TraceCapture trace;
    std::string out;
    EXPECT_FALSE(decode("<< /Filter /CCF /Width 1 /Height 1000000 /DecodeParms << /K -1 /Columns 2147483647 >> >>",
                        std::string(64, '\x80'), out));
    EXPECT_NE(trace.all().find("maxDecodeRatio"), std::string::npos) << trace.all();
    // One code per row of 2^20 columns: the output passes the budget long before the rows end.
    CcittParams params;
    params.k = -1;
    params.columns = 1 << 20;
    params.height = 1 << 20;
    const std::string ones(4096, '\xFF');
    GrowBuffer budget(4 << 20);
    EXPECT_FALSE(ccittFaxDecode(params, ft::bytesOf(ones), static_cast<int>(ones.size()), budget));
    EXPECT_TRUE(budget.overLimit());
}

// Each call has its own state: two images decoded at once on two threads come out whole.
TEST(CcittDecoder, ConcurrentDecodesDoNotMix)
{
    const std::vector<Case> cases = readCases();
    auto work = [&](const char* name, bool& same) {
        const Case& c = findCase(cases, name);
        const std::string data = ft::fixture("ccitt/" + c.name + ".bin");
        const std::string expected = expectedFor(c);
        same = true;
        for (int i = 0; i < 40 && same; ++i) {
            std::string out;
            same = decode(c.dictionary, data, out) && out == expected;
        }
    };
    bool sameA = false;
    bool sameB = false;
    std::thread a(work, "g4_runs", std::ref(sameA));
    std::thread b(work, "g3_2d_k4_eol", std::ref(sameB));
    a.join();
    b.join();
    EXPECT_TRUE(sameA);
    EXPECT_TRUE(sameB);
}

namespace {

// A one-page PDF whose page is the image, one point per pixel.
std::string pdfWithImage(int width, int height, const std::string& parms, const std::string& data)
{
    std::vector<std::string> objects = {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + std::to_string(width) + " " + std::to_string(height) +
            "] /Resources << /XObject << /Im1 4 0 R >> >> /Contents 5 0 R >>",
        "<< /Type /XObject /Subtype /Image /Width " + std::to_string(width) + " /Height " + std::to_string(height) +
            " /ColorSpace /DeviceGray /BitsPerComponent 1 /Filter /CCITTFaxDecode /DecodeParms " + parms +
            " /Length " + std::to_string(data.size()) + " >>\nstream\n" + data + "\nendstream",
    };
    const std::string content = "q " + std::to_string(width) + " 0 0 " + std::to_string(height) + " 0 0 cm /Im1 Do Q";
    objects.push_back("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream");
    std::string pdf = "%PDF-1.4\n";
    std::vector<size_t> offsets;
    for (size_t i = 0; i < objects.size(); ++i) {
        offsets.push_back(pdf.size());
        pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const size_t xref = pdf.size();
    pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (size_t offset : offsets) {
        char entry[21];
        std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", offset);
        pdf += entry;
    }
    pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
        std::to_string(xref) + "\n%%EOF\n";
    return pdf;
}

} // namespace

// pdftoppm draws an image scaled 1:1 a pixel off here and there; at four pixels per sample, the
// centre of each 4 x 4 block is the sample's own.
TEST(CcittPeers, PdftoppmRendersTheImageAsWeDecodeIt)
{
    if (!havePeer("pdftoppm"))
        GTEST_SKIP() << "pdftoppm missing";
    constexpr int kScale = 4;
    const std::vector<Case> cases = readCases();
    for (const char* name : {"g4", "g3_no_eol", "g3_eol_black_is_1", "g3_2d_k4_eol", "g3_fill_tiffcp", "g4_runs"}) {
        const Case& c = findCase(cases, name);
        SCOPED_TRACE(c.name);
        const std::string data = ft::fixture("ccitt/" + c.name + ".bin");
        const Pbm reference = image(c.image);
        const std::string ours = decodeOrFail(c.dictionary, data);
        const size_t parmsAt = c.dictionary.find("/DecodeParms ") + 13;
        const std::string parms = c.dictionary.substr(parmsAt, c.dictionary.find(">>", parmsAt) + 2 - parmsAt);

        TempFile pdf;
        pdf.write(pdfWithImage(reference.width, reference.height, parms, data));
        TempFile rendered(".pgm");
        const std::string prefix = rendered.path().substr(0, rendered.path().size() - 4);
        const PeerResult r = runPeer("pdftoppm -gray -r " + std::to_string(72 * kScale) + " -singlefile '" +
                                     pdf.path() + "' '" + prefix + "' 2>&1");
        ASSERT_EQ(r.exitCode, 0) << r.output;
        const std::string pgm = readFileBytes(rendered.path());
        std::istringstream header(pgm);
        std::string magic;
        int width = 0;
        int height = 0;
        int maxValue = 0;
        header >> magic >> width >> height >> maxValue;
        header.get();
        ASSERT_EQ(magic, "P5");
        ASSERT_EQ(width, reference.width * kScale);
        ASSERT_EQ(height, reference.height * kScale);
        const std::string gray = pgm.substr(static_cast<size_t>(header.tellg()));
        ASSERT_EQ(gray.size(), static_cast<size_t>(width) * height);
        // The page shows sample 1 white and 0 black, whatever /BlackIs1 said the data meant: an
        // image decoded with it set shows inverted, in poppler as in our decode.
        const size_t rowBytes = (static_cast<size_t>(reference.width) + 7) / 8;
        int differ = 0;
        for (int y = 0; y < reference.height; ++y)
            for (int x = 0; x < reference.width; ++x) {
                const bool white = static_cast<unsigned char>(
                                       gray[static_cast<size_t>(y * kScale + 1) * width + x * kScale + 1]) >= 128;
                const bool sample = (static_cast<unsigned char>(ours[y * rowBytes + x / 8]) >> (7 - x % 8)) & 1;
                differ += white != sample;
            }
        EXPECT_EQ(differ, 0);
    }
}
