/*
 * Reads JSON into Json trees, writes them back, and turns pdflib tokens into the JSON forms qpdf
 * prints for PDF values, so a test can compare our objects with qpdf's output. JsonReader is a
 * recursive-descent parser over a string_view: value dispatches on the first byte, and stringBody
 * decodes escapes through appendUtf8. qpdfJsonOf maps each token kind, using decodeName for names
 * and qpdfStringJson for strings, which chooses "u:" text or "b:" hex. jsonDifference walks two
 * trees side by side and reports the first mismatch as a path with both values.
 */
#include "support/qpdfjson.h"

#include "base/text.h"
#include "pdflib/model/pdfstring.h"
#include "pdflib/model/tok.h"

#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace {

// --- reading JSON ---

void appendUtf8(std::string& out, unsigned cp)
{
    // Encodes one code point as UTF-8 in 1 to 4 bytes chosen by range; for example 0xE9 gives 0xC3
    // 0xA9 (0xC0 | 0x3, then 0x80 | 0x29).
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

class JsonReader {
public:
    explicit JsonReader(std::string_view text)
        : s_(text)
    {
    }

    Json document()
    {
        // Depth starts at 0 and each object or array level adds one; past 1000 levels the reader
        // fails instead of recursing further.
        Json v = value(0);
        skipSpace();
        // Only white space may follow the top value; anything else throws.
        if (at_ != s_.size())
            fail("text after the value");
        return v;
    }

private:
    [[noreturn]] void fail(const char* what) const
    {
        // Every error is a std::runtime_error naming the offset where reading stopped.
        throw std::runtime_error(std::string("JSON: ") + what + " at offset " + std::to_string(at_));
    }

    void skipSpace()
    {
        while (at_ < s_.size() && (s_[at_] == ' ' || s_[at_] == '\n' || s_[at_] == '\r' || s_[at_] == '\t'))
            ++at_;
    }

    bool take(char c)
    {
        skipSpace();
        if (at_ < s_.size() && s_[at_] == c) {
            ++at_;
            return true;
        }
        return false;
    }

    bool takeWord(std::string_view w)
    {
        // takeWord skips no white space itself; value has already done so before trying a word.
        if (s_.substr(at_, w.size()) != w)
            return false;
        at_ += w.size();
        return true;
    }

    Json value(int depth)
    {
        if (depth > 1000)
            fail("nesting too deep");
        skipSpace();
        if (at_ >= s_.size())
            fail("end of text");
        Json v;
        const char c = s_[at_];
        if (c == '{') {
            ++at_;
            v.type = Json::Object;
            // An empty object returns at once; otherwise members are read until no comma follows.
            if (take('}'))
                return v;
            do {
                skipSpace();
                std::string key = stringBody();
                if (!take(':'))
                    fail("':' expected");
                // A repeated key keeps the last value read for it.
                v.members[key] = value(depth + 1);
            } while (take(','));
            if (!take('}'))
                fail("'}' expected");
        } else if (c == '[') {
            ++at_;
            v.type = Json::Array;
            if (take(']'))
                return v;
            do
                v.items.push_back(value(depth + 1));
            while (take(','));
            if (!take(']'))
                fail("']' expected");
        } else if (c == '"') {
            v.type = Json::String;
            v.text = stringBody();
        } else if (takeWord("true")) {
            v.type = Json::Bool;
            v.boolean = true;
        } else if (takeWord("false")) {
            v.type = Json::Bool;
        } else if (takeWord("null")) {
            v.type = Json::Null;
        } else {
            // Any other first byte is read as a number, which fails with "value expected" when no
            // number character is there.
            v = number();
        }
        return v;
    }

    Json number()
    {
        const size_t begin = at_;
        // Takes the longest run of sign, digit, point and exponent characters and lets stod parse
        // it; text keeps the original spelling, which dump writes back unchanged.
        while (at_ < s_.size() && std::string_view("+-0123456789.eE").find(s_[at_]) != std::string_view::npos)
            ++at_;
        if (at_ == begin)
            fail("value expected");
        Json v;
        v.type = Json::Number;
        v.text = std::string(s_.substr(begin, at_ - begin));
        size_t used = 0;
        try {
            v.number = std::stod(v.text, &used);
        } catch (const std::exception&) {
            fail("bad number");
        }
        return v;
    }

    // At a '"': the decoded text of the string. Bytes that are not valid UTF-8 pass as they are
    // (qpdf writes a name's bytes unchanged).
    std::string stringBody()
    {
        if (at_ >= s_.size() || s_[at_] != '"')
            fail("string expected");
        ++at_;
        std::string out;
        while (at_ < s_.size() && s_[at_] != '"') {
            char c = s_[at_++];
            if (c != '\\') {
                out += c;
                continue;
            }
            if (at_ >= s_.size())
                fail("end of text in an escape");
            c = s_[at_++];
            switch (c) {
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': appendUtf8(out, unicodeEscape()); break;
            default: out += c; break;
            }
        }
        if (at_ >= s_.size())
            fail("unterminated string");
        // Steps past the closing quote.
        ++at_;
        return out;
    }

    unsigned hex4()
    {
        if (at_ + 4 > s_.size())
            fail("short \\u escape");
        const unsigned v = static_cast<unsigned>(std::stoul(std::string(s_.substr(at_, 4)), nullptr, 16));
        at_ += 4;
        return v;
    }

    unsigned unicodeEscape()
    {
        const unsigned high = hex4();
        if (high >= 0xD800 && high < 0xDC00 && s_.substr(at_, 2) == "\\u") {
            at_ += 2;
            const unsigned low = hex4();
            return 0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00);
        }
        return high;
    }

private:
    std::string_view s_;
    size_t at_ = 0;
};

// --- qpdf's forms of PDF values ---

// PDFDocEncoding where it differs from Latin-1 (ISO 32000-1, Annex D): 0x18-0x1F and 0x80-0xA0.
// 0 marks the bytes qpdf cannot carry as text (0x7F and 0xAD are undefined); 0x9F reads as U+FFFD,
// as qpdf reads it.
unsigned pdfDocCodePoint(unsigned char b)
{
    // Indexed by the byte minus the first byte of its range: low by b - 0x18 (8 entries), high by
    // b - 0x80 (33 entries).
    static const unsigned low[8] = {0x02D8, 0x02C7, 0x02C6, 0x02D9, 0x02DD, 0x02DB, 0x02DA, 0x02DC};
    static const unsigned high[33] = {
        0x2022, 0x2020, 0x2021, 0x2026, 0x2014, 0x2013, 0x0192, 0x2044, 0x2039, 0x203A, 0x2212,
        0x2030, 0x201E, 0x201C, 0x201D, 0x2018, 0x2019, 0x201A, 0x2122, 0xFB01, 0xFB02, 0x0141,
        0x0152, 0x0160, 0x0178, 0x017D, 0x0131, 0x0142, 0x0153, 0x0161, 0x017E, 0xFFFD, 0x20AC};
    if (b >= 0x18 && b <= 0x1F)
        return low[b - 0x18];
    if (b >= 0x80 && b <= 0xA0)
        return high[b - 0x80];
    if (b == 0x7F || b == 0xAD)
        return 0;
    return b;
}

// qpdf's rule for writing a string in hex: a control byte other than \n \r \t \b \f, or more than a
// fifth of the bytes outside printable ASCII.
bool qpdfWantsHex(std::string_view bytes)
{
    size_t nonAscii = 0;
    for (const unsigned char c : bytes) {
        // Bytes 24 to 31 and above 126 count as outside printable ASCII; a control byte below 24
        // other than the five listed forces hex at once.
        if (c > 126 || (c < 32 && c >= 24)) {
            ++nonAscii;
        } else if (c < 24 && c != '\n' && c != '\r' && c != '\t' && c != '\b' && c != '\f') {
            return true;
        }
    }
    // More than a fifth: 3 such bytes in 10 give 15 > 10 and hex; 2 in 10 give 10, which is not
    // above 10, and text.
    return 5 * nonAscii > bytes.size();
}

std::string utf16ToUtf8(std::string_view bytes, bool bigEndian)
{
    std::string out;
    // Starts at 2 to skip the byte order mark; an odd last byte is dropped.
    for (size_t i = 2; i + 1 < bytes.size(); i += 2) {
        auto unit = [&](size_t at) {
            const unsigned a = static_cast<unsigned char>(bytes[at]), b = static_cast<unsigned char>(bytes[at + 1]);
            return bigEndian ? (a << 8 | b) : (b << 8 | a);
        };
        unsigned cp = unit(i);
        // Combines a high surrogate with a following low one; an unpaired surrogate is written as
        // its own code point.
        if (cp >= 0xD800 && cp < 0xDC00 && i + 3 < bytes.size()) {
            const unsigned low = unit(i + 2);
            if (low >= 0xDC00 && low < 0xE000) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                i += 2;
            }
        }
        appendUtf8(out, cp);
    }
    return out;
}

// A name's bytes with its "#xx" escapes decoded ("/" kept).
std::string decodeName(std::string_view name)
{
    auto hex = [](char c) { return hexDigitValue(static_cast<unsigned char>(c)); };
    std::string out;
    for (size_t i = 0; i < name.size(); ++i) {
        // A "#" becomes one byte only when two hex digits follow, valued first * 16 + second; a
        // "#" near the end or before a non-hex character stays as it is.
        if (name[i] == '#' && i + 2 < name.size() && hex(name[i + 1]) >= 0 && hex(name[i + 2]) >= 0) {
            out += static_cast<char>(hex(name[i + 1]) * 16 + hex(name[i + 2]));
            i += 2;
        } else {
            out += name[i];
        }
    }
    return out;
}

} // namespace

Json Json::string(std::string s)
{
    Json j;
    j.type = String;
    j.text = std::move(s);
    return j;
}

const Json* Json::find(const std::string& key) const
{
    // A non-object yields null, so lookups can chain on any Json.
    if (type != Object)
        return nullptr;
    const auto it = members.find(key);
    return it == members.end() ? nullptr : &it->second;
}

std::string Json::dump() const
{
    switch (type) {
    case Null: return "null";
    case Bool: return boolean ? "true" : "false";
    case Number: return text;
    case String: {
        std::string out = "\"";
        for (const char c : text) {
            if (c == '"' || c == '\\')
                out += '\\';
            if (static_cast<unsigned char>(c) < 0x20) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned char>(c));
                out += buf;
            } else {
                out += c;
            }
        }
        return out + "\"";
    }
    case Array: {
        std::string out = "[";
        for (size_t i = 0; i < items.size(); ++i) {
            if (i > 0)
                out += ',';
            out += items[i].dump();
        }
        return out + "]";
    }
    case Object: {
        std::string out = "{";
        for (const auto& [k, v] : members) {
            // out holds more than "{" once a member was written, which is when a comma is due.
            if (out.size() > 1)
                out += ',';
            out += Json::string(k).dump();
            out += ':';
            out += v.dump();
        }
        return out + "}";
    }
    }
    return "";
}

Json parseJson(std::string_view text)
{
    return JsonReader(text).document();
}

Json qpdfStringJson(std::string_view bytes)
{
    auto starts = [&](std::string_view mark) { return bytes.substr(0, mark.size()) == mark; };
    // A UTF-16 byte order mark picks the byte order from its first byte: 0xFE means big-endian.
    if (starts("\xFE\xFF") || starts("\xFF\xFE"))
        return Json::string("u:" + utf16ToUtf8(bytes, bytes[0] == '\xFE'));
    if (starts("\xEF\xBB\xBF"))
        return Json::string("u:" + std::string(bytes.substr(3)));
    if (!qpdfWantsHex(bytes)) {
        std::string text = "u:";
        bool representable = true;
        for (const unsigned char c : bytes) {
            const unsigned cp = pdfDocCodePoint(c);
            // A byte that maps to 0 makes the whole string hex; the text built so far is then
            // discarded.
            representable = representable && cp != 0;
            appendUtf8(text, cp);
        }
        if (representable)
            return Json::string(text);
    }
    std::string hex = "b:";
    for (const unsigned char c : bytes) {
        char buf[3];
        // Each byte becomes two lowercase hex digits.
        std::snprintf(buf, sizeof buf, "%02x", c);
        hex += buf;
    }
    return Json::string(hex);
}

Json qpdfJsonOf(const Tok* t)
{
    Json j;
    // A null token gives a default-constructed Json.
    if (!t)
        return j;
    switch (t->kind) {
    case TokBoolean:
        j.type = Json::Bool;
        j.boolean = t->intValue != 0;
        break;
    case TokNumber:
        j.type = Json::Number;
        j.number = t->isReal ? t->getReal() : t->intValue;
        // A real keeps its token's own spelling in text, an integer its decimal form.
        j.text = t->isReal ? t->toStdString() : std::to_string(t->intValue);
        break;
    case TokRef:
        // Written with generation 0 whatever the reference's own generation is.
        j = Json::string(std::to_string(t->intValue) + " 0 R");
        break;
    case TokName:
        j = Json::string(decodeName(t->textView()));
        break;
    case TokString:
        j = qpdfStringJson(PdfString::decode(t->textView()));
        break;
    case TokArray:
        j.type = Json::Array;
        for (int i = 0; i < t->count(); ++i)
            j.items.push_back(qpdfJsonOf(t->item(i)));
        break;
    case TokDict:
        j.type = Json::Object;
        for (int i = 0; i < t->count(); ++i) {
            const Tok* key = t->key(i);
            const Tok* value = t->item(i);
            // Keys with a null value are left out.
            if (key && value && value->kind != TokNull)
                j.members[decodeName(key->textView())] = qpdfJsonOf(value);
        }
        break;
    case TokKeyword:
        j = Json::string("keyword:" + t->toStdString());
        break;
    default:
        break;
    }
    return j;
}

std::string jsonDifference(const Json& expected, const Json& actual, const std::string& path)
{
    // "(top)" names the root only in type and value mismatch messages; object paths append each
    // key directly to path.
    const std::string here = path.empty() ? "(top)" : path;
    if (expected.type != actual.type)
        return here + ": expected " + expected.dump() + ", got " + actual.dump();
    switch (expected.type) {
    case Json::Null:
        return "";
    case Json::Bool:
        return expected.boolean == actual.boolean ? "" : here + ": expected " + expected.dump() + ", got " + actual.dump();
    case Json::Number: {
        // Numbers match within 1e-9 relative to the expected value, or absolute below magnitude 1:
        // expected 1000 accepts 1000.0000005 (difference 5e-7, limit 1e-6).
        const double scale = std::max(1.0, std::fabs(expected.number));
        if (std::fabs(expected.number - actual.number) <= 1e-9 * scale)
            return "";
        return here + ": expected " + expected.dump() + ", got " + actual.dump();
    }
    case Json::String:
        return expected.text == actual.text ? "" : here + ": expected " + expected.dump() + ", got " + actual.dump();
    case Json::Array:
        // On a length difference the whole actual array goes into the message.
        if (expected.items.size() != actual.items.size())
            return here + ": expected " + std::to_string(expected.items.size()) + " items, got " +
                std::to_string(actual.items.size()) + " in " + actual.dump();
        for (size_t i = 0; i < expected.items.size(); ++i) {
            std::string d = jsonDifference(expected.items[i], actual.items[i], path + "[" + std::to_string(i) + "]");
            if (!d.empty())
                return d;
        }
        return "";
    case Json::Object: {
        for (const auto& [key, value] : expected.members) {
            const Json* other = actual.find(key);
            // A key absent on one side passes when the other side's value is null, so absent and
            // null members count as the same.
            if (!other && value.type != Json::Null)
                return path + key + ": missing, expected " + value.dump();
            if (other) {
                std::string d = jsonDifference(value, *other, path + key);
                if (!d.empty())
                    return d;
            }
        }
        for (const auto& [key, value] : actual.members)
            if (!expected.find(key) && value.type != Json::Null)
                return path + key + ": not expected, got " + value.dump();
        return "";
    }
    }
    return "";
}

std::string base64Decode(std::string_view text)
{
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z')
            return c - 'A';
        if (c >= 'a' && c <= 'z')
            return c - 'a' + 26;
        if (c >= '0' && c <= '9')
            return c - '0' + 52;
        if (c == '+')
            return 62;
        if (c == '/')
            return 63;
        return -1;
    };
    std::string out;
    unsigned bits = 0;
    int count = 0;
    for (const char c : text) {
        const int v = value(c);
        if (v < 0)
            continue; // padding and white space
        // Each character adds six bits and a byte goes out once eight are waiting: four characters
        // give 24 bits and 3 bytes, three give 18 bits, 2 bytes and 2 dropped bits. Only the low
        // count + 8 bits of bits are ever read, so bits shifted out of the top do not matter.
        bits = bits << 6 | static_cast<unsigned>(v);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out += static_cast<char>((bits >> count) & 0xFF);
        }
    }
    return out;
}
