// Date and identifier texts of the document information and the XMP packet: PDF date strings
// (ISO 32000-1 7.9.4), ISO 8601 dates and GUIDs. Local time follows the process's TZ; the clock and
// the random bytes come through the seams of base/seams.h.
#pragma once

#include <cstddef>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

class PdfDate {
public:
    // The longest date text kept. A well-formed date needs 23 bytes; what a file carries beyond the
    // bound is cut, so a hostile /CreationDate costs no more than this.
    static constexpr size_t kMaxLength = 64;

    // "D:YYYYMMDDHHmmSS" in local time, then the UTC offset in force at that moment (daylight saving
    // included): "+HH'mm'" east of UTC, "-HH'mm'" west of it and at UTC itself. Empty when the local
    // year of t lies outside 0 .. 9999.
    explicit PdfDate(std::time_t t);
    // A date as a document holds it (the text of an /Info entry, say); at most kMaxLength bytes of its
    // UTF-8 form are kept.
    explicit PdfDate(std::u16string_view text);

    const std::string& text() const noexcept { return text_; }

    // The instant the text names. "D:" (or "d:") and a four-digit year are required; month, day,
    // hour, minute and second follow in pairs of digits as far as the text has them. A zone ("Z",
    // or a sign and two hour digits, optionally an apostrophe and two minute digits) makes the fields
    // that zone's time; without one they are local time. Empty when the text is no date: a wrong
    // prefix, a field out of range, or anything but a zone after the fields.
    std::optional<std::time_t> parse() const;

private:
    std::string text_;
};

// "YYYY-MM-DDTHH:MM:SS" in local time, then "Z" at UTC or "+HH:MM" / "-HH:MM" (the offset in force at
// that moment). Empty when the local year of t lies outside 0 .. 9999.
std::u16string formatIsoDate(std::time_t t);

// A random (version 4) GUID in lower case: "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx".
std::u16string makeGuidString();
