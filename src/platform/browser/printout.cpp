// The printout of the loaded page: the sheet and its header and footer as the print engine takes
// them, and the PDF it returns.
#include "platform/browser/browser.h"

#include "base/text.h"

namespace {

// Decodes standard base64 (A–Z, a–z, 0–9, '+', '/'), skipping '=' and line breaks wherever they
// appear. Any other character clears `ok` and gives an empty result. Each character adds six bits
// to `bits`, and every fourth one flushes three bytes.
std::string base64Decode(const std::string& text, bool& ok)
{
    std::string out;
    out.reserve(text.size() / 4 * 3);
    uint32_t bits = 0;
    int count = 0;
    ok = true;
    for (char c : text) {
        int value;
        if (c >= 'A' && c <= 'Z')
            value = c - 'A';
        else if (c >= 'a' && c <= 'z')
            value = c - 'a' + 26;
        else if (c >= '0' && c <= '9')
            value = c - '0' + 52;
        else if (c == '+')
            value = 62;
        else if (c == '/')
            value = 63;
        else if (c == '=' || c == '\n' || c == '\r')
            continue;
        else {
            ok = false;
            return {};
        }
        bits = (bits << 6) | static_cast<uint32_t>(value);
        if (++count == 4) {
            out += static_cast<char>((bits >> 16) & 0xFF);
            out += static_cast<char>((bits >> 8) & 0xFF);
            out += static_cast<char>(bits & 0xFF);
            bits = 0;
            count = 0;
        }
    }
    // Characters left after the last full group: one leaves six bits, less than a byte, so the
    // text is refused. Two leave 12 bits and give one byte (the top 8, the low 4 dropped). Three
    // leave 18 bits and give two bytes, from bits 17–10 and 9–2.
    if (count == 1)
        ok = false;
    else if (count == 2)
        out += static_cast<char>((bits >> 4) & 0xFF);
    else if (count == 3) {
        out += static_cast<char>((bits >> 10) & 0xFF);
        out += static_cast<char>((bits >> 2) & 0xFF);
    }
    return out;
}

// Escapes the five HTML-special characters, since the templates are markup; any other unit is
// converted to UTF-8 on its own.
void appendEscaped(std::string& out, char16_t c)
{
    switch (c) {
    case u'&': out += "&amp;"; break;
    case u'<': out += "&lt;"; break;
    case u'>': out += "&gt;"; break;
    case u'"': out += "&quot;"; break;
    case u'\'': out += "&#39;"; break;
    default: out += toNarrow(std::u16string_view(&c, 1));
    }
}

// One third of a header line: the codes become the print engine's placeholders, everything else
// is escaped text.
std::string translateCodes(std::u16string_view text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        char16_t c = text[i];
        // A high surrogate is converted together with the unit after it, so a character outside
        // the BMP becomes one UTF-8 sequence instead of two separate halves.
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size()) {
            out += toNarrow(text.substr(i, 2));
            ++i;
            continue;
        }
        // A plain character, or an '&' that ends the text, is only escaped.
        if (c != u'&' || i + 1 == text.size()) {
            appendEscaped(out, c);
            continue;
        }
        switch (text[++i]) {
        case u'p': out += "<span class=\"pageNumber\"></span>"; break;
        case u'P': out += "<span class=\"totalPages\"></span>"; break;
        case u'w': out += "<span class=\"title\"></span>"; break;
        case u'u': out += "<span class=\"url\"></span>"; break;
        case u'd':
        case u'D':
        case u't':
        case u'T': out += "<span class=\"date\"></span>"; break;
        case u'&': out += "&amp;"; break;
        // An unknown code is kept as written: the ampersand and the character after it, both
        // escaped.
        default:
            out += "&amp;";
            appendEscaped(out, text[i]);
        }
    }
    return out;
}
} // namespace

std::string headerFooterTemplate(std::u16string_view text)
{
    // "&b" splits the line into its left, centre and right thirds.
    std::vector<std::u16string_view> parts;
    size_t from = 0;
    // "&&" is skipped as a pair, so "&&b" stays a literal ampersand followed by b. Only the first
    // two "&b" split the line; a later one stays in the right third, where translateCodes shows it
    // as "&b". For "L&bC&bR&bX" the parts are "L", "C" and "R&bX".
    for (size_t i = 0; i + 1 < text.size(); ++i) {
        if (text[i] == u'&' && text[i + 1] == u'&') {
            ++i;
        } else if (text[i] == u'&' && text[i + 1] == u'b' && parts.size() < 2) {
            parts.push_back(text.substr(from, i - from));
            from = i + 2;
            ++i;
        }
    }
    // The remainder is always added, so a line without "&b" is one left-aligned part, and there
    // are never more than three parts to index `align`.
    parts.push_back(text.substr(from));
    static const char* const align[] = {"left", "center", "right"};
    std::string out = "<div style=\"font-size:9pt;width:100%;display:flex;margin:0 10mm;"
                      "font-family:sans-serif\">";
    for (size_t i = 0; i < parts.size(); ++i) {
        out += "<span style=\"flex:1;text-align:";
        out += align[i];
        out += "\">";
        out += translateCodes(parts[i]);
        out += "</span>";
    }
    out += "</div>";
    return out;
}
std::optional<std::string> Browser::printToPdf(const PrintSetup& setup, int timeoutMs)
{
    printing_ = true;
    constexpr double mmPerInch = 25.4;
    JsonValue params;
    params.set("landscape", setup.landscape);
    params.set("printBackground", setup.printBackground);
    // The engine takes its sizes in inches: a 210 mm sheet width becomes 210 / 25.4 ≈ 8.27.
    params.set("paperWidth", setup.paperWidthMm / mmPerInch);
    params.set("paperHeight", setup.paperHeightMm / mmPerInch);
    params.set("marginLeft", setup.marginLeftMm / mmPerInch);
    params.set("marginRight", setup.marginRightMm / mmPerInch);
    params.set("marginTop", setup.marginTopMm / mmPerInch);
    params.set("marginBottom", setup.marginBottomMm / mmPerInch);
    params.set("preferCSSPageSize", false);
    bool headerFooter = !setup.header.empty() || !setup.footer.empty();
    params.set("displayHeaderFooter", headerFooter);
    if (headerFooter) {
        // An empty template keeps that band empty (the engine would print its own default).
        params.set("headerTemplate", setup.header.empty() ? "<span></span>" : headerFooterTemplate(setup.header));
        params.set("footerTemplate", setup.footer.empty() ? "<span></span>" : headerFooterTemplate(setup.footer));
    }
    auto result = call("Page.printToPDF", params, timeoutMs);
    if (!result)
        return std::nullopt;
    bool ok = false;
    // A missing or non-string "data" reads as empty and decodes to nothing, which is reported the
    // same way as bad base64.
    std::string pdf = base64Decode((*result)["data"].asString(), ok);
    if (!ok || pdf.empty()) {
        error_ = "the browser returned no printout";
        return std::nullopt;
    }
    return pdf;
}
