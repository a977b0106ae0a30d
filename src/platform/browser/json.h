// The small JSON the browser's debugging protocol speaks: a value tree, a reader that refuses
// anything malformed, and a writer whose strings are always valid JSON (control characters and
// quotes escaped, the text passed through as UTF-8).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class JsonValue {
public:
    enum class Kind { Null, Bool, Number, String, Array, Object };
    using Array = std::vector<JsonValue>;
    using Object = std::map<std::string, JsonValue, std::less<>>;

    JsonValue() = default;
    JsonValue(std::nullptr_t) {}
    JsonValue(bool value) : kind_(Kind::Bool), bool_(value) {}
    JsonValue(int value) : kind_(Kind::Number), number_(value) {}
    JsonValue(int64_t value) : kind_(Kind::Number), number_(static_cast<double>(value)) {}
    JsonValue(double value) : kind_(Kind::Number), number_(value) {}
    JsonValue(const char* value) : kind_(Kind::String), string_(value) {}
    JsonValue(std::string value) : kind_(Kind::String), string_(std::move(value)) {}
    JsonValue(Array value);
    JsonValue(Object value);

    static JsonValue object() { return JsonValue(Object{}); }

    Kind kind() const noexcept { return kind_; }
    bool isNull() const noexcept { return kind_ == Kind::Null; }
    bool isString() const noexcept { return kind_ == Kind::String; }
    bool isObject() const noexcept { return kind_ == Kind::Object; }
    bool isArray() const noexcept { return kind_ == Kind::Array; }

    // Typed reads that fall back to the given value when the kind differs.
    bool asBool(bool fallback = false) const noexcept;
    double asNumber(double fallback = 0) const noexcept;
    int64_t asInt(int64_t fallback = 0) const noexcept;
    const std::string& asString() const noexcept; // empty unless a string
    const Array& items() const noexcept;           // empty unless an array
    const Object& members() const noexcept;        // empty unless an object

    // Object member, or a null value when absent or not an object.
    const JsonValue& operator[](std::string_view name) const noexcept;
    bool has(std::string_view name) const noexcept;
    // Sets a member; turns a null value into an object first.
    JsonValue& set(std::string name, JsonValue value);

    std::string serialize() const;
    // The whole text must be one value (white space around it allowed); nothing on any error.
    static std::optional<JsonValue> parse(std::string_view text);

private:
    Kind kind_ = Kind::Null;
    bool bool_ = false;
    double number_ = 0;
    std::string string_;
    std::shared_ptr<Array> array_;
    std::shared_ptr<Object> object_;
};
