/*
 * Converts between registry value bytes and the text rqreg prints, accepts and exports. Type names
 * map both ways through one table. displayData and exportLine turn stored bytes into text, and
 * parseData turns the text given to add into the bytes that are stored. Strings are UTF-16 units
 * in the data and numbers are little-endian, and small helpers convert between byte vectors and
 * strings or numbers.
 */
#include "valuetext.h"

#include "base/text.h"

#include <charconv>
#include <cctype>
#include <cstring>
#include <strings.h>

namespace {

struct TypeName {
    DWORD type;
    const char* name;
};

constexpr TypeName TypeNames[] = {
    {REG_NONE, "REG_NONE"},         {REG_SZ, "REG_SZ"},       {REG_EXPAND_SZ, "REG_EXPAND_SZ"},
    {REG_BINARY, "REG_BINARY"},     {REG_DWORD, "REG_DWORD"}, {REG_MULTI_SZ, "REG_MULTI_SZ"},
    {REG_QWORD, "REG_QWORD"},
};

// Reads the bytes as UTF-16 units; an odd last byte is dropped, so 5 bytes give 2 units.
std::u16string textOf(const std::vector<BYTE>& data)
{
    std::u16string text(data.size() / 2, u'\0');
    std::memcpy(text.data(), data.data(), text.size() * 2);
    return text;
}

std::vector<BYTE> bytesOf(const std::u16string& text)
{
    auto p = reinterpret_cast<const BYTE*>(text.data());
    return {p, p + text.size() * 2};
}

// Little-endian: the last byte is shifted in first, so bytes 10 00 00 00 give 0x10.
uint64_t number(const std::vector<BYTE>& data)
{
    uint64_t v = 0;
    for (size_t i = data.size(); i-- > 0;)
        v = (v << 8) | data[i];
    return v;
}

std::string hexBytes(const std::vector<BYTE>& data, const char* separator)
{
    std::string out;
    for (size_t i = 0; i < data.size(); ++i)
        out += formatText("%s%02x", i ? separator : "", data[i]);
    return out;
}

std::string quoted(const std::u16string& text)
{
    std::string out = "\"";
    for (char c : toNarrow(text)) {
        // Backslashes and quotes are escaped, so a"b becomes "a\"b".
        if (c == '\\' || c == '"')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

} // namespace

// Compared without regard to case; a name not in the table gives nullopt.
std::optional<DWORD> typeFromName(const std::string& name)
{
    for (const auto& t : TypeNames)
        if (strcasecmp(t.name, name.c_str()) == 0)
            return t.type;
    return std::nullopt;
}

std::string typeName(DWORD type)
{
    for (const auto& t : TypeNames)
        if (t.type == type)
            return t.name;
    // A type outside the table shows as its decimal number: 8 gives "REG_8".
    return "REG_" + std::to_string(type);
}

std::string displayData(const RegValue& value)
{
    switch (value.type) {
    case REG_SZ:
    case REG_EXPAND_SZ: {
        std::u16string text = textOf(value.data);
        // Cut at the first NUL, so the terminator and anything after it are not shown.
        if (size_t nul = text.find(u'\0'); nul != std::u16string::npos)
            text.resize(nul);
        return toNarrow(text);
    }
    case REG_MULTI_SZ: {
        std::u16string text = textOf(value.data);
        // Trailing NULs are removed first, so the list terminator adds no empty parts; each inner
        // NUL then shows as the two characters \0.
        while (!text.empty() && text.back() == 0)
            text.pop_back();
        std::string out;
        size_t start = 0;
        for (;;) {
            size_t nul = text.find(u'\0', start);
            out += toNarrow(text.substr(start, nul - start));
            if (nul == std::u16string::npos)
                return out;
            out += "\\0";
            start = nul + 1;
        }
    }
    case REG_DWORD:
    case REG_QWORD:
        // A number is shown as one only at its exact width; a DWORD of any other size falls
        // through to the hex bytes.
        if (value.data.size() == (value.type == REG_DWORD ? 4u : 8u))
            return formatText("0x%llx", static_cast<unsigned long long>(number(value.data)));
        [[fallthrough]];
    default: {
        std::string hex = hexBytes(value.data, "");
        for (char& c : hex)
            c = char(toupper(static_cast<unsigned char>(c)));
        return hex;
    }
    }
}

std::optional<std::vector<BYTE>> parseData(DWORD type, const std::string& text, const std::string& separator)
{
    switch (type) {
    case REG_SZ:
    case REG_EXPAND_SZ: {
        std::u16string wide = toWide(text);
        // The terminating NUL is part of the stored data.
        wide.push_back(0);
        return bytesOf(wide);
    }
    case REG_MULTI_SZ: {
        std::u16string wide;
        size_t start = 0;
        // Each part gets its own NUL, and one more ends the list: "a\0b" with separator "\0" gives
        // a,0,b,0,0. Empty text gives a lone NUL, and an empty separator keeps the text as one
        // part.
        while (start <= text.size() && !text.empty()) {
            size_t end = separator.empty() ? std::string::npos : text.find(separator, start);
            wide += toWide(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
            wide.push_back(0);
            if (end == std::string::npos)
                break;
            start = end + separator.size();
        }
        wide.push_back(0);
        return bytesOf(wide);
    }
    case REG_DWORD:
    case REG_QWORD: {
        uint64_t v = 0;
        // A 0x prefix switches to base 16 only when digits follow it; "0x" alone is read as
        // decimal and rejected for the leftover x.
        bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
        const char* first = text.data() + (hex ? 2 : 0);
        const char* last = text.data() + text.size();
        auto [end, ec] = std::from_chars(first, last, v, hex ? 16 : 10);
        size_t size = type == REG_DWORD ? 4 : 8;
        // The whole text must be digits, and a DWORD must fit in 32 bits.
        if (text.empty() || ec != std::errc() || end != last || (size == 4 && v > 0xFFFFFFFFu))
            return std::nullopt;
        std::vector<BYTE> out(size);
        // Stored little-endian: 0x1234 as a DWORD gives 34 12 00 00.
        for (size_t i = 0; i < size; ++i)
            out[i] = BYTE(v >> (8 * i));
        return out;
    }
    default: {
        // Other types take pairs of hex digits, "0A1b" giving 0A 1B; an odd length or a non-hex
        // pair is rejected, and empty text gives no bytes.
        if (text.size() % 2)
            return std::nullopt;
        std::vector<BYTE> out;
        for (size_t i = 0; i < text.size(); i += 2) {
            unsigned b = 0;
            auto [end, ec] = std::from_chars(text.data() + i, text.data() + i + 2, b, 16);
            if (ec != std::errc() || end != text.data() + i + 2)
                return std::nullopt;
            out.push_back(BYTE(b));
        }
        return out;
    }
    }
}

std::string exportLine(const RegValue& value)
{
    // The default value is written as @.
    std::string name = value.name.empty() ? "@" : quoted(value.name);
    if (value.type == REG_SZ) {
        std::u16string text = textOf(value.data);
        // Only a string with exactly one NUL, at its end, and an even byte count is written as
        // quoted text; anything else falls to the hex form, so no bytes are lost.
        bool plain = !text.empty() && text.back() == 0 && text.find(u'\0') == text.size() - 1 && value.data.size() % 2 == 0;
        if (plain) {
            text.pop_back();
            return name + "=" + quoted(text);
        }
    }
    if (value.type == REG_DWORD && value.data.size() == 4)
        return name + "=" + formatText("dword:%08x", unsigned(number(value.data)));
    // REG_BINARY is written as hex:, and every other type gives its number in hex, REG_EXPAND_SZ
    // being hex(2):, followed by the comma-separated bytes.
    std::string prefix = value.type == REG_BINARY ? "hex:" : formatText("hex(%x):", unsigned(value.type));
    return name + "=" + prefix + hexBytes(value.data, ",");
}
