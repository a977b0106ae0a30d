/*
 * The input is parsed twice as a run of object bodies, first with no security handler and then
 * with a ReversingCrypt. Each parseObject result has its reference list checked, is written out,
 * is made to own its text, and is written again. After every object, whether or not it threw Ex,
 * the stream position must have moved forward, or the harness aborts.
 */
#include "parser_harness.h"

#include "base/ex.h"
#include "base/instream.h"
#include "base/membuffer.h"
#include "pdflib/model/pdfcrypt.h"
#include "pdflib/model/tokvector.h"
#include "pdflib/model/tokwriter.h"
#include "pdflib/parse/opcodes.h"
#include "pdflib/parse/tokparser.h"

#include <algorithm>
#include <climits>
#include <cstdlib>

namespace {

// Decrypted strings are owned by their Toks; reversing the bytes between the delimiters makes them
// differ from the input so that a Tok still pointing into the input would show.
class ReversingCrypt : public PdfCrypt {
public:
    int version() const noexcept override { return 2; }
    int keyLength() const noexcept override { return 16; }
    int permissions() const noexcept override { return -4; }
    std::string documentId() const override { return {}; }
    TokPtr writeEncryptDict() override { return std::make_unique<Tok>(TokDict); }
    bool encryptMetadata() const noexcept override { return true; }
    bool authenticateEmptyPassword() override { return true; }
    bool authenticateUserPassword(std::string_view) override { return true; }
    std::string decryptString(std::string_view token) override
    {
        // Tokens of two bytes or fewer keep their order; "(abc)" becomes "(cba)".
        std::string s(token);
        if (s.size() > 2)
            std::reverse(s.begin() + 1, s.end() - 1);
        return s;
    }
    void encryptString(std::string_view token, WriteBytes& sink) override { sink.write(token); }
    // Neither stream hook writes anything to the sink.
    void decryptStream(const unsigned char*, int, const char*, WriteBytes&) override {}
    void encryptStream(const unsigned char*, int, const char*, WriteBytes&) override {}
};

void checkReferences(const TokVector* refs)
{
    if (!refs)
        return;
    // A null list means no references, so a non-null list must hold at least one entry.
    if (refs->empty())
        std::abort(); // an empty list is handed out as null
    for (const Tok* r : *refs)
        if (!r || r->kind != TokRef || r->intValue <= 0)
            std::abort();
}

void parseAll(const char* data, int length, PdfCrypt* security)
{
    InStream in(data, length);
    OpCodes opCodes;
    TokParser parser;
    parser.bind(&opCodes, &in);
    parser.setSecurityHandler(security);
    MemBuffer out;
    TokWriter writer(out);
    // Each parsed body gets the next object number, starting at 1.
    int objectNumber = 1;
    while (!in.atEnd()) {
        // The position is taken before the try block so that progress is checked even when parsing
        // throws.
        const int before = in.position();
        try {
            TokPtr value;
            TokPtr stream;
            const auto refs = parser.parseObject(value, objectNumber++, stream);
            checkReferences(refs.get());
            // These first writes run before ownText, while the value can still refer to the input
            // bytes.
            writer.write(value.get());
            writer.write(stream.get());
            if (value) {
                // After ownText the value must stand on its own, and the second write reads that
                // copied text under the sanitizers.
                value->ownText();
                writer.write(value.get());
            }
        } catch (const Ex&) {
        }
        if (in.position() <= before)
            std::abort(); // the parser stopped moving: it would loop on this input
        // Clearing the buffer for each object keeps the output from growing over the whole input.
        out.reset();
    }
}

} // namespace

void runParserHarness(const uint8_t* data, size_t size)
{
    const int length = size > INT_MAX ? INT_MAX : static_cast<int>(size);
    const char* bytes = reinterpret_cast<const char*>(data);
    parseAll(bytes, length, nullptr);
    ReversingCrypt crypt;
    // The second pass makes decrypted strings differ from the input bytes.
    parseAll(bytes, length, &crypt);
}
