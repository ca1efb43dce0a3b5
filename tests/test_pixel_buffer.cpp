// The storage behind the image object's pixels: every size gives a buffer of at least that
// many usable bytes, on the heap or, when large, in its own mapping.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "codec/pixels/PixelBuffer.h"
#include "platform/Exception.h"

TEST(PixelBuffer, EverySizeIsUsableToItsLastByte) {
    // Around the point where large buffers leave the heap, and a size that is no multiple of
    // any page size.
    const size_t Sizes[] = {1, 4095, (size_t(4) << 20) - 1, size_t(4) << 20, (size_t(6) << 20) + 3};
    for (TPageUse Use : {TPageUse::RowByRow, TPageUse::Scattered}) {
        for (size_t Size : Sizes) {
            SCOPED_TRACE(std::to_string(Size) +
                         (Use == TPageUse::RowByRow ? " row by row" : " scattered"));
            auto* Buffer = static_cast<uint8_t*>(AllocatePixelBuffer(Size, Use));
            ASSERT_NE(Buffer, nullptr);
            std::memset(Buffer, 0xA5, Size);
            EXPECT_EQ(Buffer[0], 0xA5);
            EXPECT_EQ(Buffer[Size - 1], 0xA5);
            FreePixelBuffer(Buffer, Size);
        }
    }
}

TEST(PixelBuffer, ZeroYieldsNoBufferAndTheImpossibleFails) {
    EXPECT_EQ(AllocatePixelBuffer(0), nullptr);
    FreePixelBuffer(nullptr, 0);
    EXPECT_THROW(AllocatePixelBuffer(SIZE_MAX / 2), EOutOfMemory);
}
