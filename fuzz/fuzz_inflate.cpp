// libFuzzer target: arbitrary bytes through the codec's inflater and zlib's inflate, fed in
// the same pieces; a finding is any output, end or wait of the inflater that zlib does not
// give (inflatecheck::Check). A PNG datastream stands for its IDAT chunks' data, so PNG files
// are seeds as they are; the last byte chooses the pieces and the output band.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "support/InflateAgainstZlib.h"

namespace {

inflatecheck::Bytes StreamOf(const uint8_t* Data, size_t Size) {
    static const uint8_t Signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (Size < 8 || std::memcmp(Data, Signature, 8) != 0)
        return inflatecheck::Bytes(Data, Data + Size);
    inflatecheck::Bytes Out;
    for (size_t At = 8; At + 8 <= Size;) {
        const uint32_t Length = uint32_t(Data[At]) << 24 | uint32_t(Data[At + 1]) << 16 |
                                uint32_t(Data[At + 2]) << 8 | Data[At + 3];
        const size_t End = std::min<size_t>(Size, At + 8 + size_t(Length));
        if (std::memcmp(Data + At + 4, "IDAT", 4) == 0)
            Out.insert(Out.end(), Data + At + 8, Data + End);
        At = End + 4;
    }
    return Out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    if (Size == 0 || Size > (1 << 20))
        return 0;
    static const size_t Pieces[4] = {0, 1, 13, 8192};
    static const size_t Bands[4] = {1 << 16, 1, 300, 256 * 1024};
    const uint8_t Last = Data[Size - 1];
    inflatecheck::TFeed Feed;
    Feed.Piece = Pieces[Last & 3];
    Feed.Band = Bands[(Last >> 2) & 3];
    if ((Last & 16) != 0) { // small blocks in the input store
        Feed.FirstBlock = 5;
        Feed.LargestBlock = 64;
    }
    const std::string Broken = inflatecheck::Check(StreamOf(Data, Size), Feed);
    if (!Broken.empty()) {
        std::fprintf(stderr, "finding: %s\n", Broken.c_str());
        std::abort();
    }
    return 0;
}
