/*
 * Converts between JSON text and JsonValue. A JsonValue holds one kind: scalars inline, arrays and
 * objects behind shared pointers, so copies share one container until set() copies it before
 * writing. The accessors never fail; a value of the wrong kind gives the fallback or a static
 * empty value. serialize() walks the value recursively through write() and writeString(). parse()
 * runs a Reader over the whole text, which must hold exactly one value with only whitespace after
 * it; on any error it returns nothing.
 */
#include "platform/browser/json.h"

#include "base/text.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

// The container is moved into a shared block, so copying this JsonValue later copies only the
// pointer, not the items.
JsonValue::JsonValue(Array value) : kind_(Kind::Array), array_(std::make_shared<Array>(std::move(value))) {}
JsonValue::JsonValue(Object value) : kind_(Kind::Object), object_(std::make_shared<Object>(std::move(value))) {}

bool JsonValue::asBool(bool fallback) const noexcept { return kind_ == Kind::Bool ? bool_ : fallback; }
double JsonValue::asNumber(double fallback) const noexcept { return kind_ == Kind::Number ? number_ : fallback; }

int64_t JsonValue::asInt(int64_t fallback) const noexcept
{
    // Only finite numbers within 9e15 in magnitude are converted, which keeps the cast inside
    // int64_t's range. The cast truncates toward zero (2.9 gives 2, -2.9 gives -2). NaN,
    // infinities and larger values give the fallback.
    if (kind_ != Kind::Number || !std::isfinite(number_) || std::fabs(number_) > 9.0e15)
        return fallback;
    return static_cast<int64_t>(number_);
}

const std::string& JsonValue::asString() const noexcept
{
    // A static empty string lets the returned reference stay valid after the call when the value
    // is not a string.
    static const std::string empty;
    return kind_ == Kind::String ? string_ : empty;
}

const JsonValue::Array& JsonValue::items() const noexcept
{
    static const Array empty;
    return kind_ == Kind::Array ? *array_ : empty;
}

const JsonValue::Object& JsonValue::members() const noexcept
{
    static const Object empty;
    return kind_ == Kind::Object ? *object_ : empty;
}

// Returns a static null for a non-object or a missing member, so lookups chain without checks:
// v["a"]["b"] on a number yields null.
const JsonValue& JsonValue::operator[](std::string_view name) const noexcept
{
    static const JsonValue null;
    if (kind_ != Kind::Object)
        return null;
    auto it = object_->find(name);
    return it == object_->end() ? null : it->second;
}

bool JsonValue::has(std::string_view name) const noexcept
{
    return kind_ == Kind::Object && object_->find(name) != object_->end();
}

// A value of another kind is replaced by an empty object first, so its old content is lost. If
// another copy shares the object block, the block is copied so that copy keeps its members. An
// existing name is overwritten.
JsonValue& JsonValue::set(std::string name, JsonValue value)
{
    if (kind_ != Kind::Object) {
        kind_ = Kind::Object;
        object_ = std::make_shared<Object>();
    } else if (object_.use_count() > 1) {
        object_ = std::make_shared<Object>(*object_); // copies share their members until written
    }
    (*object_)[std::move(name)] = std::move(value);
    return *this;
}

namespace {

void writeString(std::string& out, const std::string& text)
{
    out += '"';
    for (unsigned char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                char escape[8];
                std::snprintf(escape, sizeof escape, "\\u%04x", c);
                out += escape;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    out += '"';
}

void write(std::string& out, const JsonValue& value)
{
    switch (value.kind()) {
    case JsonValue::Kind::Null: out += "null"; break;
    case JsonValue::Kind::Bool: out += value.asBool() ? "true" : "false"; break;
    case JsonValue::Kind::Number: {
        double number = value.asNumber();
        // JSON has no NaN or Infinity, so such numbers are written as null.
        if (!std::isfinite(number)) {
            out += "null";
            break;
        }
        char text[32];
        // Whole numbers below 9e15 are written as integers (3.0 becomes "3"). Others use 17
        // significant digits so the double reads back exactly (0.1 becomes "0.10000000000000001").
        if (number == std::floor(number) && std::fabs(number) < 9.0e15)
            std::snprintf(text, sizeof text, "%lld", static_cast<long long>(number));
        else
            std::snprintf(text, sizeof text, "%.17g", number);
        out += text;
        break;
    }
    case JsonValue::Kind::String: writeString(out, value.asString()); break;
    case JsonValue::Kind::Array: {
        out += '[';
        const char* separator = "";
        for (const JsonValue& item : value.items()) {
            out += separator;
            separator = ",";
            write(out, item);
        }
        out += ']';
        break;
    }
    case JsonValue::Kind::Object: {
        out += '{';
        const char* separator = "";
        // Members are written in the Object's own iteration order, with no whitespace anywhere in
        // the output.
        for (const auto& [name, member] : value.members()) {
            out += separator;
            separator = ",";
            writeString(out, name);
            out += ':';
            write(out, member);
        }
        out += '}';
        break;
    }
    }
}

// A recursive-descent parser over a string_view. Each step advances pos_ past what it read and
// returns false at the first error; parse() then discards any partly built value.
class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}

    // Trailing text other than whitespace fails the document: "1 2" is refused.
    bool document(JsonValue& out)
    {
        if (!value(out, 0))
            return false;
        space();
        return pos_ == text_.size();
    }

private:
    // Deep nesting is refused instead of recursing without bound on hostile input.
    static constexpr int maxDepth = 200;

    void space()
    {
        // Only JSON's four whitespace characters are skipped.
        while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' ||
                                       text_[pos_] == '\r'))
            ++pos_;
    }

    bool literal(std::string_view word)
    {
        // substr clamps at the end of the text, so a word cut short by the end simply does not
        // match.
        if (text_.substr(pos_, word.size()) != word)
            return false;
        pos_ += word.size();
        return true;
    }

    bool hex4(char16_t& unit)
    {
        // Needs four hex digits; pos_ moves past each digit it reads, even when a later one is
        // invalid.
        if (pos_ + 4 > text_.size())
            return false;
        unsigned value = 0;
        for (int i = 0; i < 4; ++i) {
            int digit = hexDigitValue(static_cast<unsigned char>(text_[pos_++]));
            if (digit < 0)
                return false;
            value = value * 16 + static_cast<unsigned>(digit);
        }
        unit = static_cast<char16_t>(value);
        return true;
    }

    // A run of \u escapes is UTF-16: pairs of surrogates join, a lone one becomes U+FFFD.
    bool unicodeEscapes(std::string& out)
    {
        std::u16string units;
        for (;;) {
            char16_t unit = 0;
            if (!hex4(unit))
                return false;
            units += unit;
            if (text_.substr(pos_, 2) != "\\u")
                break;
            pos_ += 2;
        }
        out += toNarrow(units);
        return true;
    }

    bool string(std::string& out)
    {
        // The caller has checked that pos_ is at the opening quote.
        ++pos_; // the opening quote
        while (pos_ < text_.size()) {
            unsigned char c = static_cast<unsigned char>(text_[pos_++]);
            if (c == '"')
                return true;
            // A raw control character inside a string is invalid JSON and fails the parse. Other
            // bytes are copied without any UTF-8 check.
            if (c < 0x20)
                return false;
            if (c != '\\') {
                out += static_cast<char>(c);
                continue;
            }
            if (pos_ >= text_.size())
                return false;
            char e = text_[pos_++];
            switch (e) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u':
                if (!unicodeEscapes(out))
                    return false;
                break;
            default: return false;
            }
        }
        // The text ended before the closing quote.
        return false;
    }

    bool number(JsonValue& out)
    {
        // Accepts an optional minus, digits, an optional fraction and an optional exponent; "1."
        // and "1e" fail. For example, "-1.5e3" gives -1500.
        size_t start = pos_;
        if (text_[pos_] == '-')
            ++pos_;
        auto digits = [&] {
            size_t from = pos_;
            while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9')
                ++pos_;
            return pos_ > from;
        };
        if (!digits())
            return false;
        if (pos_ < text_.size() && text_[pos_] == '.') {
            ++pos_;
            if (!digits())
                return false;
        }
        if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
            ++pos_;
            if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-'))
                ++pos_;
            if (!digits())
                return false;
        }
        // The view may run on past the number and strtod needs a terminated string, so the digits
        // are copied first.
        std::string copy(text_.substr(start, pos_ - start));
        out = JsonValue(std::strtod(copy.c_str(), nullptr));
        return true;
    }

    bool value(JsonValue& out, int depth)
    {
        // depth grows by one for each enclosing array or object. Nesting deeper than maxDepth
        // fails instead of exhausting the stack.
        if (depth > maxDepth)
            return false;
        space();
        if (pos_ >= text_.size())
            return false;
        char c = text_[pos_];
        if (c == '"') {
            std::string text;
            if (!string(text))
                return false;
            out = JsonValue(std::move(text));
            return true;
        }
        if (c == '{') {
            ++pos_;
            JsonValue::Object members;
            space();
            if (pos_ < text_.size() && text_[pos_] == '}') {
                ++pos_;
                out = JsonValue(std::move(members));
                return true;
            }
            for (;;) {
                space();
                // A member name must be a quoted string, so a trailing comma such as {"a":1,}
                // fails here.
                if (pos_ >= text_.size() || text_[pos_] != '"')
                    return false;
                std::string name;
                if (!string(name))
                    return false;
                space();
                if (pos_ >= text_.size() || text_[pos_++] != ':')
                    return false;
                JsonValue member;
                if (!value(member, depth + 1))
                    return false;
                // With duplicate names the later member wins.
                members[std::move(name)] = std::move(member);
                space();
                if (pos_ >= text_.size())
                    return false;
                char next = text_[pos_++];
                if (next == '}')
                    break;
                if (next != ',')
                    return false;
            }
            out = JsonValue(std::move(members));
            return true;
        }
        if (c == '[') {
            ++pos_;
            JsonValue::Array items;
            space();
            if (pos_ < text_.size() && text_[pos_] == ']') {
                ++pos_;
                out = JsonValue(std::move(items));
                return true;
            }
            for (;;) {
                JsonValue item;
                // A trailing comma such as [1,] fails here, because "]" does not start a value.
                if (!value(item, depth + 1))
                    return false;
                items.push_back(std::move(item));
                space();
                if (pos_ >= text_.size())
                    return false;
                char next = text_[pos_++];
                if (next == ']')
                    break;
                if (next != ',')
                    return false;
            }
            out = JsonValue(std::move(items));
            return true;
        }
        if (literal("true")) {
            out = JsonValue(true);
            return true;
        }
        if (literal("false")) {
            out = JsonValue(false);
            return true;
        }
        if (literal("null")) {
            out = JsonValue();
            return true;
        }
        // Any other first character, including a leading '+' or '.', is not JSON.
        if (c == '-' || (c >= '0' && c <= '9'))
            return number(out);
        return false;
    }

    std::string_view text_;
    size_t pos_ = 0;
};

} // namespace

// Produces compact text with no whitespace.
std::string JsonValue::serialize() const
{
    std::string out;
    write(out, *this);
    return out;
}

// Gives nothing on any error, without the error's position.
std::optional<JsonValue> JsonValue::parse(std::string_view text)
{
    JsonValue out;
    if (!Reader(text).document(out))
        return std::nullopt;
    return out;
}
