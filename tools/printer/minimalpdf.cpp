#include "minimalpdf.h"

#include "base/text.h"

#include <vector>

namespace {

// A PDF literal string of Windows-1252 text: "(", ")" and "\" escaped, other bytes outside the
// printable ASCII range written as octal escapes.
std::string literal(const std::u16string& text)
{
    std::string out = "(";
    for (unsigned char c : toWinAnsi(text)) {
        if (c == '(' || c == ')' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20 || c >= 0x7F) {
            out += formatText("\\%03o", c);
        } else {
            out += char(c);
        }
    }
    out += ')';
    return out;
}

std::string points(int mm) { return formatText("%d", mm * 72 * 10 / 254); }

} // namespace

std::string minimalPdf(const std::u16string& documentName, int widthMm, int heightMm)
{
    const std::string name = literal(documentName.empty() ? u"Untitled" : documentName);
    const int top = heightMm * 72 * 10 / 254 - 72;
    std::string content = "BT /F1 14 Tf 72 ";
    content += std::to_string(top > 14 ? top : 14);
    content += " Td ";
    content += name;
    content += " Tj ET\n";

    std::vector<std::string> objects;
    objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
    objects.push_back("<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
    std::string page = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 ";
    page += points(widthMm);
    page += ' ';
    page += points(heightMm);
    page += "] /Resources << /Font << /F1 4 0 R >> >> /Contents 5 0 R >>";
    objects.push_back(page);
    objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>");
    std::string stream = "<< /Length ";
    stream += std::to_string(content.size());
    stream += " >>\nstream\n";
    stream += content;
    stream += "endstream";
    objects.push_back(stream);
    std::string info = "<< /Title ";
    info += name;
    info += " /Producer (Ravenquill PDF printer) >>";
    objects.push_back(info);

    std::string pdf = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
    std::vector<size_t> offsets;
    for (size_t i = 0; i < objects.size(); ++i) {
        offsets.push_back(pdf.size());
        pdf += std::to_string(i + 1);
        pdf += " 0 obj\n";
        pdf += objects[i];
        pdf += "\nendobj\n";
    }
    const size_t xref = pdf.size();
    pdf += "xref\n0 ";
    pdf += std::to_string(objects.size() + 1);
    pdf += "\n0000000000 65535 f \n";
    for (size_t offset : offsets)
        pdf += formatText("%010zu 00000 n \n", offset);
    pdf += "trailer\n<< /Size ";
    pdf += std::to_string(objects.size() + 1);
    pdf += " /Root 1 0 R /Info 6 0 R >>\nstartxref\n";
    pdf += std::to_string(xref);
    pdf += "\n%%EOF\n";
    return pdf;
}
