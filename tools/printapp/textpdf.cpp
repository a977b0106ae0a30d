#include "textpdf.h"

#include "base/text.h"
#include "pdflib/doc/pdf.h"
#include "pdflib/model/pdfobjects.h"
#include "pdflib/read/pdfmem.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kPageWidth = 595;
constexpr int kPageHeight = 842;
constexpr int kLinesPerPage = 60;
constexpr size_t kLineWidth = 90;

std::vector<std::string> splitLines(std::string_view text)
{
    std::vector<std::string> lines;
    std::string line;
    const auto flush = [&] {
        lines.push_back(line);
        line.clear();
    };
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
            continue;
        if (c == '\n' || c == '\r') {
            flush();
            continue;
        }
        line += c == '\t' ? std::string(4 - line.size() % 4, ' ') : std::string(1, c);
    }
    if (!line.empty())
        flush();
    // Wrapping works on the single-byte text, so a character is never cut in two.
    std::vector<std::string> wrapped;
    for (const std::string& utf8 : lines) {
        const std::string single = toWinAnsi(toWide(utf8));
        if (single.empty())
            wrapped.emplace_back();
        for (size_t at = 0; at < single.size(); at += kLineWidth)
            wrapped.push_back(single.substr(at, kLineWidth));
    }
    return wrapped;
}

std::string literal(const std::string& bytes)
{
    std::string out = "(";
    for (char c : bytes) {
        if (c == '(' || c == ')' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + ")";
}

std::string pageContent(const std::vector<std::string>& lines, size_t first, size_t count)
{
    std::string content = "BT /F1 10 Tf 12 TL 50 792 Td\n";
    for (size_t i = first; i < first + count; ++i)
        content += literal(lines[i]) + " Tj T*\n";
    return content + "ET\n";
}

TokPtr helveticaResources()
{
    auto font = std::make_unique<Tok>(TokDict);
    font->addName("/Type", "/Font");
    font->addName("/Subtype", "/Type1");
    font->addName("/BaseFont", "/Helvetica");
    font->addName("/Encoding", "/WinAnsiEncoding");
    auto fonts = std::make_unique<Tok>(TokDict);
    fonts->add("/F1", std::move(font));
    auto resources = std::make_unique<Tok>(TokDict);
    resources->add("/Font", std::move(fonts));
    return resources;
}

std::string readAndRemove(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::remove(path.c_str());
    return bytes;
}

} // namespace

std::string textToPdf(std::string_view text)
{
    const std::vector<std::string> lines = splitLines(text);
    Pdf pdf;
    size_t first = 0;
    do {
        const size_t count = std::min<size_t>(kLinesPerPage, lines.size() - first);
        const std::string content = pageContent(lines, first, count);
        if (!pdf.addPage(kPageWidth, kPageHeight, content.data(), int(content.size())))
            return {};
        PdfMem* document = pdf.document();
        PageDict* page = document->pageList.get(document->pageList.count() - 1);
        page->value->add("/Resources", helveticaResources());
        first += count;
    } while (first < lines.size());

    const char* tmp = std::getenv("TMPDIR");
    std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/rqprintapp.XXXXXX";
    const int fd = mkstemp(path.data());
    if (fd < 0)
        return {};
    close(fd);
    if (!pdf.saveAs(path, nullptr, 0)) {
        std::remove(path.c_str());
        return {};
    }
    return readAndRemove(path);
}
