#pragma once
// The codec's inflater and zlib's inflate (as libpng calls it: window bits from the header,
// libpng's own window check first) over the same zlib stream, fed in the same pieces, and the
// rule between them: whatever the inflater puts out, zlib puts out too, it never ends or waits
// for more where zlib has failed, and where it waits for more it has put out what zlib has.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "codec/deflate/Inflater.h"

namespace inflatecheck {

using Bytes = std::vector<uint8_t>;

enum class TVerdict { Waiting, Ended, Refused };

struct TRun {
    Bytes Out;
    TVerdict Verdict = TVerdict::Waiting;
    std::vector<size_t> OutAfterPiece; // output after each piece, while waiting
    std::string Message;               // zlib's, where it refused
};

struct TFeed {
    size_t Piece = 0;      // bytes per piece; 0 for the whole stream at once
    size_t Band = 1 << 16; // the inflater's output band
    size_t FirstBlock = 64 * 1024, LargestBlock = 4 * 1024 * 1024; // of its input store
};

TRun RunInflater(const Bytes& Stream, const TFeed& Feed);
TRun RunZlib(const Bytes& Stream, const TFeed& Feed);

// Empty when the inflater keeps the rule against zlib on Stream, else what broke it.
std::string Check(const Bytes& Stream, const TFeed& Feed, TRun* Mine = nullptr,
                  TRun* Zlib = nullptr);

} // namespace inflatecheck
