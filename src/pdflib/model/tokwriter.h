// TokWriter: writes a value tree as PDF syntax, with the exact spacing that byte ranges computed over
// written files rely on. Strings pass through the security handler when one is set.
#pragma once

class PdfCrypt;
class Tok;
class WriteBytes;

class TokWriter {
public:
    explicit TokWriter(WriteBytes& sink, PdfCrypt* security = nullptr) noexcept
        : sink_(&sink)
        , security_(security)
    {
    }
    virtual ~TokWriter() = default;

    // Writes one value and its descendants. Throws Ex when the sink refuses bytes, so that a failed
    // write can never pass for a complete one.
    void write(const Tok* t);
    // Sends the value's syntax to the diagnostics channel.
    static void dump(const Tok* t);

    WriteBytes& sink() const noexcept { return *sink_; }
    PdfCrypt* security() const noexcept { return security_; }
    void setSecurity(PdfCrypt* security) noexcept { security_ = security; }

    // Writes raw bytes to the sink with the same failure rule.
    void put(const void* data, int length);
    void put(const char* text);

private:
    WriteBytes* sink_;
    PdfCrypt* security_;
};
