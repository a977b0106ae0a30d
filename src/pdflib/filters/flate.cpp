#include "pdflib/filters/flate.h"

#include "base/diag.h"
#include "base/text.h"

#include <cstring>
#include <zlib.h>

namespace {

// The usual first guess for Flate's output and its growth (10 times the input, then 2.5 times).
long long firstGuess(int length) noexcept { return 10LL * length + 1; }

} // namespace

bool inflateBuffer(const unsigned char* data, int length, GrowBuffer& out, const DecodeBudget& budget)
{
    out.setLength(0);
    long long guess = firstGuess(length);
    if (guess > out.limit())
        guess = out.limit();
    if (!out.reserve(guess))
        return false;

    z_stream z;
    std::memset(&z, 0, sizeof z);
    if (inflateInit2(&z, 15) != Z_OK)
        return false;
    z.next_in = const_cast<Bytef*>(data);
    z.avail_in = static_cast<uInt>(length);

    // The buffer's capacity reaches one byte past its limit (the terminator's): output that fills
    // that byte too is over the limit.
    int rc = Z_OK;
    do {
        if (out.length() >= out.capacity()) {
            const long long c = out.capacity();
            long long grown = c + c * 3 / 2;
            if (grown > out.limit())
                grown = out.limit();
            if (out.length() > out.limit() || !out.reserve(grown))
                break;
        }
        const int room = out.capacity() - out.length();
        z.next_out = out.data() + out.length();
        z.avail_out = static_cast<uInt>(room);
        rc = inflate(&z, Z_NO_FLUSH);
        out.setLength(out.length() + room - static_cast<int>(z.avail_out));
    } while (rc == Z_OK);
    const bool badChecksum = rc == Z_DATA_ERROR && z.msg && std::strcmp(z.msg, "incorrect data check") == 0;
    inflateEnd(&z);

    if (out.length() > out.limit()) {
        outputDebugString(formatString("Decoded data exceeds the limit %s (%d bytes)\n", budget.limitName, out.limit()));
        return false;
    }
    if (rc == Z_OK) // memory ran out while growing
        return false;
    // Real files often carry Flate data cut short (a missing checksum or a lost tail) or with a wrong
    // checksum; what was inflated up to there is kept, as most readers do.
    if (rc == Z_BUF_ERROR)
        outputDebugString("Flate data ends before its end marker\n");
    else if (badChecksum)
        outputDebugString("Flate data has a wrong checksum\n");
    else if (rc != Z_STREAM_END)
        return false;
    out.terminate();
    return true;
}
