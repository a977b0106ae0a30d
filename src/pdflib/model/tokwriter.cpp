/*
 * Turns a value tree into PDF syntax on the sink. write picks the output by the value's kind and
 * recurses into arrays and dictionaries, and every byte goes out through put, which throws Ex when
 * the sink refuses. dump runs the same writer into a memory buffer and sends the text to
 * diagnostics.
 */
#include "pdflib/model/tokwriter.h"

#include "base/diag.h"
#include "base/ex.h"
#include "base/membuffer.h"
#include "pdflib/model/pdfcrypt.h"
#include "pdflib/model/tok.h"

#include <cstring>
#include <string>

namespace {
constexpr const char* kSrc = "tokwriter";

bool isLetter(char c) noexcept
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
} // namespace

void TokWriter::put(const void* data, int length)
{
    if (!sink_->writeBytes(data, length))
        throw Ex(kSrc, __LINE__, "unable to write PDF output (out of memory or disk full)");
}

void TokWriter::put(const char* text)
{
    put(text, static_cast<int>(std::strlen(text)));
}

void TokWriter::write(const Tok* t)
{
    if (!t)
        return;
    switch (t->kind) {
    case TokNone:
        return;
    case TokNull:
        put("null ");
        return;
    case TokBoolean:
        put(t->intValue ? "true " : "false ");
        return;
    case TokRef: {
        // The generation is always written as 0: a value of 12 gives "12 0 R ".
        const std::string s = std::to_string(t->intValue) + " 0 R ";
        put(s.data(), static_cast<int>(s.size()));
        return;
    }
    case TokArray: {
        const int n = t->count();
        // An array of eight or more items opens and closes on its own line and breaks after every
        // eighth item; ten items give "[\n", a break after the eighth, then "]\n".
        const bool long_ = n >= 8;
        put(long_ ? "[\n" : "[");
        for (int i = 0; i < n; ++i) {
            write(t->item(i));
            if (long_ && (i + 1) % 8 == 0)
                put("\n");
        }
        put(long_ ? "]\n" : "]");
        return;
    }
    case TokDict: {
        const int n = t->count();
        const bool multi = n >= 2;
        put(multi ? "<<\n" : "<<");
        for (int i = n - 1; i >= 0; --i) {
            write(t->key(i));
            const Tok* v = t->item(i);
            write(v);
            // No line break follows a nested dictionary, whose own ">>\n" already ends the line.
            if (multi && !(v && v->kind == TokDict))
                put("\n");
        }
        put(">>\n");
        return;
    }
    default:
        break;
    }

    // Numbers, strings, keywords, names.
    if (t->kind == TokKeyword && t->equals("endobj"))
        put("\n");
    const bool hasText = t->text() && t->length > 0;
    // A number without text is written from its intValue.
    if (t->kind == TokNumber && !t->text()) {
        const std::string s = std::to_string(t->intValue);
        put(s.data(), static_cast<int>(s.size()));
    } else if (t->kind == TokString && security_ && hasText) {
        security_->encryptString(t->textView(), *sink_);
    } else if (hasText) {
        put(t->text(), t->length);
    } else {
        // An empty string is written as "()" and is never encrypted.
        put(t->kind == TokString ? "()" : "null ");
    }
    // Text that starts with a letter ends its line; other non-string values get a space.
    if (hasText && isLetter(t->text()[0]))
        put("\n");
    else if (t->kind != TokString)
        put(" ");
}

void TokWriter::dump(const Tok* t)
{
    MemBuffer buffer;
    TokWriter writer(buffer);
    try {
        writer.write(t);
    } catch (const Ex&) {
        return;
    }
    outputDebugString(buffer.view());
}
