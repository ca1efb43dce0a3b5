// The storage behind the image object's pixels: every size gives a buffer of at least that
// many usable bytes, on the heap or, when large, in its own mapping.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "codec/pixels/AllocationHook.h"
#include "codec/pixels/PixelBuffer.h"
#include "platform/Exception.h"
#include "support/ChildProcess.h"
#include "support/ImageIo.h"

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

// A freed large buffer is kept for the next request of about its size: whatever is given
// again, trimmed to a smaller request or not, is usable to its last byte, and the test hook
// still refuses a request that a kept buffer could serve.
TEST(PixelBuffer, AFreedBufferGivenAgainIsWhole) {
    constexpr size_t MiB = size_t(1) << 20;
    const size_t Sizes[] = {16 * MiB, 16 * MiB, 9 * MiB, 5 * MiB, 12 * MiB, 4 * MiB + 1};
    for (size_t Size : Sizes) {
        SCOPED_TRACE(Size);
        auto* Buffer = static_cast<uint8_t*>(AllocatePixelBuffer(Size));
        ASSERT_NE(Buffer, nullptr);
        std::memset(Buffer, 0x5A, Size);
        EXPECT_EQ(Buffer[Size - 1], 0x5A);
        FreePixelBuffer(Buffer, Size);
    }
    const TAllocationHook Previous =
        SetAllocationHook([](TAllocationSite, size_t) noexcept { return false; });
    EXPECT_THROW(AllocatePixelBuffer(4 * MiB + 1), EOutOfMemory);
    SetAllocationHook(Previous);
    ReleaseKeptPixelBuffers();
    ReleaseKeptPixelBuffers();
}

// A host forks while another of its threads frees and takes large buffers: the child's first
// large buffer must not wait for a lock that thread held at the fork.
TEST(PixelBuffer, AChildForkedDuringAnotherThreadsAllocationsAllocates) {
    if (!ForkBesideAllocatingThreads)
        GTEST_SKIP() << "the sanitizer's own allocator may hang a child forked beside it";
    constexpr size_t Size = size_t(8) << 20;
    std::atomic<bool> Stop{false};
    std::vector<std::thread> Busy;
    for (int T = 0; T < 4; ++T)
        Busy.emplace_back([&] {
            while (!Stop) {
                void* Buffer = AllocatePixelBuffer(Size);
                FreePixelBuffer(Buffer, Size);
            }
        });
    int Hung = 0;
    for (int I = 0; I < 200; ++I) {
        const TChildResult Result = RunInChild(
            [] {
                void* Buffer = AllocatePixelBuffer(Size);
                FreePixelBuffer(Buffer, Size);
                return 0;
            },
            20);
        if (!(Result.Exited && Result.Status == 0)) {
            ++Hung; // one is enough, and each waits out its time
            break;
        }
    }
    Stop = true;
    for (std::thread& Thread : Busy)
        Thread.join();
    EXPECT_EQ(Hung, 0);
}

// A large buffer freed by one picture and given to the next decode must not show the first
// picture where the second decode stopped short.
TEST(PixelBuffer, AFailedDecodeShowsNothingOfTheImageBefore) {
    constexpr uint32_t Width = 1500, Height = 1000; // 4.5 MB: a mapped buffer
    Bytes Truncated;
    {
        TPngImage Second;
        MakeDecoded(Second, Width, Height, 3, 8, 2);
        std::memset(Second.Pixels, 0x11, size_t(Second.Height) * Second.RowBytes);
        Truncated = Save(Second);
        Truncated.resize(Truncated.size() / 2);
    }
    {
        TPngImage First;
        MakeDecoded(First, Width, Height, 3, 8, 2);
        std::memset(First.Pixels, 0xAB, size_t(First.Height) * First.RowBytes);
        Decode(First, Save(First));
        ASSERT_EQ(First.Pixels[0], 0xAB);
    } // its buffer is kept for the next one of its size
    TPngImage Next;
    EXPECT_ANY_THROW(Decode(Next, Truncated));
    const Bytes Left = PixelsOf(Next);
    ASSERT_EQ(Left.size(), size_t(Width) * 3 * Height);
    EXPECT_EQ(std::count(Left.begin(), Left.end(), uint8_t(0xAB)), 0);
    EXPECT_GT(std::count(Left.begin(), Left.end(), uint8_t(0x11)), 0);
}
