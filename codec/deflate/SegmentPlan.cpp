/*
 * Divides image data into segments of whole rows and turns away what the segmented writer doesn't
 * take. MakePlan settles the filter mask and row layout first, since the stride follows from them,
 * and the segment counts from the stride. The row range methods work from the finished plan alone.
 * The segment size is shared by all threads and loaded once per plan, so a change affects later
 * plans only.
 */
#include "codec/deflate/SegmentPlan.h"

#include <algorithm>
#include <atomic>

#include <zlib.h>

#include "codec/LibpngConventions.h"
#include "codec/PngConstants.h"

namespace {

std::atomic<size_t> SegmentBytes{DefaultSegmentBytes};

constexpr int ColorMaskAlpha = 4; // https://www.w3.org/TR/PNG/#6Colour-values

} // namespace

size_t SetSegmentBytes(size_t Bytes) {
    return SegmentBytes.exchange(Bytes);
}

uint32_t TSegmentPlan::EndRowOf(uint32_t Segment) const {
    // Added in 64 bits, as the sum can pass 32 before Height caps it for a short last segment.
    return uint32_t(std::min<uint64_t>(uint64_t(FirstRowOf(Segment)) + RowsPerSegment, Height));
}

// Segment j reads from row max(0, FirstRowOf(j) - LeadRows - 1) on.
uint32_t TSegmentPlan::LastReaderOf(uint32_t Segment) const {
    // With 4 rows per segment and 5 lead rows, segment 0 gives (4 + 5) / 4 = 2: segment 2 reads
    // from row 2 on, segment 3 only from row 6.
    const uint64_t Last = (uint64_t(EndRowOf(Segment)) + LeadRows) / RowsPerSegment;
    return uint32_t(std::min<uint64_t>(Last, Segments - 1));
}

bool MakePlan(const TImageData& Data, TSegmentPlan& Plan) {
    if (Data.Interlace != 0 || Data.Rows == nullptr || Data.Level < Z_DEFAULT_COMPRESSION ||
        Data.Level > Z_BEST_COMPRESSION || Data.Width == 0 || Data.Height == 0)
        return false;
    Plan.Mask = FilterMaskOf(Data.Filters);
    const uint32_t Samples = PngSamplesPerPixel(Data.ColorType);
    if (Plan.Mask < 0 || Samples == 0)
        return false;
    // As libpng starts its rows: no row above a single row, no pixel left of a single column.
    if (Data.Height == 1)
        Plan.Mask &= ~(PngFilterUp | PngFilterAverage | PngFilterPaeth);
    if (Data.Width == 1)
        Plan.Mask &= ~(PngFilterSub | PngFilterAverage | PngFilterPaeth);
    // Reached, for example, when Up alone was asked for a single row.
    if (Plan.Mask == 0)
        Plan.Mask = PngFilterNone;
    const uint64_t PixelBits = uint64_t(Samples) * uint32_t(Data.BitDepth);
    TRowLayout& Layout = Plan.Layout;
    // Rounded up to whole bytes: 10 pixels of 1 bit take 2.
    Layout.Length = size_t((Data.Width * PixelBits + 7) / 8);
    Layout.PixelBytes = size_t(std::max<uint64_t>(1, PixelBits / 8));
    Layout.Swap16 = Data.BitDepth == 16;
    if (Data.InvertAlpha && (Data.ColorType & ColorMaskAlpha) != 0 && Data.BitDepth >= 8) {
        Layout.AlphaBytes = size_t(Data.BitDepth / 8);
        // Alpha is the last sample: at byte 6 for four 16-bit samples.
        Layout.AlphaAt = (Samples - 1) * Layout.AlphaBytes;
    }
    Plan.Stride = Layout.Length + 1;
    Plan.Height = Data.Height;
    // At least one row, however long; a stride of 3001 gives 262144 / 3001 = 87 rows at the
    // default size.
    const uint64_t Rows = std::max<uint64_t>(1, SegmentBytes.load() / Plan.Stride);
    Plan.RowsPerSegment = uint32_t(std::min<uint64_t>(Rows, Data.Height));
    Plan.Segments =
        uint32_t((uint64_t(Data.Height) + Plan.RowsPerSegment - 1) / Plan.RowsPerSegment);
    // Rounded up to cover the window: 11 rows at a stride of 3001.
    Plan.LeadRows =
        uint32_t(std::min<uint64_t>((WindowBytes + Plan.Stride - 1) / Plan.Stride, Data.Height));
    // As libpng chooses for the image data, stray bits of the mask included.
    Plan.Strategy = Plan.Mask == PngFilterNone ? Z_DEFAULT_STRATEGY : Z_FILTERED;
    return Plan.Segments > 1;
}

void ZlibHeader(int Level, uint8_t Header[2]) {
    if (Level == Z_DEFAULT_COMPRESSION)
        Level = 6;
    const unsigned LevelFlags = Level < 2 ? 0 : Level < 6 ? 1 : Level == 6 ? 2 : 3;
    unsigned Value = (Z_DEFLATED + ((15 - 8) << 4)) << 8 | LevelFlags << 6;
    // Makes the header a multiple of 31, as zlib requires: level 6 goes from 0x7880 to 0x789C.
    Value += 31 - Value % 31;
    Header[0] = uint8_t(Value >> 8);
    Header[1] = uint8_t(Value);
}
