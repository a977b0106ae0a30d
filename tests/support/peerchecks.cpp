/*
 * Runs qpdf, pdfinfo and pdftoppm on a PDF through runPeer and reduces what they print to
 * comparable text: check warnings, page lines, PNM bytes and an indented outline. imageDifference
 * parses two PNM renders and summarises how their pixels differ, and qpdfOutline walks qpdf's JSON
 * through parseJson. Paths and passwords pass through quoted before they reach the shell.
 */
#include "support/peerchecks.h"

#include "support/peer.h"
#include "support/qpdfjson.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

namespace {

// What a command prints on stdout, its stderr dropped.
PeerResult stdoutOf(const std::string& command)
{
    // The braces group the command so 2>/dev/null covers all of it, leaving runPeer's own 2>&1
    // nothing to merge.
    return runPeer("{ " + command + " 2>/dev/null; }");
}

struct Pnm {
    int width = 0;
    int height = 0;
    int channels = 0;
    // Views the caller's byte string, so it is valid only while that string lives.
    std::string_view samples;
};

// Binary PNM with a maxval below 256 ("P5" grey, "P6" RGB); false for anything else.
bool parsePnm(const std::string& bytes, Pnm& out)
{
    if (bytes.size() < 2 || bytes[0] != 'P' || (bytes[1] != '5' && bytes[1] != '6'))
        return false;
    out.channels = bytes[1] == '6' ? 3 : 1;
    size_t pos = 2;
    int fields[3] = {};
    for (int& field : fields) {
        // Skips white space and "#" comments before each of width, height and maxval; a comment
        // without a newline sets pos to npos, which fails the check below.
        while (pos < bytes.size() && (std::isspace(static_cast<unsigned char>(bytes[pos])) || bytes[pos] == '#')) {
            if (bytes[pos] == '#')
                pos = bytes.find('\n', pos);
            else
                ++pos;
        }
        if (pos >= bytes.size() || !std::isdigit(static_cast<unsigned char>(bytes[pos])))
            return false;
        field = std::atoi(bytes.c_str() + pos);
        while (pos < bytes.size() && std::isdigit(static_cast<unsigned char>(bytes[pos])))
            ++pos;
    }
    ++pos; // the one white-space byte before the samples
    out.width = fields[0];
    out.height = fields[1];
    // The samples must fill the rest exactly and maxval must be 1 to 255: a 2x1 "P6" image needs 6
    // bytes after the header, no more and no fewer.
    const size_t size = static_cast<size_t>(out.width) * out.height * out.channels;
    if (fields[2] <= 0 || fields[2] > 255 || pos + size != bytes.size())
        return false;
    out.samples = std::string_view(bytes).substr(pos, size);
    return true;
}

void outlineLines(const Json& items, int depth, std::string& out)
{
    for (const Json& item : items.items) {
        const Json* title = item.find("title");
        const Json* page = item.find("destpageposfrom1");
        // Two spaces per depth level; a missing title prints "?" and a missing or non-numeric page
        // prints "0".
        out += std::string(static_cast<size_t>(depth) * 2, ' ') + (title ? title->text : "?") + " -> " +
            (page && page->type == Json::Number ? page->text : "0") + "\n";
        if (const Json* kids = item.find("kids"))
            outlineLines(*kids, depth + 1, out);
    }
}

} // namespace

std::string readFileBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

QpdfCheck qpdfCheck(const std::string& path, const std::string& password)
{
    const std::string withPassword = password.empty() ? "" : "--password=" + quoted(password) + " ";
    // Passwords and paths go through quoted, so spaces or quotes in them stay one shell word.
    const PeerResult r = runPeer("qpdf " + withPassword + "--check " + quoted(path));
    QpdfCheck check{r.exitCode, r.output, {}};
    std::istringstream lines(r.output);
    for (std::string line; std::getline(lines, line);)
        if (line.find("WARNING") != std::string::npos)
            check.warnings.push_back(line);
    return check;
}

std::string pdfinfoPages(const std::string& path, int lastPage, const std::string& password)
{
    const std::string withPassword = password.empty() ? "" : "-upw " + quoted(password) + " ";
    const PeerResult r =
        stdoutOf("pdfinfo " + withPassword + "-box -f 1 -l " + std::to_string(lastPage) + " " + quoted(path));
    std::string pages;
    std::istringstream lines(r.output);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("Pages:", 0) == 0 || line.rfind("Page ", 0) == 0)
            pages += line + "\n";
    return pages;
}

int pageCountOf(const std::string& pdfinfoText)
{
    const size_t at = pdfinfoText.find("Pages:");
    // Skips the six characters of "Pages:"; atoi then skips the spaces after it.
    return at == std::string::npos ? -1 : std::atoi(pdfinfoText.c_str() + at + 6);
}

std::string renderPage(const std::string& path, int page, int dpi)
{
    const std::string p = std::to_string(page);
    const PeerResult r =
        stdoutOf("pdftoppm -r " + std::to_string(dpi) + " -f " + p + " -l " + p + " -singlefile " + quoted(path));
    return r.exitCode == 0 ? r.output : std::string();
}

std::string imageDifference(const std::string& expected, const std::string& actual)
{
    // Equal bytes need no parsing, so two identical non-PNM inputs also count as the same.
    if (expected == actual)
        return "";
    Pnm a, b;
    if (!parsePnm(expected, a) || !parsePnm(actual, b))
        return "not both PNM images (" + std::to_string(expected.size()) + " and " + std::to_string(actual.size()) +
            " bytes)";
    if (a.width != b.width || a.height != b.height || a.channels != b.channels)
        return "size " + std::to_string(a.width) + "x" + std::to_string(a.height) + " became " +
            std::to_string(b.width) + "x" + std::to_string(b.height);
    long differing = 0;
    int largest = 0;
    long first = -1;
    // Each pixel counts by the largest difference over its channels, so a pixel differs when any
    // one channel does.
    for (size_t px = 0; px < a.samples.size() / a.channels; ++px) {
        int worst = 0;
        for (int c = 0; c < a.channels; ++c) {
            const size_t i = px * a.channels + c;
            worst = std::max(worst, std::abs(static_cast<unsigned char>(a.samples[i]) -
                                             static_cast<unsigned char>(b.samples[i])));
        }
        if (worst == 0)
            continue;
        if (first < 0)
            first = static_cast<long>(px);
        ++differing;
        largest = std::max(largest, worst);
    }
    // The first differing pixel's index splits into x and y by the width: index 23 in a width of
    // 10 gives (3, 2).
    return std::to_string(differing) + " of " + std::to_string(static_cast<long>(a.width) * a.height) +
        " pixels differ (by up to " + std::to_string(largest) + "), the first at (" +
        std::to_string(first % a.width) + ", " + std::to_string(first / a.width) + ")";
}

std::string qpdfOutline(const std::string& path)
{
    const PeerResult r = stdoutOf("qpdf --json --json-key=outlines " + quoted(path));
    // qpdf exits with 3 when it finished with warnings, so that output is still read; a parse
    // error from parseJson throws out of this function.
    if (r.exitCode != 0 && r.exitCode != 3)
        return "<qpdf failed with " + std::to_string(r.exitCode) + ">";
    const Json json = parseJson(r.output);
    const Json* items = json.find("outlines");
    std::string out;
    if (items)
        outlineLines(*items, 0, out);
    return out;
}
