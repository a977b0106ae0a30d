// The one exception type of the engine: a source stem, a line and a message.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

class Ex : public std::exception {
public:
    // `file` is a source stem or path that outlives the exception (a literal).
    Ex(const char* file, int line, std::string message);

    // Appends the system text of a Windows-style error code:
    // "<message> : <system text> (0x<code> / <code>)".
    static Ex fromSystemError(const char* file, int line, std::string_view message, uint32_t code);

    const char* file() const noexcept { return file_; }
    int line() const noexcept { return line_; }
    const std::string& message() const noexcept { return message_; }

    // "[<base name of file>:<line>] <message>", always ending in one "\n". Owned by the caller, so any
    // thread may ask at any time.
    std::string getMessage() const;
    std::u16string getMessageW() const;

    const char* what() const noexcept override { return fullMessage_.c_str(); }

private:
    const char* file_;
    int line_;
    std::string message_;
    std::string fullMessage_;
};

// A broken internal invariant (a program error, never bad input). The server reports it like any
// other failure instead of ending the process.
class ProgramError : public Ex {
public:
    using Ex::Ex;
};

// The part of a path after its last "/" or "\" (the whole path when it has neither).
std::string_view baseName(std::string_view path) noexcept;
