// Flate: the encoder against an independent inflater, compressFlate on a stream, and inflate's
// handling of damaged data.
#include "base/ex.h"
#include "filtertest.h"
#include "pdflib/filters/decode.h"
#include "pdflib/filters/flate.h"
#include "support/peer.h"
#include "support/tokbuild.h"

#include <gtest/gtest.h>

namespace {

// Text with some noise: compressible, but not trivially.
std::string sample(int n)
{
    // A fixed seed and a linear congruential step make the text the same on every run; when (x >>
    // 20) % 7 is nonzero a lowercase letter is taken, otherwise an arbitrary byte, so the result
    // compresses but not trivially.
    std::string s;
    s.reserve(static_cast<size_t>(n));
    unsigned x = 12345;
    while (static_cast<int>(s.size()) < n) {
        // Unsigned arithmetic wraps modulo 2^32, so the step never overflows.
        x = x * 1103515245u + 12345u;
        s += (x >> 20) % 7 ? static_cast<char>('a' + (x >> 16) % 26) : static_cast<char>(x >> 8);
    }
    return s;
}

// Data goes to the encoder in writes of `chunk` bytes, so writes cross its buffer boundaries: 1
// MiB with chunk 7777 is 134 full writes and one of 6458 bytes.
std::string deflated(std::string_view data, int bufferSize, size_t chunk)
{
    MemBuffer sink;
    FlateEncoder encoder(&sink, bufferSize);
    for (size_t at = 0; at < data.size(); at += chunk)
        EXPECT_TRUE(encoder.writeBytes(data.data() + at, static_cast<int>(std::min(chunk, data.size() - at))));
    EXPECT_TRUE(encoder.finish());
    EXPECT_TRUE(encoder.finish()); // a second finish does nothing
    return std::string(sink.view());
}

// ok is the result of inflateBuffer; bytes holds whatever reached the buffer, even on failure.
struct Inflated {
    bool ok;
    std::string bytes;
};

// The limit caps the output size: for 5000 plain bytes, a limit of 4999 fails and 5000 succeeds.
Inflated inflated(std::string_view z, int limit = 1 << 30)
{
    GrowBuffer out(limit);
    const bool ok = inflateBuffer(ft::bytesOf(z), static_cast<int>(z.size()), out);
    if (ok) {
        EXPECT_EQ(out.data()[out.length()], 0); // zero-terminated after the data
    }
    return {ok, std::string(out.view())};
}

// Rejects every write, so an encoder writing to it must report failure once it passes its output
// on.
class RefusingSink : public WriteBytes {
public:
    bool writeBytes(const void*, int) override { return false; }
    char lastByte() const override { return 0; }
    int size() const override { return 0; }
};

} // namespace

TEST(FlateEncoder, RoundTripsCheckedByAnIndependentInflater)
{
    // The check against Python's zlib runs only where that interpreter exists; the check against
    // inflateBuffer always runs.
    const bool python = havePeer("/usr/bin/python3");
    // Sizes 0 and 1 cover the empty and single-byte cases; with a 100-byte buffer, 1 MiB makes the
    // encoder flush many times.
    for (int n : {0, 1, 1 << 20}) {
        SCOPED_TRACE(n);
        const std::string plain = sample(n);
        const std::string z = deflated(plain, 100, 7777);
        EXPECT_EQ(inflated(z).bytes, plain);
        if (!python)
            continue;
        TempFile zFile(".z");
        TempFile plainFile(".bin");
        zFile.write(z);
        plainFile.write(plain);
        // The script exits with 0 only when the decompressed bytes equal the plain file, since
        // sys.exit(False) is a success and sys.exit(True) is status 1.
        const PeerResult r = runPeer("/usr/bin/python3 -c 'import sys, zlib; sys.exit(zlib.decompress(open(sys.argv[1], "
                                     "\"rb\").read()) != open(sys.argv[2], \"rb\").read())' " +
                                     zFile.path() + " " + plainFile.path());
        EXPECT_EQ(r.exitCode, 0) << r.output;
    }
}

TEST(FlateEncoder, ReportsWhatItCannotDo)
{
    MemBuffer sink;
    FlateEncoder encoder(&sink, 0); // a buffer too small to work with is enlarged
    EXPECT_TRUE(encoder.writeBytes("abc", 3));
    // The unary plus turns each captureless lambda into a plain function pointer, so both have one
    // type in the initializer list.
    for (auto call : {+[](const FlateEncoder& e) { (void)e.lastByte(); }, +[](const FlateEncoder& e) { (void)e.size(); }}) {
        try {
            call(encoder);
            FAIL();
        } catch (const Ex& e) {
            EXPECT_EQ(e.message(), "unsupported func");
            EXPECT_STREQ(e.file(), "flateencoder");
        }
    }
    EXPECT_TRUE(encoder.finish());
    EXPECT_EQ(inflated(sink.view()).bytes, "abc");

    RefusingSink refusing;
    FlateEncoder refused(&refusing, 64);
    const std::string plain = sample(10000);
    // With 10000 bytes and a 64-byte buffer the refusal shows up in the write or in finish; finish
    // runs only when the write reported success.
    EXPECT_FALSE(refused.writeBytes(plain.data(), static_cast<int>(plain.size())) && refused.finish());
}

TEST(CompressFlate, ReplacesTheStreamsContentAndFilters)
{
    using namespace tb;
    // /DP and /DecodeParms each hold one reference, so two are collected; both keys are removed
    // below.
    auto s = ft::makeStream("<< /Filter /ASCIIHexDecode /DP << /G 12 0 R >> /DecodeParms [<< /H 13 0 R >>] /Length 4 >>",
                            "old!", 4);
    s->references = std::make_unique<TokVector>();
    s->references->collectReferences(s->value.get());
    ASSERT_EQ(s->references->count(), 2);

    // The stream's own bytes as the input.
    compressFlate(*s, s->bytes.data(), s->bytes.size());
    EXPECT_TRUE(s->modified);
    EXPECT_TRUE(s->value->get("/Filter")->isName("/FlateDecode"));
    EXPECT_EQ(s->value->get("/DecodeParms"), nullptr);
    EXPECT_EQ(s->value->get("/DP"), nullptr);
    EXPECT_EQ(s->references->count(), 0); // no pointer into the freed parameters is left
    // /Length is set to the new compressed size, not to the four plain bytes.
    EXPECT_EQ(s->value->get("/Length")->intValue, s->bytes.size());
    MemBuffer plain;
    ASSERT_TRUE(decodeStream(*s, plain, nullptr));
    EXPECT_EQ(plain.view(), "old!");

    // A null pointer with zero length still produces a stream that decodes to nothing.
    compressFlate(*s, nullptr, 0);
    ASSERT_TRUE(decodeStream(*s, plain, nullptr));
    EXPECT_EQ(plain.size(), 0);
    EXPECT_GT(s->bytes.size(), 0); // still a complete zlib stream
}

TEST(Inflate, DamagedData)
{
    const std::string plain = sample(5000);
    const std::string z = deflated(plain, 4096, 5000);
    std::string badChecksum = z;
    badChecksum.back() ^= 1;
    // Byte 2 is the first after the two-byte zlib header; 0xFF sets its block type bits to 3.
    std::string badBlock = z;
    badBlock[2] = '\xff'; // block type 3 does not exist

    // Cut short, the bytes up to the cut are kept: many files carry such streams.
    const Inflated truncated = inflated(z.substr(0, z.size() / 2));
    EXPECT_TRUE(truncated.ok);
    EXPECT_GT(truncated.bytes.size(), 1000u);
    EXPECT_EQ(truncated.bytes, plain.substr(0, truncated.bytes.size()));
    // Dropping the last four bytes removes the Adler-32 trailer only, so all data is still there.
    EXPECT_EQ(inflated(z.substr(0, z.size() - 4)).bytes, plain); // the checksum missing
    // A wrong checksum is not treated as a failure: the data comes back whole.
    EXPECT_EQ(inflated(badChecksum).bytes, plain);
    EXPECT_TRUE(inflated("").ok);

    EXPECT_FALSE(inflated(badBlock).ok);
    EXPECT_FALSE(inflated("plain text, not zlib").ok);
    EXPECT_FALSE(inflated(z, 4999).ok); // one byte over the limit
    EXPECT_EQ(inflated(z, 5000).bytes, plain);
}
