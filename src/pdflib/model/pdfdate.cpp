#include "pdflib/model/pdfdate.h"

#include "base/seams.h"
#include "base/text.h"

#include <cstdint>
#include <cstdlib>

namespace {

// The local time of t and the UTC offset (seconds east) in force then, which carries daylight
// saving: the zone's standard offset alone would put summer dates an hour off.
struct LocalTime {
    std::tm fields{};
    long offset = 0;
};

std::optional<LocalTime> localTime(std::time_t t)
{
    LocalTime local;
    if (!localtime_r(&t, &local.fields))
        return std::nullopt;
    const int year = local.fields.tm_year + 1900;
    if (year < 0 || year > 9999)
        return std::nullopt;
    local.offset = local.fields.tm_gmtoff;
    return local;
}

bool isDigit(char c) noexcept
{
    return c >= '0' && c <= '9';
}

// Reads the fields of a date text left to right.
class DateReader {
public:
    explicit DateReader(std::string_view text) noexcept
        : text_(text)
    {
    }

    // n decimal digits into `out`; nothing is consumed when they are not all there.
    bool digits(size_t n, int& out) noexcept
    {
        if (pos_ + n > text_.size())
            return false;
        int v = 0;
        for (size_t i = 0; i < n; ++i) {
            const char c = text_[pos_ + i];
            if (!isDigit(c))
                return false;
            v = v * 10 + (c - '0');
        }
        out = v;
        pos_ += n;
        return true;
    }

    bool skip(char c) noexcept
    {
        if (pos_ < text_.size() && text_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }

    bool atEnd() const noexcept { return pos_ >= text_.size(); }
    char next() noexcept { return text_[pos_++]; }

private:
    std::string_view text_;
    size_t pos_ = 0;
};

// The zone after the date fields: seconds east of UTC, nullopt when the text has none. A malformed
// zone sets `bad`.
std::optional<long> readZone(DateReader& in, bool& bad)
{
    if (in.atEnd())
        return std::nullopt;
    const char c = in.next();
    // Writers differ in what follows "Z" ("Z00'00'", say); the instant is UTC either way.
    if (c == 'Z' || c == 'z')
        return 0L;
    int hours = 0;
    int minutes = 0;
    if ((c != '+' && c != '-') || !in.digits(2, hours) || hours > 23) {
        bad = true;
        return std::nullopt;
    }
    // "+HH'mm'" and its variants without apostrophes or without minutes.
    in.skip('\'');
    if (in.digits(2, minutes) && minutes > 59) {
        bad = true;
        return std::nullopt;
    }
    const long offset = hours * 3600L + minutes * 60L;
    return c == '-' ? -offset : offset;
}

} // namespace

PdfDate::PdfDate(std::time_t t)
{
    const auto local = localTime(t);
    if (!local)
        return;
    const std::tm& f = local->fields;
    const long offset = local->offset;
    const long magnitude = std::labs(offset);
    text_ = formatText("D:%04d%02d%02d%02d%02d%02d%c%02ld'%02ld'", f.tm_year + 1900, f.tm_mon + 1, f.tm_mday,
                       f.tm_hour, f.tm_min, f.tm_sec, offset > 0 ? '+' : '-', magnitude / 3600,
                       magnitude % 3600 / 60);
}

PdfDate::PdfDate(std::u16string_view text)
{
    // A UTF-16 unit becomes at most three bytes: cut before converting, then to the byte bound at a
    // character boundary.
    std::string narrow = toNarrow(text.substr(0, kMaxLength));
    if (narrow.size() > kMaxLength) {
        size_t end = kMaxLength;
        while (end > 0 && (static_cast<unsigned char>(narrow[end]) & 0xC0) == 0x80)
            --end;
        narrow.resize(end);
    }
    text_ = std::move(narrow);
}

std::optional<std::time_t> PdfDate::parse() const
{
    const std::string_view s = text_;
    if (s.size() < 2 || (s[0] != 'D' && s[0] != 'd') || s[1] != ':')
        return std::nullopt;
    DateReader in(s.substr(2));
    int year = 0;
    if (!in.digits(4, year))
        return std::nullopt;
    // Month and day default to 1, the time fields to 0; each present field needs its two digits.
    int month = 1, day = 1, hour = 0, minute = 0, second = 0;
    for (int* field : {&month, &day, &hour, &minute, &second})
        if (!in.digits(2, *field))
            break;
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59)
        return std::nullopt;
    bool bad = false;
    const std::optional<long> zone = readZone(in, bad);
    if (bad)
        return std::nullopt;

    std::tm fields{};
    fields.tm_year = year - 1900;
    fields.tm_mon = month - 1;
    fields.tm_mday = day;
    fields.tm_hour = hour;
    fields.tm_min = minute;
    fields.tm_sec = second;
    if (zone) {
        // The fields are the zone's wall clock: as UTC they are `zone` seconds ahead of the instant.
        return timegm(&fields) - *zone;
    }
    // No zone: the reader's local time, with daylight saving as it was on that date.
    fields.tm_isdst = -1;
    fields.tm_wday = -1;
    const std::time_t t = mktime(&fields);
    if (fields.tm_wday < 0)
        return std::nullopt;
    return t;
}

std::u16string formatIsoDate(std::time_t t)
{
    const auto local = localTime(t);
    if (!local)
        return {};
    const std::tm& f = local->fields;
    std::string text = formatText("%04d-%02d-%02dT%02d:%02d:%02d", f.tm_year + 1900, f.tm_mon + 1, f.tm_mday,
                                  f.tm_hour, f.tm_min, f.tm_sec);
    const long offset = local->offset;
    const long magnitude = std::labs(offset);
    if (magnitude / 60 == 0)
        text += 'Z';
    else
        text += formatText("%c%02ld:%02ld", offset > 0 ? '+' : '-', magnitude / 3600, magnitude % 3600 / 60);
    return toWide(text);
}

std::u16string makeGuidString()
{
    uint8_t b[16];
    fillRandom(b, sizeof b);
    // RFC 4122 4.4: version 4 in the high nibble of byte 6, variant 10 in the top bits of byte 8.
    b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
    return toWide(formatText("%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1], b[2],
                             b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]));
}
