// Helpers for the filter tests: streams from dictionary text, fixture files, and a capture of the
// trace.
#pragma once

#include "base/diag.h"
#include "base/instream.h"
#include "pdflib/model/pdfobject.h"
#include "pdflib/parse/tokparser.h"

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace ft {

inline std::string fixturePath(const std::string& name)
{
    return std::string(RQ_TEST_DATA) + "/filters/" + name;
}

inline std::string readFile(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

inline std::string fixture(const std::string& name) { return readFile(fixturePath(name)); }

// A stream object whose dictionary is parsed from `dictionary` and whose stored bytes are `bytes`.
inline std::unique_ptr<StreamDict> makeStream(std::string_view dictionary, std::string_view bytes, int number = 1)
{
    InStream in(dictionary.data(), static_cast<int>(dictionary.size()));
    TokParser parser;
    parser.bind(nullptr, &in);
    parser.setObjectNumber(number);
    TokPtr dict = parser.parseDictionary();
    dict->ownText();
    auto s = std::make_unique<StreamDict>(number);
    s->value = std::move(dict);
    s->bytes.writeBytes(bytes.data(), static_cast<int>(bytes.size()));
    return s;
}

inline const unsigned char* bytesOf(std::string_view s)
{
    return reinterpret_cast<const unsigned char*>(s.data());
}

inline std::string hex(std::string_view bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string h;
    for (unsigned char c : bytes) {
        h += digits[c >> 4];
        h += digits[c & 15];
    }
    return h;
}

// zlib data made of one stored (uncompressed) block: Flate input written without an encoder.
inline std::string storedFlate(std::string_view data)
{
    std::string z("\x78\x01\x01", 3);
    const unsigned n = static_cast<unsigned>(data.size()) & 0xFFFF;
    z += static_cast<char>(n & 0xFF);
    z += static_cast<char>(n >> 8);
    z += static_cast<char>(~n & 0xFF);
    z += static_cast<char>((~n >> 8) & 0xFF);
    z += data.substr(0, n);
    unsigned a = 1, b = 0;
    for (unsigned char c : data.substr(0, n)) {
        a = (a + c) % 65521;
        b = (b + a) % 65521;
    }
    const unsigned adler = b << 16 | a;
    for (int shift = 24; shift >= 0; shift -= 8)
        z += static_cast<char>((adler >> shift) & 0xFF);
    return z;
}

// Collects what goes to the debug trace while it lives.
class TraceCapture {
public:
    TraceCapture()
    {
        setDiagSink([this](DiagKind, std::string_view text) { lines_.emplace_back(text); });
    }
    ~TraceCapture() { setDiagSink({}); }
    TraceCapture(const TraceCapture&) = delete;
    TraceCapture& operator=(const TraceCapture&) = delete;

    std::string all() const
    {
        std::string s;
        for (const auto& l : lines_)
            s += l;
        return s;
    }

private:
    std::vector<std::string> lines_;
};

} // namespace ft
