// The limits the engine holds hostile input to, with their defaults. A document or a job carries its
// own copy; nothing here is process-wide mutable state.
#pragma once

struct InputLimits {
    // Largest object number, and largest cross-reference index, accepted before anything is allocated
    // for it. Never above 8,388,607: a Tok keeps object numbers in 24 bits.
    int maxObjectNumber = 8'388'607;
    // Deepest nesting of arrays and dictionaries the parser builds.
    int maxNesting = 512;
    // Largest output of one decode chain stage, in bytes: a decompression bomb ends here.
    int maxDecodedSize = 512 * 1024 * 1024;
    // Past decodeRatioFloor bytes, a stage may also not put out more than maxDecodeRatio times the
    // stream's stored size. No single Flate or LZW stage of real data comes near that ratio (deflate
    // tops out near 1032:1); a nested bomb does.
    int maxDecodeRatio = 2048;
    int decodeRatioFloor = 32 * 1024 * 1024;
    // Largest sum of everything one document's decode chains put out over its life: the reader's
    // object and cross-reference streams, the decoded-stream cache, the pages that n-up and stationery
    // redraw. Each stream within its own caps can still be a small bomb; listed by many pages, or
    // repeated in many small streams, it would keep the engine inflating and deflating for minutes.
    // Bytes served again from a cache, or a form made once and drawn many times, do not count again.
    static constexpr long long kDefaultMaxTotalDecodedSize = 1024LL * 1024 * 1024;
    long long maxTotalDecodedSize = kDefaultMaxTotalDecodedSize;
};
