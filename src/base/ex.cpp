/*
 * Builds the exception's full text once, in the constructor, so what() and getMessage() only hand
 * out the stored string; fromSystemError formats the code's system text into the message first.
 */
#include "base/ex.h"

#include "base/text.h"
#include "base/winerror.h"

std::string_view baseName(std::string_view path) noexcept
{
    // Either separator counts: "a\b.cpp" and "a/b.cpp" both give "b.cpp".
    const auto cut = path.find_last_of("/\\");
    return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

Ex::Ex(const char* file, int line, std::string message)
    : file_(file ? file : "")
    , line_(line)
    , message_(std::move(message))
{
    fullMessage_.reserve(message_.size() + 32);
    fullMessage_ += '[';
    fullMessage_ += baseName(file_);
    fullMessage_ += ':';
    fullMessage_ += std::to_string(line_);
    fullMessage_ += "] ";
    fullMessage_ += message_;
    // A message that already ends in a line break gets no second one.
    if (fullMessage_.empty() || fullMessage_.back() != '\n')
        fullMessage_ += '\n';
}

Ex Ex::fromSystemError(const char* file, int line, std::string_view message, uint32_t code)
{
    const std::string text = systemMessage(code);
    return Ex(file, line,
              formatString("%.*s : %s (0x%x / %d)", static_cast<int>(message.size()), message.data(),
                           text.c_str(), code, static_cast<int32_t>(code)));
}

std::string Ex::getMessage() const
{
    return fullMessage_;
}

std::u16string Ex::getMessageW() const
{
    return toWide(fullMessage_);
}
