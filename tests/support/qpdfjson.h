// qpdf's JSON in tests: a small reader for what `qpdf --json` prints, and the form qpdf gives a PDF
// value in its "qpdf" key (JSON version 2, qpdf 11), so that tests can compare the values we parse
// with qpdf's, object by object and by meaning.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

class Tok;

struct Json {
    enum Type { Null, Bool, Number, String, Array, Object };

    Type type = Null;
    bool boolean = false;
    double number = 0;
    // A string's text (UTF-8 as qpdf wrote it); a number's text as written.
    std::string text;
    std::vector<Json> items;
    std::map<std::string, Json> members;

    static Json string(std::string s);
    // The member `key` of an object; null when this is no object or has no such member.
    const Json* find(const std::string& key) const;
    // Compact JSON text, for messages.
    std::string dump() const;
};

// Parses JSON text; throws std::runtime_error with the offset of the fault. Numbers may end in "."
// because qpdf copies reals such as "4." from the file as they are written.
Json parseJson(std::string_view text);

// The qpdf form of a value: names "/Name" with #xx escapes decoded, references "n 0 R" (the reader
// keeps no generations), strings "u:<UTF-8>" or "b:<hex>" (see qpdfStringJson), numbers, booleans,
// null, arrays, and dictionaries keyed by their decoded names with null values left out, as qpdf
// leaves them out.
Json qpdfJsonOf(const Tok* value);

// The qpdf form of string bytes: "u:" with the text when qpdf takes them for text (a UTF-16 or UTF-8
// byte order mark, or PDFDocEncoding with few bytes outside printable ASCII), else "b:" with hex.
Json qpdfStringJson(std::string_view bytes);

// Empty when `actual` means the same as `expected`: numbers equal to within a relative 1e-9,
// members with a null value counted as absent, everything else equal. Otherwise the JSON path of
// the first difference and both values there.
std::string jsonDifference(const Json& expected, const Json& actual, const std::string& path = "");

// The bytes of base64 text (qpdf's inline stream data); white space is skipped.
std::string base64Decode(std::string_view text);
